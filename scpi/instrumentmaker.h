// The one spelling of the instrument's maker and model, for *IDN?, the
// network announcements, the identification document and discover's
// recognition of a generator among other instruments.
#ifndef DDSCTL_INSTRUMENTMAKER_H
#define DDSCTL_INSTRUMENTMAKER_H

#include <QString>

namespace ddsctl {

inline const QString instrumentManufacturer = QStringLiteral("Qofonwex");
inline const QString instrumentModel = QStringLiteral("DDS audio generator");

} // namespace ddsctl

#endif
