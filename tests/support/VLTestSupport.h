#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <memory>

// Helpers for tests. The test main creates a QCoreApplication, so the main queue exists and
// main-queue work runs while a test waits with waitFor().
namespace VLTestSupport {

// Spins the main thread's event loop until pred() holds or timeoutMs passes; returns pred().
bool waitFor(const std::function<bool()>& pred, int timeoutMs = 10000);
// Spins the event loop for the given time (for checking that something does NOT happen).
void processEventsFor(int ms);

// A private home: points HOME and the XDG folders at fresh temporary folders for the life of
// the object, so a test never touches the user's real settings or data.
class ScopedHome {
public:
    ScopedHome();
    ~ScopedHome();
    QString path() const;

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QByteArray m_saved[6];
    bool m_had[6] = {};
};

QByteArray readFile(const QString& path);
bool writeFile(const QString& path, const QByteArray& bytes);
// The built programs' folder (build/bin): VORLEN_BIN_DIR, else ../bin beside the test executable.
QString binDir();

} // namespace VLTestSupport
