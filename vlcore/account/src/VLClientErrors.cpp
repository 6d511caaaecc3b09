/*
 * Turns numeric status codes into user-facing errors. messageForStatusCode picks a fixed message
 * for each code, and statusCodeToError wraps that message in an error of this domain while keeping
 * the underlying error's user info. ostrelErrorToStatusCode folds service error codes into this
 * smaller status set, so translateOstrelError can chain the two steps.
 */
#include "account/VLClientErrors.h"

namespace VLClientErrors {

QString messageForStatusCode(qint64 code) {
    switch (code) {
    case 1:
        return QStringLiteral("密码错误");
    case 2:
        return QStringLiteral("网络错误");
    case 3:
    // Codes 3 and 4 map to an empty message, so errors built from them carry an empty description.
    case 4:
        return QString();
    case 5:
        return QStringLiteral("登录超时");
    case 6:
        return QStringLiteral("服务器错误");
    case 7:
        return QStringLiteral("不存在该帐号");
    case 10:
        return QStringLiteral("账号锁定，请找回密码或是一个小时候之后再登陆");
    case 11:
        return QStringLiteral("刷新 Token 错误");
    case 15:
        return QStringLiteral("海维帐号未激活，请登录海维网激活");
    case 20000:
        return QStringLiteral("accessToken 不合法");
    case 30001:
        return QStringLiteral("请输入验证码");
    case 30002:
        return QStringLiteral("验证码无效");
    case 40000:
        return QStringLiteral("用户信息丢失，请重新登录");
    default:
        return QStringLiteral("未知错误");
    }
}

VLError statusCodeToError(qint64 code, const VLError& underlying) {
    // The underlying user info is kept only when it is an error. Its description key is then
    // overwritten, so the message always comes from the status code.
    QVariantMap info = underlying.isError() ? underlying.userInfo() : QVariantMap();
    info.insert(QString::fromLatin1(kDescriptionKey), messageForStatusCode(code));
    return VLError(QString::fromLatin1(kDomain), code, info);
}

qint64 ostrelErrorToStatusCode(const VLError& error) {
    switch (error.code()) {
    case 10001:
        return 5;
    case 20014:
        return 30001;
    case 40001:
    case 40003:
    case 40004:
    case 40013:
        return 7;
    case 40002:
    case 40005:
    case 40019:
        return 1;
    case 40007:
        return 20000;
    case 40008:
    case 40011:
    case 40012:
        return 11;
    case 40010:
        return 30002;
    case 40014:
        return 10;
    case 40018:
        return 15;
    default:
        // Unlisted codes become 2, except code 6 with a non-empty domain, which stays 6. For
        // example, code 6 with an empty domain gives 2.
        return (error.code() == 6 && !error.domain().isEmpty()) ? 6 : 2;
    }
}

VLError translateOstrelError(const VLError& error) {
    return statusCodeToError(ostrelErrorToStatusCode(error), error);
}

} // namespace VLClientErrors
