/*
 * Maps an error's domain and code to fixed user-facing texts, and decides for each error whether
 * its own description or those texts are shown. One static table keyed by domain string holds, per
 * domain, a code-to-text map and two flags. tableText looks a code up, with a low-byte retry for
 * extended-code domains. localizedDescription combines that lookup with the error's userInfo.
 * debugDescription ignores the table so logs keep the producers' own wording.
 */
#include "platform/VLError.h"

#include <QHash>
#include <QPair>

namespace {

// One domain's entry, filled positionally in the table in field order: replacesDescription, texts,
// extendedCodes. Entries that give only two values leave extendedCodes false.
struct DomainTexts {
    // Domains whose producers write technical English under the description: their own text is
    // kept for logs only and the user always sees the table's.
    bool replacesDescription = false;
    // Codes not listed here come back as an empty string from value(), which callers treat as "no
    // table text".
    QHash<qint64, QString> texts;
    // SQLite's extended result codes keep the primary code in their low byte.
    bool extendedCodes = false;
};

// Built once on first call as a function-local static and never changed afterwards. A domain
// absent from it gets no table text and keeps its own description.
const QHash<QString, DomainTexts>& table() {
    static const QHash<QString, DomainTexts> texts = {
        // Transport failures of the HTTP layer (Qt network errors).
        {QStringLiteral("NSURLErrorDomain"),
         {true,
          {
              {-1, QStringLiteral("网络请求失败，请稍后重试")},
              {-999, QStringLiteral("请求已取消")},
              {-1001, QStringLiteral("连接服务器超时，请检查网络后重试")},
              {-1003, QStringLiteral("找不到服务器，请检查网络设置")},
              {-1004, QStringLiteral("无法连接服务器，请稍后重试")},
              {-1005, QStringLiteral("网络连接已中断，请重试")},
              {-1009, QStringLiteral("网络未连接，请检查网络设置")},
              {-1011, QStringLiteral("服务器响应异常，请稍后重试")},
              {-1202, QStringLiteral("服务器证书不受信任，已停止连接")},
          }}},
        // Answers the HTTP layer refuses.
        {QStringLiteral("AFNetworkingErrorDomain"),
         {true,
          {
              {-1, QStringLiteral("无法读取要上传的文件")},
              {-1011, QStringLiteral("服务器暂时无法处理请求，请稍后重试")},
              {-1016, QStringLiteral("服务器返回了无法识别的内容，请稍后重试")},
              {-1017, QStringLiteral("服务器返回的内容无法读取，请稍后重试")},
          }}},
        {QStringLiteral("com.vorlen.protocol"),
         {true,
          {
              {1, QStringLiteral("服务器返回的内容无法读取，请稍后重试")},
              {2, QStringLiteral("服务器返回的内容无法解压，请稍后重试")},
          }}},
        {QStringLiteral("com.vorlen.keychain"),
         {true,
          {
              {-1001, QStringLiteral("无法保存登录信息")},
              {-25291, QStringLiteral("系统密钥环不可用，登录信息只保留到退出")},
              {-25308, QStringLiteral("系统密钥环已锁定，请解锁后重试")},
              {-25300, QStringLiteral("没有保存的登录信息，请重新登录")},
              {-26275, QStringLiteral("保存的登录信息已损坏，请重新登录")},
              {-26276, QStringLiteral("系统密钥环拒绝保存登录信息")},
          }}},
        // File-system watching: the codes are errno values.
        {QStringLiteral("com.vorlen.monitor"),
         {true,
          {
              {2, QStringLiteral("沃棱文件夹不存在")},
              {13, QStringLiteral("没有权限访问沃棱文件夹")},
              {20, QStringLiteral("沃棱文件夹的位置不是一个文件夹")},
          }}},
        // Account and metadata statuses the client gives no message of its own.
        {QStringLiteral("com.vorlen.client.error"),
         {false,
          {
              {-99, QStringLiteral("没有保存的登录信息，请重新登录")},
              {-1, QStringLiteral("服务器没有返回登录信息，请稍后重试")},
          }}},
        // The local store: what its producers write is English for logs.
        {QStringLiteral("com.vorlen.persistent"),
         {true,
          {
              {101, QStringLiteral("同步数据所在的位置被一个文件占用")},
              {102, QStringLiteral("同步数据库文件属于其他程序，无法打开")},
              {103, QStringLiteral("同步数据库由更新版本的沃棱写入，请升级后再试")},
              {104, QStringLiteral("同步数据库无法写入，请检查文件权限")},
              {9999, QStringLiteral("同步数据库不可用")},
          }}},
        {QStringLiteral("com.vorlen.sqlite"),
         {true,
          {
              {5, QStringLiteral("同步数据库正忙，请稍后重试")},
              {8, QStringLiteral("同步数据库无法写入，请检查文件权限")},
              {10, QStringLiteral("读写同步数据库时出错")},
              {11, QStringLiteral("同步数据库已损坏")},
              {13, QStringLiteral("磁盘空间不足")},
              {14, QStringLiteral("无法打开同步数据库")},
              {26, QStringLiteral("同步数据库已损坏")},
          },
          true}},
        // The file storage service and the transfers through it.
        {QStringLiteral("com.halvex.t.selvo"),
         {true,
          {
              {500, QStringLiteral("存储服务暂时不可用，请稍后重试")},
              {703, QStringLiteral("存储服务没有返回内容，请稍后重试")},
              {704, QStringLiteral("文件下载失败，请稍后重试")},
              {705, QStringLiteral("存储服务返回的文件分块大小不符")},
              {706, QStringLiteral("文件上传失败，请稍后重试")},
              {707, QStringLiteral("存储服务返回的内容无法读取，请稍后重试")},
              {708, QStringLiteral("下载的文件内容校验失败")},
              {709, QStringLiteral("传输已取消")},
              {710, QStringLiteral("无法读写本地文件")},
          }}},
        // The update checker.
        {QStringLiteral("com.vorlen.updater"),
         {true,
          {
              {1, QStringLiteral("没有设置更新服务器地址")},
              {2, QStringLiteral("更新信息过大，无法读取")},
              {3, QStringLiteral("更新信息无法读取")},
              {4, QStringLiteral("更新信息的格式不正确")},
          }}},
    };
    return texts;
}

} // namespace

// Returns an empty string when the domain is unknown or the code is not listed. In an
// extended-code domain an unlisted code retries with its low byte: 266 has no entry, but 266 &
// 0xff = 10 has one.
QString VLError::tableText(const QString& domain, qint64 code) {
    const auto found = table().constFind(domain);
    if (found == table().constEnd()) {
        return QString();
    }
    const QString text = found->texts.value(code);
    // The && is evaluated before the ?:, so the low-byte retry happens only when the exact lookup
    // came back empty and the domain uses extended codes.
    return text.isEmpty() && found->extendedCodes ? found->texts.value(code & 0xff) : text;
}

// Last resort when no text applies; the two placeholders take the domain and the code, so any
// error still shows something identifiable.
QString VLError::genericText(const QString& domain, qint64 code) {
    return QStringLiteral("发生未知错误（%1 %2）").arg(domain).arg(code);
}

// Order of choice: the client's own message, then the error's description (only in domains that do
// not replace it), then the table text, then the generic text.
QString VLError::localizedDescription() const {
    // The account client's own message; present but empty means the status has none.
    const QString clientKey = QStringLiteral("userInfoDescription");
    // Presence of the key alone picks this path. Even when its value is empty, the description key
    // is then skipped entirely.
    if (m_userInfo.contains(clientKey)) {
        const QString own = m_userInfo.value(clientKey).toString();
        if (!own.isEmpty()) {
            return own;
        }
        const QString known = tableText(m_domain, m_code);
        return known.isEmpty() ? genericText(m_domain, m_code) : known;
    }
    const auto domain = table().constFind(m_domain);
    // Unknown domains count as not replacing, so their producers' description is shown as written.
    const bool replaces = domain != table().constEnd() && domain->replacesDescription;
    if (!replaces) {
        // withContext writes here, so its prefix is visible only in domains that do not replace
        // the description.
        const QString description = m_userInfo.value(QString::fromLatin1(kDescriptionKey)).toString();
        if (!description.isEmpty()) {
            return description;
        }
    }
    const QString known = tableText(m_domain, m_code);
    return known.isEmpty() ? genericText(m_domain, m_code) : known;
}

// The debug key wins over the description key and the table is never consulted, so logs keep the
// producers' technical text. With neither key set, the result is the domain and the code separated
// by a space.
QString VLError::debugDescription() const {
    for (const char* key : {kDebugDescriptionKey, kDescriptionKey}) {
        const QString text = m_userInfo.value(QString::fromLatin1(key)).toString();
        if (!text.isEmpty()) {
            return text;
        }
    }
    return QStringLiteral("%1 %2").arg(m_domain).arg(m_code);
}
