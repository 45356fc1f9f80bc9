// An identified generator, found and opened as the global options say.
#ifndef DDSCTL_SESSION_H
#define DDSCTL_SESSION_H

#include "console.h"
#include "options.h"
#include "portchoice.h"
#include "signals.h"

#include "generatorlink.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <memory>

class QSerialPort;

namespace ddsctl {

// What probing one port found.
struct ProbeResult {
    QString port;
    bool opened = false;
    QString error;    // why it did not open
    QString busy;     // who holds it: it was not opened
    QByteArray ident; // the identification line (line end removed), empty if none
    bool lost = false;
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
QVector<ProbeResult> probe(const QStringList &ports, int waitMs);

class Session
{
public:
    Session();
    ~Session();

    // Finds (for `auto`), opens and identifies the generator, and remembers
    // it for the next `auto`; returns an exit code after a message on failure
    // (1 no answer, 3 cannot open, busy or lost).
    int connect(const GlobalOptions &options, const Console &console);

    ddslink::GeneratorLink &link() { return *link_; }
    QSerialPort &serial() { return *serial_; }
    const QString &port() const { return port_; }
    const QByteArray &ident() const { return ident_; }

    // After a signal: a break so the output stops, the port closed; returns
    // 128 + the signal's number.
    int interruptExit(const Console &console);
    // The device vanished: says so (with what was reached) and returns 3.
    int lostExit(const Console &console, const QString &reached = QString());

private:
    int connectAuto(const GlobalOptions &options, const Console &console);
    int connectNamed(const GlobalOptions &options, const Console &console);

    std::unique_ptr<QSerialPort> serial_;
    std::unique_ptr<ddslink::GeneratorLink> link_;
    QString port_;
    QByteArray ident_;
};

} // namespace ddsctl

#endif
