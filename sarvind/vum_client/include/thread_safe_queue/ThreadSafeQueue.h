#ifndef THREAD_SAFE_QUEUE_THREADSAFEQUEUE_H
#define THREAD_SAFE_QUEUE_THREADSAFEQUEUE_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace thread_safe_queue {

// A bounded first-in first-out queue between producer threads and one
// consumer. Any thread may push or clear; the consumer blocks in Pop while
// the queue is empty. A push onto a full queue is refused, not waited for.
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

    // Waits while the queue is empty, then removes and returns the front.
    T Pop() {
        std::unique_lock<std::mutex> lock(mMutex);
        mCondition.wait(lock, [this] { return !mQueue.empty(); });
        T element = std::move(mQueue.front());
        mQueue.pop_front();
        return element;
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
