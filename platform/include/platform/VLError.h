#pragma once

#include <QString>
#include <QVariantMap>

// One error value for every fallible operation: a domain, a code and user information.
// A default-constructed VLError means "no error".
class VLError {
public:
    VLError() = default;
    VLError(QString domain, qint64 code, QVariantMap userInfo = {})
        : m_domain(std::move(domain)), m_code(code), m_userInfo(std::move(userInfo)), m_set(true) {}

    // Convenience: an error whose user-facing text sits under "NSLocalizedDescription".
    static VLError withDescription(const QString& domain, qint64 code, const QString& description);

    bool isError() const { return m_set; }
    explicit operator bool() const { return m_set; }

    const QString& domain() const { return m_domain; }
    qint64 code() const { return m_code; }
    const QVariantMap& userInfo() const { return m_userInfo; }
    QVariantMap& userInfo() { return m_userInfo; }

    // The user-facing text, always Chinese: the account client's "userInfoDescription", else the
    // producer's "NSLocalizedDescription" (for domains whose producers write Chinese), else the
    // table of texts by domain and code (platform/src/VLErrorTexts.cpp), else a generic text naming
    // the domain and code. Producers put technical English under "NSDebugDescription"; a domain
    // whose producer writes English there anyway is marked in the table, which then wins.
    QString localizedDescription() const;
    // The technical detail for logs and tests: "NSDebugDescription", else "NSLocalizedDescription".
    QString debugDescription() const;

    // The table's text for a domain and code; empty when it has none.
    static QString tableText(const QString& domain, qint64 code);
    // What the user reads for a failure the table does not know.
    static QString genericText(const QString& domain, qint64 code);

    // Returns a copy with a context line prepended to the description, for errors that travel up.
    VLError withContext(const QString& context) const;

    bool operator==(const VLError& other) const {
        return m_set == other.m_set && m_domain == other.m_domain && m_code == other.m_code;
    }

    static constexpr const char* kDescriptionKey = "NSLocalizedDescription";
    static constexpr const char* kDebugDescriptionKey = "NSDebugDescription";
    static constexpr const char* kFailureReasonKey = "NSLocalizedFailureReason";
    static constexpr const char* kUnderlyingErrorKey = "NSUnderlyingError";

private:
    QString m_domain;
    qint64 m_code = 0;
    QVariantMap m_userInfo;
    bool m_set = false;
};

// A value or an error, for synchronous fallible calls.
template <typename T> struct VLResult {
    T value{};
    VLError error;
    bool ok() const { return !error.isError(); }
};
