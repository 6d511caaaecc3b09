/*
 * Delivers named notifications to observers registered for a name and, optionally, one sender
 * object. post copies the matching entries under the mutex, then runs each callback outside it,
 * directly or through its queue's async. Each entry shares an alive flag with its queued
 * deliveries, so removal also cancels deliveries not yet run.
 */
#include "platform/VLNotificationCenter.h"

#include "platform/VLDispatch.h"

// Dropping the token unregisters its observer.
VLObserverToken::~VLObserverToken() {
    remove();
}

// The remover is moved out and cleared before it runs, so a second remove() or the destructor does
// nothing.
void VLObserverToken::remove() {
    if (m_remover) {
        auto remover = std::move(m_remover);
        m_remover = nullptr;
        remover();
    }
}

VLNotificationCenter& VLNotificationCenter::defaultCenter() {
    static VLNotificationCenter* center = new VLNotificationCenter();
    return *center;
}

VLObserver VLNotificationCenter::addObserver(const QString& name, const void* object, VLDispatchQueue* queue,
                                             Callback callback) {
    auto token = std::make_unique<VLObserverToken>();
    std::lock_guard lock(m_mutex);
    const quint64 id = m_nextId++;
    m_entries.push_back(Entry{id, name, object, queue, std::make_shared<Callback>(std::move(callback)),
                              std::make_shared<std::atomic<bool>>(true)});
    // The token calls back into this center, so the center must outlive it; the default center is
    // never deleted.
    token->m_remover = [this, id] { removeObserver(id); };
    return token;
}

void VLNotificationCenter::removeObserver(quint64 id) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->id == id) {
            // A delivery already queued for this observer checks the flag and is dropped.
            it->alive->store(false);
            m_entries.erase(it);
            return;
        }
    }
}

void VLNotificationCenter::post(const QString& name, const void* object, const QVariantMap& userInfo) {
    std::vector<Entry> targets;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& entry : m_entries) {
            // An observer registered with a null object receives this name from every sender.
            if (entry.name == name && (entry.object == nullptr || entry.object == object)) {
                targets.push_back(entry);
            }
        }
    }
    const VLNotification notification{name, object, userInfo};
    // Callbacks run after the lock is released, so a callback may add or remove observers without
    // deadlocking.
    for (const auto& entry : targets) {
        if (!entry.queue) {
            if (entry.alive->load()) {
                (*entry.callback)(notification);
            }
            continue;
        }
        entry.queue->async([alive = entry.alive, callback = entry.callback, notification] {
            if (alive->load()) {
                (*callback)(notification);
            }
        });
    }
}
