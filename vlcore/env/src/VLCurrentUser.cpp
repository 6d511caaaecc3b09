/*
 * Keeps the signed-in user's id and Vorlen folder path as process-wide values behind one mutex,
 * and clear resets them to 0 and an empty path.
 */
#include "env/VLCurrentUser.h"

#include <QMutex>

namespace VLCurrentUser {
namespace {
QMutex g_mutex;
quint64 g_uid = 0;
QString g_path;
} // namespace

quint64 uid() {
    QMutexLocker locker(&g_mutex);
    return g_uid;
}

QString vorlenPath() {
    QMutexLocker locker(&g_mutex);
    return g_path;
}

void set(quint64 uid, const QString& vorlenPath) {
    QMutexLocker locker(&g_mutex);
    g_uid = uid;
    g_path = vorlenPath;
}

void clear() {
    set(0, QString());
}
} // namespace VLCurrentUser
