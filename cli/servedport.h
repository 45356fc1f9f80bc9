// Where a running `ddsctl serve` can be reached from this machine: a local
// socket for the port it holds, $XDG_RUNTIME_DIR/qofonwex/<port name>.sock
// (/run/qofonwex/ for root and the system unit), and beside it a note of who
// serves it. The socket file's permissions are its authentication: 0600 in a
// 0700 folder, or under the system unit 0660 with the port's own group (who
// may open the port may use the instrument).
#ifndef DDSCTL_SERVEDPORT_H
#define DDSCTL_SERVEDPORT_H

#include <QString>
#include <QStringList>
#include <QVector>

namespace ddsctl {

// A port held by a running serve, as its note says.
struct ServedPort {
    QString port;   // the port as serve was told it (--port, or the one `auto` found)
    QString device; // its device, links resolved ("/dev/ttyUSB0")
    QString socket; // the local socket's path
    qint64 pid = 0;
    QString listen; // the raw socket's address ("127.0.0.1:5025")
    QString http;   // the web panel's, empty when off
};

// "ttyUSB0" for /dev/ttyUSB0 and the links to it, "pts-3" for /dev/pts/3.
QString servedName(const QString &port);

// Where this process's serve puts its socket, and whether it serves as the
// system unit does (the port's group may use it).
struct SocketFolder {
    QString path;
    bool forGroup = false;
};
SocketFolder socketFolder();
// Where a command looks: this user's folder, then the system's.
QStringList socketFolders();

// The serve that holds port, when one runs whose socket this user may
// reach; false otherwise (no note, its serve gone, or a socket of another
// user: the port is then busy, as a port held by any program is).
bool findServed(const QString &port, ServedPort *served);
// Every port served whose socket this user may reach.
QVector<ServedPort> servedPorts();

// The socket and the note for port in folder; a socket of serve pid's own
// beside the name's (see lostByItsServe).
QString servedSocketPath(const QString &folder, const QString &port, qint64 pid = 0);
QString servedNotePath(const QString &folder, const QString &port);

// Whether the note for port in folder is of a serve that still answers but no
// longer holds the port's device (it went, and came back under the same
// name): that serve holds nothing, so a new serve of the port takes the note,
// with a socket of its own beside the old one's.
bool lostByItsServe(const QString &folder, const QString &port);
// Whether the note at path still names serve pid (one that took it over
// from pid is not pid's to remove).
bool noteOf(const QString &path, qint64 pid);

// The note serve writes beside its socket (key=value lines).
QString noteText(const ServedPort &served);
bool parseNote(const QByteArray &text, ServedPort *served);

} // namespace ddsctl

#endif
