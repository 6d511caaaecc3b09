#include "platform/VLError.h"

VLError VLError::withDescription(const QString& domain, qint64 code, const QString& description) {
    return VLError(domain, code, {{QString::fromLatin1(kDescriptionKey), description}});
}

QString VLError::localizedDescription() const {
    const QString own = m_userInfo.value(QStringLiteral("userInfoDescription")).toString();
    if (!own.isEmpty()) {
        return own;
    }
    const QString description = m_userInfo.value(QString::fromLatin1(kDescriptionKey)).toString();
    if (!description.isEmpty()) {
        return description;
    }
    return QStringLiteral("The operation couldn't be completed. (%1 error %2.)").arg(m_domain).arg(m_code);
}

VLError VLError::withContext(const QString& context) const {
    VLError copy = *this;
    copy.m_userInfo.insert(QString::fromLatin1(kDescriptionKey),
                           context + QStringLiteral(": ") + localizedDescription());
    return copy;
}
