/*
 * Keeps one OAuth credential in the desktop Secret Service through libsecret, with an in-process
 * map as a fallback. A process-wide slot holds the active backend, which is created lazily,
 * together with a memory backend and a flag saying the credential lives only in memory.
 * vl_setCurrentCredential writes through the backend; when the service is unavailable, it stores
 * the archived bytes in memory and sets the flag. Fetching reads memory first while the flag is
 * set and then the backend, and deleting clears both. setBackend swaps the backend and resets the
 * memory state.
 */
#include "account/VLKeychainStore.h"

#include "env/VLBuildInfo.h"

#include <QHash>
#include <QMutex>
// GLib names a struct member "signals", which Qt defines as a keyword macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

namespace {

// Every error built here carries the store's domain, which isTransientError checks.
VLError keychainError(qint64 code, const QString& description) {
    return VLError::withDescription(QString::fromLatin1(VLKeychainStore::kErrorDomain), code, description);
}

void setError(VLError* out, const VLError& error) {
    if (out) {
        *out = error;
    }
}

// ---- Secret Service ------------------------------------------------------------------------

const SecretSchema* credentialSchema() {
    // Items are matched by their two attributes only, so an item written by another tool with the
    // same identity is found too.
    static const SecretSchema schema = {
        "com.halvex.Vorlen.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    // The schema is a function-local static, so every call returns the same address for the life
    // of the process.
    return &schema;
}

// Maps a GLib error onto the slot's codes. The message names the failing service call only; it
// never carries the secret.
VLError fromGError(GError* gerror, const char* what) {
    // Anything not matched below stays Failed. Only the listed D-Bus, IO and secret codes are
    // sorted into ServiceUnavailable, Locked or NotFound.
    qint64 code = VLKeychainStore::Failed;
    if (gerror->domain == G_DBUS_ERROR) {
        switch (gerror->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_FILE_NOT_FOUND:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_DISCONNECTED:
            // These codes mean no keyring daemon could be reached or started, which
            // vl_setCurrentCredential treats as the reason to fall back to memory.
            code = VLKeychainStore::ServiceUnavailable;
            break;
        default:
            break;
        }
    } else if (gerror->domain == G_IO_ERROR) {
        // No session bus to connect to, or a connection that went away.
        if (gerror->code == G_IO_ERROR_CANCELLED) {
            code = VLKeychainStore::Locked; // an unlock prompt that nobody answered
        } else if (gerror->code == G_IO_ERROR_NOT_FOUND || gerror->code == G_IO_ERROR_FAILED ||
                   gerror->code == G_IO_ERROR_CLOSED || gerror->code == G_IO_ERROR_TIMED_OUT ||
                   gerror->code == G_IO_ERROR_CONNECTION_REFUSED ||
                   gerror->code == G_IO_ERROR_NOT_SUPPORTED) {
            code = VLKeychainStore::ServiceUnavailable;
        }
    } else if (gerror->domain == SECRET_ERROR) {
        if (gerror->code == SECRET_ERROR_IS_LOCKED) {
            code = VLKeychainStore::Locked;
        } else if (gerror->code == SECRET_ERROR_NO_SUCH_OBJECT) {
            code = VLKeychainStore::NotFound;
        }
    }
    VLError error = keychainError(
        code, QStringLiteral("%1: %2").arg(QString::fromLatin1(what), QString::fromUtf8(gerror->message)));
    // The GError is freed here, so callers must not touch it after passing it in. Its message has
    // already been copied into the QString.
    g_error_free(gerror);
    return error;
}

class SecretServiceBackend final : public VLKeychainBackend {
public:
    std::optional<QByteArray> fetch(const QString& service, const QString& account, VLError* error) override {
        GError* gerror = nullptr;
        const QByteArray s = service.toUtf8();
        const QByteArray a = account.toUtf8();
        // The attribute values are UTF-8 copies that live until the call returns. A null result
        // with no GError means no item matched.
        gchar* secret = secret_password_lookup_sync(credentialSchema(), nullptr, &gerror, "service",
                                                    s.constData(), "account", a.constData(), nullptr);
        if (gerror) {
            setError(error, fromGError(gerror, "lookup"));
            return std::nullopt;
        }
        if (!secret) {
            setError(error,
                     keychainError(VLKeychainStore::NotFound, QStringLiteral("no item in the keyring")));
            return std::nullopt;
        }
        // The secret is copied into the QByteArray before it is released with the libsecret free
        // function.
        QByteArray data(secret);
        secret_password_free(secret);
        return data;
    }

    bool store(const QString& service, const QString& account, const QByteArray& data,
               VLError* error) override {
        const QByteArray s = service.toUtf8();
        const QByteArray a = account.toUtf8();
        // Delete first, then add, so the slot never holds two items.
        VLError removeError;
        // A NotFound from the delete only means there was nothing to replace, so only other delete
        // errors stop the store.
        remove(service, account, &removeError);
        if (removeError.isError() && removeError.code() != VLKeychainStore::NotFound) {
            setError(error, removeError);
            return false;
        }
        GError* gerror = nullptr;
        const QByteArray text = data; // archived credentials are UTF-8 JSON text
        // The item goes into the default collection under a fixed display label, with the same two
        // attributes that fetch and remove match on.
        const gboolean ok = secret_password_store_sync(
            credentialSchema(), SECRET_COLLECTION_DEFAULT, "Vorlen", text.constData(), nullptr, &gerror,
            "service", s.constData(), "account", a.constData(), nullptr);
        if (gerror) {
            setError(error, fromGError(gerror, "store"));
            return false;
        }
        if (!ok) {
            setError(error,
                     keychainError(VLKeychainStore::Failed, QStringLiteral("the keyring refused the item")));
        }
        return ok;
    }

    bool remove(const QString& service, const QString& account, VLError* error) override {
        GError* gerror = nullptr;
        const QByteArray s = service.toUtf8();
        const QByteArray a = account.toUtf8();
        // With no GError, a false result means nothing matched, and that is reported as NotFound.
        const gboolean removed = secret_password_clear_sync(credentialSchema(), nullptr, &gerror, "service",
                                                            s.constData(), "account", a.constData(), nullptr);
        if (gerror) {
            setError(error, fromGError(gerror, "delete"));
            return false;
        }
        if (!removed) {
            setError(error,
                     keychainError(VLKeychainStore::NotFound, QStringLiteral("no item in the keyring")));
        }
        return removed;
    }
};

// In-process store used for the slot's fallback. Its own mutex makes each call atomic,
// independently of the slot mutex.
class MemoryBackend final : public VLKeychainBackend {
public:
    std::optional<QByteArray> fetch(const QString& service, const QString& account, VLError* error) override {
        QMutexLocker locker(&m_mutex);
        auto it = m_items.constFind(key(service, account));
        if (it == m_items.constEnd()) {
            setError(error, keychainError(VLKeychainStore::NotFound, QStringLiteral("no item")));
            return std::nullopt;
        }
        return *it;
    }
    // Storing always succeeds and replaces any earlier value for the key, so the error pointer is
    // never written.
    bool store(const QString& service, const QString& account, const QByteArray& data, VLError*) override {
        QMutexLocker locker(&m_mutex);
        m_items.insert(key(service, account), data);
        return true;
    }
    bool remove(const QString& service, const QString& account, VLError* error) override {
        QMutexLocker locker(&m_mutex);
        if (m_items.remove(key(service, account)) == 0) {
            setError(error, keychainError(VLKeychainStore::NotFound, QStringLiteral("no item")));
            return false;
        }
        return true;
    }

private:
    static QString key(const QString& service, const QString& account) {
        // A zero character separates the parts. For example, service "ab" with account "c" and
        // service "a" with account "bc" give different keys.
        return service + QChar(0) + account;
    }
    QMutex m_mutex;
    QHash<QString, QByteArray> m_items;
};

// ---- the slot --------------------------------------------------------------------------------

struct SlotState {
    // Guards the fields below. The slot functions lock it before reading or changing the backend
    // pointer, the memory backend or the memory-only state.
    QMutex mutex;
    std::shared_ptr<VLKeychainBackend> backend;
    // Holds the credential when the Secret Service was missing at the time it was stored.
    std::shared_ptr<VLKeychainBackend> memory = VLMakeMemoryKeychainBackend();
    // Set only when a store fell back to memory because the service was unavailable. It is cleared
    // by a successful keyring store or by setBackend.
    bool memoryOnly = false;
    VLError memoryOnlyReason;
};

SlotState& slot() {
    // Function-local static, so the state is built on first use and shared by every caller in the
    // process.
    static SlotState state;
    return state;
}

std::shared_ptr<VLKeychainBackend> backend() {
    SlotState& s = slot();
    QMutexLocker locker(&s.mutex);
    // Creation happens under the mutex, so concurrent first callers get the same backend. The
    // returned shared_ptr keeps that backend alive even if setBackend replaces it afterwards.
    if (!s.backend) {
        s.backend = VLMakeSecretServiceKeychainBackend();
    }
    return s.backend;
}

QString serviceName() {
    return QString::fromLatin1(VLBuildInfo::kBundleIdentifier);
}

QString accountName() {
    return QString::fromLatin1(VLKeychainStore::kAccount);
}

} // namespace

std::shared_ptr<VLKeychainBackend> VLMakeSecretServiceKeychainBackend() {
    return std::make_shared<SecretServiceBackend>();
}

std::shared_ptr<VLKeychainBackend> VLMakeMemoryKeychainBackend() {
    return std::make_shared<MemoryBackend>();
}

void VLKeychainStore::setBackend(std::shared_ptr<VLKeychainBackend> backend) {
    SlotState& s = slot();
    QMutexLocker locker(&s.mutex);
    s.backend = std::move(backend);
    // A fresh memory backend drops any credential held for the previous backend, and the
    // memory-only flag and reason are reset with it.
    s.memory = VLMakeMemoryKeychainBackend();
    s.memoryOnly = false;
    s.memoryOnlyReason = VLError();
}

bool VLKeychainStore::isTransientError(const VLError& error) {
    // Only ServiceUnavailable and Locked in this store's domain count as transient; errors from
    // other domains never do.
    return error.domain() == QLatin1String(kErrorDomain) &&
           (error.code() == ServiceUnavailable || error.code() == Locked);
}

bool VLKeychainStore::isPersistent() {
    SlotState& s = slot();
    QMutexLocker locker(&s.mutex);
    return !s.memoryOnly;
}

VLError VLKeychainStore::memoryOnlyReason() {
    SlotState& s = slot();
    QMutexLocker locker(&s.mutex);
    return s.memoryOnlyReason;
}

std::optional<QByteArray> VLKeychainStore::dataForService(const QString& service, const QString& account,
                                                          VLError* error) {
    // An empty service or account is refused with BadArguments before any backend call.
    if (service.isEmpty() || account.isEmpty()) {
        setError(error, keychainError(BadArguments, QStringLiteral("service and account are required")));
        return std::nullopt;
    }
    return backend()->fetch(service, account, error);
}

bool VLKeychainStore::setData(const QByteArray& data, const QString& service, const QString& account,
                              VLError* error) {
    // Empty data is refused as well, so an item can never be stored blank through this path.
    if (service.isEmpty() || account.isEmpty() || data.isEmpty()) {
        setError(error,
                 keychainError(BadArguments, QStringLiteral("service, account and data are required")));
        return false;
    }
    return backend()->store(service, account, data, error);
}

bool VLKeychainStore::deleteItem(const QString& service, const QString& account, VLError* error) {
    if (service.isEmpty() || account.isEmpty()) {
        setError(error, keychainError(BadArguments, QStringLiteral("service and account are required")));
        return false;
    }
    return backend()->remove(service, account, error);
}

std::optional<AFOAuthCredential> VLKeychainStore::vl_fetchCurrentCredentialWithError(VLError* error) {
    SlotState& s = slot();
    {
        QMutexLocker locker(&s.mutex);
        // While the flag is set, the memory copy wins. If it is absent, the code falls through to
        // the keyring, and the memory fetch error is discarded.
        if (s.memoryOnly) {
            VLError ignored;
            auto data = s.memory->fetch(serviceName(), accountName(), &ignored);
            if (data) {
                return AFOAuthCredential::unarchive(*data);
            }
        }
    }
    VLError fetchError;
    auto data = dataForService(serviceName(), accountName(), &fetchError);
    if (!data) {
        setError(error, fetchError);
        return std::nullopt;
    }
    // Bytes that are fetched but do not unarchive are reported as Damaged; the stored item is left
    // in place.
    auto credential = AFOAuthCredential::unarchive(*data);
    if (!credential) {
        setError(error, keychainError(Damaged, QStringLiteral("the stored credential cannot be read")));
    }
    return credential;
}

bool VLKeychainStore::vl_setCurrentCredential(const AFOAuthCredential& credential, VLError* error) {
    const QByteArray data = credential.archivedData();
    VLError storeError;
    // After a keyring store, any memory copy is dropped and the flag is cleared, so later fetches
    // read the keyring.
    if (setData(data, serviceName(), accountName(), &storeError)) {
        SlotState& s = slot();
        QMutexLocker locker(&s.mutex);
        VLError ignored;
        s.memory->remove(serviceName(), accountName(), &ignored);
        s.memoryOnly = false;
        s.memoryOnlyReason = VLError();
        return true;
    }
    // Only ServiceUnavailable triggers the fallback; Locked and every other error is returned to
    // the caller as a failure.
    if (storeError.code() == ServiceUnavailable) {
        // No keyring on this session: keep the credential for this run only, never on disk.
        SlotState& s = slot();
        QMutexLocker locker(&s.mutex);
        // The memory backend never writes its error pointer on store, so passing null here loses
        // nothing.
        s.memory->store(serviceName(), accountName(), data, nullptr);
        s.memoryOnly = true;
        s.memoryOnlyReason = storeError;
        // The call reports success even though nothing was persisted; isPersistent and
        // memoryOnlyReason let callers tell the difference.
        return true;
    }
    setError(error, storeError);
    return false;
}

bool VLKeychainStore::vl_deleteCredential() {
    SlotState& s = slot();
    bool removedFromMemory = false;
    {
        QMutexLocker locker(&s.mutex);
        VLError ignored;
        // Memory is cleared first under the slot lock, and the keyring delete follows outside it.
        // Both errors are dropped.
        removedFromMemory = s.memory->remove(serviceName(), accountName(), &ignored);
    }
    VLError error;
    const bool removed = deleteItem(serviceName(), accountName(), &error);
    // Returns true if either copy existed. It returns false when memory was empty and the keyring
    // either held no item or failed to delete it.
    return removed || removedFromMemory;
}
