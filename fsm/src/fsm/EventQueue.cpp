#include "fsm/EventQueue.h"

#include "fsm/Fsm.h"

#include "lumo_logging/LUMOLogging.h"

#include <climits>
#include <cstdint>
#include <utility>

namespace fsm {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

// An event falling due within less than this is taken now; the poll time-out
// is truncated to whole milliseconds, so waits end early rather than late.
constexpr std::int64_t kDueWindowNs = 999999;
constexpr std::int64_t kNsPerMs = 1000000;

// Removes the first (all == false) or every event that matches; true when
// any was removed.
template <typename Events, typename Match>
bool EraseEvents(Events& events, bool all, Match match) {
    bool removed = false;
    for (auto it = events.begin(); it != events.end();) {
        if (match(*it)) {
            it = events.erase(it);
            removed = true;
            if (!all) {
                break;
            }
        } else {
            ++it;
        }
    }
    return removed;
}

}  // namespace

EventQueue::EventQueue(std::string name) : mQueueName(std::move(name)), mQueueModified(false) {}

EventQueue::~EventQueue() {
    LUMOLogging::LogDebug("~EventQueue");
}

EventQueue::Clock::time_point EventQueue::GetCurrentTime() const {
    return Clock::now();
}

void EventQueue::RaiseEvent(const std::shared_ptr<Fsm>& source, std::shared_ptr<Fsm> target,
                            int eventId, int eventInfo, std::unique_ptr<FsmEventData> data) {
    const Clock::time_point now = GetCurrentTime();
    Insert(source, std::move(target), eventId, eventInfo, std::move(data), now, nullptr);
}

void EventQueue::RaiseTimerEvent(const std::shared_ptr<Fsm>& source, std::shared_ptr<Fsm> target,
                                 int eventId, int eventInfo, std::unique_ptr<FsmEventData> data,
                                 int milliseconds) {
    const Clock::time_point due =
        GetCurrentTime() + std::chrono::nanoseconds(static_cast<std::int64_t>(milliseconds) * kNsPerMs);
    Insert(source, std::move(target), eventId, eventInfo, std::move(data), due, &milliseconds);
}

void EventQueue::Insert(const std::shared_ptr<Fsm>& source, std::shared_ptr<Fsm> target,
                        int eventId, int eventInfo, std::unique_ptr<FsmEventData> data,
                        Clock::time_point dueTime, const int* milliseconds) {
    if (!target) {
        LUMOLogging::LogError(LUMOLogEntry(mQueueName)
                              << " RaiseEvent: no target machine, eventId " << eventId
                              << " eventInfo " << eventInfo << " dropped");
        return;
    }
    LUMOLogEntry entry(mQueueName);
    entry << " EVENT raised " << (source ? source->mFsmName : std::string("NOFSM")) << " -> "
          << target->mFsmName << ", eventId " << eventId << " eventInfo " << eventInfo;
    if (milliseconds != nullptr) {
        entry << " msec " << *milliseconds;
    }
    LUMOLogging::LogVerbose(entry);

    // A multiset inserts at the upper end of a range of equal keys, so events
    // with equal due times keep the order in which they were raised.
    mEvents.insert(EventQueueEvent{std::move(target), eventId, eventInfo, std::move(data), dueTime});
    mQueueModified = true;
}

bool EventQueue::ClearEvent(const std::shared_ptr<Fsm>& fsm, int eventId, bool all) {
    const bool removed = EraseEvents(mEvents, all, [&](const EventQueueEvent& event) {
        return event.mTarget == fsm && event.mEventId == eventId;
    });
    mQueueModified = mQueueModified || removed;
    return removed;
}

bool EventQueue::ClearEvent(const std::shared_ptr<Fsm>& fsm, int eventId, int eventInfo, bool all) {
    const bool removed = EraseEvents(mEvents, all, [&](const EventQueueEvent& event) {
        return event.mTarget == fsm && event.mEventId == eventId && event.mEventInfo == eventInfo;
    });
    mQueueModified = mQueueModified || removed;
    return removed;
}

int EventQueue::NextTimeoutMillisec() const {
    if (mEvents.empty()) {
        return -1;
    }
    const std::int64_t remaining =
        std::chrono::duration_cast<std::chrono::nanoseconds>(mEvents.begin()->mDueTime - GetCurrentTime())
            .count();
    if (remaining < -kDueWindowNs) {
        return 0;
    }
    const std::int64_t milliseconds = remaining / kNsPerMs;
    return milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds);
}

bool EventQueue::PopNextEvent(std::shared_ptr<Fsm>& target, int& eventId, int& eventInfo,
                              std::unique_ptr<FsmEventData>& data) {
    if (mEvents.empty()) {
        return false;
    }
    const std::int64_t remaining =
        std::chrono::duration_cast<std::chrono::nanoseconds>(mEvents.begin()->mDueTime - GetCurrentTime())
            .count();
    if (remaining > kDueWindowNs) {
        return false;
    }
    // Extracting the node gives the only mutable access to an element of a set.
    auto node = mEvents.extract(mEvents.begin());
    EventQueueEvent& event = node.value();
    target = std::move(event.mTarget);
    eventId = event.mEventId;
    eventInfo = event.mEventInfo;
    data = std::move(event.mEventData);
    return true;
}

bool EventQueue::EventQueueModified() {
    const bool modified = mQueueModified;
    mQueueModified = false;
    return modified;
}

}  // namespace fsm
