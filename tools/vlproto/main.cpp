// vlproto: encodes metadata-protocol requests from JSON and decodes replies to JSON, for
// debugging against a server and for building fuzz corpora. `vlproto --help` lists the keys
// each message takes. Errors: one line on stderr, exit status 1 (2 for a usage error).

#include "protocol/VLAccountMessages.h"
#include "protocol/VLSyncMessages.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <stdexcept>

namespace {

// Carries every input problem that main reports as one line on stderr with exit status 1; main
// catches only this type, and each check throws at its first problem, so a run reports one error
// at most.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The names main accepts and decode scans to name a reply's type. Every entry needs a branch in
// makeSerializer, because encode and decode use its result directly.
const QStringList kMessages = {"login", "activeSite", "mergeAccount", "authcode",
                               "ping",  "update",     "getTree",      "commit"};

// The key lists here describe the same keys that fill and withHeaderFields pass to allowKeys, so a
// key added there belongs here too.
const char* kHelp = R"(usage: vlproto encode MESSAGE < request.json > request.bin
       vlproto decode MESSAGE < reply.bin > reply.json
       vlproto --help

MESSAGE: login, activeSite, mergeAccount, authcode, ping, update, getTree, commit.

encode reads one JSON object on standard input and writes the request body (the 39-byte header
and the content) to standard output; decode reads a reply body on standard input and writes
{"header": {...}, "result": {...}} (with "error": STATUS when the service refused) to standard
output. Data fields (sid, gcid, actionId, peerID, ...) are lowercase hexadecimal text; numbers
may be JSON numbers or decimal strings. A key not listed here is refused.

Keys of every message:
  userID        the header's user id (default 0)
  deviceUUID    the device identifier whose MD5 is the header's peer id (default "")
  header        any header field: protocalVersion, type, sequenceNumber, clientVersion,
                userID, peerID (32 hex digits), encryptionType, contentLength; each replaces
                what encode would write (contentLength: the content's size)

Keys of each message:
  login         accessToken
  activeSite    ostrelId
  mergeAccount  ostrelId, token, sid, mergeType
  authcode      sid
  ping          sid, pingInfos: [{nsid, version}]
  update        pingResult: {sid, pingInfos: [{nsid, version, status, path}]},
                localVersions: {"NSID": VERSION, ...}
  getTree       sid, syncPath, getType
  commit        sid, filesToCommit: [{localPath, serverPath, isDirectory, md5, gcid, oldGcid,
                selvoId, size, modifiedTime, actionTime, nsid, version, actionType, syncType,
                joinShareType, actionId, status, statusMsg}]
)";

// Refuses keys the message does not take: a misspelt key would otherwise encode as an empty field.
void allowKeys(const QJsonObject& o, const QStringList& allowed, const char* where) {
    // Stops at the first key not in the list, so only one unknown key is named; an empty object
    // always passes.
    for (auto it = o.begin(); it != o.end(); ++it) {
        if (!allowed.contains(it.key())) {
            throw InputError(std::string("unknown key \"") + it.key().toStdString() + "\" in " + where +
                             " (vlproto --help lists the keys)");
        }
    }
}

// Wraps the process's stdin stream in a QFile and reads to end of input, so a binary reply arrives
// byte for byte.
QByteArray readStdin() {
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly)) {
        throw InputError("cannot read standard input");
    }
    return in.readAll();
}

// fwrite rather than fputs, because a request body can hold zero bytes that a string write would
// stop at; the flush pushes the bytes out before the process exits.
void writeStdout(const QByteArray& bytes) {
    fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    fflush(stdout);
}

// Absent or null gives the fallback. A string is parsed as decimal, so a value such as
// "18446744073709551615", which a JSON number cannot hold exactly, still arrives intact. A number
// must be zero or more; anything else, such as a bool or -1, is refused.
quint64 u64(const QJsonObject& o, const char* key, quint64 fallback = 0) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) {
        return fallback;
    }
    if (v.isString()) {
        bool ok = false;
        const quint64 n = v.toString().toULongLong(&ok, 10);
        if (!ok) {
            throw InputError(std::string("\"") + key + "\" is not an unsigned integer");
        }
        return n;
    }
    if (v.isDouble() && v.toDouble() >= 0) {
        return static_cast<quint64>(v.toInteger());
    }
    throw InputError(std::string("\"") + key + "\" is not an unsigned integer");
}

// The fallback also goes through the range check. For example, "mergeType": 300 passes u64 but is
// refused here, since 300 is greater than 255, the largest quint8.
template <typename T> T narrow(const QJsonObject& o, const char* key, quint64 fallback = 0) {
    const quint64 v = u64(o, key, fallback);
    if (v > std::numeric_limits<T>::max()) {
        throw InputError(std::string("\"") + key + "\" is out of range");
    }
    return static_cast<T>(v);
}

// Absent or null gives a null QString, which encode tells apart from an empty one for deviceUUID.
// A number is refused rather than turned into text.
QString text(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) {
        return QString();
    }
    if (!v.isString()) {
        throw InputError(std::string("\"") + key + "\" is not a string");
    }
    return v.toString();
}

// Decodes the key's text into bytes and refuses it when the hex helper returns no value.
QByteArray hexData(const QJsonObject& o, const char* key) {
    const auto bytes = vl_binaryValueOfHexString(text(o, key));
    if (!bytes) {
        throw InputError(std::string("\"") + key + "\" is not an even-length hexadecimal string");
    }
    return *bytes;
}

// Absent or null gives an empty array, so a message without entries encodes with an empty list.
QJsonArray array(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) {
        return {};
    }
    if (!v.isArray()) {
        throw InputError(std::string("\"") + key + "\" is not an array");
    }
    return v.toArray();
}

// The what text names the place in the error message, for example "a ping entry is not an object".
QJsonObject object(const QJsonValue& v, const char* what) {
    if (!v.isObject()) {
        throw InputError(std::string(what) + " is not an object");
    }
    return v.toObject();
}

// Builds a fresh serializer through each message class's own factory; a name with no branch gives
// nullptr.
std::shared_ptr<VLBinarySerializer> makeSerializer(const QString& message) {
    if (message == "login")
        return VLLoginSerializer::serializer();
    if (message == "activeSite")
        return VLActiveSiteSerializer::serializer();
    if (message == "mergeAccount")
        return VLMergeAccountSerializer::serializer();
    if (message == "authcode")
        return VLAuthcodeSerializer::serializer();
    if (message == "ping")
        return VLPingSerializer::serializer();
    if (message == "update")
        return VLUpdateSerializer::serializer();
    if (message == "getTree")
        return VLGetTreeSerializer::serializer();
    if (message == "commit")
        return VLCommitSerializer::serializer();
    return nullptr;
}

// Picks the branch by the serializer's concrete type through dynamic_cast. Each branch first
// refuses unknown top-level keys, then copies each field from JSON into the serializer. A
// serializer that matches no branch gets no fields and no key check.
void fill(VLBinarySerializer& s, const QJsonObject& in) {
    const QStringList common = {"userID", "deviceUUID", "header"};
    // The common keys are accepted by every message but read in encode, not here.
    auto top = [&](const QStringList& keys) { allowKeys(in, common + keys, "the message"); };
    if (auto* m = dynamic_cast<VLLoginSerializer*>(&s)) {
        top({"accessToken"});
        m->accessToken = text(in, "accessToken");
    } else if (auto* m = dynamic_cast<VLActiveSiteSerializer*>(&s)) {
        top({"ostrelId"});
        m->ostrelId = u64(in, "ostrelId");
    } else if (auto* m = dynamic_cast<VLMergeAccountSerializer*>(&s)) {
        top({"ostrelId", "token", "sid", "mergeType"});
        m->ostrelId = u64(in, "ostrelId");
        m->token = text(in, "token");
        m->sid = hexData(in, "sid");
        m->mergeType = narrow<quint8>(in, "mergeType");
    } else if (auto* m = dynamic_cast<VLAuthcodeSerializer*>(&s)) {
        top({"sid"});
        m->sid = hexData(in, "sid");
    } else if (auto* m = dynamic_cast<VLPingSerializer*>(&s)) {
        top({"sid", "pingInfos"});
        m->sid = hexData(in, "sid");
        for (const QJsonValue& v : array(in, "pingInfos")) {
            const QJsonObject e = object(v, "a ping entry");
            allowKeys(e, {"nsid", "version"}, "a ping entry");
            m->pingInfos.append(VLPingInfo::initWithNsid(u64(e, "nsid"), narrow<quint32>(e, "version")));
        }
    } else if (auto* m = dynamic_cast<VLUpdateSerializer*>(&s)) {
        top({"pingResult", "localVersions"});
        // Unlike most keys, pingResult is required: an absent value is undefined, and object
        // refuses it as not an object.
        const QJsonObject ping = object(in.value("pingResult"), "\"pingResult\"");
        allowKeys(ping, {"sid", "pingInfos"}, "\"pingResult\"");
        m->pingResult = std::make_shared<VLPingResult>();
        m->pingResult->sid = hexData(ping, "sid");
        for (const QJsonValue& v : array(ping, "pingInfos")) {
            const QJsonObject e = object(v, "a ping entry");
            allowKeys(e, {"nsid", "version", "status", "path"}, "a ping entry");
            auto info = VLPingInfo::initWithNsid(u64(e, "nsid"), narrow<quint32>(e, "version"));
            info->status = narrow<quint16>(e, "status");
            info->path = text(e, "path");
            m->pingResult->pingInfos.append(info);
        }
        const QJsonValue localValue = in.value("localVersions");
        // An absent localVersions means no versions, but an explicit null is refused, because only
        // the undefined case is tested.
        const QJsonObject local =
            localValue.isUndefined() ? QJsonObject() : object(localValue, "\"localVersions\"");
        std::map<quint64, quint32> versions;
        for (auto it = local.begin(); it != local.end(); ++it) {
            bool ok = false;
            // Keys are decimal nsids, e.g. "42"; a key such as "x" or "-1" fails the conversion.
            const quint64 nsid = it.key().toULongLong(&ok);
            if (!ok) {
                throw InputError("a \"localVersions\" key is not an nsid");
            }
            // Wraps the value in a one-key object so that narrow's number-or-decimal-string
            // parsing and quint32 range check apply; {"42": "7"} gives versions[42] = 7.
            versions[nsid] = narrow<quint32>(QJsonObject{{"v", it.value()}}, "v");
        }
        // The lambda holds its own copy of the map, so it stays valid after fill returns; any nsid
        // not listed reports version 0.
        m->localVersionProvider = [versions](quint64 nsid) -> quint32 {
            const auto it = versions.find(nsid);
            return it == versions.end() ? 0 : it->second;
        };
    } else if (auto* m = dynamic_cast<VLGetTreeSerializer*>(&s)) {
        top({"sid", "syncPath", "getType"});
        m->sid = hexData(in, "sid");
        m->syncPath = text(in, "syncPath");
        m->getType = narrow<quint8>(in, "getType");
    } else if (auto* m = dynamic_cast<VLCommitSerializer*>(&s)) {
        top({"sid", "filesToCommit"});
        m->sid = hexData(in, "sid");
        m->keepGivenActionIds = true;
        for (const QJsonValue& v : array(in, "filesToCommit")) {
            const QJsonObject e = object(v, "a file");
            allowKeys(e,
                      {"localPath", "serverPath", "isDirectory", "md5", "gcid", "oldGcid", "selvoId", "size",
                       "modifiedTime", "actionTime", "nsid", "version", "actionType", "syncType",
                       "joinShareType", "actionId", "status", "statusMsg"},
                      "a file");
            auto f = std::make_shared<VLFile>(text(e, "localPath"));
            f->serverPath = text(e, "serverPath");
            // Accepts true or a nonzero number; a string such as "1" yields false, because both
            // conversions give false or 0 for strings.
            f->isDirectory = e.value("isDirectory").toBool() || e.value("isDirectory").toInt() != 0;
            f->md5 = text(e, "md5");
            f->gcid = text(e, "gcid");
            f->oldGcid = text(e, "oldGcid");
            // gcid and oldGcid are stored as text but must still decode as hex; an absent one is
            // checked the same way as given text.
            if (!vl_binaryValueOfHexString(f->gcid) || !vl_binaryValueOfHexString(f->oldGcid)) {
                throw InputError("\"gcid\" and \"oldGcid\" must be even-length hexadecimal strings");
            }
            f->selvoId = text(e, "selvoId");
            f->size = u64(e, "size");
            f->modifiedTime = u64(e, "modifiedTime");
            f->actionTime = u64(e, "actionTime");
            f->nsid = u64(e, "nsid");
            // An absent version takes VLFile::kUnknownVersion rather than 0.
            f->version = narrow<quint32>(e, "version", VLFile::kUnknownVersion);
            f->actionType = narrow<quint8>(e, "actionType");
            f->syncType = u64(e, "syncType");
            f->joinShareType = narrow<quint8>(e, "joinShareType");
            f->actionId = hexData(e, "actionId");
            f->status = u64(e, "status");
            f->statusMsg = text(e, "statusMsg");
            m->filesToCommit.append(f);
        }
    }
}

// Replaces the header fields the "header" object names.
QByteArray withHeaderFields(const QByteArray& body, const QJsonObject& fields, const QJsonObject& in) {
    allowKeys(fields,
              {"protocalVersion", "type", "sequenceNumber", "clientVersion", "userID", "peerID",
               "encryptionType", "contentLength"},
              "\"header\"");
    // Both spellings set the same header field, and the header override would silently win, so
    // giving both is refused; the same holds for deviceUUID and peerID below.
    if (fields.contains("userID") && in.contains("userID")) {
        throw InputError("give \"userID\" or \"header\".\"userID\", not both");
    }
    if (fields.contains("peerID") && in.contains("deviceUUID")) {
        throw InputError("give \"deviceUUID\" or \"header\".\"peerID\", not both");
    }
    // Reads back the header the serializer just wrote. Each field then defaults to its encoded
    // value, so only the named fields change.
    std::optional<VLBinaryHeader> h = VLBinaryHeader::initWithData(body);
    if (!h) {
        throw InputError("the encoded request has no header");
    }
    h->protocalVersion = narrow<quint8>(fields, "protocalVersion", h->protocalVersion);
    h->type = narrow<quint8>(fields, "type", h->type);
    h->sequenceNumber = narrow<quint32>(fields, "sequenceNumber", h->sequenceNumber);
    h->clientVersion = narrow<quint32>(fields, "clientVersion", h->clientVersion);
    h->userID = u64(fields, "userID", h->userID);
    h->encryptionType = narrow<quint8>(fields, "encryptionType", h->encryptionType);
    // Only header bytes are replaced; the content after kSize bytes is copied unchanged, so a
    // given contentLength need not match it.
    h->contentLength = narrow<quint32>(fields, "contentLength", h->contentLength);
    if (fields.contains("peerID")) {
        const QByteArray peer = hexData(fields, "peerID");
        // The peer id is exactly 16 bytes, so it must be given as 32 hex digits; any other length
        // is refused.
        if (peer.size() != 16) {
            throw InputError("\"peerID\" must be 16 bytes (32 hexadecimal digits)");
        }
        h->peerID = peer;
    }
    // The new header bytes followed by the untouched content.
    return h->binaryRepresentation() + body.mid(VLBinaryHeader::kSize);
}

// The order matters: the header user id and device are set before fill and serialization, while
// header overrides edit the serialized bytes afterwards.
int encode(const QString& message) {
    auto serializer = makeSerializer(message);
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(readStdin(), &parseError);
    // Refuses both unparsable input and valid JSON that is not an object, such as an array; the
    // offset is added only for a parse error.
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        throw InputError("standard input is not a JSON object" +
                         (parseError.error != QJsonParseError::NoError
                              ? ": " + parseError.errorString().toStdString() + " at offset " +
                                    std::to_string(parseError.offset)
                              : std::string()));
    }
    const QJsonObject in = doc.object();
    serializer->setHeaderUserID(u64(in, "userID"));
    // An absent deviceUUID is passed as an empty string rather than a null QString.
    serializer->setHeaderDeviceUUID(text(in, "deviceUUID").isNull() ? QString("") : text(in, "deviceUUID"));
    fill(*serializer, in);
    QByteArray body = serializer->serializedData();
    const QJsonValue headerValue = in.value("header");
    // A present but null or non-object "header" is refused by object, while an absent one leaves
    // the body as serialized.
    if (!headerValue.isUndefined()) {
        body = withHeaderFields(body, object(headerValue, "\"header\""), in);
    }
    writeStdout(body);
    return 0;
}

QJsonObject headerJSON(const VLBinaryHeader& h) {
    // The 32-bit fields are widened to qint64 before going into the JSON object; the 64-bit userID
    // goes through vl_jsonU64 rather than a plain number.
    return {{"protocalVersion", h.protocalVersion},
            {"type", h.type},
            {"sequenceNumber", static_cast<qint64>(h.sequenceNumber)},
            {"clientVersion", static_cast<qint64>(h.clientVersion)},
            {"userID", vl_jsonU64(h.userID)},
            {"peerID", vl_lowerHex(h.peerID)},
            {"encryptionType", h.encryptionType},
            {"contentLength", static_cast<qint64>(h.contentLength)}};
}

// Checks the header's type before the full parse, so a reply to another message gets a clear
// error. A reply too short for a header skips this check and is left to objectWithSerializedData.
int decode(const QString& message) {
    auto serializer = makeSerializer(message);
    const QByteArray reply = readStdin();
    // A reply carries the type of the request it answers; another message's reply would only
    // fail somewhere in its content.
    if (const std::optional<VLBinaryHeader> h = VLBinaryHeader::initWithData(reply);
        h && h->type != serializer->requestType()) {
        // Scans every known message for one whose request type matches; if several match, the last
        // one in kMessages is named, and if none does, no name is shown.
        QString other;
        for (const QString& name : kMessages) {
            if (makeSerializer(name)->requestType() == h->type) {
                other = " (" + name + ")";
            }
        }
        throw InputError("the reply's header has type " + std::to_string(h->type) + other.toStdString() +
                         ", not " + std::to_string(serializer->requestType()) + " (" + message.toStdString() +
                         ")");
    }
    // The full parse; its error's debugDescription becomes the stderr line.
    const VLResult<VLBinaryResponse> parsed = serializer->objectWithSerializedData(reply);
    if (!parsed.ok()) {
        throw InputError(parsed.error.debugDescription().toStdString());
    }
    QJsonObject out{{"header", headerJSON(parsed.value.header)}};
    // A refusal by the service puts its error code under "error"; "result" then holds the error's
    // userInfo as JSON, or null when there is none.
    if (auto error = parsed.value.contentAs<VLBinaryResponseError>()) {
        out.insert("error", error->errorCode);
        out.insert("result", error->userInfo ? QJsonValue(error->userInfo->toJSON()) : QJsonValue());
    } else {
        out.insert("result", parsed.value.content->toJSON());
    }
    writeStdout(QJsonDocument(out).toJson(QJsonDocument::Indented));
    return 0;
}

// Status 2 separates a wrong command line from bad input, which exits with 1.
int usage(const std::string& problem) {
    fprintf(stderr, "vlproto: %s (vlproto --help)\n", problem.c_str());
    return 2;
}

} // namespace

// QCoreApplication supplies arguments(); mid(1) drops the program name.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    // --help or -h anywhere in the arguments wins over everything else, but "help" counts only as
    // the first argument.
    if (args.contains("--help") || args.contains("-h") || args.value(0) == "help") {
        fputs(kHelp, stdout);
        return 0;
    }
    if (args.isEmpty()) {
        return usage("missing command: encode or decode");
    }
    if (args[0] != "encode" && args[0] != "decode") {
        return usage("unknown command (encode or decode): " + args[0].toStdString());
    }
    if (args.size() < 2) {
        return usage("missing message: " + kMessages.join(", ").toStdString());
    }
    if (!kMessages.contains(args[1])) {
        return usage("unknown message (" + kMessages.join(", ").toStdString() +
                     "): " + args[1].toStdString());
    }
    if (args.size() > 2) {
        return usage("unexpected argument (the JSON or the reply comes on standard input): " +
                     args[2].toStdString());
    }
    try {
        // Only InputError is caught here.
        return args[0] == "encode" ? encode(args[1]) : decode(args[1]);
    } catch (const InputError& e) {
        fprintf(stderr, "vlproto: %s\n", e.what());
        return 1;
    }
}
