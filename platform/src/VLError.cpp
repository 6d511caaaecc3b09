/*
 * Builds errors whose user-facing text sits under the description key, and copies an error with a
 * context prefix put in front of its current localized description.
 */
#include "platform/VLError.h"

VLError VLError::withDescription(const QString& domain, qint64 code, const QString& description) {
    return VLError(domain, code, {{QString::fromLatin1(kDescriptionKey), description}});
}

VLError VLError::withContext(const QString& context) const {
    VLError copy = *this;
    copy.m_userInfo.insert(QString::fromLatin1(kDescriptionKey),
                           context + QStringLiteral(": ") + localizedDescription());
    return copy;
}
