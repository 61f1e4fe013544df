#ifndef FSM_ASYNCEVENTQUEUEIF_H
#define FSM_ASYNCEVENTQUEUEIF_H

#include "fsm/FsmEventData.h"

#include <functional>
#include <memory>

namespace fsm {

class EventDispatcher;
class Fsm;

// The door through which other threads hand events to the machines of one
// dispatcher. RaiseAsyncEvent and ClearAsyncEvent may be called on any
// thread; Initialize and Stop on the dispatcher thread only.
class AsyncEventQueueIf {
public:
    virtual ~AsyncEventQueueIf() = default;
    // False when the wake-up pipe cannot be made: the queue is then stopped
    // and errno tells why.
    virtual bool Initialize(std::shared_ptr<EventDispatcher> dispatcher) = 0;
    virtual void RaiseAsyncEvent(std::shared_ptr<Fsm> target, int eventId, int eventInfo,
                                 std::unique_ptr<FsmEventData> data) = 0;
    // The predicate runs under the queue's lock: it must not call the queue.
    virtual bool ClearAsyncEvent(std::function<bool(const std::shared_ptr<Fsm>&, int, int)> predicate,
                                 bool all) = 0;
    virtual void Stop() = 0;
};

}  // namespace fsm

#endif
