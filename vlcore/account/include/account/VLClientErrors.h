#pragma once

#include "platform/VLError.h"

// Errors of the account and metadata client: one domain, numeric statuses, and a Chinese message
// for the user under "userInfoDescription".
namespace VLClientErrors {
inline constexpr const char* kDomain = "com.vorlen.client.error";
inline constexpr const char* kDescriptionKey = "userInfoDescription";
// The passport's domain (refusals carry the passport's own code).
inline constexpr const char* kOAuth2Domain = "OAuth2";

enum Code : qint64 {
    NoStoredCredential = -99, // auto login without a credential in the keychain
    EmptyLoginResponse = -1,  // login answered without content
    WrongPassword = 1,
    NetworkError = 2,
    LoginTimeout = 5,
    ServerError = 6,
    UnknownAccount = 7,
    AccountLocked = 10,
    RefreshTokenError = 11,
    AccountNotActivated = 15,
    InvalidAccessToken = 20000,
    CheckCodeRequired = 30001,
    CheckCodeInvalid = 30002,
    UserInfoLost = 40000,
    ForceUpdate = 10223,
    MergeAvailable = 10234,
    LegacyAccountOnly = 10235,
};

// The user-facing message of a status ("未知错误" for codes without one).
QString messageForStatusCode(qint64 code);
// An error of the client's domain for the status; the message goes under "userInfoDescription",
// merged into a copy of underlying's user information when one is given.
VLError statusCodeToError(qint64 code, const VLError& underlying = VLError());
// The client status for a passport or transport failure.
qint64 ostrelErrorToStatusCode(const VLError& error);
// statusCodeToError(ostrelErrorToStatusCode(error), error).
VLError translateOstrelError(const VLError& error);
} // namespace VLClientErrors
