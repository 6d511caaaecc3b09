/*
 * Tests VLNotificationCenter's default center: observers are added with a name, an optional sender
 * pointer and an optional queue, and addObserver returns a token. A post reaches an observer when
 * the name matches and, if the observer gave a sender, when the post's sender is that exact
 * pointer; an observer with a queue gets its block on that queue. Dropping the token must stop
 * delivery, even for posts already queued.
 */
#include "VLTestSupport.h"
#include "platform/VLDispatch.h"
#include "platform/VLNotificationCenter.h"

#include <atomic>
#include <gtest/gtest.h>

TEST(NotificationCenter, DeliversByNameAndObjectOnTheObserversQueue) {
    auto& center = VLNotificationCenter::defaultCenter();
    VLDispatchQueue queue(QStringLiteral("test.observer"));
    int sender = 0;
    int otherSender = 0;
    std::atomic<int> anyObject{0};
    std::atomic<int> onlySender{0};
    std::atomic<bool> onQueue{false};
    QVariantMap received;
    // No sender given, so this observer counts n.test posts from any sender: two of the three
    // posts below.
    auto a = center.addObserver(QStringLiteral("n.test"), nullptr, nullptr, [&](const VLNotification& n) {
        ++anyObject;
        received = n.userInfo;
    });
    // Only posts from &sender reach this observer, on queue: one post.
    auto b = center.addObserver(QStringLiteral("n.test"), &sender, &queue, [&](const VLNotification&) {
        onQueue = queue.isCurrent();
        ++onlySender;
    });
    center.post(QStringLiteral("n.test"), &sender, {{QStringLiteral("status"), 2}});
    center.post(QStringLiteral("n.test"), &otherSender);
    center.post(QStringLiteral("n.other"), &sender);
    // An empty sync returns once the blocks already queued on queue have run.
    queue.sync([] {});
    EXPECT_EQ(anyObject.load(), 2);
    EXPECT_EQ(onlySender.load(), 1);
    EXPECT_TRUE(onQueue);
    EXPECT_TRUE(received.isEmpty()); // the last delivery carried no user info
}

TEST(NotificationCenter, DestroyedObserversReceiveNothingEvenIfAlreadyQueued) {
    auto& center = VLNotificationCenter::defaultCenter();
    std::atomic<int> calls{0};
    auto token = center.addObserver(QStringLiteral("n.gone"), nullptr, &VLDispatchQueue::main(),
                                    [&](const VLNotification&) { ++calls; });
    // The block waits on the main queue and cannot run until this thread processes events.
    center.post(QStringLiteral("n.gone")); // queued on the main queue, not yet delivered
    // Dropping the token while that block is still pending must keep it from calling the observer.
    token.reset();
    center.post(QStringLiteral("n.gone"));
    VLTestSupport::processEventsFor(30);
    EXPECT_EQ(calls.load(), 0);
}
