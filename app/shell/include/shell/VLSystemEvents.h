#pragma once

#include <QObject>
#include <functional>

// Moments after which a long-lived connection may be dead without anyone noticing: the machine
// resumed from suspend (logind's PrepareForSleep(false) on the system bus) or the network link
// changed (another medium, or back online). Without a system bus or a network backend the watcher
// stays silent. Lives on the main thread; the callbacks run there.
class VLSystemEvents : public QObject {
    Q_OBJECT
public:
    explicit VLSystemEvents(QObject* parent = nullptr);
    ~VLSystemEvents() override;

    void setResumedHandler(std::function<void()> handler) { m_resumed = std::move(handler); }
    void setNetworkChangedHandler(std::function<void()> handler) { m_networkChanged = std::move(handler); }

    // Whether the suspend signal is subscribed (false without a system bus).
    bool watchesSleep() const { return m_watchesSleep; }

private slots:
    void prepareForSleep(bool sleeping);

private:
    std::function<void()> m_resumed;
    std::function<void()> m_networkChanged;
    bool m_watchesSleep = false;
};
