#ifndef ORNAL_UTIL_MESSAGESYNC_H
#define ORNAL_UTIL_MESSAGESYNC_H

// The web framework's message worker: producers on any thread enqueue data
// messages with a priority; one worker thread ("MessageSyncWorkerThread",
// owned by MessageSync) runs them one at a time in priority order, so the
// handlers and the data cache need no locks against each other.
//
// Threads: enqueueDataMessage, start, stop, isRunning and getWorkerTID from
// any thread, stop also from the worker itself. The destructor stops the
// worker and joins its thread; it must not run on the worker.
// A producer must never wait for its message on the worker thread (compare
// Poco::Thread::currentTid() with getWorkerTID() and call directly instead).
//
// Lock order: DataMessageWorker::m_mutex (shared by enqueuers) before the
// queue's own lock, then the worker's idle lock; the
// threshold state has its own lock, taken after m_mutex is released; events
// are notified after it is released.
//
// Readers beside the worker: the worker holds the exclusive side of its view
// lock while it runs a message, so a thread that holds a SharedView sees what
// the worker's messages change either whole or not at all, and never while
// it changes. Waiting for the worker with a view held would deadlock:
// SharedViewPause lets the view go for the wait. The view lock comes before
// every lock that messages take.

#include "Ornal/Util/DataMessage.h"
#include "Ornal/Util/IUncopyable.h"

#include <Poco/BasicEvent.h>
#include <Poco/Mutex.h>
#include <Poco/PriorityNotificationQueue.h>
#include <Poco/RWLock.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstdint>
#include <string>

namespace Ornal {
namespace Util {

// A reader/writer lock that lets a waiting writer go before new readers, so
// that a stream of readers on many threads cannot starve the worker: once a
// writer asks, it waits only for the readers already inside, and every reader
// that comes after it waits until it has written. One mutex and two
// condition variables, so that the rule lives here and not in the kind of a
// platform lock, and so that its state can be read. A reader pays one
// uncontended mutex round on entry and one on exit. Not recursive on either
// side (SharedView nests on its own).
class WorkerViewLock : public IUncopyable {
public:
    WorkerViewLock() = default;
    ~WorkerViewLock() override = default;

    void lockShared();
    void unlockShared();
    void lockExclusive();
    void unlockExclusive();

    // What the lock holds and who waits for it, read together, for tests
    // that need to know that a thread has got as far as waiting.
    struct State {
        int readers = 0;
        int readersWaiting = 0;
        int writersWaiting = 0;
        bool writing = false;
    };
    State state() const;

private:
    mutable std::mutex m_mutex;
    // Readers wait here while a writer waits or writes.
    std::condition_variable m_readersMayEnter;
    // A writer waits here for the readers inside and for another writer.
    std::condition_variable m_writerMayEnter;
    int m_readers = 0;
    int m_readersWaiting = 0;
    int m_writersWaiting = 0;
    bool m_writing = false;
};

// The worker loop on a queue that MessageSync owns.
class DataMessageWorker : public IUncopyable, public Poco::Runnable {
public:
    explicit DataMessageWorker(Poco::PriorityNotificationQueue& queue);

    void openQueue();
    void closeQueue();
    // Open, or closed with messages still queued.
    bool isRunning();
    bool isOpen() const { return m_isOpen.load(); }
    // False, queueing nothing, while the queue is closed.
    bool enqueueDataMessage(Poco::AutoPtr<DataMessageBase> message, MESSAGE_PRIO priority);
    // The queue size after the last accepted enqueue.
    int32_t queueSize() const { return m_queueSize.load(); }

    void run() override;
    // Ends the worker's idle wait now.
    void wakeUp();

    // Held exclusively by the worker while it processes a message.
    WorkerViewLock& viewLock() { return m_viewLock; }

    // How the worker reports a handler's exception (the text after the
    // worker's name; by default its error line). A test puts a report in
    // its place that fails itself, as the line does when memory runs out;
    // returns the one it replaced. Set it while no worker runs.
    using ErrorReport = void (*)(const std::string& what);
    static ErrorReport replaceErrorReport(ErrorReport report);

private:
    void handle(DataMessageBase& message);
    // The next message without waiting, or null.
    Poco::Notification* takeMessage();
    // The next message, waiting up to 100 ms while there is none.
    Poco::Notification* waitForMessage();

    Poco::PriorityNotificationQueue* m_queue;
    // Read by the worker before each message without m_mutex, hence atomic.
    std::atomic<bool> m_isOpen;
    // Enqueues hold it shared, openQueue, closeQueue and isRunning alone: no
    // message is accepted after the queue is closed.
    Poco::RWLock m_mutex;
    std::atomic<int32_t> m_queueSize;
    // Messages queued and not yet taken by the worker: the queue's size,
    // kept here so that neither side takes the queue's lock again to ask.
    std::atomic<int32_t> m_pending;
    // The worker's idle wait; m_idleMutex guards m_wakeUp and the wait.
    std::mutex m_idleMutex;
    std::condition_variable m_wake;
    std::atomic<bool> m_idle;
    bool m_wakeUp;
    WorkerViewLock m_viewLock;
};

class MessageSync : public IUncopyable {
public:
    MessageSync();
    ~MessageSync() override;

    // Starts the worker; a no-op while it runs. After stop() it starts a
    // new worker thread once the stopped one has drained its queue and
    // ended (waiting for that, so no thread is left behind). Not on the
    // worker itself.
    void start();
    // Closes the queue and wakes the worker; does not wait. Messages still
    // queued get destroyData() only; the thread ends when the queue is empty.
    void stop();
    bool isRunning();
    // True when the worker accepted the message; then checks the fill level.
    bool enqueueDataMessage(Poco::AutoPtr<DataMessageBase> message, MESSAGE_PRIO priority);
    Poco::Thread::TID getWorkerTID() const;

    // True while the queue takes messages (after start, before stop).
    bool isOpen() const { return m_worker.isOpen(); }
    // Runs the step as the worker runs a message's processing: an exception
    // is logged with the worker's line and goes no further. For work done
    // in a message's stead on another thread.
    static void runGuarded(const std::function<void()>& step);

    void checkQueueSize();
    void doQueueSizeLog();

    // A consistent view of what the worker's messages write, for reading on
    // another thread: blocks while the worker runs a message, and keeps the
    // worker from starting one while it is held. Nests on one thread; on
    // the worker itself it holds nothing (the worker cannot race itself).
    // Must not be held while the thread waits for the worker (see
    // SharedViewPause). Scoped: release on the thread that took it. One
    // thread holds views of one worker at a time.
    class SharedView : public IUncopyable {
    public:
        explicit SharedView(MessageSync& sync);
        ~SharedView() override;
        // True when the calling thread holds a view of some worker.
        static bool held();

    private:
        WorkerViewLock* m_lock;
    };

    // Lets the calling thread's view go for its scope, so that the thread
    // may wait for the worker, and takes it back at the end (what was read
    // before may have changed). Nothing to do on a thread without a view;
    // held() is false during the pause.
    class SharedViewPause : public IUncopyable {
    public:
        SharedViewPause();
        ~SharedViewPause() override;

    private:
        WorkerViewLock* m_lock;
        int m_depth;
    };

    // Fired (on the enqueuing thread, this object as sender) when the queue
    // reaches m_upperThreshold, and when it is back at or below
    // m_lowerThreshold.
    Poco::BasicEvent<void, Poco::FastMutex> m_overflowEvent;
    Poco::BasicEvent<void, Poco::FastMutex> m_recoveredEvent;

private:
    Poco::PriorityNotificationQueue m_messageQueue;
    DataMessageWorker m_worker;
    Poco::Thread m_workerThread;
    // Guards start against itself; m_threadStarted: a thread was started
    // and not joined yet.
    std::mutex m_startMutex;
    bool m_threadStarted = false;
    // Guards the threshold state below against concurrent enqueuers.
    Poco::FastMutex m_thresholdMutex;

public:
    // Settings, all 0 after construction; set them before start(). An upper
    // threshold of 0 or less switches overflow signalling and fill-level
    // lines off; a step of 0 or less means no graded lines.
    int32_t m_upperThresholdLogged;
    int32_t m_upperThreshold;
    int32_t m_lowerThreshold;
    int32_t m_fillLevelStep;
    int32_t m_lastFillLevel;
    // Read without a lock by request handlers: set while the queue overflows.
    std::atomic<bool> m_queueOverflow;
};

}  // namespace Util
}  // namespace Ornal

#endif
