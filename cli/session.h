// An identified generator, found and opened as the global options say.
#ifndef DDSCTL_SESSION_H
#define DDSCTL_SESSION_H

#include "console.h"
#include "options.h"

#include "generatorlink.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <memory>

class QSerialPort;

namespace ddsctl {

// Set by SIGINT and SIGTERM once installInterruptHandlers() ran.
bool interrupted();
void installInterruptHandlers();

// What probing one port found.
struct ProbeResult {
    QString port;
    bool opened = false;
    QString error;    // why it did not open
    QByteArray ident; // the identification line (line end removed), empty if none
    bool lost = false;
};

// The ports `auto` considers: USB serial ports (ttyUSB*, ttyACM*) that Qt
// finds, then every path of QOFONWEX_EXTRA_PORTS.
QStringList autoCandidates();
// All ports Qt finds, then the extra ports.
QStringList allPorts();
// Identifies every port at once (in parallel), each for up to waitMs of
// repeated passes (at least the window's two).
QVector<ProbeResult> probe(const QStringList &ports, int waitMs);

class Session
{
public:
    Session();
    ~Session();

    // Finds (for `auto`), opens and identifies the generator; returns an exit
    // code after a message on failure (1 no answer, 3 cannot open or lost).
    int connect(const GlobalOptions &options, const Console &console);

    ddslink::GeneratorLink &link() { return *link_; }
    QSerialPort &serial() { return *serial_; }
    const QString &port() const { return port_; }
    const QByteArray &ident() const { return ident_; }

    // After Ctrl-C: a break so the output stops, the port closed; returns 130.
    int interruptExit(const Console &console);
    // The device vanished: says so (with what was reached) and returns 3.
    int lostExit(const Console &console, const QString &reached = QString());

private:
    std::unique_ptr<QSerialPort> serial_;
    std::unique_ptr<ddslink::GeneratorLink> link_;
    QString port_;
    QByteArray ident_;
};

} // namespace ddsctl

#endif
