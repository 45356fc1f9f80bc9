/*
 * Compares what this process may do with a device file to what its owning group is granted, and
 * turns the outcome into one of three pieces of advice after a failed open.
 */
#include "portaccess.h"

#include <QFile>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ddslink {

PortAccess portAccess(const QString &port)
{
    const QString path = port.startsWith(QLatin1Char('/')) ? port : QStringLiteral("/dev/") + port;
    const QByteArray file = QFile::encodeName(path);
    PortAccess access;
    access.userMayOpen = ::access(file.constData(), R_OK | W_OK) == 0;
    struct stat status = {};
    // A file that cannot be examined leaves the group empty, so permissionAdvice falls through to
    // its last text.
    if (::stat(file.constData(), &status) != 0)
        return access;
    // Both bits must be set: mode 0660 passes, 0620 does not, since its group can only write.
    access.groupMayOpen = (status.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    if (const struct group *owner = ::getgrgid(status.st_gid))
        access.group = QString::fromLocal8Bit(owner->gr_name);
    return access;
}

QString permissionAdvice(const PortAccess &access)
{
    if (access.userMayOpen)
        return QStringLiteral("The port is in use by another program; close it and try again.");
    if (!access.group.isEmpty() && access.groupMayOpen)
        return QStringLiteral(
                   "You must be in the group that owns the device (%1): sudo usermod -aG %1 $USER, "
                   "then log in again.")
            .arg(access.group);
    return QStringLiteral("Only the device's owner may open it; a udev rule can give its group (usually "
                          "dialout) read and write access.");
}

} // namespace ddslink
