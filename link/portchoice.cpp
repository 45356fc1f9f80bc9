#include "portchoice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// The index of a Unix 98 pseudo-terminal's program side (/dev/pts/N, majors
// 136 to 143), -1 for any other device.
int ptyIndex(dev_t device)
{
    const unsigned int majorNumber = major(device);
    return majorNumber >= 136 && majorNumber <= 143 ? int((majorNumber - 136) * 256 + minor(device)) : -1;
}

// Whether a descriptor is the master of pseudo-terminal index: /dev/ptmx,
// whose fdinfo names the index it opened.
bool isMasterOf(const QByteArray &fdPath, const QByteArray &fdinfoPath, int index)
{
    const QString target = QFile::symLinkTarget(QFile::decodeName(fdPath));
    if (!target.endsWith(QLatin1String("ptmx")))
        return false;
    QFile info(QFile::decodeName(fdinfoPath));
    if (!info.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : info.readAll().split('\n'))
        if (line.startsWith("tty-index:"))
            return line.mid(10).trimmed().toInt() == index;
    return false;
}

// The processes that have a device open, leaving out this process's
// descriptor ownCheck and a pty provider's own one (see portHolder).
struct DeviceUsers {
    QVector<qint64> pids;
    bool complete = true; // false when some process could not be looked into
};

DeviceUsers deviceUsers(dev_t device, int ownCheck)
{
    DeviceUsers users;
    const int index = ptyIndex(device);
    const qint64 self = ::getpid();
    DIR *proc = ::opendir("/proc");
    if (!proc) {
        users.complete = false;
        return users;
    }
    while (const dirent *entry = ::readdir(proc)) {
        bool numeric = false;
        const qint64 pid = QByteArray(entry->d_name).toLongLong(&numeric);
        if (!numeric)
            continue;
        const QByteArray fdDirectory = "/proc/" + QByteArray::number(pid) + "/fd";
        DIR *fds = ::opendir(fdDirectory.constData());
        if (!fds) {
            if (errno != ENOENT) // not a process that ended meanwhile
                users.complete = false;
            continue;
        }
        int descriptors = 0;
        bool provider = false;
        while (const dirent *fdEntry = ::readdir(fds)) {
            bool isFd = false;
            const int fd = QByteArray(fdEntry->d_name).toInt(&isFd);
            if (!isFd || (pid == self && fd == ownCheck))
                continue;
            const QByteArray fdPath = fdDirectory + '/' + fdEntry->d_name;
            struct stat st {
            };
            if (::stat(fdPath.constData(), &st) != 0 || !S_ISCHR(st.st_mode))
                continue;
            if (st.st_rdev == device)
                ++descriptors;
            else if (index >= 0 && !provider)
                provider = isMasterOf(
                    fdPath, "/proc/" + QByteArray::number(pid) + "/fdinfo/" + fdEntry->d_name, index);
        }
        ::closedir(fds);
        if (descriptors - (provider ? 1 : 0) > 0)
            users.pids.append(pid);
    }
    ::closedir(proc);
    return users;
}

const QString exclusiveHolder = QStringLiteral("in use by another program (opened exclusively)");

// A port in exclusive mode: who still has it open, if anyone. fd is the
// check's own descriptor (-1 when the open was refused, EBUSY).
QString exclusiveHolderOf(const QString &path, int fd, QString *note)
{
    struct stat st {
    };
    const bool known =
        fd >= 0 ? ::fstat(fd, &st) == 0 : ::stat(QFile::encodeName(path).constData(), &st) == 0;
    if (!known || !S_ISCHR(st.st_mode))
        return exclusiveHolder;
    const DeviceUsers users = deviceUsers(st.st_rdev, fd);
    if (!users.pids.isEmpty())
        return QStringLiteral("in use by another program (pid %1, opened exclusively)")
            .arg(users.pids.first());
    const bool pty = ptyIndex(st.st_rdev) >= 0;
    if (!users.complete)
        return pty ? exclusiveHolder
                         + QStringLiteral(", or left so by one that was killed: then only root can open it "
                                          "until what provides it (the emulator) restarts")
                   : exclusiveHolder;
    if (fd < 0)
        return QStringLiteral("left in exclusive mode by a program that was killed (none has it open): only "
                              "root can open it until what provides it (the emulator) restarts");
    if (note)
        *note = QStringLiteral("%1 was left in exclusive mode by a program that ended; none has it open, "
                               "so it is free")
                    .arg(path);
    return QString();
}

} // namespace

QString portHolder(const QString &path, int *keepOpen, QString *note)
{
    if (keepOpen)
        *keepOpen = -1;
    if (note)
        note->clear();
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
        return errno == EBUSY ? exclusiveHolderOf(path, -1, note) : QString();
    int exclusive = 0;
    const QString holder = ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0
                               ? exclusiveHolderOf(path, fd, note)
                               : QString();
    if (!holder.isEmpty() || !keepOpen)
        ::close(fd);
    else
        *keepOpen = fd;
    return holder;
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
