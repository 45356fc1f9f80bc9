// Which ports `auto` may touch and which one it takes. Opening a port raises
// DTR, which resets an Arduino-class device on it (a 3D printer mid-print, a
// data logger): a port another program holds is never opened for writing, and
// a generator once identified is remembered so that `auto` opens its port
// alone while it is there.
#ifndef DDSLINK_PORTCHOICE_H
#define DDSLINK_PORTCHOICE_H

#include <QString>
#include <QVector>

namespace ddslink {

// A port as `auto` sees it: its path and, for a USB serial port, what names
// the device on it wherever it is plugged in.
struct PortDescription {
    QString path;
    quint16 vendor = 0; // USB vendor and product, 0 when not USB
    quint16 product = 0;
    QString serialNumber; // empty when the device has none (or not USB)
};

// Why another program holds path, or empty when none does: a live lock file
// (Qt's, minicom's, UUCP's) or an exclusive open (TIOCEXCL) by a process that
// still has the port open. The exclusive check opens the port read-only,
// never for writing. With keepOpen, a free port's read-only descriptor is left
// there for the caller to close once it has opened the port itself: DTR,
// raised by the check's open, then is not dropped and raised again, so an
// Arduino-class board resets once, not twice.
//
// Exclusive mode alone proves no holder: a pseudo-terminal keeps it after the
// program that set it was killed, as long as its other side is open. Such a
// port is free when no process has it open (in /proc/*/fd); *note then says
// so. The program that provides a pseudo-terminal (it has its master open:
// the emulator, ddssim, socat) may keep one descriptor of the port itself; a
// second one is a holder. Where a process cannot be looked into (another
// user's), it may be the holder, and the port stays busy.
QString portHolder(const QString &path, int *keepOpen = nullptr, QString *note = nullptr);

// The generator identified last: by its USB serial number where it has one,
// else by the path it was reached on (a pseudo-terminal, a USB adapter
// without a serial number).
struct RememberedGenerator {
    quint16 vendor = 0;
    quint16 product = 0;
    QString serialNumber;
    QString path;
    bool isEmpty() const { return serialNumber.isEmpty() && path.isEmpty(); }
};

// The candidate the remembered generator is on, -1 when it is not among them.
int rememberedAmong(const RememberedGenerator &remembered, const QVector<PortDescription> &candidates);
RememberedGenerator rememberedFor(const PortDescription &port);

// $XDG_CONFIG_HOME/qofonwex/ports.ini (~/.config/... without it). A file that
// cannot be read or written is no generator remembered, not an error.
QString rememberedFile();
RememberedGenerator loadRemembered();
void saveRemembered(const RememberedGenerator &generator);

} // namespace ddslink

#endif
