// The raw-socket transport of the SCPI instrument (port 5025 by custom): one
// ScpiConnection per TCP client. A client's input is read only while its
// connection wants more (backpressure); replies are written whole and in
// order. A client that shuts down its sending side still gets every reply it
// is owed before the server closes the connection. A client that sends HTTP
// (see scpiguard.h) is closed at once, nothing of the read that showed it
// carried out. The same clients may come through a local socket too (see
// listenLocal).
#ifndef DDSCTL_SCPISERVER_H
#define DDSCTL_SCPISERVER_H

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>

namespace ddsctl {

class ScpiInstrument;

class ScpiServer : public QObject
{
    Q_OBJECT

public:
    ScpiServer(ScpiInstrument *instrument, QObject *parent = nullptr);
    ~ScpiServer() override;

    bool listen(const QHostAddress &address, quint16 port);
    // A local (Unix domain) socket at path as well, created with mode
    // (0600, 0660): its clients are the TCP clients' equals. A file left at
    // path by a server that is gone is replaced; false with *error when
    // another server answers there or the socket cannot be made.
    bool listenLocal(const QString &path, int mode, QString *error);
    QString errorString() const;
    QHostAddress address() const;
    quint16 port() const;
    // Closes every client (their unsent replies go if the socket takes them
    // at once) and stops listening.
    void close();

signals:
    // A client was closed for sending another protocol: who ("127.0.0.1:40522")
    // and what gave it away ("an HTTP request line").
    void refused(const QString &peer, const QString &why);

private:
    class Listener;
    class LocalListener;
    class Client;
    void accept(qintptr descriptor);

    ScpiInstrument *instrument_;
    Listener *listener_;
    LocalListener *localListener_ = nullptr;
    QList<QPointer<Client>> clients_;
};

// "127.0.0.1:5025", "[::1]:5025", "0.0.0.0:0" (0: any free port); false for
// anything else.
bool parseListenAddress(const QString &text, QHostAddress *address, quint16 *port);

} // namespace ddsctl

#endif
