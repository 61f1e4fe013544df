#ifndef FSM_ASYNCEVENTQUEUE_H
#define FSM_ASYNCEVENTQUEUE_H

#include "fsm/AsyncEventQueueIf.h"
#include "fsm/Fsm.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace fsm {

// The dispatcher's cross-thread event queue, itself a state machine of that
// dispatcher. Any thread queues an event under mEventMutex and writes one
// wake-up byte into a pipe; the dispatcher watches the read end (the first
// entry of its poll array) and the queue delivers one event per wake-up,
// so one per dispatch step, in the order raised.
//
// The queue holds the events, the pipe only wakes: when the pipe is full an
// event is still queued, and the reader keeps a byte in the pipe for as long
// as events remain, so no event is lost however far the raisers run ahead.
class AsyncEventQueue : public AsyncEventQueueIf, public Fsm {
public:
    struct eventQueueEvent {
        std::shared_ptr<Fsm> mTarget;
        int mEventId;
        int mEventInfo;
        std::unique_ptr<FsmEventData> mEventData;
        std::uint32_t mEventNumber;
    };

    explicit AsyncEventQueue(std::string name);
    ~AsyncEventQueue() override;

    bool Initialize(std::shared_ptr<EventDispatcher> dispatcher) override;
    void RaiseAsyncEvent(std::shared_ptr<Fsm> target, int eventId, int eventInfo,
                         std::unique_ptr<FsmEventData> data) override;
    bool ClearAsyncEvent(std::function<bool(const std::shared_ptr<Fsm>&, int, int)> predicate,
                         bool all) override;
    void Stop() override;
    void OnTerminate() override;

    // The queue's only state: one wake-up byte, one delivery.
    void StateDispatchEvents(int eventId, int eventInfo);

private:
    void ClosePipeEnd(int& ioDescriptor);

    // Lock order: mEventMutex, then (inside logging) the platform log's own
    // lock. No state method runs while it is held.
    std::uint32_t mEventCounter;
    int mPipeReadFd;
    int mPipeWriteFd;
    std::mutex mEventMutex;                  // guards everything below and both pipe ends
    std::deque<eventQueueEvent> mAsyncEvents;
    std::size_t mPipeBytes;                  // wake-up bytes now in the pipe, <= events
    bool mPipeFullReported;                  // the current overflow was logged once
};

}  // namespace fsm

#endif
