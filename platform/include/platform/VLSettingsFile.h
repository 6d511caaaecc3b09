#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <mutex>

// A small key-value store kept in one JSON file. Every write replaces the file atomically and
// flushes it to disk before returning, so a crash never leaves a half-written settings file.
// Registered defaults answer reads of keys that hold no value and are never written out.
// Thread-safe. Values are JSON-representable QVariants (bool, numbers, strings, lists, maps).
class VLSettingsFile {
public:
    explicit VLSettingsFile(QString path);

    const QString& path() const { return m_path; }

    QVariant value(const QString& key) const;       // the stored value, else the registered default
    QVariant storedValue(const QString& key) const; // the stored value only
    bool contains(const QString& key) const;
    // False when the file could not be written; the value is then kept in memory for this run.
    bool setValue(const QString& key, const QVariant& value);
    bool remove(const QString& key);
    void registerDefaults(const QVariantMap& defaults);
    // Re-reads the file from disk (another process may have written it).
    void reload();
    // Why the last load failed (unreadable or not a JSON object), empty when it did not.
    QString loadError() const;

private:
    bool writeLocked();
    void loadLocked();

    QString m_path;
    mutable std::mutex m_mutex;
    QVariantMap m_values;
    QVariantMap m_defaults;
    QString m_loadError;
};
