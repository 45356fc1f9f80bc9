// The LXI identification document that GET /lxi/identification serves: the
// instrument's maker, model and versions and how to reach it, as LXI lab
// software (and its schema) expects. A pure function of the identity, so
// the HTTP side only picks the identity for the address a client reached.
#ifndef DDSCTL_LXIIDENTIFICATION_H
#define DDSCTL_LXIIDENTIFICATION_H

#include "instrumentidentity.h"

#include <QByteArray>
#include <QString>

namespace ddsctl {

inline const QString lxiIdentificationNamespace =
    QStringLiteral("http://www.lxistandard.org/InstrumentIdentification/1.0");
// Where the document is served on the web panel's port.
inline const QString lxiIdentificationPath = QStringLiteral("/lxi/identification");

// The document, UTF-8, for identity as withNetworkFacts() completed it.
QByteArray lxiIdentificationXml(const InstrumentIdentity &identity);

} // namespace ddsctl

#endif
