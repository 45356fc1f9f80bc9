// The instrument's DNS-SD announcements through the system's Avahi daemon,
// so that lab software (lxi discover -m, VISA's connection tools) lists it.
// All services go in one entry group under one instance name, renamed by
// Avahi's collision rule when another instrument holds it. They are withdrawn
// when the announcer is destroyed (the daemon sends the goodbyes), and
// registered again when the daemon restarts or first appears.
#ifndef DDSCTL_MDNSANNOUNCER_H
#define DDSCTL_MDNSANNOUNCER_H

#include "dnssdservices.h"
#include "qtavahipoll.h"

#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>

namespace ddsctl {

class MdnsAnnouncer : public QObject
{
    Q_OBJECT

public:
    // Announces identity's services on the interface that holds address (all
    // interfaces for a wildcard), on address's IP version.
    MdnsAnnouncer(const InstrumentIdentity &identity, const QHostAddress &address, QObject *parent = nullptr);
    ~MdnsAnnouncer() override;

    // Connects to the daemon. False with *error when none answers now; the
    // announcer then waits for one and announces once it runs.
    bool start(QString *error);
    // The instance name as last registered; empty before.
    const QString &name() const { return name_; }

signals:
    void announced(const QString &name); // every service established under name
    void withdrawn(const QString &why);  // the daemon went away, or refused them

private:
    static void clientChanged(AvahiClient *client, AvahiClientState state, void *self);
    static void groupChanged(AvahiEntryGroup *group, AvahiEntryGroupState state, void *self);
    bool connectToDaemon(int *error);
    void release();
    void registerServices();
    void addServices();
    void rename();

    QVector<DnssdService> services_;
    QString portName_;
    AvahiIfIndex interface_ = AVAHI_IF_UNSPEC;
    AvahiProtocol protocol_ = AVAHI_PROTO_UNSPEC;
    QString name_;
    QtAvahiPoll poll_; // outlives the client below
    AvahiClient *client_ = nullptr;
    AvahiEntryGroup *group_ = nullptr;
    QTimer retry_;
};

} // namespace ddsctl

#endif
