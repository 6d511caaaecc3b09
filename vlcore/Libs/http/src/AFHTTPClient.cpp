/*
 * Builds requests against one base URL and turns them into request operations that run on the
 * client's own operation queue. requestWithMethod resolves the path, copies the default headers
 * and puts parameters in the query or the body; HTTPRequestOperationWithRequest then asks the
 * registered kinds, newest first, which one handles the request, and passes on the client's
 * credential, CA file and network queue. The User-Agent parts are process-wide and guarded by a
 * mutex, while default headers, kinds and settings belong to each client. Reachability of the base
 * host is monitored from construction until destruction.
 */
#include "http/AFHTTPClient.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QSysInfo>

namespace {

// Process-wide overrides for the User-Agent; empty fields fall back to application and system data
// in userAgent(). The mutex guards all three strings.
struct UserAgentParts {
    std::mutex mutex;
    QString name;
    QString version;
    QString systemVersion;
};
// A function-local static, so it is built safely on first use, even before any client exists.
UserAgentParts& userAgentParts() {
    static UserAgentParts parts;
    return parts;
}

// Latin spellings of letters that compatibility decomposition leaves alone: the Latin letters
// without a decomposition, the Greek and the Russian alphabets (a simple letter-for-letter
// romanisation), and common typographic punctuation.
const QHash<char32_t, const char*>& latinSpellings() {
    // clang-format off
    static const QHash<char32_t, const char*> table = {
        {U'ß', "ss"}, {U'ẞ', "SS"}, {U'æ', "ae"}, {U'Æ', "AE"}, {U'œ', "oe"}, {U'Œ', "OE"},
        {U'ø', "o"}, {U'Ø', "O"}, {U'đ', "d"}, {U'Đ', "D"}, {U'ð', "d"}, {U'Ð', "D"}, {U'þ', "th"},
        {U'Þ', "Th"}, {U'ł', "l"}, {U'Ł', "L"}, {U'ı', "i"}, {U'ħ', "h"}, {U'Ħ', "H"}, {U'ŋ', "ng"},
        {U'Ŋ', "Ng"}, {U'‘', "'"}, {U'’', "'"}, {U'‚', "'"}, {U'“', "\""}, {U'”', "\""}, {U'„', "\""},
        {U'«', "\""}, {U'»', "\""}, {U'‐', "-"}, {U'–', "-"}, {U'—', "-"},
        {U'−', "-"}, {U'·', "."}, {U'•', "*"},
        // Greek
        {U'α', "a"}, {U'β', "v"}, {U'γ', "g"}, {U'δ', "d"}, {U'ε', "e"}, {U'ζ', "z"}, {U'η', "i"},
        {U'θ', "th"}, {U'ι', "i"}, {U'κ', "k"}, {U'λ', "l"}, {U'μ', "m"}, {U'ν', "n"}, {U'ξ', "x"},
        {U'ο', "o"}, {U'π', "p"}, {U'ρ', "r"}, {U'σ', "s"}, {U'ς', "s"}, {U'τ', "t"}, {U'υ', "y"},
        {U'φ', "f"}, {U'χ', "ch"}, {U'ψ', "ps"}, {U'ω', "o"}, {U'Α', "A"}, {U'Β', "V"}, {U'Γ', "G"},
        {U'Δ', "D"}, {U'Ε', "E"}, {U'Ζ', "Z"}, {U'Η', "I"}, {U'Θ', "Th"}, {U'Ι', "I"}, {U'Κ', "K"},
        {U'Λ', "L"}, {U'Μ', "M"}, {U'Ν', "N"}, {U'Ξ', "X"}, {U'Ο', "O"}, {U'Π', "P"}, {U'Ρ', "R"},
        {U'Σ', "S"}, {U'Τ', "T"}, {U'Υ', "Y"}, {U'Φ', "F"}, {U'Χ', "Ch"}, {U'Ψ', "Ps"}, {U'Ω', "O"},
        // Russian
        {U'а', "a"}, {U'б', "b"}, {U'в', "v"}, {U'г', "g"}, {U'д', "d"}, {U'е', "e"}, {U'ж', "zh"},
        {U'з', "z"}, {U'и', "i"}, {U'к', "k"}, {U'л', "l"}, {U'м', "m"}, {U'н', "n"}, {U'о', "o"},
        {U'п', "p"}, {U'р', "r"}, {U'с', "s"}, {U'т', "t"}, {U'у', "u"}, {U'ф', "f"}, {U'х', "kh"},
        {U'ц', "ts"}, {U'ч', "ch"}, {U'ш', "sh"}, {U'щ', "shch"}, {U'ъ', ""}, {U'ы', "y"},
        {U'ь', ""}, {U'э', "e"}, {U'ю', "yu"}, {U'я', "ya"}, {U'А', "A"}, {U'Б', "B"}, {U'В', "V"},
        {U'Г', "G"}, {U'Д', "D"}, {U'Е', "E"}, {U'Ж', "Zh"}, {U'З', "Z"}, {U'И', "I"}, {U'К', "K"},
        {U'Л', "L"}, {U'М', "M"}, {U'Н', "N"}, {U'О', "O"}, {U'П', "P"}, {U'Р', "R"}, {U'С', "S"},
        {U'Т', "T"}, {U'У', "U"}, {U'Ф', "F"}, {U'Х', "Kh"}, {U'Ц', "Ts"}, {U'Ч', "Ch"},
        {U'Ш', "Sh"}, {U'Щ', "Shch"}, {U'Ъ', ""}, {U'Ы', "Y"}, {U'Ь', ""}, {U'Э', "E"},
        {U'Ю', "Yu"}, {U'Я', "Ya"},
    };
    // clang-format on
    return table;
}

// The header value in printable ASCII. Compatibility decomposition (NFKD) splits accented letters
// into base letter and combining marks, which are dropped ("é" -> "e") and turns full-width and
// ligature forms into plain letters; the table above spells what has no decomposition ("ß" ->
// "ss", "Ж" -> "Zh"). A character with no Latin form (a CJK ideograph, an emoji) becomes "?", as a
// lossy ASCII conversion writes it; control characters are dropped, so no header can be split.
QString latinTransliterated(const QString& text) {
    // True for combining marks left behind by NFKD and for control and format characters such as
    // zero-width or direction marks; these are dropped instead of becoming "?".
    const auto isInvisible = [](char32_t c) {
        switch (QChar::category(c)) {
        case QChar::Mark_NonSpacing:
        case QChar::Mark_SpacingCombining:
        case QChar::Mark_Enclosing:
        case QChar::Other_Control:
        case QChar::Other_Format:
            return true;
        default:
            return false;
        }
    };
    // NFKD first, so "é" arrives as "e" plus a non-spacing mark, which the loop drops, and the
    // ligature "ﬁ" arrives as "fi".
    const QString decomposed = text.normalized(QString::NormalizationForm_KD);
    const auto& spellings = latinSpellings();
    QString out;
    // Walks code points rather than UTF-16 units, so a character outside the Basic Multilingual
    // Plane, such as an emoji, gives one "?" and not two.
    for (char32_t c : decomposed.toUcs4()) {
        // Printable ASCII passes through unchanged and is tested first, so plain letters never
        // reach the table lookup.
        if (c >= 0x20 && c < 0x7F) {
            out.append(QChar(static_cast<char16_t>(c)));
        } else if (c < 0x20 || c == 0x7F || isInvisible(c)) {
            continue;
        } else if (auto it = spellings.constFind(c); it != spellings.constEnd()) {
            // An entry may be empty (the Russian hard and soft signs), which removes the letter.
            out.append(QLatin1String(it.value()));
        } else if (QChar::isSpace(c)) {
            // Spaces that NFKD leaves outside ASCII become a plain space.
            out.append(QLatin1Char(' '));
        } else {
            out.append(QLatin1Char('?'));
        }
    }
    return out;
}

} // namespace

AFHTTPClient::AFHTTPClient(const QUrl& baseURL) : m_baseURL(baseURL) {
    // A base with a path must end in "/" so that relative paths resolve beneath it.
    QString path = m_baseURL.path();
    if (!path.isEmpty() && !path.endsWith(QLatin1Char('/'))) {
        m_baseURL.setPath(path + QLatin1Char('/'));
    }
    setDefaultHeader(QStringLiteral("Accept-Language"),
                     acceptLanguageHeader(QLocale::system().uiLanguages()));
    setDefaultHeader(QStringLiteral("User-Agent"), userAgent());
    // The generic kind accepts every request. registerKind inserts at the front and unregisterKind
    // refuses to remove this entry, so it stays the last one consulted.
    m_kinds.push_back(Kind{typeid(AFHTTPRequestOperation).name(), &AFHTTPRequestOperation::canProcessRequest,
                           [](AFMutableURLRequest r) -> std::shared_ptr<AFHTTPRequestOperation> {
                               return std::make_shared<AFHTTPRequestOperation>(std::move(r));
                           }});
    // Each client has its own queue, so the destructor's cancelAllOperations reaches only this
    // client's operations.
    m_operationQueue = std::make_unique<VLOperationQueue>(QStringLiteral("com.vorlen.http.operations"), 8);
    const quint16 port =
        static_cast<quint16>(m_baseURL.port(m_baseURL.scheme() == QLatin1String("http") ? 80 : 443));
    m_reachability = std::make_unique<AFNetworkReachability>(m_baseURL.host(), port);
    m_reachability->startMonitoring();
}

AFHTTPClient::~AFHTTPClient() {
    // Destroying the reachability object stops monitoring. Cancelling afterwards stops this
    // client's queued and running operations, and a cancelled operation runs no success or failure
    // callback.
    m_reachability.reset();
    m_operationQueue->cancelAllOperations();
}

// Empty input gives an empty header.
QString AFHTTPClient::acceptLanguageHeader(const QStringList& preferredLanguages) {
    QStringList items;
    for (qsizetype i = 0; i < preferredLanguages.size(); ++i) {
        // Quality drops by 0.1 for each position: for ["de-DE", "en"] this gives "de-DE;q=1,
        // en;q=0.9", since %0.1g prints 1.0 as "1".
        const double q = 1.0 - 0.1 * static_cast<double>(i);
        items.append(QString::asprintf("%s;q=%0.1g", preferredLanguages[i].toUtf8().constData(), q));
        // Stops after the language at q=0.5, so at most six languages appear. The tolerance keeps
        // rounding in 1.0 - 0.1*i from missing the stop.
        if (q <= 0.5 + 1e-9) {
            break;
        }
    }
    return items.join(QStringLiteral(", "));
}

// Affects only User-Agent strings built afterwards; a client already constructed keeps the header
// it copied in its constructor.
void AFHTTPClient::setUserAgentComponents(const QString& name, const QString& version,
                                          const QString& systemVersion) {
    auto& parts = userAgentParts();
    std::lock_guard lock(parts.mutex);
    parts.name = name;
    parts.version = version;
    parts.systemVersion = systemVersion;
}

// Each empty part falls back in turn: the name to the application name, then to the executable's
// file name; the version to the application version; the system to the product name with the
// kernel version.
QString AFHTTPClient::userAgent() {
    auto& parts = userAgentParts();
    std::lock_guard lock(parts.mutex);
    QString name = parts.name;
    if (name.isEmpty()) {
        name = QCoreApplication::applicationName();
    }
    if (name.isEmpty()) {
        name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    }
    QString version = parts.version.isEmpty() ? QCoreApplication::applicationVersion() : parts.version;
    QString system = parts.systemVersion;
    if (system.isEmpty()) {
        system = QStringLiteral("%1 (%2)").arg(QSysInfo::prettyProductName(), QSysInfo::kernelVersion());
    }
    // The whole string is transliterated to ASCII, so a name "Café" gives "Cafe/1.0 (Linux ...)".
    return latinTransliterated(QStringLiteral("%1/%2 (Linux %3)").arg(name, version, system));
}

QString AFHTTPClient::defaultValueForHeader(const QString& header) const {
    // Empty when the header is not set, because the header list returns empty bytes for an absent
    // field.
    return QString::fromUtf8(m_defaultHeaders.value(header.toLatin1()));
}

void AFHTTPClient::setDefaultHeader(const QString& header, const QString& value) {
    // A null string removes the header, while an empty but non-null string sets it with an empty
    // value; clearAuthorizationHeader relies on the null case.
    if (value.isNull()) {
        m_defaultHeaders.remove(header.toLatin1());
    } else {
        m_defaultHeaders.setValue(header.toLatin1(), value.toUtf8());
    }
}

void AFHTTPClient::setAuthorizationHeaderWithUsernameAndPassword(const QString& user,
                                                                 const QString& password) {
    // Basic credentials are the base64 of the UTF-8 text "user:password"; user "a" and password
    // "b" give "Basic YTpi".
    const QByteArray token = (user + QLatin1Char(':') + password).toUtf8().toBase64();
    setDefaultHeader(QStringLiteral("Authorization"), QStringLiteral("Basic ") + QString::fromLatin1(token));
}

void AFHTTPClient::clearAuthorizationHeader() {
    setDefaultHeader(QStringLiteral("Authorization"), QString());
}

void AFHTTPClient::registerKind(
    const char* id, bool (*canProcess)(const AFMutableURLRequest&),
    std::function<std::shared_ptr<AFHTTPRequestOperation>(AFMutableURLRequest)> make) {
    // Removing first keeps one entry per id, and inserting at the front makes the newest
    // registration the first one HTTPRequestOperationWithRequest consults.
    unregisterKind(id);
    m_kinds.insert(m_kinds.begin(), Kind{id, canProcess, std::move(make)});
}

void AFHTTPClient::unregisterKind(const char* id) {
    // Ids are compared by address, not by text, so the caller must pass the same pointer it
    // registered with. The entry with the generic kind's id is never removed.
    std::erase_if(
        m_kinds, [id](const Kind& k) { return k.id == id && k.id != typeid(AFHTTPRequestOperation).name(); });
}

AFMutableURLRequest AFHTTPClient::requestWithMethod(const QString& method, const QString& path,
                                                    const std::optional<QVariantMap>& parameters) const {
    AFMutableURLRequest request;
    // A path starting with "/" replaces the base path, and an absolute URL replaces the base
    // entirely.
    request.url = m_baseURL.resolved(QUrl(path));
    request.httpMethod = method.toLatin1();
    request.headers = m_defaultHeaders;
    // Without parameters, nothing is added to the URL and no body or Content-Type is set.
    if (!parameters) {
        return request;
    }
    const QString upper = method.toUpper();
    // These methods always put parameters in the query string, whatever the parameter encoding.
    // The method is compared case-insensitively here but sent as given.
    if (upper == QLatin1String("GET") || upper == QLatin1String("HEAD") || upper == QLatin1String("DELETE")) {
        // Only the path argument is checked for "?", so "items?page=2" with {q: "x"} gives
        // "items?page=2&q=x".
        const QString separator = path.contains(QLatin1Char('?')) ? QStringLiteral("&") : QStringLiteral("?");
        // The query text is already percent-escaped, so it is appended to the fully encoded URL
        // text and parsed in tolerant mode.
        request.url = QUrl(request.url.toString(QUrl::FullyEncoded) + separator +
                               AFQueryStringFromParameters(*parameters),
                           QUrl::TolerantMode);
        return request;
    }
    // Every other method carries the parameters in the body, encoded as the client's parameter
    // encoding says, with the charset from stringEncodingName.
    const QString charset = stringEncodingName();
    switch (m_parameterEncoding) {
    case AFHTTPClientParameterEncoding::FormURL:
        request.setValueForHTTPHeaderField(
            QStringLiteral("application/x-www-form-urlencoded; charset=%1").arg(charset),
            QStringLiteral("Content-Type"));
        // The same "a=1&b=2" text a query string would carry.
        request.httpBody = AFQueryStringFromParameters(*parameters).toUtf8();
        break;
    case AFHTTPClientParameterEncoding::JSON:
        request.setValueForHTTPHeaderField(QStringLiteral("application/json; charset=%1").arg(charset),
                                           QStringLiteral("Content-Type"));
        request.httpBody = AFJSONDataFromParameters(*parameters);
        break;
    case AFHTTPClientParameterEncoding::PropertyList:
        request.setValueForHTTPHeaderField(QStringLiteral("application/x-plist; charset=%1").arg(charset),
                                           QStringLiteral("Content-Type"));
        // The whole parameter map is written as one dictionary property list.
        request.httpBody = AFPropertyListXMLData(QVariant(*parameters));
        break;
    }
    return request;
}

AFMutableURLRequest
AFHTTPClient::multipartFormRequestWithMethod(const QString& method, const QString& path,
                                             const std::optional<QVariantMap>& parameters,
                                             const std::function<void(AFMultipartFormData&)>& block) const {
    // Built without parameters, so the URL gets no query and the request no body bytes; the
    // parameters go into form parts instead.
    AFMutableURLRequest request = requestWithMethod(method, path, std::nullopt);
    auto formData = std::make_shared<AFMultipartFormData>();
    if (parameters) {
        // Each flattened field becomes one part named after its nesting: {user: {name: "x"}} gives
        // a part named "user[name]" with the body "x".
        for (const AFQueryStringPair& pair : AFQueryStringPairsFromDictionary(*parameters)) {
            // Byte arrays are sent as they are; every other value is sent as the UTF-8 text of its
            // parameter description.
            const QByteArray data = pair.value.typeId() == QMetaType::QByteArray
                                        ? pair.value.toByteArray()
                                        : AFParameterDescription(pair.value).toUtf8();
            formData->appendPartWithFormData(data, pair.field);
        }
    }
    if (block) {
        // The block runs after the parameter parts are added, so its parts come after them in the
        // body.
        block(*formData);
    }
    request.setValueForHTTPHeaderField(
        QStringLiteral("multipart/form-data; boundary=%1").arg(formData->boundary()),
        QStringLiteral("Content-Type"));
    // The length is computed from the parts without reading any file, because the body is only
    // produced while it is sent.
    request.setValueForHTTPHeaderField(QString::number(formData->contentLength()),
                                       QStringLiteral("Content-Length"));
    // The stream factory keeps the form alive after this function returns and builds a fresh
    // reader for each attempt, such as a resumed or redirected send.
    std::shared_ptr<const AFMultipartFormData> frozen = formData;
    request.httpBodyStream = [frozen] { return frozen->makeBodyStream(); };
    return request;
}

std::shared_ptr<AFHTTPRequestOperation>
AFHTTPClient::HTTPRequestOperationWithRequest(const AFMutableURLRequest& request,
                                              AFHTTPRequestOperation::Success success,
                                              AFHTTPRequestOperation::Failure failure) const {
    std::shared_ptr<AFHTTPRequestOperation> operation;
    // The first kind whose canProcess accepts the request builds the operation.
    for (const Kind& kind : m_kinds) {
        if (kind.canProcess(request)) {
            operation = kind.make(request);
            break;
        }
    }
    // Also covers a kind whose factory returned null.
    if (!operation) {
        operation = std::make_shared<AFHTTPRequestOperation>(request);
    }
    operation->setCompletionBlockWithSuccess(std::move(success), std::move(failure));
    // The credential is always set, even when empty. The CA file and network queue are set only
    // when the client has one; otherwise the operation keeps its own defaults.
    operation->setCredential(m_defaultCredential);
    if (!m_caFile.isEmpty()) {
        operation->setAdditionalCAFile(m_caFile);
    }
    if (m_networkQueue) {
        operation->setNetworkQueue(m_networkQueue);
    }
    return operation;
}

void AFHTTPClient::enqueueHTTPRequestOperation(const std::shared_ptr<AFHTTPRequestOperation>& operation) {
    m_operationQueue->addOperation(operation);
}

void AFHTTPClient::cancelAllHTTPOperationsWithMethod(const QString& method, const QString& path) {
    // Only the resolved URL path is compared, so query strings never count. An empty method
    // matches every method, and GET then serves only to build the target URL. A given method is
    // compared to the sent method as exact bytes, so "get" does not match "GET".
    const QUrl target = requestWithMethod(method.isEmpty() ? QStringLiteral("GET") : method, path).url;
    for (const auto& op : m_operationQueue->operations()) {
        auto http = std::dynamic_pointer_cast<AFHTTPRequestOperation>(op);
        if (!http) {
            continue;
        }
        const bool methodMatches = method.isEmpty() || http->request().httpMethod == method.toLatin1();
        const bool pathMatches = http->request().url.path() == target.path();
        if (methodMatches && pathMatches) {
            http->cancel();
        }
    }
}

void AFHTTPClient::enqueueBatchOfHTTPRequestOperations(
    const std::vector<std::shared_ptr<AFHTTPRequestOperation>>& ops,
    std::function<void(quint64 done, quint64 total)> progress, std::function<void()> completion) {
    // Counted on the main queue: operations finish on their own threads, and counting there
    // could report a later count first, or the completion before the last progress.
    struct Batch {
        quint64 remaining;
        quint64 total;
    };
    // Shared by every completion block, so the counters live until the last block has run.
    auto batch = std::make_shared<Batch>();
    batch->remaining = ops.size();
    batch->total = ops.size();
    // An empty batch gets no progress call; its completion still runs asynchronously on the main
    // queue.
    if (ops.empty()) {
        if (completion) {
            VLDispatchQueue::main().async(completion);
        }
        return;
    }
    for (const auto& op : ops) {
        op->setCompletionBlock([batch, progress, completion] {
            // After each operation's own callbacks, which are already queued on the main queue.
            VLDispatchQueue::main().async([batch, progress, completion] {
                // Changed only on the main queue, so the counters need no lock. With three
                // operations, progress reports 1/3, 2/3 and 3/3, and then completion runs.
                const quint64 left = --batch->remaining;
                if (progress) {
                    progress(batch->total - left, batch->total);
                }
                if (left == 0 && completion) {
                    completion();
                }
            });
        });
        enqueueHTTPRequestOperation(op);
    }
}

// Shared by the verb helpers below. The operation is not returned, so it can only be cancelled
// through cancelAllHTTPOperationsWithMethod.
void AFHTTPClient::runPath(const QString& method, const QString& path,
                           const std::optional<QVariantMap>& parameters,
                           AFHTTPRequestOperation::Success success, AFHTTPRequestOperation::Failure failure) {
    auto operation = HTTPRequestOperationWithRequest(requestWithMethod(method, path, parameters),
                                                     std::move(success), std::move(failure));
    enqueueHTTPRequestOperation(operation);
}

void AFHTTPClient::getPath(const QString& path, const std::optional<QVariantMap>& parameters,
                           AFHTTPRequestOperation::Success success, AFHTTPRequestOperation::Failure failure) {
    runPath(QStringLiteral("GET"), path, parameters, std::move(success), std::move(failure));
}
void AFHTTPClient::postPath(const QString& path, const std::optional<QVariantMap>& parameters,
                            AFHTTPRequestOperation::Success success,
                            AFHTTPRequestOperation::Failure failure) {
    runPath(QStringLiteral("POST"), path, parameters, std::move(success), std::move(failure));
}
void AFHTTPClient::putPath(const QString& path, const std::optional<QVariantMap>& parameters,
                           AFHTTPRequestOperation::Success success, AFHTTPRequestOperation::Failure failure) {
    runPath(QStringLiteral("PUT"), path, parameters, std::move(success), std::move(failure));
}
void AFHTTPClient::deletePath(const QString& path, const std::optional<QVariantMap>& parameters,
                              AFHTTPRequestOperation::Success success,
                              AFHTTPRequestOperation::Failure failure) {
    runPath(QStringLiteral("DELETE"), path, parameters, std::move(success), std::move(failure));
}
void AFHTTPClient::patchPath(const QString& path, const std::optional<QVariantMap>& parameters,
                             AFHTTPRequestOperation::Success success,
                             AFHTTPRequestOperation::Failure failure) {
    runPath(QStringLiteral("PATCH"), path, parameters, std::move(success), std::move(failure));
}

AFNetworkReachabilityStatus AFHTTPClient::networkReachabilityStatus() const {
    // AFNetworkReachabilityStatusUnknown (-1) until the first reachability answer arrives.
    return m_reachability->status();
}

void AFHTTPClient::setReachabilityStatusChangeBlock(std::function<void(AFNetworkReachabilityStatus)> block) {
    // The block runs on the main queue on each status change.
    m_reachability->setStatusChangeBlock(std::move(block));
}
