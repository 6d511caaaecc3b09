#pragma once

#include "account/VLKeychainStore.h"

#include <QString>
#include <memory>

// The headless client's keychain: the Secret Service item carries the client's data folder as a
// third attribute ("dataFolder"), so clients with different data folders never share or overwrite
// a credential. Without a Secret Service the item lives in a file of the data folder, created
// 0600 with O_EXCL and replaced atomically, as headless sync daemons keep theirs.
std::shared_ptr<VLKeychainBackend> VLMakeHeadlessKeychainBackend(const QString& dataFolder);

// The file the credential is kept in without a Secret Service.
QString VLHeadlessCredentialFile(const QString& dataFolder);
