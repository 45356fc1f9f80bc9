// What the kernel says of one serial port, read from sysfs for that tty
// alone: its name and the USB serial number of the adapter it is on. No
// enumeration of the other ports (QSerialPortInfo lists them all, and
// each entry costs a walk through udev).
#ifndef DDSLINK_TTYFACTS_H
#define DDSLINK_TTYFACTS_H

#include <QString>

namespace ddslink {

struct TtyFacts {
    QString name;       // "ttyUSB0"; empty when sysfs has no such tty (a pseudo-terminal, a missing port)
    QString usbSerial;  // the adapter's; empty when it has none (many CH340s) or is not USB
    quint16 vendor = 0; // the adapter's USB vendor and product, 0 when not USB
    quint16 product = 0;
};

// port: a path, a link to one (/dev/serial/by-id/..., the emulator's
// --link) or a name under /dev. sysfs: where sysfs is mounted; a test gives
// a tree of its own. The serial number is the `serial` file of the first
// USB device (a directory with `idVendor`) above the tty's device, never
// of a hub further up; its idVendor and idProduct too.
TtyFacts ttyFacts(const QString &port, const QString &sysfs = QStringLiteral("/sys"));

} // namespace ddslink

#endif
