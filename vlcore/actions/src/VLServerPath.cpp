/*
 * Checks paths that come from the server or from old stores before they are used. validateNodePath
 * splits a node path at "/" and runs each component through checkComponent. validateNodePathBytes
 * first runs a strict UTF-8 pass over the raw bytes, and validateName applies the component rules
 * to a single name. appendPathComponent joins a tree path and a feed path and validates the
 * result. resolveForWrite turns a valid node path into a full path under the root after checking
 * the existing ancestors with lstat.
 */
#include "actions/VLServerPath.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <sys/stat.h>

namespace VLServerPath {

namespace {

// Every refusal goes through here: the code tells the cases apart, and the userInfo always carries
// the text that was checked under "path".
VLError pathError(ErrorCode code, const QString& path, const QString& reason) {
    return VLError(kErrorDomain, code,
                   {{VLError::kDescriptionKey, QStringLiteral("不安全的路径：%1").arg(reason)},
                    {QStringLiteral("path"), path}});
}

// C0 controls (NUL included), DEL and the C1 range 0x80–0x9F all count as control characters.
bool isControl(char16_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(const QByteArray& bytes) {
    // The lead byte fixes the sequence length and the smallest code point that length may encode.
    // Each continuation byte must be 10xxxxxx and adds six bits: E2 82 AC gives 0x02, then 0x82,
    // then 0x20AC, which is at least 0x800 and is accepted.
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int length = 0;
        quint32 min = 0;
        quint32 cp = 0;
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            min = 0x80;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            min = 0x800;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            min = 0x10000;
            cp = c & 0x07;
        } else {
            // A stray continuation byte, or a lead byte of 0xF8 and above, starts no sequence.
            return false;
        }
        if (i + length > n) {
            return false;
        }
        for (int k = 1; k < length; ++k) {
            const unsigned char cc = s[i + k];
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms fail the min test: C0 80 decodes to 0, which is below 0x80. ED A0 80
        // decodes to 0xD800, a surrogate, and is refused too.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// path is used only for the error's userInfo, so a node path reports the whole path while
// validateName reports the name itself.
VLError checkComponent(const QString& name, const QString& path) {
    if (name.isEmpty()) {
        return pathError(ErrorEmptyComponent, path, QStringLiteral("含有空的路径段"));
    }
    if (name == QLatin1String(".") || name == QLatin1String("..")) {
        return pathError(ErrorDotComponent, path, QStringLiteral("含有“.”或“..”"));
    }
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t c = name.at(i).unicode();
        if (c == u'\\' || isControl(c)) {
            return pathError(ErrorBadCharacter, path, QStringLiteral("含有控制字符或反斜杠"));
        }
        // QString holds UTF-16, so a high surrogate must be followed by a low one, and the pair is
        // skipped as one character. A lone surrogate of either kind cannot be encoded as UTF-8.
        if (QChar::isHighSurrogate(c)) {
            if (i + 1 >= name.size() || !QChar::isLowSurrogate(name.at(i + 1).unicode())) {
                return pathError(ErrorInvalidUTF8, path, QStringLiteral("不是有效的 UTF-8 文本"));
            }
            ++i;
        } else if (QChar::isLowSurrogate(c)) {
            return pathError(ErrorInvalidUTF8, path, QStringLiteral("不是有效的 UTF-8 文本"));
        }
    }
    // The limit counts encoded bytes, not characters: 85 three-byte characters make 255 bytes and
    // pass, while 86 make 258 and fail.
    if (name.toUtf8().size() > kMaxNameBytes) {
        return pathError(ErrorNameTooLong, path, QStringLiteral("文件名超过 255 字节"));
    }
    return {};
}

} // namespace

// A name containing "/" would be read as several components, so it is refused before the component
// rules run.
VLError validateName(const QString& name) {
    if (name.contains(QLatin1Char('/'))) {
        return pathError(ErrorBadComponent, name, QStringLiteral("文件名含有“/”"));
    }
    return checkComponent(name, name);
}

VLError validateNodePath(const QString& nodePath, bool allowRoot) {
    if (nodePath.isEmpty()) {
        return pathError(ErrorEmpty, nodePath, QStringLiteral("路径为空"));
    }
    if (!nodePath.startsWith(QLatin1Char('/'))) {
        return pathError(ErrorNotRelativeToRoot, nodePath, QStringLiteral("不是以“/”开头的相对路径"));
    }
    if (nodePath.size() == 1) {
        return allowRoot ? VLError()
                         : pathError(ErrorNotRelativeToRoot, nodePath, QStringLiteral("指向沃棱文件夹本身"));
    }
    // start is the index after a "/" and end is the next "/" or the string's end. For "/a/", the
    // first pass takes "a" and sets start to 3. The second pass takes the empty text from 3 to 3
    // and fails. Depth is counted before the component is checked.
    int depth = 0;
    qsizetype start = 1;
    while (start <= nodePath.size()) {
        qsizetype end = nodePath.indexOf(QLatin1Char('/'), start);
        if (end < 0) {
            end = nodePath.size();
        }
        if (++depth > kMaxDepth) {
            return pathError(ErrorTooDeep, nodePath, QStringLiteral("层级过深"));
        }
        if (VLError error = checkComponent(nodePath.mid(start, end - start), nodePath)) {
            return error;
        }
        start = end + 1;
    }
    return {};
}

// The bytes are checked first because fromUtf8 would turn bad sequences into replacement
// characters, which checkComponent accepts.
VLError validateNodePathBytes(const QByteArray& utf8, bool allowRoot) {
    if (!isValidUTF8(utf8)) {
        return pathError(ErrorInvalidUTF8, QString::fromUtf8(utf8), QStringLiteral("不是有效的 UTF-8 文本"));
    }
    return validateNodePath(QString::fromUtf8(utf8), allowRoot);
}

QString appendPathComponent(const QString& base, const QString& relative, VLError* error) {
    // An empty base counts as the root, and one trailing "/" of a longer base is dropped. So
    // "/Shared/" with "/a" gives "/Shared/a", and "" with "a/b" gives "/a/b".
    QString head = base.isEmpty() ? QStringLiteral("/") : base;
    if (head.size() > 1 && head.endsWith(QLatin1Char('/'))) {
        head.chop(1);
    }
    // One leading "/" of the relative part is the separator; anything more is an empty component.
    const QString tail = relative.startsWith(QLatin1Char('/')) ? relative.mid(1) : relative;
    // At the root the tail is added directly, so "/" and "a" give "/a". For a relative "//a" the
    // tail is "/a", and "/Shared//a" then fails with ErrorEmptyComponent.
    const QString joined = head == QLatin1String("/") ? head + tail : head + QLatin1Char('/') + tail;
    VLError e = validateNodePath(joined);
    if (!e && !base.isEmpty() && base != QLatin1String("/")) {
        e = validateNodePath(head); // the tree's own path comes from the server too
    }
    // error is written in both cases, so after a success it holds no error.
    if (error) {
        *error = e;
    }
    return e ? QString() : joined;
}

QString resolveForWrite(const QString& root, const QString& nodePath, VLError* error) {
    auto fail = [&](const VLError& e) {
        if (error) {
            *error = e;
        }
        return QString();
    };
    if (VLError e = validateNodePath(nodePath)) {
        return fail(e);
    }
    QString base = QDir::cleanPath(root);
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
        return fail(pathError(ErrorOutsideRoot, nodePath, QStringLiteral("沃棱文件夹路径无效")));
    }
    // This is empty when the root does not exist. In that case any symbolic link met below refuses
    // the write.
    const QString canonicalRoot = QFileInfo(base).canonicalFilePath();
    const QStringList parts = nodePath.mid(1).split(QLatin1Char('/'));
    QString current = base;
    // Every ancestor that exists must stay inside the Vorlen folder once links are followed; the
    // item itself is not followed (a rename or unlink acts on the link).
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        // Only ancestors are walked; the last component is the item and is never examined. lstat
        // reports a link as a link rather than describing its target.
        current += QLatin1Char('/') + parts.at(i);
        struct stat st {};
        if (::lstat(QFile::encodeName(current).constData(), &st) != 0) {
            break; // missing from here on: created by the writer, inside root
        }
        if (S_ISLNK(st.st_mode)) {
            const QString target = QFileInfo(current).canonicalFilePath();
            // A dangling link has an empty canonical path and is refused. The target must be the
            // root or begin with the root plus "/", so with root "/data/V" a target "/data/V2"
            // does not pass.
            if (canonicalRoot.isEmpty() || target.isEmpty() ||
                !(target == canonicalRoot || target.startsWith(canonicalRoot + QLatin1Char('/')))) {
                return fail(
                    pathError(ErrorOutsideRoot, nodePath, QStringLiteral("经由符号链接指向沃棱文件夹之外")));
            }
        }
    }
    if (error) {
        *error = {};
    }
    // With root "/home/u/V", the node path "/a/b" gives "/home/u/V/a/b". A root of "/" returns the
    // node path as it is, to avoid a doubled slash.
    return base == QLatin1String("/") ? nodePath : base + nodePath;
}

} // namespace VLServerPath
