#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

// The whole-file MD5 and content id (gcid) of bytes that arrive in pieces, computed as they
// arrive so a finished download needs no second read. The content id is the indexer's: for at
// most 4 MiB, SHA-1 over the MD5s of the 4096-byte blocks; above, SHA-1 over the ids of the 4 MiB
// chunks; forty "f" for no bytes. Feeding may be split anywhere.
//
// The two digests are computed on two worker threads, so hashing runs beside the caller's I/O;
// update() copies nothing (the pieces are shared) and blocks only while more than a few MiB wait
// to be hashed, which bounds memory. One thread feeds an object.
class SelvoContentHasher {
public:
    enum class Mode {
        Threaded, // two worker threads, beside the feeding thread (large files, downloads)
        Inline,   // on the feeding thread (one chunk on a thread that has nothing else to do)
    };
    explicit SelvoContentHasher(Mode mode = Mode::Threaded);
    ~SelvoContentHasher();
    SelvoContentHasher(const SelvoContentHasher&) = delete;
    SelvoContentHasher& operator=(const SelvoContentHasher&) = delete;

    void update(const QByteArray& bytes);
    void update(const char* data, qint64 length); // copies in Threaded mode
    // Feeds the first `length` bytes of an open file descriptor's file (from offset 0), e.g. the
    // part of a download already on disk. False when the file holds fewer bytes or cannot be read.
    bool updateFromFile(int fd, qint64 length);
    qint64 bytesHashed() const { return m_length; }

    struct Digests {
        QString md5;  // 32 lowercase hex digits
        QString gcid; // 40 lowercase hex digits
        qint64 size = 0;
    };
    // Waits for the workers and returns the digests; the object is then spent.
    Digests finish();

    // The same digests of a whole file read from disk (one pass); empty strings when unreadable.
    static Digests digestsOfFile(const QString& path);

private:
    struct Engine;
    struct Workers;
    std::unique_ptr<Engine> m_engine;   // Inline mode
    std::unique_ptr<Workers> m_workers; // Threaded mode
    qint64 m_length = 0;
};
