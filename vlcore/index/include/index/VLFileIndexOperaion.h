#pragma once

#include "index/VLIndexResult.h"
#include "platform/VLDispatch.h"

#include <QString>
#include <functional>
#include <mutex>

// Indexing of one path, on any thread. Content ids: a file of at most 4 MiB gets
// SHA-1(MD5(block 1) || MD5(block 2) || ...) over its 4096-byte blocks; a larger file gets
// SHA-1(cid(chunk 1) || cid(chunk 2) || ...) over its 4 MiB chunks. Empty files and folders get
// forty "f". Only regular files and folders can succeed; a file that cannot be read whole, or that
// changes size or modification time while it is hashed, fails. Memory stays within two chunks.
namespace VLFileIndexer {
VLIndexResult indexPath(const QString& path);

// For tests: called on the indexing thread before each chunk of a file above 4 MiB is read, with
// the chunk's index, so a test can change the file mid-hash. Pass nullptr to remove.
void setBeforeChunkReadHookForTesting(std::function<void(quint64 chunk)> hook);
} // namespace VLFileIndexer

// The indexing operation for one full local path (the name is spelt as callers know it). It does
// not poll for cancellation while it runs: cancel it and clear its completion block to drop it.
class VLFileIndexOperaion : public VLOperation {
public:
    explicit VLFileIndexOperaion(QString path) : m_path(std::move(path)) {}
    static std::shared_ptr<VLFileIndexOperaion> initWithLocalPath(const QString& path) {
        return std::make_shared<VLFileIndexOperaion>(path);
    }

    const QString& path() const { return m_path; }
    // Set when the run starts, complete when the operation has finished.
    VLIndexResult indexResult() const;

protected:
    void main() override;

private:
    const QString m_path;
    mutable std::mutex m_mutex;
    VLIndexResult m_result;
};
