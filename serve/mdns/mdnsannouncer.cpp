#include "mdnsannouncer.h"

#include <QNetworkInterface>

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

namespace ddsctl {

namespace {

// When no bus or daemon can be reached at all (not just "not yet"), try again
// at this pace; a restarted daemon is seen at once through the bus.
constexpr int retryMs = 5000;
// Names taken one after the other: Avahi's rule ends with a free one long before.
constexpr int maxRenames = 100;

AvahiIfIndex interfaceHolding(const QHostAddress &address)
{
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces())
        for (const QNetworkAddressEntry &entry : interface.addressEntries())
            if (entry.ip().isEqual(address, QHostAddress::ConvertV4MappedToIPv4))
                return interface.index();
    return AVAHI_IF_UNSPEC;
}

AvahiStringList *txtList(const QList<QByteArray> &records)
{
    AvahiStringList *list = nullptr;
    for (auto record = records.crbegin(); record != records.crend(); ++record) // prepends
        list = avahi_string_list_add_arbitrary(list, reinterpret_cast<const uint8_t *>(record->constData()),
                                               size_t(record->size()));
    return list;
}

QString reason(int error)
{
    return QString::fromUtf8(avahi_strerror(error));
}

} // namespace

MdnsAnnouncer::MdnsAnnouncer(const InstrumentIdentity &identity, const QHostAddress &address, QObject *parent)
    : QObject(parent)
    , services_(instrumentServices(identity))
    , portName_(identity.portName)
{
    const bool any =
        address == QHostAddress::Any || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6;
    if (!any)
        interface_ = interfaceHolding(address);
    if (address == QHostAddress::Any)
        protocol_ = AVAHI_PROTO_UNSPEC; // dual-stack
    else
        protocol_ =
            address.protocol() == QAbstractSocket::IPv6Protocol ? AVAHI_PROTO_INET6 : AVAHI_PROTO_INET;
    retry_.setSingleShot(true);
    retry_.setInterval(retryMs);
    connect(&retry_, &QTimer::timeout, this, [this] {
        int error = 0;
        if (!connectToDaemon(&error))
            retry_.start();
    });
}

MdnsAnnouncer::~MdnsAnnouncer()
{
    release();
}

bool MdnsAnnouncer::start(QString *error)
{
    int code = 0;
    if (!connectToDaemon(&code)) {
        *error = QStringLiteral("no Avahi daemon answers: %1").arg(reason(code));
        retry_.start();
        return false;
    }
    if (avahi_client_get_state(client_) == AVAHI_CLIENT_CONNECTING) {
        *error = QStringLiteral("no Avahi daemon answers (is avahi-daemon running?)");
        return false;
    }
    return true;
}

// NO_FAIL: a client made while no daemon runs waits for one, and one whose
// daemon goes away is told so, to be made anew.
bool MdnsAnnouncer::connectToDaemon(int *error)
{
    AvahiClient *client = avahi_client_new(poll_.api(), AVAHI_CLIENT_NO_FAIL, clientChanged, this, error);
    if (client)
        client_ = client;
    return client != nullptr;
}

void MdnsAnnouncer::release()
{
    // Freeing the group withdraws its records; the client goes after it.
    if (group_)
        avahi_entry_group_free(group_);
    group_ = nullptr;
    if (client_)
        avahi_client_free(client_);
    client_ = nullptr;
}

// Called from avahi_client_new() too, before it has returned the client.
void MdnsAnnouncer::clientChanged(AvahiClient *client, AvahiClientState state, void *self)
{
    auto *announcer = static_cast<MdnsAnnouncer *>(self);
    announcer->client_ = client;
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING: announcer->registerServices(); break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The host's own name is being (re)established: ours go until it is.
        if (announcer->group_)
            avahi_entry_group_reset(announcer->group_);
        break;
    case AVAHI_CLIENT_FAILURE: {
        const int error = avahi_client_errno(client);
        announcer->release();
        if (error == AVAHI_ERR_DISCONNECTED) {
            emit announcer->withdrawn(
                QStringLiteral("the Avahi daemon went away; announcing again when it is back"));
            int code = 0;
            if (!announcer->connectToDaemon(&code))
                announcer->retry_.start();
        } else {
            emit announcer->withdrawn(QStringLiteral("Avahi: %1; trying again").arg(reason(error)));
            announcer->retry_.start();
        }
        break;
    }
    case AVAHI_CLIENT_CONNECTING: break;
    }
}

void MdnsAnnouncer::registerServices()
{
    if (!group_)
        group_ = avahi_entry_group_new(client_, groupChanged, this);
    if (!group_) {
        emit withdrawn(QStringLiteral("Avahi: %1").arg(reason(avahi_client_errno(client_))));
        return;
    }
    if (!avahi_entry_group_is_empty(group_))
        return;
    // The host may have been renamed (a host name collision) since the last time.
    name_ = instanceName(QString::fromUtf8(avahi_client_get_host_name(client_)), portName_);
    addServices();
}

// Adds every service under name_ and commits; a name another client of the
// same daemon holds is refused at once, and renamed as a collision would be.
void MdnsAnnouncer::addServices()
{
    for (int attempt = 0; attempt < maxRenames; ++attempt) {
        int error = AVAHI_OK;
        for (const DnssdService &service : qAsConst(services_)) {
            AvahiStringList *txt = txtList(service.txt);
            error = avahi_entry_group_add_service_strlst(group_, interface_, protocol_, AvahiPublishFlags(0),
                                                         name_.toUtf8().constData(), service.type.constData(),
                                                         nullptr, nullptr, service.port, txt);
            avahi_string_list_free(txt);
            if (error != AVAHI_OK)
                break;
        }
        if (error == AVAHI_OK)
            error = avahi_entry_group_commit(group_);
        if (error == AVAHI_OK)
            return;
        avahi_entry_group_reset(group_);
        if (error != AVAHI_ERR_COLLISION) {
            emit withdrawn(QStringLiteral("Avahi refused the services: %1").arg(reason(error)));
            return;
        }
        rename();
    }
    emit withdrawn(QStringLiteral("Avahi: no free instance name after %1 tries").arg(maxRenames));
}

void MdnsAnnouncer::rename()
{
    char *next = avahi_alternative_service_name(name_.toUtf8().constData());
    name_ = QString::fromUtf8(next);
    avahi_free(next);
}

void MdnsAnnouncer::groupChanged(AvahiEntryGroup *group, AvahiEntryGroupState state, void *self)
{
    auto *announcer = static_cast<MdnsAnnouncer *>(self);
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED: emit announcer->announced(announcer->name_); break;
    case AVAHI_ENTRY_GROUP_COLLISION:
        // Another host holds the name: Avahi has withdrawn ours; the next one is tried.
        announcer->group_ = group;
        avahi_entry_group_reset(group);
        announcer->rename();
        announcer->addServices();
        break;
    case AVAHI_ENTRY_GROUP_FAILURE:
        emit announcer->withdrawn(
            QStringLiteral("Avahi: %1").arg(reason(avahi_client_errno(avahi_entry_group_get_client(group)))));
        break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING: break;
    }
}

} // namespace ddsctl
