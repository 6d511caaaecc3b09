/*
 * Tests the credential slot of `VLKeychainStore` against swappable backends. These are an
 * in-memory backend, a backend whose every call fails, and the real Secret Service when the
 * session provides one. Each test installs its backend through `setBackend`, and the fixture
 * resets it to nullptr afterwards. Secret Service tests clear the slot first and count stored
 * items directly through libsecret, so duplicates would show. The absent-backend test shows that a
 * failed store falls back to memory and records why.
 */
#include "account/VLKeychainStore.h"

// GLib names a struct member "signals", which Qt defines as a keyword macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")
#include <gtest/gtest.h>

namespace {
// The refresh token is derived from the access token, so two samples differ in both tokens.
AFOAuthCredential sample(const QString& token) {
    AFOAuthCredential credential(token, QStringLiteral("bearer"));
    credential.setRefreshToken(QStringLiteral("refresh-") + token);
    credential.setExpiration(QDateTime::fromMSecsSinceEpoch(1800000000000, Qt::UTC));
    return credential;
}

// A Secret Service that is not there.
class AbsentBackend : public VLKeychainBackend {
public:
    std::optional<QByteArray> fetch(const QString&, const QString&, VLError* error) override {
        *error = unavailable();
        return std::nullopt;
    }
    bool store(const QString&, const QString&, const QByteArray&, VLError* error) override {
        // Counting attempts lets a test check that the store tried the backend once before falling
        // back to memory.
        ++storeAttempts;
        *error = unavailable();
        return false;
    }
    bool remove(const QString&, const QString&, VLError* error) override {
        *error = unavailable();
        return false;
    }
    static VLError unavailable() {
        // The error uses the store's own domain, which is what `isTransientError` accepts.
        return VLError(QString::fromLatin1(VLKeychainStore::kErrorDomain),
                       VLKeychainStore::ServiceUnavailable);
    }
    int storeAttempts = 0;
};

// Counts the items of the slot's identity, straight from the Secret Service.
int itemCount() {
    // SECRET_SCHEMA_DONT_MATCH_NAME makes the search match on attributes only. The attribute list
    // ends with a null name, and the trailing nulls fill the reserved fields.
    static const SecretSchema schema = {"com.halvex.Vorlen.Credential",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    GError* error = nullptr;
    // SECRET_SEARCH_ALL returns every match rather than the first, so a duplicate item raises the
    // count. The attribute pairs end with nullptr.
    GList* items =
        secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &error, "service",
                                    "com.halvex.Vorlen", "account", "com.vorlen.genericAccount", nullptr);
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        // A search error fails the test and returns -1, so no count comparison can pass by
        // accident.
        return -1;
    }
    const int count = static_cast<int>(g_list_length(items));
    // The list owns a reference to each item, so each one is unreferenced as the list is freed.
    g_list_free_full(items, g_object_unref);
    return count;
}
} // namespace

class KeychainTest : public ::testing::Test {
protected:
    // Resetting to nullptr keeps a backend from one test out of the next.
    void TearDown() override { VLKeychainStore::setBackend(nullptr); }
};

TEST_F(KeychainTest, MemoryBackendSlotSemantics) {
    VLKeychainStore::setBackend(VLMakeMemoryKeychainBackend());
    VLError error;
    EXPECT_FALSE(VLKeychainStore::vl_fetchCurrentCredentialWithError(&error).has_value());
    // An empty slot answers fetch with NotFound, and delete with false.
    EXPECT_EQ(error.code(), VLKeychainStore::NotFound);
    EXPECT_FALSE(VLKeychainStore::vl_deleteCredential());

    EXPECT_TRUE(VLKeychainStore::vl_setCurrentCredential(sample(QStringLiteral("a"))));
    EXPECT_TRUE(VLKeychainStore::vl_setCurrentCredential(sample(QStringLiteral("b"))));
    // A second store replaces the first, so fetch returns "b".
    EXPECT_EQ(*VLKeychainStore::vl_fetchCurrentCredentialWithError(), sample(QStringLiteral("b")));
    EXPECT_TRUE(VLKeychainStore::vl_deleteCredential());
    EXPECT_FALSE(VLKeychainStore::vl_deleteCredential());
}

TEST_F(KeychainTest, BadArgumentsAndDamagedItems) {
    VLKeychainStore::setBackend(VLMakeMemoryKeychainBackend());
    VLError error;
    // Empty data is rejected with BadArguments.
    EXPECT_FALSE(VLKeychainStore::setData(QByteArray(), QStringLiteral("s"), QStringLiteral("a"), &error));
    EXPECT_EQ(error.code(), VLKeychainStore::BadArguments);

    // Bytes that are not an archive are written under the slot's service and account names.
    ASSERT_TRUE(VLKeychainStore::setData("garbage", QStringLiteral("com.halvex.Vorlen"),
                                         QStringLiteral("com.vorlen.genericAccount")));
    // The error is reset so its code reflects only the following fetch.
    error = VLError();
    EXPECT_FALSE(VLKeychainStore::vl_fetchCurrentCredentialWithError(&error).has_value());
    // An unreadable item is reported as Damaged, not as NotFound.
    EXPECT_EQ(error.code(), VLKeychainStore::Damaged);
}

TEST_F(KeychainTest, WithoutSecretServiceTheCredentialStaysInMemoryAndTheCallerLearnsWhy) {
    auto absent = std::make_shared<AbsentBackend>();
    VLKeychainStore::setBackend(absent);
    VLError error;
    EXPECT_FALSE(VLKeychainStore::vl_fetchCurrentCredentialWithError(&error).has_value());
    EXPECT_TRUE(VLKeychainStore::isTransientError(error));
    // Until a store fails, the store still reports itself as persistent.
    EXPECT_TRUE(VLKeychainStore::isPersistent());

    // The store still succeeds: the credential is kept in memory after the backend refuses it.
    EXPECT_TRUE(VLKeychainStore::vl_setCurrentCredential(sample(QStringLiteral("m"))));
    EXPECT_EQ(absent->storeAttempts, 1);
    EXPECT_FALSE(VLKeychainStore::isPersistent());
    // `memoryOnlyReason` keeps the backend's error, so the caller can tell why nothing was
    // persisted.
    EXPECT_EQ(VLKeychainStore::memoryOnlyReason().code(), VLKeychainStore::ServiceUnavailable);
    EXPECT_EQ(*VLKeychainStore::vl_fetchCurrentCredentialWithError(), sample(QStringLiteral("m")));
    EXPECT_TRUE(VLKeychainStore::vl_deleteCredential());
    EXPECT_FALSE(VLKeychainStore::vl_fetchCurrentCredentialWithError().has_value());
}

class SecretServiceTest : public KeychainTest {
protected:
    void SetUp() override {
        // Tests are skipped unless the environment variable marks a session with a Secret Service.
        if (qEnvironmentVariableIsEmpty("VORLEN_SECRET_SERVICE")) {
            GTEST_SKIP() << "no Secret Service in this session (run under scripts/with-keyring)";
        }
        // A null backend selects the store's default, and the delete clears items left by earlier
        // runs.
        VLKeychainStore::setBackend(nullptr);
        VLKeychainStore::vl_deleteCredential();
    }
};

TEST_F(SecretServiceTest, StoreTwiceLeavesOneItemAndRestoresTheSameCredential) {
    ASSERT_TRUE(VLKeychainStore::vl_setCurrentCredential(sample(QStringLiteral("one"))));
    ASSERT_TRUE(VLKeychainStore::vl_setCurrentCredential(sample(QStringLiteral("two"))));
    EXPECT_TRUE(VLKeychainStore::isPersistent());
    // Storing twice must leave one item, not two.
    EXPECT_EQ(itemCount(), 1);
    VLError error;
    const auto restored = VLKeychainStore::vl_fetchCurrentCredentialWithError(&error);
    ASSERT_TRUE(restored.has_value()) << error.localizedDescription().toStdString();
    EXPECT_EQ(*restored, sample(QStringLiteral("two")));
    // The response object is not persisted, so the restored one is empty.
    EXPECT_TRUE(restored->responseObject().isEmpty());
}

TEST_F(SecretServiceTest, DeletingAMissingItemAnswersFalse) {
    ASSERT_TRUE(VLKeychainStore::vl_setCurrentCredential(sample(QStringLiteral("x"))));
    EXPECT_TRUE(VLKeychainStore::vl_deleteCredential());
    EXPECT_EQ(itemCount(), 0);
    // Deleting again finds no item and answers false.
    EXPECT_FALSE(VLKeychainStore::vl_deleteCredential());
    VLError error;
    EXPECT_FALSE(VLKeychainStore::vl_fetchCurrentCredentialWithError(&error).has_value());
    EXPECT_EQ(error.code(), VLKeychainStore::NotFound);
}
