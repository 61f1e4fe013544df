#include "fsm/EventQueue.h"

#include "fsm/Fsm.h"

#include "lumo_logging/LUMOLogging.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

namespace fsm {

using lumo_logging::ELUMOLogLevel;
using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

// An event falling due within less than this is taken now; the poll time-out
// is truncated to whole milliseconds, so waits end early rather than late.
constexpr std::int64_t kDueWindowNs = 999999;
constexpr std::int64_t kNsPerMs = 1000000;

// The heap functions keep the largest element in front; "later" as the
// ordering puts the earliest event there.
struct Later {
    template <typename Key>
    bool operator()(const Key& left, const Key& right) const {
        if (left.mDueTime != right.mDueTime) {
            return left.mDueTime > right.mDueTime;
        }
        return left.mSequence > right.mSequence;
    }
};

// The heap's own sift operations: the new or moved key travels in a
// register and is stored once, at its place (std::push_heap would first
// store it at the end and read it back).
void HeapPush(std::vector<EventQueue::EventKey>& heap, const EventQueue::EventKey& key) {
    std::size_t hole = heap.size();
    heap.emplace_back();
    while (hole > 0) {
        const std::size_t parent = (hole - 1) / 2;
        if (!Later()(heap[parent], key)) {
            break;
        }
        heap[hole] = heap[parent];
        hole = parent;
    }
    heap[hole] = key;
}

// Removes the front key; the heap must not be empty.
void HeapPop(std::vector<EventQueue::EventKey>& heap) {
    const EventQueue::EventKey last = heap.back();
    heap.pop_back();
    const std::size_t size = heap.size();
    if (size == 0) {
        return;
    }
    std::size_t hole = 0;
    for (;;) {
        std::size_t child = 2 * hole + 1;
        if (child >= size) {
            break;
        }
        if (child + 1 < size && Later()(heap[child], heap[child + 1])) {
            ++child;
        }
        if (!Later()(last, heap[child])) {
            break;
        }
        heap[hole] = heap[child];
        hole = child;
    }
    heap[hole] = last;
}

// Slots kept once the queue runs empty; more, left by a burst, are freed.
constexpr std::size_t kKeptEventSlots = 1024;

std::int64_t NanosBetween(EventQueue::Clock::time_point from, EventQueue::Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

}  // namespace

EventQueue::EventQueue(std::string name)
    : mQueueName(std::move(name)), mQueueModified(false), mNextSequence(0), mLastReading() {}

EventQueue::~EventQueue() {
    LUMOLogging::LogDebug("~EventQueue");
}

EventQueue::Clock::time_point EventQueue::GetCurrentTime() const {
    return Clock::now();
}

EventQueue::Clock::time_point EventQueue::ReadClock() const {
    mLastReading = GetCurrentTime();
    return mLastReading;
}

void EventQueue::RaiseEvent(const std::shared_ptr<Fsm>& source, std::shared_ptr<Fsm> target,
                            int eventId, int eventInfo, std::unique_ptr<FsmEventData> data) {
    const Clock::time_point now = ReadClock();
    Insert(source, std::move(target), eventId, eventInfo, std::move(data), now, nullptr);
}

void EventQueue::RaiseTimerEvent(const std::shared_ptr<Fsm>& source, std::shared_ptr<Fsm> target,
                                 int eventId, int eventInfo, std::unique_ptr<FsmEventData> data,
                                 int milliseconds) {
    const Clock::time_point due =
        ReadClock() + std::chrono::nanoseconds(static_cast<std::int64_t>(milliseconds) * kNsPerMs);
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
    if (LUMOLogging::IsLoggingEnabled(ELUMOLogLevel::kVerbose)) {
        LUMOLogEntry entry(mQueueName);
        entry << " EVENT raised " << (source ? source->mFsmName : std::string("NOFSM")) << " -> "
              << target->mFsmName << ", eventId " << eventId << " eventInfo " << eventInfo;
        if (milliseconds != nullptr) {
            entry << " msec " << *milliseconds;
        }
        LUMOLogging::LogVerbose(entry);
    }

    // The sequence number puts an event behind every queued one of the same
    // due time, so equal due times keep the order in which they were raised.
    const std::uint64_t sequence = mNextSequence++;
    std::size_t slot;
    if (mFreeSlots.empty()) {
        slot = mSlots.size();
        mSlots.emplace_back();
    } else {
        slot = mFreeSlots.back();
        mFreeSlots.pop_back();
    }
    // Filled member by member: no temporary to move from.
    EventQueueEvent& event = mSlots[slot];
    event.mTarget = std::move(target);
    event.mEventId = eventId;
    event.mEventInfo = eventInfo;
    event.mEventData = std::move(data);
    event.mDueTime = dueTime;
    event.mSequence = sequence;
    HeapPush(mEvents, EventKey{dueTime, sequence, slot});
    mQueueModified = true;
}

void EventQueue::ReleaseSlot(std::size_t slot) {
    mFreeSlots.push_back(slot);
    if (mEvents.empty() && mSlots.size() > kKeptEventSlots) {
        mSlots = std::vector<EventQueueEvent>();
        mFreeSlots = std::vector<std::size_t>();
        mEvents.shrink_to_fit();
    }
}

template <typename Match>
bool EventQueue::Erase(bool all, Match match) {
    // The erased events die after the heap is whole again: a payload's or a
    // machine's destructor may come back to this queue.
    std::vector<EventQueueEvent> erased;
    auto first = mEvents.end();
    for (auto it = mEvents.begin(); it != mEvents.end(); ++it) {
        if (!match(mSlots[it->mSlot])) {
            continue;
        }
        if (all) {
            erased.push_back(std::move(mSlots[it->mSlot]));
            mFreeSlots.push_back(it->mSlot);
            it->mSlot = mSlots.size();  // marks the key for removal
        } else if (first == mEvents.end() || Later()(*first, *it)) {
            // The first match in delivery order, which the heap does not keep in sequence.
            first = it;
        }
    }
    if (!all && first != mEvents.end()) {
        erased.push_back(std::move(mSlots[first->mSlot]));
        mFreeSlots.push_back(first->mSlot);
        first->mSlot = mSlots.size();
    }
    if (erased.empty()) {
        return false;
    }
    const std::size_t removed = mSlots.size();
    mEvents.erase(std::remove_if(mEvents.begin(), mEvents.end(),
                                 [removed](const EventKey& key) { return key.mSlot == removed; }),
                  mEvents.end());
    std::make_heap(mEvents.begin(), mEvents.end(), Later());
    mQueueModified = true;
    return true;
}

bool EventQueue::ClearEvent(const std::shared_ptr<Fsm>& fsm, int eventId, bool all) {
    return Erase(all, [&](const EventQueueEvent& event) {
        return event.mTarget == fsm && event.mEventId == eventId;
    });
}

bool EventQueue::ClearEvent(const std::shared_ptr<Fsm>& fsm, int eventId, int eventInfo, bool all) {
    return Erase(all, [&](const EventQueueEvent& event) {
        return event.mTarget == fsm && event.mEventId == eventId && event.mEventInfo == eventInfo;
    });
}

bool EventQueue::FrontIsDue() const {
    const Clock::time_point due = mEvents.front().mDueTime;
    // Every queued event was raised after a clock reading, so mLastReading
    // is a real reading of the past here.
    if (NanosBetween(mLastReading, due) <= kDueWindowNs) {
        return true;
    }
    return NanosBetween(ReadClock(), due) <= kDueWindowNs;
}

int EventQueue::NextTimeoutMillisec() const {
    if (mEvents.empty()) {
        return -1;
    }
    if (FrontIsDue()) {
        // Anything from overdue to 999,999 ns ahead truncates to 0.
        return 0;
    }
    // FrontIsDue has just read the clock.
    const std::int64_t milliseconds = NanosBetween(mLastReading, mEvents.front().mDueTime) / kNsPerMs;
    return milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds);
}

bool EventQueue::PopNextEvent(std::shared_ptr<Fsm>& target, int& eventId, int& eventInfo,
                              std::unique_ptr<FsmEventData>& data) {
    if (mEvents.empty() || !FrontIsDue()) {
        return false;
    }
    const std::size_t slot = mEvents.front().mSlot;
    HeapPop(mEvents);
    std::shared_ptr<Fsm> nextTarget;
    std::unique_ptr<FsmEventData> nextData;
    {
        EventQueueEvent& event = mSlots[slot];
        nextTarget = std::move(event.mTarget);
        eventId = event.mEventId;
        eventInfo = event.mEventInfo;
        nextData = std::move(event.mEventData);
    }
    ReleaseSlot(slot);
    // What the caller held before (the previous target, maybe its last
    // share, and a payload) is released only now, with no reference into
    // the slots left: a destructor may raise events, which can move them.
    target.swap(nextTarget);
    data.swap(nextData);
    return true;
}

bool EventQueue::EventQueueModified() {
    const bool modified = mQueueModified;
    mQueueModified = false;
    return modified;
}

}  // namespace fsm
