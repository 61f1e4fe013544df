#ifndef FSM_EVENTQUEUE_H
#define FSM_EVENTQUEUE_H

#include "fsm/FsmEventData.h"

#include <chrono>
#include <memory>
#include <set>
#include <string>

namespace fsm {

class Fsm;

// The pending immediate and timer events of all machines of one dispatcher,
// in one order: by the steady-clock time at which each falls due. Base of
// EventDispatcher. Dispatcher thread only; no locks.
class EventQueue {
public:
    using Clock = std::chrono::steady_clock;

    struct EventQueueEvent {
        std::shared_ptr<Fsm> mTarget;  // strong: the target lives until delivery or removal
        int mEventId;
        int mEventInfo;
        std::unique_ptr<FsmEventData> mEventData;
        Clock::time_point mDueTime;
    };

    struct CompareEvents {
        bool operator()(const EventQueueEvent& left, const EventQueueEvent& right) const {
            return left.mDueTime < right.mDueTime;
        }
    };

    explicit EventQueue(std::string name);
    virtual ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Queues an event due now. An empty source is logged as "NOFSM"; an empty
    // target is refused with an error line and the payload is dropped.
    void RaiseEvent(const std::shared_ptr<Fsm>& source, std::shared_ptr<Fsm> target, int eventId,
                    int eventInfo, std::unique_ptr<FsmEventData> data);
    // Queues an event due after the delay; a negative delay lies in the past.
    virtual void RaiseTimerEvent(const std::shared_ptr<Fsm>& source, std::shared_ptr<Fsm> target,
                                 int eventId, int eventInfo, std::unique_ptr<FsmEventData> data,
                                 int milliseconds);
    // Every clock reading of the queue goes through here.
    virtual Clock::time_point GetCurrentTime() const;

    // Removes the first (all == false) or every pending event of the machine
    // with the event id (and, in the second form, the event info).
    bool ClearEvent(const std::shared_ptr<Fsm>& fsm, int eventId, bool all);
    bool ClearEvent(const std::shared_ptr<Fsm>& fsm, int eventId, int eventInfo, bool all);

    // Milliseconds until the earliest event is due, truncated; -1 when empty.
    int NextTimeoutMillisec() const;
    // Takes the earliest event out when it is due (or due within 1 ms).
    bool PopNextEvent(std::shared_ptr<Fsm>& target, int& eventId, int& eventInfo,
                      std::unique_ptr<FsmEventData>& data);
    // Whether an event was queued or cleared since the last call; resets the flag.
    bool EventQueueModified();

protected:
    std::string mQueueName;
    std::multiset<EventQueueEvent, CompareEvents> mEvents;
    bool mQueueModified;

private:
    void Insert(const std::shared_ptr<Fsm>& source, std::shared_ptr<Fsm> target, int eventId,
                int eventInfo, std::unique_ptr<FsmEventData> data, Clock::time_point dueTime,
                const int* milliseconds);
};

}  // namespace fsm

#endif
