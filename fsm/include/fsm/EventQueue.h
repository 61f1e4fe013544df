#ifndef FSM_EVENTQUEUE_H
#define FSM_EVENTQUEUE_H

#include "fsm/FsmEventData.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fsm {

class Fsm;

// The pending immediate and timer events of all machines of one dispatcher,
// in one order: by the steady-clock time at which each falls due, events of
// equal due time in the order raised. Base of EventDispatcher. Dispatcher
// thread only; no locks.
class EventQueue {
public:
    using Clock = std::chrono::steady_clock;

    struct EventQueueEvent {
        std::shared_ptr<Fsm> mTarget;  // strong: the target lives until delivery or removal
        int mEventId;
        int mEventInfo;
        std::unique_ptr<FsmEventData> mEventData;
        Clock::time_point mDueTime;
        std::uint64_t mSequence;  // raise order, which breaks ties of due time
    };

    // Delivery order: earlier due time first, then earlier raise.
    struct CompareEvents {
        bool operator()(const EventQueueEvent& left, const EventQueueEvent& right) const {
            if (left.mDueTime != right.mDueTime) {
                return left.mDueTime < right.mDueTime;
            }
            return left.mSequence < right.mSequence;
        }
    };

    explicit EventQueue(std::string name);
    virtual ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Queues an event due now. The source only names the raiser in the log
    // line and is never kept (a machine passes a pointer that owns nothing);
    // an empty source is logged as "NOFSM". An empty target is refused with
    // an error line and the payload is dropped.
    void RaiseEvent(const std::shared_ptr<Fsm>& source, std::shared_ptr<Fsm> target, int eventId,
                    int eventInfo, std::unique_ptr<FsmEventData> data);
    // Queues an event due after the delay; a negative delay lies in the past.
    // An override must not keep the source either.
    virtual void RaiseTimerEvent(const std::shared_ptr<Fsm>& source, std::shared_ptr<Fsm> target,
                                 int eventId, int eventInfo, std::unique_ptr<FsmEventData> data,
                                 int milliseconds);
    // Every clock reading of the queue goes through here. It must never go
    // backwards: an event found due at an earlier reading counts as due.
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

    // The ordering part of a pending event; the rest waits in its slot.
    struct EventKey {
        Clock::time_point mDueTime;
        std::uint64_t mSequence;
        std::size_t mSlot;
    };

protected:
    std::string mQueueName;
    // The pending events as a binary min-heap of small keys in delivery
    // order (front: the earliest). Keys and slots keep their storage, so a
    // steady flow of events allocates nothing.
    std::vector<EventKey> mEvents;
    bool mQueueModified;

private:
    void Insert(const std::shared_ptr<Fsm>& source, std::shared_ptr<Fsm> target, int eventId,
                int eventInfo, std::unique_ptr<FsmEventData> data, Clock::time_point dueTime,
                const int* milliseconds);
    Clock::time_point ReadClock() const;
    // Whether the earliest event falls due within the due window of now.
    bool FrontIsDue() const;
    template <typename Match>
    bool Erase(bool all, Match match);
    void ReleaseSlot(std::size_t slot);

    std::vector<EventQueueEvent> mSlots;   // mEvents[i].mSlot indexes here
    std::vector<std::size_t> mFreeSlots;  // slots of delivered or removed events
    std::uint64_t mNextSequence;
    // The latest clock reading; a reading of the past is enough to tell that
    // an event is due, which spares a clock read per event in a burst.
    mutable Clock::time_point mLastReading;
};

}  // namespace fsm

#endif
