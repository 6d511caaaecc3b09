#pragma once

#include <QString>
#include <QVariantList>
#include <memory>
#include <optional>

// The analytics client's key material: the application key it presents and the signature of each
// batch. The keys are deployment settings ("appKey", and "analyticsKey" for signing); a box without
// a signing key signs nothing, and batches then go unsigned.
class DLSecurityBox {
public:
    // The environment code this build's start-up creates its box with.
    static constexpr quint32 kBuildEnvironmentCode = 0x564c0001;

    // A box for an environment code, with the process's deployment keys. Thread-safe.
    static std::shared_ptr<DLSecurityBox> boxWithEnv(quint32 env);
    // For tests: a box with the given keys.
    DLSecurityBox(quint32 env, QString appKey, QString signingKey);

    quint32 env() const { return m_env; }
    std::optional<QString> appKey() const;
    // Lowercase hex HMAC-SHA256, keyed with the signing key, of the first parameter's text (the
    // collector checks the same); none without a key or parameters.
    std::optional<QString> getSignForParams(const QVariantList& params) const;

private:
    quint32 m_env;
    QString m_appKey;
    QString m_signingKey;
};
