/*
 * Implements the keychain backend for one data folder. Each item is stored in the Secret Service
 * under service, account and the folder, and falls back to a JSON file in that folder. Every
 * operation tries the Secret Service first while it is considered usable. fallBack() decides
 * whether a libsecret error means no service exists: if so, it switches this backend to the file
 * for the rest of its life and the operation continues there; otherwise it reports the error and
 * the operation fails. A successful keyring store deletes the file, and remove clears both places.
 */
#include "shell/VLHeadlessKeychain.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <fcntl.h>
// GLib names a struct member "signals", which Qt defines as a keyword macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The attribute list ends with an entry whose name is null, as libsecret requires; the data folder
// is the third attribute that keeps folders apart.
const SecretSchema* dataFolderSchema() {
    static const SecretSchema schema = {
        "com.halvex.Vorlen.SyncCredential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"dataFolder", SECRET_SCHEMA_ATTRIBUTE_STRING},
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
    return &schema;
}

VLError keychainError(qint64 code, const QString& what) {
    return VLError::withDescription(QString::fromLatin1(VLKeychainStore::kErrorDomain), code, what);
}

void setError(VLError* out, const VLError& error) {
    if (out) {
        *out = error;
    }
}

// Whether a libsecret failure means that no Secret Service can be reached at all.
bool isUnavailable(const GError* gerror) {
    // D-Bus errors saying that no service is running, can be started or can be reached count as
    // unavailable, as does any I/O error except a cancellation; anything else is a real failure.
    if (gerror->domain == G_DBUS_ERROR) {
        return gerror->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
               gerror->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER || gerror->code == G_DBUS_ERROR_NO_SERVER ||
               gerror->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || gerror->code == G_DBUS_ERROR_SPAWN_FAILED ||
               gerror->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED ||
               gerror->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
               gerror->code == G_DBUS_ERROR_SPAWN_SERVICE_INVALID ||
               gerror->code == G_DBUS_ERROR_FILE_NOT_FOUND || gerror->code == G_DBUS_ERROR_DISCONNECTED;
    }
    return gerror->domain == G_IO_ERROR && gerror->code != G_IO_ERROR_CANCELLED;
}

class HeadlessBackend final : public VLKeychainBackend {
public:
    explicit HeadlessBackend(QString dataFolder)
        : m_dataFolder(std::move(dataFolder)), m_file(VLHeadlessCredentialFile(m_dataFolder)) {
        // No session bus at all: do not even try (libsecret would try to autolaunch one).
        m_useSecretService = !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS");
    }

    std::optional<QByteArray> fetch(const QString& service, const QString& account, VLError* error) override {
        if (m_useSecretService) {
            GError* gerror = nullptr;
            const QByteArray s = service.toUtf8(), a = account.toUtf8(), d = m_dataFolder.toUtf8();
            gchar* secret =
                secret_password_lookup_sync(dataFolderSchema(), nullptr, &gerror, "service", s.constData(),
                                            "account", a.constData(), "dataFolder", d.constData(), nullptr);
            if (!gerror) {
                // The lookup succeeded but found nothing, so an item stored in the file earlier
                // may still exist.
                if (!secret) {
                    return fileFetch(service, account, error); // written while no keyring answered
                }
                QByteArray data(secret);
                // The secret is copied into the QByteArray before libsecret frees its buffer.
                secret_password_free(secret);
                return data;
            }
            // A real keyring failure has already been reported through error; only an unreachable
            // service continues to the file.
            if (!fallBack(gerror, error)) {
                return std::nullopt;
            }
        }
        return fileFetch(service, account, error);
    }

    bool store(const QString& service, const QString& account, const QByteArray& data,
               VLError* error) override {
        if (m_useSecretService) {
            GError* gerror = nullptr;
            const QByteArray s = service.toUtf8(), a = account.toUtf8(), d = m_dataFolder.toUtf8();
            const QByteArray label = QStringLiteral("Vorlen (%1)").arg(m_dataFolder).toUtf8();
            const gboolean ok =
                secret_password_store_sync(dataFolderSchema(), SECRET_COLLECTION_DEFAULT, label.constData(),
                                           data.constData(), nullptr, &gerror, "service", s.constData(),
                                           "account", a.constData(), "dataFolder", d.constData(), nullptr);
            if (!gerror) {
                // The keyring now holds the credential, so any copy in the file is removed rather
                // than kept alongside.
                QFile::remove(m_file); // the keyring holds it now
                if (!ok) {
                    setError(error, keychainError(VLKeychainStore::Failed,
                                                  QStringLiteral("the keyring refused the item")));
                }
                return ok;
            }
            if (!fallBack(gerror, error)) {
                return false;
            }
        }
        return fileStore(service, account, data, error);
    }

    bool remove(const QString& service, const QString& account, VLError* error) override {
        bool removed = false;
        if (m_useSecretService) {
            GError* gerror = nullptr;
            const QByteArray s = service.toUtf8(), a = account.toUtf8(), d = m_dataFolder.toUtf8();
            removed =
                secret_password_clear_sync(dataFolderSchema(), nullptr, &gerror, "service", s.constData(),
                                           "account", a.constData(), "dataFolder", d.constData(), nullptr);
            if (gerror) {
                if (!fallBack(gerror, error)) {
                    return false;
                }
            }
        }
        if (QFile::exists(m_file)) {
            // Succeeds if either the keyring or the file held the item; NotFound is reported only
            // when neither did.
            removed = QFile::remove(m_file) || removed;
        }
        if (!removed) {
            setError(error, keychainError(VLKeychainStore::NotFound, QStringLiteral("no item")));
        }
        return removed;
    }

private:
    // A missing Secret Service switches to the file for good; any other failure is reported.
    bool fallBack(GError* gerror, VLError* error) {
        // A locked collection maps to Locked and every other real failure maps to Failed. gerror
        // is always freed here, so callers must not use it afterwards.
        const bool unavailable = isUnavailable(gerror);
        if (!unavailable) {
            const qint64 code = gerror->domain == SECRET_ERROR && gerror->code == SECRET_ERROR_IS_LOCKED
                                    ? VLKeychainStore::Locked
                                    : VLKeychainStore::Failed;
            setError(error, keychainError(code, QString::fromUtf8(gerror->message)));
        }
        g_error_free(gerror);
        if (unavailable) {
            m_useSecretService = false;
        }
        return unavailable;
    }

    std::optional<QByteArray> fileFetch(const QString& service, const QString& account, VLError* error) {
        QFile file(m_file);
        if (!file.open(QIODevice::ReadOnly)) {
            setError(error, keychainError(VLKeychainStore::NotFound, QStringLiteral("no item")));
            return std::nullopt;
        }
        // At most 1 MiB is read; unreadable JSON yields an empty object and is handled as a
        // missing item.
        const QJsonObject object = QJsonDocument::fromJson(file.read(1 << 20)).object();
        // A file written for a different service or account counts as no item, the same as a
        // missing file.
        if (object.value(QStringLiteral("service")).toString() != service ||
            object.value(QStringLiteral("account")).toString() != account ||
            !object.value(QStringLiteral("data")).isString()) {
            setError(error, keychainError(VLKeychainStore::NotFound, QStringLiteral("no item")));
            return std::nullopt;
        }
        return object.value(QStringLiteral("data")).toString().toUtf8();
    }

    bool fileStore(const QString& service, const QString& account, const QByteArray& data, VLError* error) {
        // The folder is created if needed and restricted to its owner before the credential is
        // written into it.
        QDir().mkpath(m_dataFolder);
        ::chmod(QFile::encodeName(m_dataFolder).constData(), 0700);
        const QByteArray text = QJsonDocument(QJsonObject{{QStringLiteral("service"), service},
                                                          {QStringLiteral("account"), account},
                                                          {QStringLiteral("data"), QString::fromUtf8(data)}})
                                    .toJson(QJsonDocument::Compact);
        // A fresh private file (0600, O_EXCL) renamed over the old one: never readable by others,
        // never half written.
        const QByteArray temporary = QFile::encodeName(m_file + QStringLiteral(".new"));
        ::unlink(temporary.constData());
        // A leftover temporary was unlinked just before, so O_EXCL only fails when the file cannot
        // be created at all.
        const int fd =
            ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            setError(error, keychainError(VLKeychainStore::Failed,
                                          QStringLiteral("the credential file cannot be created")));
            return false;
        }
        // Success needs the full byte count written and an fsync, so the rename only publishes
        // complete data.
        bool ok = ::write(fd, text.constData(), static_cast<size_t>(text.size())) == text.size();
        ok = ::fsync(fd) == 0 && ok;
        ::close(fd);
        // On any failure the temporary is removed and the old credential file is left unchanged.
        ok = ok && ::rename(temporary.constData(), QFile::encodeName(m_file).constData()) == 0;
        if (!ok) {
            ::unlink(temporary.constData());
            setError(error, keychainError(VLKeychainStore::Failed,
                                          QStringLiteral("the credential file cannot be written")));
        }
        return ok;
    }

    QString m_dataFolder;
    QString m_file;
    bool m_useSecretService = true;
};

} // namespace

// For example, "/srv/v" gives "/srv/v/credential"; its temporary during a store is
// "/srv/v/credential.new".
QString VLHeadlessCredentialFile(const QString& dataFolder) {
    return dataFolder + QStringLiteral("/credential");
}

std::shared_ptr<VLKeychainBackend> VLMakeHeadlessKeychainBackend(const QString& dataFolder) {
    return std::make_shared<HeadlessBackend>(dataFolder);
}
