/*
 * Exercises the dispatch layer: serial VLDispatchQueue ordering and thread, reentrant sync, hops
 * to the main queue, delayed and cancelled after() blocks, draining on destruction, hand-over of
 * blocks and plain data from many threads, and VLOperationQueue width limits and cancellation.
 * Tests that expect main-queue or delayed work poll with waitFor or processEventsFor rather than
 * blocking, which gives main-queue blocks a chance to run on this thread. Serial-queue results are
 * read only after a queue.sync, which returns once every block queued before it has run, so the
 * vectors and counters those blocks wrote are complete when checked.
 */
#include "VLTestSupport.h"
#include "platform/VLDispatch.h"

#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

using VLTestSupport::waitFor;

TEST(DispatchQueue, SerialQueueRunsBlocksInOrderOnItsOwnThread) {
    VLDispatchQueue queue(QStringLiteral("test.serial"));
    std::mutex mutex;
    std::vector<int> order;
    // Starts true and is cleared by any block that finds itself on the test's thread, so a single
    // stray block fails the test.
    std::atomic<bool> offMain{true};
    QThread* mainThread = QThread::currentThread();
    for (int i = 0; i < 200; ++i) {
        // i is captured by value so each block records its own index; the locals captured by
        // reference outlive the blocks because the sync below waits for all of them.
        queue.async([&, i] {
            if (QThread::currentThread() == mainThread) {
                offMain = false;
            }
            // Pairs with the lock taken after the sync, so the test thread's reads of order come
            // after every block's push.
            std::lock_guard lock(mutex);
            order.push_back(i);
        });
    }
    queue.sync([] {}); // a sync block runs after everything queued before it
    std::lock_guard lock(mutex);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        // A serial queue is first in, first out: 200 async calls from one thread must come back as
        // 0, 1, … 199.
        EXPECT_EQ(order[i], i);
    }
    EXPECT_TRUE(offMain);
}

TEST(DispatchQueue, SyncFromInsideTheQueueRunsInline) {
    VLDispatchQueue queue(QStringLiteral("test.reentrant"));
    bool inner = false;
    // The inner sync targets the queue that is already running the outer block, so it must run in
    // place; queuing it behind the outer block would wait forever.
    queue.sync([&] { queue.sync([&] { inner = true; }); });
    EXPECT_TRUE(inner);
    // The main queue from the main thread: no deadlock either.
    bool onMain = false;
    // The same rule holds for the main queue called from the main thread, and isCurrent reports
    // true inside the block.
    VLDispatchQueue::main().sync([&] { onMain = VLDispatchQueue::main().isCurrent(); });
    EXPECT_TRUE(onMain);
}

TEST(DispatchQueue, BackgroundWorkReachesTheMainQueue) {
    VLDispatchQueue queue(QStringLiteral("test.bounce"));
    std::atomic<bool> arrivedOnMain{false};
    // The hop goes background queue, then main queue; the inner block records whether it really
    // landed on the main thread.
    queue.async(
        [&] { VLDispatchQueue::main().async([&] { arrivedOnMain = VLDispatchQueue::main().isCurrent(); }); });
    // The flag can only turn true while this thread lets main-queue blocks run, which waitFor does
    // while polling.
    EXPECT_TRUE(waitFor([&] { return arrivedOnMain.load(); }));
}

TEST(DispatchQueue, AfterRunsLaterAndCancelledWorkNeverRuns) {
    VLDispatchQueue queue(QStringLiteral("test.after"));
    std::atomic<int> fired{0};
    std::atomic<bool> cancelledRan{false};
    // after() returns a VLCancellable; cancelling it before the delay of 30 elapses must keep the
    // block from ever running.
    VLCancellable cancelled = queue.after(30, [&] { cancelledRan = true; });
    cancelled.cancel();
    queue.after(40, [&] { fired = 1; });
    // Checked straight after scheduling, before the delay of 40 can have passed.
    EXPECT_EQ(fired.load(), 0); // not at once
    EXPECT_TRUE(waitFor([&] { return fired.load() == 1; }));
    // An extra wait on top of the one above, so a cancelled block that slipped through would have
    // had time to set its flag.
    VLTestSupport::processEventsFor(50);
    EXPECT_FALSE(cancelledRan);

    std::atomic<bool> mainFired{false};
    VLDispatchQueue::main().after(10, [&] { mainFired = true; });
    EXPECT_TRUE(waitFor([&] { return mainFired.load(); }));
}

TEST(OperationQueue, NeverRunsMoreThanItsWidthAndCompletesEveryOperation) {
    // A width of 3 allows at most three operations to run at once.
    VLOperationQueue queue(QStringLiteral("test.ops"), 3);
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::atomic<int> completions{0};
    for (int i = 0; i < 30; ++i) {
        auto op = std::make_shared<VLBlockOperation>([&] {
            // running counts blocks inside their body right now; peak is raised with a
            // compare-exchange loop so concurrent updates never lower it: with seen 2 and now 3
            // the swap stores 3, and if another thread stored 3 first the loop reloads seen as 3
            // and stops.
            const int now = ++running;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            // Keeps each operation busy for 2000 microseconds so operations overlap and the width
            // limit is actually reached.
            QThread::usleep(2000);
            --running;
        });
        op->setCompletionBlock([&] { ++completions; });
        queue.addOperation(op);
    }
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_LE(peak.load(), 3);
    // At least two running together shows the queue runs operations in parallel, not one by one.
    EXPECT_GE(peak.load(), 2);
    EXPECT_EQ(completions.load(), 30);
    // Finished operations leave the queue, so its count is zero after the wait.
    EXPECT_EQ(queue.operationCount(), 0u);
}

TEST(OperationQueue, CancelledOperationsDoNotRunButStillComplete) {
    // Width 1 plus a first block that blocks on the gate keeps the only slot busy, so the five
    // operations are still pending when they are cancelled.
    VLOperationQueue queue(QStringLiteral("test.cancel"), 1);
    VLSemaphore gate(0);
    std::atomic<int> ran{0};
    std::atomic<int> completions{0};
    queue.addOperationWithBlock([&] { gate.acquire(); });
    std::vector<std::shared_ptr<VLOperation>> ops;
    for (int i = 0; i < 5; ++i) {
        auto op = std::make_shared<VLBlockOperation>([&] { ++ran; });
        op->setCompletionBlock([&] { ++completions; });
        ops.push_back(op);
        queue.addOperation(op);
    }
    // Cancelling must come before releasing the gate; the other way round the five operations
    // could start first.
    queue.cancelAllOperations();
    gate.release();
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(ran.load(), 0);
    // Each cancelled operation still runs its completion block once; the gate block has none, so
    // the total is 5.
    EXPECT_EQ(completions.load(), 5);
    for (auto& op : ops) {
        EXPECT_TRUE(op->isFinished());
        EXPECT_TRUE(op->isCancelled());
    }
}

TEST(DispatchQueue, DestroyingAQueueRunsWhatWasAlreadySubmitted) {
    std::atomic<int> ran{0};
    {
        VLDispatchQueue queue(QStringLiteral("test.drain"));
        for (int i = 0; i < 100; ++i) {
            // The queue is destroyed right after these calls, and ran is read straight after the
            // scope, so the destructor must run all 100 blocks before returning.
            queue.async([&] { ++ran; });
        }
    }
    EXPECT_EQ(ran.load(), 100);
}

// Many threads hand blocks, and the plain (unsynchronised) data the blocks read, to one serial
// queue, to after() and to the main queue. The values must arrive intact and each producer's
// blocks in its order; under a thread checker this also proves the hand-over is visible to it.
TEST(DispatchQueue, HandsBlocksAndTheirDataOverFromManyThreads) {
    VLDispatchQueue queue(QStringLiteral("test.handover"));
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 250;
    struct Payload {
        int producer = 0;
        int index = 0;
    };
    std::vector<std::vector<int>> seenOnQueue(kProducers); // touched only on the queue
    std::vector<int> seenOnMain(kProducers, 0);            // touched only on the main thread
    std::atomic<int> delayed{0};
    std::atomic<int> mainBlocks{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                auto* payload = new Payload; // written here, read and freed by the block
                payload->producer = p;
                payload->index = i;
                // The block owns the raw pointer and deletes it after reading, so each payload is
                // freed once, on the queue.
                queue.async([&seenOnQueue, payload] {
                    seenOnQueue[payload->producer].push_back(payload->index);
                    delete payload;
                });
                // Every 25th index also sends one delayed and one main-queue block: 250 / 25 = 10
                // per producer, 40 of each in all.
                if (i % 25 == 0) {
                    auto* late = new Payload{p, i};
                    queue.after(1, [&delayed, late] {
                        // The condition holds for every index here; it makes the block read the
                        // late payload before freeing it.
                        delayed += late->index >= 0 ? 1 : 0;
                        delete late;
                    });
                    VLDispatchQueue::main().async([&seenOnMain, &mainBlocks, p] {
                        ++seenOnMain[p];
                        ++mainBlocks;
                    });
                }
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    // Joining the producers only proves everything was submitted; the 4 × 250 / 25 = 40 delayed
    // and 40 main-queue blocks still have to run.
    EXPECT_TRUE(VLTestSupport::waitFor([&] {
        return delayed.load() == kProducers * kPerProducer / 25 &&
               mainBlocks.load() == kProducers * kPerProducer / 25;
    }));
    // Read on the queue itself, after all 1000 async blocks queued before this one.
    queue.sync([&] {
        for (int p = 0; p < kProducers; ++p) {
            ASSERT_EQ(seenOnQueue[p].size(), size_t(kPerProducer));
            for (int i = 0; i < kPerProducer; ++i) {
                // Producers interleave on the queue, but each producer's own indexes must arrive
                // in the order it sent them.
                EXPECT_EQ(seenOnQueue[p][i], i);
            }
        }
    });
    for (int p = 0; p < kProducers; ++p) {
        // seenOnMain is written only by main-queue blocks, which run on this thread, so after the
        // wait it holds all 10 increments per producer.
        EXPECT_EQ(seenOnMain[p], kPerProducer / 25);
    }
}

TEST(DispatchQueue, SyncFromManyThreadsSeesTheQueuesWrites) {
    VLDispatchQueue queue(QStringLiteral("test.syncmany"));
    int counter = 0; // owned by the queue
    std::vector<std::thread> callers;
    std::atomic<bool> increasing{true};
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            int previous = 0;
            for (int i = 0; i < 100; ++i) {
                int value = 0;
                queue.sync([&] { value = ++counter; }); // value is read after sync returns
                // The serial queue hands out ++counter one at a time, so a caller's values must
                // strictly rise: after getting 17 it can next see 18 or more, never 17 or less.
                if (value <= previous) {
                    increasing = false;
                }
                previous = value;
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    // Four callers × 100 increments = 400.
    queue.sync([&] { EXPECT_EQ(counter, 400); });
    EXPECT_TRUE(increasing);
}
