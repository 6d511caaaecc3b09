/*
 * Loads the JSON object into memory at construction and on reload, and answers reads from that
 * map. Every change rewrites the whole map to disk. Public methods take the mutex; the *Locked
 * helpers expect it already held.
 */
#include "platform/VLSettingsFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

VLSettingsFile::VLSettingsFile(QString path) : m_path(std::move(path)) {
    std::lock_guard lock(m_mutex);
    loadLocked();
}

// Values are cleared first, so a failed load leaves an empty store rather than stale values. A
// missing file counts as empty, not as an error.
void VLSettingsFile::loadLocked() {
    m_values.clear();
    m_loadError.clear();
    QFile file(m_path);
    if (!file.exists()) {
        return;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        m_loadError = QStringLiteral("cannot read %1: %2").arg(m_path, file.errorString());
        return;
    }
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (!doc.isObject()) {
        // Keep the unreadable file aside rather than overwrite it on the next write.
        m_loadError = QStringLiteral("%1 is not a settings file: %2").arg(m_path, parseError.errorString());
        // Moving the bad file away means the next write starts a fresh file instead of replacing
        // the original.
        QFile::rename(m_path, m_path + QStringLiteral(".corrupt"));
        return;
    }
    m_values = doc.object().toVariantMap();
}

void VLSettingsFile::reload() {
    std::lock_guard lock(m_mutex);
    loadLocked();
}

QString VLSettingsFile::loadError() const {
    std::lock_guard lock(m_mutex);
    return m_loadError;
}

QVariant VLSettingsFile::value(const QString& key) const {
    std::lock_guard lock(m_mutex);
    auto it = m_values.constFind(key);
    if (it != m_values.constEnd()) {
        return *it;
    }
    return m_defaults.value(key);
}

QVariant VLSettingsFile::storedValue(const QString& key) const {
    std::lock_guard lock(m_mutex);
    return m_values.value(key);
}

bool VLSettingsFile::contains(const QString& key) const {
    std::lock_guard lock(m_mutex);
    return m_values.contains(key);
}

bool VLSettingsFile::setValue(const QString& key, const QVariant& value) {
    std::lock_guard lock(m_mutex);
    // An invalid or null value removes the key, and the file is still rewritten.
    if (!value.isValid() || value.isNull()) {
        m_values.remove(key);
    } else {
        m_values.insert(key, value);
    }
    return writeLocked();
}

bool VLSettingsFile::remove(const QString& key) {
    std::lock_guard lock(m_mutex);
    // Removing an absent key skips the write and reports success.
    if (!m_values.remove(key)) {
        return true;
    }
    return writeLocked();
}

// A later registration replaces an earlier default for the same key.
void VLSettingsFile::registerDefaults(const QVariantMap& defaults) {
    std::lock_guard lock(m_mutex);
    for (auto it = defaults.constBegin(); it != defaults.constEnd(); ++it) {
        m_defaults.insert(it.key(), it.value());
    }
}

// Creates the parent folder, keeps the file owner-only and writes indented JSON. It returns false
// when opening or committing fails, leaving the in-memory change in place.
bool VLSettingsFile::writeLocked() {
    const QFileInfo info(m_path);
    QDir().mkpath(info.absolutePath());
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    file.write(QJsonDocument(QJsonObject::fromVariantMap(m_values)).toJson(QJsonDocument::Indented));
    // QSaveFile syncs the data before the rename that makes it visible.
    return file.commit();
}
