// An identified generator, found and opened: the `auto` search among the
// USB serial ports, a port named by the user, the identification, and the
// memory of the generator found last. Prints nothing: connect() reports what
// happened, with the message a front shows for it.
#ifndef DDSLINK_SESSION_H
#define DDSLINK_SESSION_H

#include "generatorlink.h"
#include "portchoice.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>

class QSerialPort;

namespace ddslink {

// What probing one port found.
struct ProbeResult {
    QString port;
    bool opened = false;
    QString error;    // why it did not open
    QString busy;     // who holds it: it was not opened
    QString note;     // why it is free although it looked held (see portHolder)
    QByteArray ident; // the identification line (line end removed), empty if none
    bool lost = false;
};

// How the generator is looked for.
struct ConnectSettings {
    QString port = QStringLiteral("auto"); // a path, or `auto` to search
    int waitMs = 2500;                     // identify passes for this long (at least two)
    // Asked between identify passes: true ends the search (a signal came).
    std::function<bool()> stop;
};

// What connect() found; message says it in words when it did not connect
// (empty for Interrupted, whose words depend on why the front stopped).
struct ConnectResult {
    enum Outcome {
        Connected,
        NotFound,          // no candidate port, none identified, or the one named did not answer
        NotAGenerator,     // the port named answered something else
        Ambiguous,         // `auto` found more than one
        PortUnavailable,   // busy, cannot be opened (or the remembered one is busy)
        Lost,              // the device vanished while identifying; the port is closed
        SearchInterrupted, // stopped while `auto` searched; nothing is open
        Interrupted,       // stopped while identifying the named port; a break sent, the port closed
    };
    Outcome outcome = NotFound;
    QString message;
    QStringList notes; // said whatever the outcome: ports found free although they looked held
    bool connected() const { return outcome == Connected; }
};

// The ports `auto` considers: USB serial ports (ttyUSB*, ttyACM*) that Qt
// finds, then every path of QOFONWEX_EXTRA_PORTS. Never ttyS*: a built-in
// port holds a modem, a console or a UPS, not our generator.
QVector<PortDescription> autoCandidates();
// All ports Qt finds, then the extra ports.
QStringList allPorts();
// Identifies every port at once (in parallel), each for up to waitMs of
// repeated passes (at least the window's two). A port another program holds
// is not opened: its result says "busy".
QVector<ProbeResult> probe(const QStringList &ports, int waitMs, const std::function<bool()> &stop = {});

class Session
{
public:
    Session();
    ~Session();

    // Finds (for `auto`), opens and identifies the generator, and remembers
    // it for the next `auto`.
    ConnectResult connect(const ConnectSettings &settings);

    GeneratorLink &link() { return *link_; }
    QSerialPort &serial() { return *serial_; }
    bool hasLink() const { return link_ != nullptr; }
    const QString &port() const { return port_; }
    const QByteArray &ident() const { return ident_; }

    // A break so the output stops, then the port closed (if open).
    void stopAndClose();
    // "PORT: device lost[ REACHED] (WHY)", the port closed. WHY is the port's
    // error, or the write that failed ("write timed out after 1000 ms").
    QString lostMessage(const QString &reached = QString());

private:
    ConnectResult connectAuto(const ConnectSettings &settings);
    ConnectResult connectNamed(const ConnectSettings &settings);

    std::unique_ptr<QSerialPort> serial_;
    std::unique_ptr<GeneratorLink> link_;
    QString port_;
    QByteArray ident_;
    QStringList notes_; // of the search under way
};

} // namespace ddslink

#endif
