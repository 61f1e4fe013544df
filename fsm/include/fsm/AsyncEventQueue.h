#ifndef FSM_ASYNCEVENTQUEUE_H
#define FSM_ASYNCEVENTQUEUE_H

#include "fsm/AsyncEventQueueIf.h"
#include "fsm/Fsm.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fsm {

// The dispatcher's cross-thread event queue, itself a state machine of that
// dispatcher. Any thread queues an event under mEventMutex; the dispatcher
// watches the read end of a pipe (the first entry of its poll array), and a
// byte in that pipe means "events are waiting". Raisers write that byte only
// when the queue had been drained, that is when the dispatcher may be going
// to sleep; every other raise is a lock, an append and an unlock. One
// wake-up delivers the waiting events in the order raised, at most
// kMaxEventsPerWakeUp of them and none after a delivery that raised or
// cleared a queued event, so that descriptors, timers and the events that a
// handler raised get their turn in between; the byte stays in the pipe until
// the queue is empty, so the next step goes on without waiting.
//
// No system call is made while mEventMutex is held, except the log line of
// a raise when verbose logging is on (it is written under the lock, so that
// raise lines keep event-number order and precede their delivery lines).
class AsyncEventQueue : public AsyncEventQueueIf, public Fsm {
public:
    struct eventQueueEvent {
        std::shared_ptr<Fsm> mTarget;
        int mEventId;
        int mEventInfo;
        std::unique_ptr<FsmEventData> mEventData;
        std::uint32_t mEventNumber;
    };

    static constexpr std::size_t kMaxEventsPerWakeUp = 64;

    explicit AsyncEventQueue(std::string name);
    ~AsyncEventQueue() override;

    bool Initialize(std::shared_ptr<EventDispatcher> dispatcher) override;
    void RaiseAsyncEvent(std::shared_ptr<Fsm> target, int eventId, int eventInfo,
                         std::unique_ptr<FsmEventData> data) override;
    bool ClearAsyncEvent(std::function<bool(const std::shared_ptr<Fsm>&, int, int)> predicate,
                         bool all) override;
    void Stop() override;
    void OnTerminate() override;

    // The queue's only state: delivers what one wake-up allows.
    void StateDispatchEvents(int eventId, int eventInfo);

private:
    // A ring of event slots that grows by doubling and keeps its slots, so a
    // steady flow of events allocates nothing. Guarded by mEventMutex.
    class EventRing {
    public:
        bool Empty() const { return mSize == 0; }
        bool Full() const { return mSize == mSlots.size(); }
        std::size_t Size() const { return mSize; }
        std::size_t Capacity() const { return mSlots.size(); }
        // The capacity after the next growth.
        std::size_t GrownCapacity() const { return mSlots.empty() ? 16 : mSlots.size() * 2; }
        // Moves the events into storage of GrownCapacity() slots, made by
        // the caller outside the lock; the old slots leave in it.
        void GrowInto(std::vector<eventQueueEvent>& storage);
        eventQueueEvent& At(std::size_t index) { return mSlots[(mHead + index) & (mSlots.size() - 1)]; }
        void PushBack(eventQueueEvent&& event);
        void PushFront(eventQueueEvent&& event);
        eventQueueEvent PopFront();
        // Keeps the first count events.
        void Truncate(std::size_t count) { mSize = count; }
        // Hands the slots over, leaving an empty ring without storage.
        std::vector<eventQueueEvent> Release();

    private:
        void Grow();
        std::vector<eventQueueEvent> mSlots;  // size 0 or a power of two
        std::size_t mHead = 0;
        std::size_t mSize = 0;
    };

    void ClosePipeEnd(int& ioDescriptor);
    // Writes the wake-up byte; false (logged) when the write failed.
    bool WriteWakeUp(int ioDescriptor, const char* operation);
    // Reads the byte of a drained queue (dispatcher thread).
    void ReadWakeUp();

    // Lock order: mEventMutex, then (inside logging) the platform log's own
    // lock. No state method runs while it is held.
    std::uint32_t mEventCounter;
    int mPipeReadFd;   // used on the dispatcher thread only
    int mPipeWriteFd;  // read by raisers under mEventMutex
    std::mutex mEventMutex;  // guards everything below but the atomic and mSpareBatch
    EventRing mAsyncEvents;
    // The pipe holds a wake-up byte, or a raiser is about to write it; set by
    // the raise that finds the queue drained, reset by the delivery that
    // drains it (which then reads the byte).
    bool mWakeUpPending;
    // A ClearAsyncEvent removed events since the last delivery, so a wake-up
    // may find nothing to deliver.
    bool mClearedSinceWakeUp;
    // Wake-up writes under way outside the lock: OnTerminate waits for them
    // before it closes the pipe, so no byte goes to a reused descriptor.
    std::atomic<int> mWakeUpWrites;
    // Storage of the delivery batch, reused from one wake-up to the next
    // (dispatcher thread only).
    std::vector<eventQueueEvent> mSpareBatch;
    // The batch being delivered and the index of its next event. Events taken
    // from the queue for delivery but not delivered yet are still pending:
    // a clear made by a delivery must reach them too. Touched on the
    // dispatcher thread only, which mDeliveringThread names while it delivers.
    std::vector<eventQueueEvent>* mDelivering = nullptr;
    std::size_t mDeliveringNext = 0;
    std::atomic<std::thread::id> mDeliveringThread{};
};

}  // namespace fsm

#endif
