#pragma once

#include "platform/VLError.h"

// Errors the file-service client makes itself are in this domain. A reply carrying a non-zero
// "code" fails with that code and the server's message under "msg" (empty when absent); HTTP
// status and transport errors of the request layer (AFNetworkingErrorDomain, NSURLErrorDomain) are
// passed through unchanged, so callers read the HTTP status from them (SelvoHTTPStatusCode).
inline constexpr const char* kSelvoErrorDomain = "com.halvex.t.selvo";
inline constexpr const char* kSelvoErrorMessageKey = "msg";
// Set on 704/706 errors: the error of the last failed attempt that caused them, as a map with
// "domain", "code" and "userInfo" (read it back with SelvoUnderlyingError).
inline constexpr const char* kSelvoUnderlyingErrorKey = "NSUnderlyingError";

// Set (true) on errors the client marks transient itself, e.g. a reply cut short (707).
inline constexpr const char* kSelvoTransientKey = "transient";

enum SelvoErrorCode : int {
    SelvoErrorNoHash = 400,             // a head query with neither an MD5 nor a gcid
    SelvoErrorEmptyStream = 703,        // "Selvo server returns emtpy response"
    SelvoErrorDownloadFailed = 704,     // "download failed" (a chunk failed), or "selvo server return empty"
    SelvoErrorChunkSizeMismatch = 705,  // "selvo server chunk download size mismatch" (record malformed)
    SelvoErrorUploadChunkFailed = 706,  // a chunk of a transaction upload failed; no "msg"
    SelvoErrorMalformedReply = 707,     // a reply that is not JSON, or does not map onto its model
    SelvoErrorVerificationFailed = 708, // the downloaded bytes differ from the service's size or MD5
    SelvoErrorCancelled = 709,          // the transfer was cancelled (cancelUploadWithPath, ...)
    SelvoErrorLocalFile = 710,          // a local file could not be read, created or written
};

// An error of the file service's domain with "msg" (omitted when msg is null).
VLError SelvoMakeError(int code, const QString& msg = QString());

// True for failures that say nothing about the request itself and are worth retrying later with
// a growing pause: HTTP 5xx, 408 and 429, the service's own 500 code, time-outs, refused, dropped
// or truncated connections, an empty or cut-short reply, and 704/706 caused by such a failure. A 404 (or any
// other 4xx), a verification failure, a cancellation and a local file error are not transient.
bool SelvoIsTransientError(const VLError& error);

// The HTTP status of the failing response, or 0 when the error carries none. For 704/706 the
// status of the underlying failure.
int SelvoHTTPStatusCode(const VLError& error);

// The failure kept under kSelvoUnderlyingErrorKey, or no error.
VLError SelvoUnderlyingError(const VLError& error);
QVariantMap SelvoErrorToMap(const VLError& error);
