/*
 * Finds a port's kernel name and, for a USB adapter, its serial number and ids, by resolving the
 * port's path and climbing the sysfs directories from the tty's device. A step that finds nothing
 * ends the search with the facts gathered so far, leaving the other fields empty or 0.
 */
#include "ttyfacts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace ddslink {

namespace {

// A USB serial string descriptor is at most 126 characters.
constexpr qint64 serialFileBytes = 512;

QString readSerial(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.read(serialFileBytes)).trimmed();
}

} // namespace

TtyFacts ttyFacts(const QString &port, const QString &sysfs)
{
    TtyFacts facts;
    const QString path = port.contains(QLatin1Char('/')) ? port : QStringLiteral("/dev/") + port;
    const QString device = QFileInfo(path).canonicalFilePath();
    const QString name = QFileInfo(device).fileName();
    const QString classEntry = sysfs + QStringLiteral("/class/tty/") + name;
    if (name.isEmpty() || !QFileInfo::exists(classEntry))
        return facts;
    facts.name = name;
    // Resolved like the device path, because the climb below compares the two as text and sysfs
    // entries are symbolic links.
    const QString root = QFileInfo(sysfs).canonicalFilePath();
    const QString ttyDevice = QFileInfo(classEntry + QStringLiteral("/device")).canonicalFilePath();
    if (root.isEmpty() || ttyDevice.isEmpty())
        return facts; // a virtual tty (tty, console, ptmx) has no device
    // The added slash ends the climb at the sysfs root itself, and keeps a root of /sys from
    // matching /sysother.
    for (QDir dir(ttyDevice); dir.path().startsWith(root + QLatin1Char('/'));) {
        if (dir.exists(QStringLiteral("idVendor"))) {
            facts.usbSerial = readSerial(dir.filePath(QStringLiteral("serial")));
            // The ids are hexadecimal text: "00ff" becomes 255, and an unreadable file gives 0.
            facts.vendor = quint16(readSerial(dir.filePath(QStringLiteral("idVendor"))).toUInt(nullptr, 16));
            facts.product =
                quint16(readSerial(dir.filePath(QStringLiteral("idProduct"))).toUInt(nullptr, 16));
            break;
        }
        if (!dir.cdUp())
            break;
    }
    return facts;
}

} // namespace ddslink
