// vlproto: encodes metadata-protocol requests from JSON and decodes replies to JSON, for
// debugging against a server and for building fuzz corpora.
//
//   vlproto encode MESSAGE < request.json > body.bin
//   vlproto decode MESSAGE < reply.bin > reply.json
//
// MESSAGE: login, activeSite, mergeAccount, authcode, ping, update, getTree, commit.
// Data fields are lower-case hexadecimal text in both directions. Errors: one line on stderr,
// exit status 1 (2 for a usage error).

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

struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const QStringList kMessages = {"login", "activeSite", "mergeAccount", "authcode",
                               "ping",  "update",     "getTree",      "commit"};

QByteArray readStdin() {
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly)) {
        throw InputError("cannot read standard input");
    }
    return in.readAll();
}

void writeStdout(const QByteArray& bytes) {
    fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    fflush(stdout);
}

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

template <typename T> T narrow(const QJsonObject& o, const char* key, quint64 fallback = 0) {
    const quint64 v = u64(o, key, fallback);
    if (v > std::numeric_limits<T>::max()) {
        throw InputError(std::string("\"") + key + "\" is out of range");
    }
    return static_cast<T>(v);
}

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

QByteArray hexData(const QJsonObject& o, const char* key) {
    const auto bytes = vl_binaryValueOfHexString(text(o, key));
    if (!bytes) {
        throw InputError(std::string("\"") + key + "\" is not an even-length hexadecimal string");
    }
    return *bytes;
}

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

QJsonObject object(const QJsonValue& v, const char* what) {
    if (!v.isObject()) {
        throw InputError(std::string(what) + " is not an object");
    }
    return v.toObject();
}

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

void fill(VLBinarySerializer& s, const QJsonObject& in) {
    if (auto* m = dynamic_cast<VLLoginSerializer*>(&s)) {
        m->accessToken = text(in, "accessToken");
    } else if (auto* m = dynamic_cast<VLActiveSiteSerializer*>(&s)) {
        m->ostrelId = u64(in, "ostrelId");
    } else if (auto* m = dynamic_cast<VLMergeAccountSerializer*>(&s)) {
        m->ostrelId = u64(in, "ostrelId");
        m->token = text(in, "token");
        m->sid = hexData(in, "sid");
        m->mergeType = narrow<quint8>(in, "mergeType");
    } else if (auto* m = dynamic_cast<VLAuthcodeSerializer*>(&s)) {
        m->sid = hexData(in, "sid");
    } else if (auto* m = dynamic_cast<VLPingSerializer*>(&s)) {
        m->sid = hexData(in, "sid");
        for (const QJsonValue& v : array(in, "pingInfos")) {
            const QJsonObject e = object(v, "a ping entry");
            m->pingInfos.append(VLPingInfo::initWithNsid(u64(e, "nsid"), narrow<quint32>(e, "version")));
        }
    } else if (auto* m = dynamic_cast<VLUpdateSerializer*>(&s)) {
        const QJsonObject ping = object(in.value("pingResult"), "\"pingResult\"");
        m->pingResult = std::make_shared<VLPingResult>();
        m->pingResult->sid = hexData(ping, "sid");
        for (const QJsonValue& v : array(ping, "pingInfos")) {
            const QJsonObject e = object(v, "a ping entry");
            auto info = VLPingInfo::initWithNsid(u64(e, "nsid"), narrow<quint32>(e, "version"));
            info->status = narrow<quint16>(e, "status");
            info->path = text(e, "path");
            m->pingResult->pingInfos.append(info);
        }
        const QJsonValue localValue = in.value("localVersions");
        const QJsonObject local =
            localValue.isUndefined() ? QJsonObject() : object(localValue, "\"localVersions\"");
        std::map<quint64, quint32> versions;
        for (auto it = local.begin(); it != local.end(); ++it) {
            bool ok = false;
            const quint64 nsid = it.key().toULongLong(&ok);
            if (!ok) {
                throw InputError("a \"localVersions\" key is not an nsid");
            }
            versions[nsid] = narrow<quint32>(QJsonObject{{"v", it.value()}}, "v");
        }
        m->localVersionProvider = [versions](quint64 nsid) -> quint32 {
            const auto it = versions.find(nsid);
            return it == versions.end() ? 0 : it->second;
        };
    } else if (auto* m = dynamic_cast<VLGetTreeSerializer*>(&s)) {
        m->sid = hexData(in, "sid");
        m->syncPath = text(in, "syncPath");
        m->getType = narrow<quint8>(in, "getType");
    } else if (auto* m = dynamic_cast<VLCommitSerializer*>(&s)) {
        m->sid = hexData(in, "sid");
        m->keepGivenActionIds = true;
        for (const QJsonValue& v : array(in, "filesToCommit")) {
            const QJsonObject e = object(v, "a file");
            auto f = std::make_shared<VLFile>(text(e, "localPath"));
            f->serverPath = text(e, "serverPath");
            f->isDirectory = e.value("isDirectory").toBool() || e.value("isDirectory").toInt() != 0;
            f->md5 = text(e, "md5");
            f->gcid = text(e, "gcid");
            f->oldGcid = text(e, "oldGcid");
            if (!vl_binaryValueOfHexString(f->gcid) || !vl_binaryValueOfHexString(f->oldGcid)) {
                throw InputError("\"gcid\" and \"oldGcid\" must be even-length hexadecimal strings");
            }
            f->selvoId = text(e, "selvoId");
            f->size = u64(e, "size");
            f->modifiedTime = u64(e, "modifiedTime");
            f->actionTime = u64(e, "actionTime");
            f->nsid = u64(e, "nsid");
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

int encode(const QString& message) {
    auto serializer = makeSerializer(message);
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(readStdin(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        throw InputError("standard input is not a JSON object" +
                         (parseError.error != QJsonParseError::NoError
                              ? ": " + parseError.errorString().toStdString() + " at offset " +
                                    std::to_string(parseError.offset)
                              : std::string()));
    }
    const QJsonObject in = doc.object();
    serializer->setHeaderUserID(u64(in, "userID"));
    serializer->setHeaderDeviceUUID(text(in, "deviceUUID").isNull() ? QString("") : text(in, "deviceUUID"));
    fill(*serializer, in);
    writeStdout(serializer->serializedData());
    return 0;
}

QJsonObject headerJSON(const VLBinaryHeader& h) {
    return {{"protocalVersion", h.protocalVersion},
            {"type", h.type},
            {"sequenceNumber", static_cast<qint64>(h.sequenceNumber)},
            {"clientVersion", static_cast<qint64>(h.clientVersion)},
            {"userID", vl_jsonU64(h.userID)},
            {"peerID", vl_lowerHex(h.peerID)},
            {"encryptionType", h.encryptionType},
            {"contentLength", static_cast<qint64>(h.contentLength)}};
}

int decode(const QString& message) {
    auto serializer = makeSerializer(message);
    const VLResult<VLBinaryResponse> parsed = serializer->objectWithSerializedData(readStdin());
    if (!parsed.ok()) {
        throw InputError(parsed.error.localizedDescription().toStdString());
    }
    QJsonObject out{{"header", headerJSON(parsed.value.header)}};
    if (auto error = parsed.value.contentAs<VLBinaryResponseError>()) {
        out.insert("error", error->errorCode);
        out.insert("result", error->userInfo ? QJsonValue(error->userInfo->toJSON()) : QJsonValue());
    } else {
        out.insert("result", parsed.value.content->toJSON());
    }
    writeStdout(QJsonDocument(out).toJson(QJsonDocument::Indented));
    return 0;
}

int usage() {
    fprintf(stderr, "usage: vlproto encode|decode %s\n", qPrintable(kMessages.join('|')));
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3 || !kMessages.contains(args[2]) || (args[1] != "encode" && args[1] != "decode")) {
        return usage();
    }
    try {
        return args[1] == "encode" ? encode(args[2]) : decode(args[2]);
    } catch (const InputError& e) {
        fprintf(stderr, "vlproto: %s\n", e.what());
        return 1;
    }
}
