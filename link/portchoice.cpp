#include "portchoice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace ddslink {

namespace {

// Where programs put serial lock files: Qt looks in these, minicom and UUCP
// tools in the first ones.
QStringList lockDirectories()
{
    return {QStringLiteral("/run/lock"),        QStringLiteral("/var/lock"),
            QStringLiteral("/var/spool/locks"), QStringLiteral("/var/spool/uucp"),
            QStringLiteral("/etc/locks"),       QDir::tempPath()};
}

// Qt names a port's lock file after its path without /dev/ and with _ for /
// (LCK..ttyUSB0, LCK.._tmp_ttyDDS0); UUCP tools after the device's name.
QStringList lockNames(const QString &path)
{
    QStringList names;
    for (const QString &p : {path, QFileInfo(path).canonicalFilePath()}) {
        if (p.isEmpty())
            continue;
        QString name = p.startsWith(QLatin1String("/dev/")) ? p.mid(5) : p;
        names << QStringLiteral("LCK..") + name.replace(QLatin1Char('/'), QLatin1Char('_'))
              << QStringLiteral("LCK..") + QFileInfo(p).fileName();
    }
    names.removeDuplicates();
    return names;
}

// The program a live lock file names, or 0 for none (or a lock left by a
// program that is gone). Qt writes "pid\nappname\nhostname\nmachine id\nboot
// id\n", minicom and UUCP tools the pid alone, old ones a binary int. A pid
// that lives but runs another program, or a lock from before the last boot,
// was left behind by a program that was killed: Qt takes such a lock over, so
// it is no holder.
qint64 lockHolder(const QString &file)
{
    QFile lock(file);
    if (!lock.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray head = lock.read(512);
    const QList<QByteArray> lines = head.split('\n');
    bool ok = false;
    qint64 pid = lines.value(0).trimmed().toLongLong(&ok);
    if (!ok && head.size() == int(sizeof(int))) {
        int binary = 0;
        memcpy(&binary, head.constData(), sizeof binary);
        pid = binary;
    } else if (!ok) {
        return 0;
    }
    if (pid <= 0 || pid == qint64(::getpid()) || !(::kill(pid_t(pid), 0) == 0 || errno == EPERM))
        return 0;
    const QByteArray bootId = lines.value(4).trimmed();
    QFile boot(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    if (!bootId.isEmpty() && boot.open(QIODevice::ReadOnly) && boot.readAll().trimmed() != bootId)
        return 0;
    // Qt names the program by its executable's file name; another user's
    // process cannot be looked into, and then counts as the holder.
    const QByteArray program = lines.value(1).trimmed();
    const QString executable = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
    if (!program.isEmpty() && !executable.isEmpty() && QFileInfo(executable).fileName().toUtf8() != program)
        return 0;
    return pid;
}

} // namespace

QString portHolder(const QString &path, int *keepOpen)
{
    if (keepOpen)
        *keepOpen = -1;
    for (const QString &directory : lockDirectories()) {
        for (const QString &name : lockNames(path)) {
            const QString file = directory + QLatin1Char('/') + name;
            const qint64 pid = QFileInfo::exists(file) ? lockHolder(file) : 0;
            if (pid > 0)
                return QStringLiteral("in use by another program (pid %1, lock file %2)").arg(pid).arg(file);
        }
    }
    // Read-only and without waiting for a modem line: no byte can go out.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EBUSY ? QStringLiteral("in use by another program (opened exclusively)") : QString();
    int exclusive = 0;
    const bool held = ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    if (held || !keepOpen)
        ::close(fd);
    else
        *keepOpen = fd;
    return held ? QStringLiteral("in use by another program (opened exclusively)") : QString();
}

RememberedGenerator rememberedFor(const PortDescription &port)
{
    RememberedGenerator r;
    if (!port.serialNumber.isEmpty()) {
        r.vendor = port.vendor;
        r.product = port.product;
        r.serialNumber = port.serialNumber;
    } else {
        r.path = port.path;
    }
    return r;
}

int rememberedAmong(const RememberedGenerator &remembered, const QVector<PortDescription> &candidates)
{
    if (remembered.isEmpty())
        return -1;
    for (int i = 0; i < candidates.size(); ++i) {
        const PortDescription &c = candidates.at(i);
        const bool same = remembered.serialNumber.isEmpty()
                              ? c.serialNumber.isEmpty() && c.path == remembered.path
                              : c.serialNumber == remembered.serialNumber && c.vendor == remembered.vendor
                                    && c.product == remembered.product;
        if (same)
            return i;
    }
    return -1;
}

QString rememberedFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/qofonwex/ports.ini");
}

RememberedGenerator loadRemembered()
{
    QSettings settings(rememberedFile(), QSettings::IniFormat);
    RememberedGenerator r;
    settings.beginGroup(QStringLiteral("generator"));
    r.vendor = quint16(settings.value(QStringLiteral("usb_vendor")).toString().toUInt(nullptr, 16));
    r.product = quint16(settings.value(QStringLiteral("usb_product")).toString().toUInt(nullptr, 16));
    r.serialNumber = settings.value(QStringLiteral("usb_serial")).toString();
    r.path = settings.value(QStringLiteral("path")).toString();
    return r;
}

void saveRemembered(const RememberedGenerator &generator)
{
    const RememberedGenerator before = loadRemembered();
    if (before.serialNumber == generator.serialNumber && before.vendor == generator.vendor
        && before.product == generator.product && before.path == generator.path)
        return; // unchanged: the file is not written on every command
    QSettings settings(rememberedFile(), QSettings::IniFormat);
    settings.remove(QStringLiteral("generator"));
    settings.beginGroup(QStringLiteral("generator"));
    if (!generator.serialNumber.isEmpty()) {
        settings.setValue(QStringLiteral("usb_vendor"), QString::number(generator.vendor, 16));
        settings.setValue(QStringLiteral("usb_product"), QString::number(generator.product, 16));
        settings.setValue(QStringLiteral("usb_serial"), generator.serialNumber);
    } else {
        settings.setValue(QStringLiteral("path"), generator.path);
    }
    settings.endGroup();
    settings.sync();
}

} // namespace ddslink
