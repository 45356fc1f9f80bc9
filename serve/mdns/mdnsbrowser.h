// DNS-SD browsing through the system's Avahi daemon, for ddsctl discover:
// every instance of the service types asked for, resolved to an IPv4
// address, a port and its TXT records, as long as the browser lives.
#ifndef DDSCTL_MDNSBROWSER_H
#define DDSCTL_MDNSBROWSER_H

#include "qtavahipoll.h"

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QVector>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>

namespace ddsctl {

struct DnssdInstance {
    QString name;
    QByteArray type;
    QString hostName; // "gen.local"
    QHostAddress address;
    quint16 port = 0;
    QMap<QByteArray, QByteArray> txt; // "key=value" records; a key alone maps to an empty value
};

class MdnsBrowser : public QObject
{
    Q_OBJECT

public:
    explicit MdnsBrowser(QObject *parent = nullptr);
    ~MdnsBrowser() override;

    // Starts browsing for types; false with *error when no daemon answers.
    bool browse(const QList<QByteArray> &types, QString *error);
    // Each instance once, however many interfaces it was seen on.
    const QVector<DnssdInstance> &found() const { return found_; }

private:
    static void browsed(AvahiServiceBrowser *browser, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char *name, const char *type, const char *domain,
                        AvahiLookupResultFlags flags, void *self);
    static void resolved(AvahiServiceResolver *resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiResolverEvent event, const char *name, const char *type, const char *domain,
                         const char *hostName, const AvahiAddress *address, uint16_t port,
                         AvahiStringList *txt, AvahiLookupResultFlags flags, void *self);

    QtAvahiPoll poll_; // outlives the client
    AvahiClient *client_ = nullptr;
    QVector<DnssdInstance> found_;
};

} // namespace ddsctl

#endif
