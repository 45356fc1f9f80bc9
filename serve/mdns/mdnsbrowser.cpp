/*
 * Collects the DNS-SD instances that Avahi reports for the requested service types. browse()
 * starts one service browser per type on a shared client; each new instance it reports starts a
 * resolver, whose answer is added to found_ unless it is already there. The callbacks are static
 * and get the MdnsBrowser back through their userdata pointer. Results arrive through poll_, so
 * the Qt event loop must run after browse() returns.
 */
#include "mdnsbrowser.h"

#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

#include <algorithm>

namespace ddsctl {

namespace {

QMap<QByteArray, QByteArray> txtRecords(AvahiStringList *txt)
{
    QMap<QByteArray, QByteArray> records;
    for (AvahiStringList *item = txt; item; item = avahi_string_list_get_next(item)) {
        const QByteArray record(reinterpret_cast<const char *>(avahi_string_list_get_text(item)),
                                int(avahi_string_list_get_size(item)));
        // Splits at the first "=", so "path=/a=b" gives the key "path" and the value "/a=b". When
        // a key occurs twice, the later record replaces the earlier one.
        const int equals = record.indexOf('=');
        records.insert(equals < 0 ? record : record.left(equals),
                       equals < 0 ? QByteArray() : record.mid(equals + 1));
    }
    return records;
}

} // namespace

MdnsBrowser::MdnsBrowser(QObject *parent)
    : QObject(parent)
{}

MdnsBrowser::~MdnsBrowser()
{
    // Frees the browsers and resolvers still running with it.
    if (client_)
        avahi_client_free(client_);
}

bool MdnsBrowser::browse(const QList<QByteArray> &types, QString *error)
{
    int code = 0;
    // A second call reuses the client. Without the NO_FAIL flag, creation fails at once when no
    // daemon runs instead of waiting for one.
    if (!client_)
        client_ = avahi_client_new(poll_.api(), AvahiClientFlags(0), nullptr, nullptr, &code);
    if (!client_) {
        *error = QStringLiteral("no Avahi daemon answers: %1").arg(QString::fromUtf8(avahi_strerror(code)));
        return false;
    }
    // IPv4 alone: VISA resource strings and VXI-11's broadcast are IPv4 in practice.
    for (const QByteArray &type : types) {
        // The returned browser is not stored, because the client owns it and frees it in the
        // destructor. If a later type fails, the browsers already started keep running.
        if (!avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type.constData(), nullptr,
                                       AvahiLookupFlags(0), browsed, this)) {
            *error = QStringLiteral("cannot browse %1: %2")
                         .arg(QString::fromUtf8(type),
                              QString::fromUtf8(avahi_strerror(avahi_client_errno(client_))));
            return false;
        }
    }
    return true;
}

void MdnsBrowser::browsed(AvahiServiceBrowser *browser, AvahiIfIndex interface, AvahiProtocol protocol,
                          AvahiBrowserEvent event, const char *name, const char *type, const char *domain,
                          AvahiLookupResultFlags, void *self)
{
    // Removals are ignored too, so an instance that goes away stays in found_.
    if (event != AVAHI_BROWSER_NEW)
        return;
    // The resolver frees itself once it has answered.
    avahi_service_resolver_new(avahi_service_browser_get_client(browser), interface, protocol, name, type,
                               domain, AVAHI_PROTO_INET, AvahiLookupFlags(0), resolved, self);
}

void MdnsBrowser::resolved(AvahiServiceResolver *resolver, AvahiIfIndex, AvahiProtocol,
                           AvahiResolverEvent event, const char *name, const char *type, const char *,
                           const char *hostName, const AvahiAddress *address, uint16_t port,
                           AvahiStringList *txt, AvahiLookupResultFlags, void *self)
{
    // A failed lookup skips this block but still reaches the free at the end, so each resolver
    // gives one answer and later changes to the instance are not followed.
    if (event == AVAHI_RESOLVER_FOUND && address && address->proto == AVAHI_PROTO_INET) {
        DnssdInstance instance;
        instance.name = QString::fromUtf8(name);
        instance.type = type;
        instance.hostName = QString::fromUtf8(hostName);
        char text[AVAHI_ADDRESS_STR_MAX];
        instance.address =
            QHostAddress(QString::fromLatin1(avahi_address_snprint(text, sizeof text, address)));
        instance.port = port;
        instance.txt = txtRecords(txt);
        auto *browser = static_cast<MdnsBrowser *>(self);
        // The same service seen over two interfaces resolves twice, and the second answer is
        // dropped if name, type, address and port all match. The TXT records are not compared:
        // those of the first answer stay. An instance that resolves to two different addresses
        // gets two entries.
        const bool seen =
            std::any_of(browser->found_.cbegin(), browser->found_.cend(), [&](const DnssdInstance &i) {
                return i.name == instance.name && i.type == instance.type && i.address == instance.address
                       && i.port == instance.port;
            });
        if (!seen)
            browser->found_.append(instance);
    }
    avahi_service_resolver_free(resolver);
}

} // namespace ddsctl
