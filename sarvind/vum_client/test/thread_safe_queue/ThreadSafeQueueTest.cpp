/*
 * Checks a queue of limited capacity that threads share, first its order and limit on one thread,
 * then its waiting and ordering across threads. The constructor argument is the capacity: Push
 * returns false once that many elements are held, while PushKeepingNewest first makes room by
 * dropping superseded elements. Pop waits for an element, so the single-threaded tests call it
 * only when something is queued. PopUntil waits no longer than a given time point and reports
 * whether it got an element.
 */
#include "thread_safe_queue/ThreadSafeQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace thread_safe_queue {
namespace {

TEST(ThreadSafeQueueTest, ElementsComeOutInTheOrderTheyWentIn) {
    ThreadSafeQueue<std::string> queue(10);
    for (const char* text : {"a", "b", "c"}) {
        EXPECT_TRUE(queue.Push(text));
    }
    EXPECT_EQ(queue.Size(), 3U);
    EXPECT_EQ(queue.Pop(), "a");
    EXPECT_EQ(queue.Pop(), "b");
    EXPECT_EQ(queue.Pop(), "c");
    EXPECT_EQ(queue.Size(), 0U);
}

TEST(ThreadSafeQueueTest, PopUntilGivesUpAtTheDeadlineAndTakesWhatIsPushedBefore) {
    ThreadSafeQueue<int> queue(3);
    int element = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.PopUntil(start + std::chrono::milliseconds(100), element));
    // Only a lower bound is checked, so a slow machine cannot fail the test; start was taken
    // before the call, which makes 100 ms the least that can have passed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(element, 0);
    std::thread pusher([&queue] { queue.Push(7); });
    // The push may land before or during this wait and both must work; the 30 seconds are only a
    // ceiling.
    EXPECT_TRUE(queue.PopUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30), element));
    EXPECT_EQ(element, 7);
    pusher.join();
}

TEST(ThreadSafeQueueTest, FullQueueRefusesAndKeepsWhatItHolds) {
    ThreadSafeQueue<int> queue(3);
    EXPECT_TRUE(queue.Push(1));
    EXPECT_TRUE(queue.Push(2));
    EXPECT_TRUE(queue.Push(3));
    EXPECT_FALSE(queue.Push(4));
    EXPECT_EQ(queue.Size(), 3U);
    EXPECT_EQ(queue.Pop(), 1);
    // The pop above freed one of the three places, so 5 is accepted and lines up behind 2 and 3;
    // the refused 4 never appears.
    EXPECT_TRUE(queue.Push(5));
    EXPECT_EQ(queue.Pop(), 2);
    EXPECT_EQ(queue.Pop(), 3);
    EXPECT_EQ(queue.Pop(), 5);
}

// Elements are (key, value); the key is negative for ones never dropped.
TEST(ThreadSafeQueueTest, FullQueueKeepsTheNewestOfEachKeyInOrder) {
    using Element = std::pair<int, int>;
    const auto keyOf = [](const Element& element) { return element.first; };
    struct Case {
        const char* name;
        std::vector<Element> queued;
        Element pushed;
        bool taken;
        std::vector<Element> after;
    };
    // In the second case the new key is 1, so (1, 1) and (1, 2) both go and (2, 1) stays. In the
    // third the new key is negative, so key 2 is thinned to its last element, (2, 3), instead.
    const std::vector<Case> cases = {
        {"room left: nothing dropped", {{1, 1}, {1, 2}}, {1, 3}, true, {{1, 1}, {1, 2}, {1, 3}}},
        {"full: older ones of the new key go",
         {{1, 1}, {2, 1}, {1, 2}, {-1, 0}},
         {1, 3},
         true,
         {{2, 1}, {-1, 0}, {1, 3}}},
        {"full: only the last of another key stays",
         {{2, 1}, {2, 2}, {-1, 0}, {2, 3}},
         {-1, 1},
         true,
         {{-1, 0}, {2, 3}, {-1, 1}}},
        {"full of elements never dropped: refused", {{-1, 0}, {-1, 1}, {-1, 2}, {-1, 3}}, {1, 1}, false,
         {{-1, 0}, {-1, 1}, {-1, 2}, {-1, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The capacity equals the number queued, so the queue starts full; only the case with two
        // elements gets a third place, to show that nothing is dropped while there is room.
        ThreadSafeQueue<Element> queue(c.queued.size() == 2 ? 3 : c.queued.size());
        for (const Element& element : c.queued) {
            ASSERT_TRUE(queue.Push(element));
        }
        EXPECT_EQ(queue.PushKeepingNewest(c.pushed, keyOf), c.taken);
        std::vector<Element> after;
        // Size is tested first because Pop on an empty queue would wait forever here, with no
        // other thread to push.
        while (queue.Size() > 0) {
            after.push_back(queue.Pop());
        }
        EXPECT_EQ(after, c.after);
    }
}

TEST(ThreadSafeQueueTest, ClearDiscardsEverythingQueued) {
    ThreadSafeQueue<int> queue(3);
    queue.Push(1);
    queue.Push(2);
    queue.Clear();
    EXPECT_EQ(queue.Size(), 0U);
    queue.Push(3);
    EXPECT_EQ(queue.Pop(), 3);
}

TEST(ThreadSafeQueueTest, MoveOnlyElementsPassThrough) {
    ThreadSafeQueue<std::unique_ptr<int>> queue(2);
    EXPECT_TRUE(queue.Push(std::make_unique<int>(7)));
    EXPECT_EQ(*queue.Pop(), 7);
}

TEST(ThreadSafeQueueTest, ConsumerWaitsForAPushFromAnotherThread) {
    ThreadSafeQueue<int> queue(1);
    std::atomic<int> got{0};
    std::thread consumer([&] { got = queue.Pop(); });
    queue.Push(42);
    // Joining before the read guarantees that the consumer has stored its value, whichever of Pop
    // and Push ran first.
    consumer.join();
    EXPECT_EQ(got.load(), 42);
}

TEST(ThreadSafeQueueTest, ManyProducersLoseNothingBelowTheLimit) {
    constexpr int kProducers = 4;
    constexpr int kEach = 2000;
    // Room for all 8000 elements means no push can be refused, however far the consumer falls
    // behind.
    ThreadSafeQueue<int> queue(kProducers * kEach);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&queue, p] {
            for (int i = 0; i < kEach; ++i) {
                // The value encodes its producer: p = 2 and i = 5 give 4005, and 4005 / 2000 is 2
                // again.
                EXPECT_TRUE(queue.Push(p * kEach + i));
            }
        });
    }
    // Starts at -1 because the first value of producer 0 is 0 and must still count as greater.
    std::vector<int> lastOf(kProducers, -1);
    for (int n = 0; n < kProducers * kEach; ++n) {
        const int value = queue.Pop();
        const int producer = value / kEach;
        // Each producer's elements keep their order.
        EXPECT_GT(value, lastOf[producer]);
        lastOf[producer] = value;
    }
    for (auto& producer : producers) {
        producer.join();
    }
    EXPECT_EQ(queue.Size(), 0U);
}

}  // namespace
}  // namespace thread_safe_queue
