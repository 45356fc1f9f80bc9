// Who may open a serial port, and what a user who may not is told to do: the
// window and ddsctl give the same advice.
#ifndef DDSLINK_PORTACCESS_H
#define DDSLINK_PORTACCESS_H

#include <QString>

namespace ddslink {

struct PortAccess {
    bool userMayOpen = false;  // this user may read and write the device file
    QString group;             // the group that owns it, empty when unknown
    bool groupMayOpen = false; // that group may read and write it
};

// The access to the device file at path ("ttyS0" is taken as /dev/ttyS0).
PortAccess portAccess(const QString &port);

// What to do after Qt's permission error on a port of that access: join the
// group that owns it, or, when this user may open it already, close the other
// program that holds it (Qt reports a lock as a permission error too).
QString permissionAdvice(const PortAccess &access);

} // namespace ddslink

#endif
