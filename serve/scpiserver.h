// The raw-socket transport of the SCPI instrument (port 5025 by custom): one
// ScpiConnection per TCP client, replies written whole as they come.
#ifndef DDSCTL_SCPISERVER_H
#define DDSCTL_SCPISERVER_H

#include <QHostAddress>
#include <QObject>

class QTcpServer;
class QTcpSocket;

namespace ddsctl {

class ScpiInstrument;

class ScpiServer : public QObject
{
    Q_OBJECT

public:
    ScpiServer(ScpiInstrument *instrument, QObject *parent = nullptr);

    bool listen(const QHostAddress &address, quint16 port);
    QString errorString() const;
    QHostAddress address() const;
    quint16 port() const;
    // Closes every client and stops listening.
    void close();

private:
    void accept();
    void serve(QTcpSocket *socket);

    ScpiInstrument *instrument_;
    QTcpServer *server_;
};

// "127.0.0.1:5025", "[::1]:5025", "0.0.0.0:0" (0: any free port); false for
// anything else.
bool parseListenAddress(const QString &text, QHostAddress *address, quint16 *port);

} // namespace ddsctl

#endif
