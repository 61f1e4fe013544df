#ifndef THREAD_SAFE_QUEUE_THREADSAFEQUEUE_H
#define THREAD_SAFE_QUEUE_THREADSAFEQUEUE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

namespace thread_safe_queue {

// A bounded first-in first-out queue between producer threads and one
// consumer. Any thread may push or clear; the consumer blocks in Pop while
// the queue is empty (in PopUntil up to a deadline). A push onto a full
// queue is refused, not waited for; PushKeepingNewest first makes room by
// dropping stale elements.
template <typename T>
class ThreadSafeQueue {
public:
    explicit ThreadSafeQueue(std::uint64_t maxLength) : mMaxLength(maxLength) {}
    ThreadSafeQueue(const ThreadSafeQueue&) = delete;
    ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

    // Appends the element and wakes the waiters; false, and the queue
    // unchanged, when it already holds the maximum number of elements.
    bool Push(T element) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mQueue.size() >= mMaxLength) {
                return false;
            }
            mQueue.push_back(std::move(element));
        }
        mCondition.notify_all();
        return true;
    }

    // As Push, but a full queue first makes room by dropping what later
    // elements make stale: of the elements with one key (keyOf, an int;
    // negative for elements that are never dropped) only the last stays,
    // where the new element counts as the last. The rest keep their order.
    // False when even that leaves no room (the new element is then not
    // queued). `dropped`, if given, is told how many elements went.
    template <typename KeyOf>
    bool PushKeepingNewest(T element, KeyOf keyOf, std::size_t* dropped = nullptr) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mQueue.size() >= mMaxLength) {
                const std::size_t before = mQueue.size();
                std::set<int> later;
                const int own = keyOf(element);
                if (own >= 0) {
                    later.insert(own);
                }
                std::deque<T> kept;
                for (auto it = mQueue.rbegin(); it != mQueue.rend(); ++it) {
                    const int key = keyOf(*it);
                    if (key >= 0 && !later.insert(key).second) {
                        continue;
                    }
                    kept.push_front(std::move(*it));
                }
                mQueue.swap(kept);
                if (dropped) {
                    *dropped = before - mQueue.size();
                }
            }
            if (mQueue.size() >= mMaxLength) {
                return false;
            }
            mQueue.push_back(std::move(element));
        }
        mCondition.notify_all();
        return true;
    }

    // Waits while the queue is empty, then removes and returns the front.
    T Pop() {
        std::unique_lock<std::mutex> lock(mMutex);
        mCondition.wait(lock, [this] { return !mQueue.empty(); });
        T element = std::move(mQueue.front());
        mQueue.pop_front();
        return element;
    }

    // As Pop, but waits no later than the deadline (steady clock): false,
    // and element unchanged, when the queue is still empty then.
    bool PopUntil(std::chrono::steady_clock::time_point deadline, T& element) {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mCondition.wait_until(lock, deadline, [this] { return !mQueue.empty(); })) {
            return false;
        }
        element = std::move(mQueue.front());
        mQueue.pop_front();
        return true;
    }

    // Discards every queued element.
    void Clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mQueue.clear();
    }

    std::uint64_t Size() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mQueue.size();
    }

private:
    mutable std::mutex mMutex;
    std::deque<T> mQueue;
    std::condition_variable mCondition;
    const std::uint64_t mMaxLength;
};

}  // namespace thread_safe_queue

#endif
