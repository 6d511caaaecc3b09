#pragma once

#include "account/AFOAuthCredential.h"
#include "platform/VLError.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

// Where secrets are kept: one generic item per (service, account). The real store is the desktop's
// Secret Service (GNOME Keyring, KWallet); tests may put a fake in its place.
class VLKeychainBackend {
public:
    virtual ~VLKeychainBackend() = default;
    // The item's bytes; none with an error (NotFound when there is no item).
    virtual std::optional<QByteArray> fetch(const QString& service, const QString& account,
                                            VLError* error) = 0;
    // Replaces any item of the same identity.
    virtual bool store(const QString& service, const QString& account, const QByteArray& data,
                       VLError* error) = 0;
    // False when nothing was removed (no item, or the store refused; *error says which).
    virtual bool remove(const QString& service, const QString& account, VLError* error) = 0;
};

// The Secret Service over D-Bus (libsecret). Calls are synchronous and may block for as long as the
// bus takes to answer; make them on the main thread as the callers do.
std::shared_ptr<VLKeychainBackend> VLMakeSecretServiceKeychainBackend();
// Secrets held in this process only.
std::shared_ptr<VLKeychainBackend> VLMakeMemoryKeychainBackend();

// The keychain slot of the current passport credential: service = the bundle identifier, account =
// "com.vorlen.genericAccount", data = the archived credential.
//
// When the session bus has no Secret Service at all, a credential handed to the slot is kept in
// memory for this run only (never written to disk in the clear); the setter still succeeds, and
// isPersistent()/memoryOnlyReason() say why the next start will ask for the password again.
class VLKeychainStore {
public:
    static constexpr const char* kErrorDomain = "com.vorlen.keychain";
    static constexpr const char* kAccount = "com.vorlen.genericAccount";
    enum Code : qint64 {
        BadArguments = -1001,        // missing service, account or data
        ServiceUnavailable = -25291, // no Secret Service on the session bus (or no session bus)
        Locked = -25308,             // the keyring is locked and was not unlocked
        NotFound = -25300,           // no item
        Damaged = -26275,            // the item's bytes are not a credential
        Failed = -26276,             // any other refusal of the service
    };

    static std::optional<AFOAuthCredential> vl_fetchCurrentCredentialWithError(VLError* error = nullptr);
    static bool vl_setCurrentCredential(const AFOAuthCredential& credential, VLError* error = nullptr);
    static bool vl_deleteCredential();

    // A keyring that is locked or not yet started: worth asking again a little later.
    static bool isTransientError(const VLError& error);
    // False once a credential had to be kept in memory because no Secret Service answered.
    static bool isPersistent();
    static VLError memoryOnlyReason();

    // Generic item access on the current backend (the slot above is built on these).
    static std::optional<QByteArray> dataForService(const QString& service, const QString& account,
                                                    VLError* error = nullptr);
    static bool setData(const QByteArray& data, const QString& service, const QString& account,
                        VLError* error = nullptr);
    static bool deleteItem(const QString& service, const QString& account, VLError* error = nullptr);

    // Replaces the backend (tests); null restores the Secret Service. Clears the in-memory slot.
    static void setBackend(std::shared_ptr<VLKeychainBackend> backend);
};
