/*
 * Turns a port into the names of the files its serve leaves behind, and tells from them whether
 * that serve still holds the port. findServed() and servedPorts() go through the socket folders,
 * the user's own first, and count a note only when readNote() finds that it parses, its socket
 * takes a connection and its process has the device open. lostByItsServe() uses the same steps to
 * tell a serve that answers without its device. Nothing is kept between calls, so an answer holds
 * only for the moment it was given.
 */
#include "servedport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace ddsctl {

namespace {

const QString noteSuffix = QStringLiteral(".serve");
const QString socketSuffix = QStringLiteral(".sock");
// A note is a few short lines; anything longer is not one.
constexpr qint64 noteBytes = 4096;

QString device(const QString &port)
{
    // A bare name is taken as one in /dev/. Links are resolved so that every name of a device
    // leads to the same note. canonicalFilePath() is empty for a path that does not exist, so an
    // unplugged port keeps its unresolved path.
    const QString path = port.contains(QLatin1Char('/')) ? port : QStringLiteral("/dev/") + port;
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

// A serve answers on the socket: connecting tells, without a word sent (the
// instrument sees a client come and go).
bool answers(const QString &socket)
{
    const QByteArray path = QFile::encodeName(socket);
    sockaddr_un address = {};
    // One byte of sun_path is left for the ending zero, which the zeroed address supplies. A
    // longer path counts as not answering.
    if (path.size() >= int(sizeof address.sun_path))
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// The serve has its device open now. One that lost it (unplugged, or a
// pseudo-terminal whose emulator ended) holds nothing: a port that has come
// back under the same name is not its until it opens it again. Another
// user's serve (the system unit) cannot be looked into: taken as holding.
bool holdsOpen(qint64 pid, const QString &device)
{
    QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    if (!fds.exists())
        return false;
    const QStringList entries = fds.entryList(QDir::System | QDir::NoDotAndDotDot);
    // An empty list has two causes, told apart by access(): a folder this user may not read counts
    // as holding, a readable one without entries does not.
    if (entries.isEmpty())
        return ::access(QFile::encodeName(fds.path()).constData(), R_OK) != 0;
    for (const QString &fd : entries)
        if (QFileInfo(fds.filePath(fd)).symLinkTarget() == device)
            return true;
    return false;
}

bool readNote(const QString &file, ServedPort *served)
{
    QFile note(file);
    if (!note.open(QIODevice::ReadOnly))
        return false;
    // parseNote() fills served before the later tests, so its fields count only when this returns
    // true.
    return parseNote(note.read(noteBytes), served) && !served->socket.isEmpty() && answers(served->socket)
           && holdsOpen(served->pid, served->device);
}

} // namespace

QString servedName(const QString &port)
{
    // A device outside /dev/ keeps its folders in the name: /tmp/modem/a becomes "tmp-modem-a".
    QString name = device(port);
    if (name.startsWith(QLatin1String("/dev/")))
        name = name.mid(5);
    else if (name.startsWith(QLatin1Char('/')))
        name = name.mid(1);
    return name.replace(QLatin1Char('/'), QLatin1Char('-'));
}

SocketFolder socketFolder()
{
    // The system unit names its RuntimeDirectory; a user's own unit has one
    // under /run/user/ and is that user's alone.
    const QString unit = qEnvironmentVariable("RUNTIME_DIRECTORY");
    if (unit.startsWith(QLatin1String("/run/")) && !unit.startsWith(QLatin1String("/run/user/")))
        return {unit, true};
    if (::geteuid() == 0)
        return {QStringLiteral("/run/qofonwex"), false};
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        return {runtime + QStringLiteral("/qofonwex"), false};
    return {QStringLiteral("/tmp/qofonwex-%1").arg(::geteuid()), false};
}

QStringList socketFolders()
{
    QStringList folders{socketFolder().path};
    // For root the first folder is usually this one already; the test keeps it from being searched
    // twice.
    if (!folders.contains(QStringLiteral("/run/qofonwex")))
        folders << QStringLiteral("/run/qofonwex");
    return folders;
}

bool findServed(const QString &port, ServedPort *served)
{
    const QString name = servedName(port);
    for (const QString &folder : socketFolders())
        if (readNote(folder + QLatin1Char('/') + name + noteSuffix, served))
            return true;
    return false;
}

QVector<ServedPort> servedPorts()
{
    QVector<ServedPort> ports;
    QStringList names;
    for (const QString &folder : socketFolders()) {
        const QStringList notes =
            QDir(folder).entryList({QStringLiteral("*") + noteSuffix}, QDir::Files, QDir::Name);
        for (const QString &note : notes) {
            ServedPort served;
            // A name is remembered only once its note has proved live. A stale note in the user's
            // folder therefore does not hide a live one of the same name in the system's.
            if (!names.contains(note) && readNote(folder + QLatin1Char('/') + note, &served)) {
                names << note;
                ports << served;
            }
        }
    }
    return ports;
}

QString noteText(const ServedPort &served)
{
    return QStringLiteral("port=%1\ndevice=%2\nsocket=%3\npid=%4\nlisten=%5\nhttp=%6\n")
        .arg(served.port, served.device, served.socket)
        .arg(served.pid)
        .arg(served.listen, served.http);
}

bool parseNote(const QByteArray &text, ServedPort *served)
{
    *served = ServedPort();
    for (const QByteArray &line : text.split('\n')) {
        const int equals = line.indexOf('=');
        // Skips the empty piece after the last line end and lines without a key. Only the first =
        // divides, so a value may hold more of them.
        if (equals <= 0)
            continue;
        const QByteArray key = line.left(equals);
        const QString value = QString::fromUtf8(line.mid(equals + 1));
        if (key == "port")
            served->port = value;
        else if (key == "device")
            served->device = value;
        else if (key == "socket")
            served->socket = value;
        else if (key == "pid")
            served->pid = value.toLongLong();
        else if (key == "listen")
            served->listen = value;
        else if (key == "http")
            served->http = value;
    }
    // A pid that is no number reads as 0 and fails here. An empty socket passes, and readNote()
    // refuses it.
    return !served->port.isEmpty() && served->pid > 0;
}

QString servedSocketPath(const QString &folder, const QString &port, qint64 pid)
{
    // For ttyUSB0, pid 812 gives ttyUSB0.812.sock and pid 0 gives ttyUSB0.sock.
    const QString own = pid > 0 ? QStringLiteral(".%1").arg(pid) : QString();
    return folder + QLatin1Char('/') + servedName(port) + own + socketSuffix;
}

QString servedNotePath(const QString &folder, const QString &port)
{
    return folder + QLatin1Char('/') + servedName(port) + noteSuffix;
}

bool lostByItsServe(const QString &folder, const QString &port)
{
    QFile file(servedNotePath(folder, port));
    ServedPort served;
    return file.open(QIODevice::ReadOnly) && parseNote(file.read(noteBytes), &served)
           && answers(served.socket) && !holdsOpen(served.pid, served.device);
}

bool noteOf(const QString &path, qint64 pid)
{
    QFile file(path);
    ServedPort served;
    return file.open(QIODevice::ReadOnly) && parseNote(file.read(noteBytes), &served) && served.pid == pid;
}

} // namespace ddsctl
