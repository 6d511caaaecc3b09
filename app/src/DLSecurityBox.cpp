/*
 * Holds one environment's app key and signing key, taken from the current deployment by
 * boxWithEnv, which builds a new box on every call and uses the deployment's analyticsKey as the
 * signing key. getSignForParams returns an HMAC-SHA256 of the parameters' text as hex.
 */
#include "app/DLSecurityBox.h"

#include "env/VLDeployment.h"

#include <QMessageAuthenticationCode>
#include <mutex>

std::shared_ptr<DLSecurityBox> DLSecurityBox::boxWithEnv(quint32 env) {
    static std::mutex lock;
    std::lock_guard guard(lock);
    const VLDeployment& deployment = VLDeployment::current();
    return std::make_shared<DLSecurityBox>(env, deployment.appKey, deployment.analyticsKey);
}

DLSecurityBox::DLSecurityBox(quint32 env, QString appKey, QString signingKey)
    : m_env(env), m_appKey(std::move(appKey)), m_signingKey(std::move(signingKey)) {}

std::optional<QString> DLSecurityBox::appKey() const {
    if (m_appKey.isEmpty()) {
        return std::nullopt;
    }
    return m_appKey;
}

std::optional<QString> DLSecurityBox::getSignForParams(const QVariantList& params) const {
    // An empty signing key or an empty list gives no signature. Only the first element is signed,
    // and any later elements are ignored.
    if (m_signingKey.isEmpty() || params.isEmpty()) {
        return std::nullopt;
    }
    const QByteArray mac = QMessageAuthenticationCode::hash(
        params.first().toString().toUtf8(), m_signingKey.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(mac.toHex());
}
