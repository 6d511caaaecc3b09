#pragma once

#include <QString>

// The few facts about the logged-in user that the lower layers need (the store's folder, node
// paths): written by the account client, read from any thread. uid 0 means nobody is logged in.
namespace VLCurrentUser {
quint64 uid();
QString vorlenPath();
void set(quint64 uid, const QString& vorlenPath);
void clear();
} // namespace VLCurrentUser
