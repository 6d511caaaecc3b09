#pragma once

#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class VLDispatchQueue;

struct VLNotification {
    QString name;
    const void* object = nullptr; // identity only, never dereferenced
    QVariantMap userInfo;
};

// Keeps an observer registered while alive; destroying (or resetting) it removes the observer.
class VLObserverToken {
public:
    ~VLObserverToken();
    void remove();

private:
    friend class VLNotificationCenter;
    std::function<void()> m_remover;
};
using VLObserver = std::unique_ptr<VLObserverToken>;

// An in-process notification centre: post by name; observers receive matching posts on the
// queue they name (or synchronously on the posting thread when the queue is null).
class VLNotificationCenter {
public:
    using Callback = std::function<void(const VLNotification&)>;

    static VLNotificationCenter& defaultCenter();

    // object == nullptr observes posts of any object.
    [[nodiscard]] VLObserver addObserver(const QString& name, const void* object, VLDispatchQueue* queue,
                                         Callback callback);
    void post(const QString& name, const void* object = nullptr, const QVariantMap& userInfo = {});

private:
    struct Entry {
        quint64 id;
        QString name;
        const void* object;
        VLDispatchQueue* queue;
        std::shared_ptr<Callback> callback;
        std::shared_ptr<std::atomic<bool>> alive;
    };
    void removeObserver(quint64 id);

    std::mutex m_mutex;
    std::vector<Entry> m_entries;
    quint64 m_nextId = 1;
};
