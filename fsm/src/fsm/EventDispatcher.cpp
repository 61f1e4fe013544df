/*
 * Runs the event loop of one thread: each step waits in poll for descriptors, delivers what they
 * report to the state methods of their machines, then serves the queued events. Machines are kept
 * as groups that own their descriptor entries. Two flat arrays, one for poll and one pointing back
 * to the entries, are derived from the groups and rebuilt when mPollStructChanged is set. Events
 * from other threads come in through an AsyncEventQueue, itself a machine with a pipe in the same
 * poll set. A machine must be added before its descriptors, and a descriptor before it is
 * configured. Deliveries go through Invoke, whose result ends the loop.
 */
#include "fsm/EventDispatcher.h"

#include "fsm/AsyncEventQueue.h"
#include "fsm/Fsm.h"

#include "lumo_logging/LUMOLogging.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

namespace fsm {

using lumo_logging::ELUMOLogLevel;
using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

// Poll reports these three even when they were not requested, so a descriptor with no event type
// enabled can still end every wait at once. TrackErrorReports exists for that case.
constexpr int kErrorReports = POLLERR | POLLHUP | POLLNVAL;

// The entry's flags are the source and the poll mask is derived from them: readable and Rdhup on
// give POLLIN | POLLRDHUP, all off gives 0, which still lets errors and hang-ups through.
short RequestedEvents(const EventDispatcher::IoData& ioData) {
    short events = 0;
    if (ioData.mReadable) {
        events |= POLLIN;
    }
    if (ioData.mWritable) {
        events |= POLLOUT;
    }
    if (ioData.mRdhup) {
        events |= POLLRDHUP;
    }
    return events;
}

// What poll sees of a descriptor: its complement makes poll skip the entry.
int PolledDescriptor(const EventDispatcher::IoData& ioData) {
    // The complement is negative for every valid descriptor, 0 included: 0 becomes -1 and 5
    // becomes -6. A plain minus sign would leave 0 polled. Poll returns revents 0 for such
    // entries.
    return (ioData.mSuspended || ioData.mQuarantined) ? ~ioData.mIoDescriptor : ioData.mIoDescriptor;
}

}  // namespace

// This test and the ones below take the eventInfo that a state method receives for a descriptor,
// which is the unchanged revents mask. Several can hold at once, for example data still unread
// together with a hang-up.
bool IoEventReadable(int flags) {
    return (flags & POLLIN) != 0;
}

bool IoEventWritable(int flags) {
    return (flags & POLLOUT) != 0;
}

bool IoEventError(int flags) {
    return (flags & POLLERR) != 0;
}

bool IoEventHangup(int flags) {
    return (flags & POLLHUP) != 0;
}

bool IoEventInvalid(int flags) {
    return (flags & POLLNVAL) != 0;
}

bool IoEventRdhup(int flags) {
    return (flags & POLLRDHUP) != 0;
}

// For log lines. Each name carries a trailing blank, so POLLIN | POLLHUP gives "POLLIN POLLHUP ";
// a mask with none of the six known flags gives an empty text.
std::string PollFlagString(int flags) {
    std::string text;
    if (IoEventReadable(flags)) {
        text += "POLLIN ";
    }
    if (IoEventWritable(flags)) {
        text += "POLLOUT ";
    }
    if (IoEventHangup(flags)) {
        text += "POLLHUP ";
    }
    if (IoEventError(flags)) {
        text += "POLLERR ";
    }
    if (IoEventInvalid(flags)) {
        text += "POLLNVAL ";
    }
    if (IoEventRdhup(flags)) {
        text += "POLLRDHUP ";
    }
    return text;
}

// The current flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
// alone would clear others such as O_APPEND. The result is that of the F_SETFL call, -1 on
// failure.
int SetNonBlocking(int ioDescriptor) {
    return fcntl(ioDescriptor, F_SETFL, fcntl(ioDescriptor, F_GETFL) | O_NONBLOCK);
}

EventDispatcher::EventDispatcher(std::string name, bool createAsyncEventQueue)
    : EventQueue(std::move(name)),
      mExitDispatching(false),
      mDispatchResult(false),
      mPollStructChanged(false),
      mCreateAsyncEventQueue(createAsyncEventQueue),
      mQuarantinedCount(0) {}

EventDispatcher::~EventDispatcher() {
    LUMOLogging::LogInfo("~EventDispatcher");
    std::atomic_store(&mAsyncEventQueue, std::shared_ptr<AsyncEventQueueIf>());
    // The poll arrays go before the groups because mPollIoData holds plain pointers into the
    // groups' lists.
    mPollFds.clear();
    mPollIoData.clear();
    mFsmIoGroups.clear();
    mCurrentEventData.reset();
}

// The pointer is replaced with atomic_store and must be read only through here. The returned copy
// keeps the queue alive for the caller even if TerminateDispatching drops the member meanwhile.
std::shared_ptr<AsyncEventQueueIf> EventDispatcher::LoadAsyncEventQueue() const {
    return std::atomic_load(&mAsyncEventQueue);
}

// Linear search by machine address, not by name, so two machines may share a name. Gives end()
// when the machine is not registered, which callers must check before use.
std::list<EventDispatcher::fsmIoGroup>::iterator EventDispatcher::FindGroup(const Fsm* fsm) {
    return std::find_if(mFsmIoGroups.begin(), mFsmIoGroups.end(),
                        [fsm](const fsmIoGroup& group) { return group.mFsm.get() == fsm; });
}

bool EventDispatcher::AddFsm(const std::shared_ptr<Fsm>& fsm) {
    LUMOLogging::LogInfo("AddFsm: " + fsm->mFsmName);
    if (mCreateAsyncEventQueue && !LoadAsyncEventQueue()) {
        auto queue = std::make_shared<AsyncEventQueue>(mQueueName + "/AsyncEventQueue");
        // Stored before Initialize on purpose: the nested AddFsm that registers the queue then
        // finds a queue present and does not create another, which would recurse without end.
        std::atomic_store(&mAsyncEventQueue, std::shared_ptr<AsyncEventQueueIf>(queue));
        // Registers the queue through a nested AddFsm, so its group and its
        // pipe come before those of every other machine.
        if (!queue->Initialize(shared_from_this())) {
            // Saved before anything else runs, since the release of the queue and the logging may
            // change errno.
            const int error = errno;
            // A queue without its pipe would drop every event of the other
            // threads for good, which from outside looks like a hang: it is
            // not kept, and the next AddFsm tries again. The machine is not
            // registered, so that its start fails as a whole.
            std::atomic_store(&mAsyncEventQueue, std::shared_ptr<AsyncEventQueueIf>());
            LUMOLogging::LogError(LUMOLogEntry(mQueueName)
                                  << " AddFsm: " << fsm->mFsmName
                                  << " not added, the cross-thread queue cannot start: "
                                  << std::strerror(error));
            return false;
        }
    }
    // The poll arrays need no rebuild yet, as a new group has no descriptors; AddIoDescriptor asks
    // for it.
    mFsmIoGroups.push_back(fsmIoGroup{fsm, {}});
    return true;
}

void EventDispatcher::RemoveFsm(const std::shared_ptr<Fsm>& fsm) {
    LUMOLogging::LogInfo(mQueueName + " RemoveFsm: " + fsm->mFsmName);
    const auto group = FindGroup(fsm.get());
    if (group == mFsmIoGroups.end()) {
        LUMOLogging::LogFatal(mQueueName + " RemoveFsm: fsm " + fsm->mFsmName + " not found");
        return;
    }
    // Drops the dispatcher's reference and all descriptor entries of the machine. The poll arrays
    // keep stale pointers until the rebuild, so the flag must be set with every such change.
    mFsmIoGroups.erase(group);
    mPollStructChanged = true;
}

bool EventDispatcher::IsFsmRegistered(const std::shared_ptr<Fsm>& fsm) const {
    if (LUMOLogging::IsLoggingEnabled(ELUMOLogLevel::kDebug)) {
        LUMOLogging::LogDebug(mQueueName + " IsFsmRegistered: " + fsm->mFsmName);
    }
    return std::any_of(mFsmIoGroups.begin(), mFsmIoGroups.end(),
                       [&fsm](const fsmIoGroup& group) { return group.mFsm == fsm; });
}

void EventDispatcher::AddIoDescriptor(const std::shared_ptr<Fsm>& fsm, int ioDescriptor, int eventId) {
    if (ioDescriptor < 0) {
        LUMOLogging::LogFatal(mQueueName + " " + "AddIoDescriptor" +
                              ": IO descriptor must not be negative : FSM " + fsm->mFsmName);
        return;
    }
    const auto group = FindGroup(fsm.get());
    if (group == mFsmIoGroups.end()) {
        LUMOLogging::LogFatal(mQueueName + " AddIoDescriptor: FSM " + fsm->mFsmName + " not found");
        return;
    }
    mPollStructChanged = true;
    // A descriptor may occur only once per machine, since Configure and Remove look it up by
    // number within the group. Another machine may still add the same one.
    for (const IoData& ioData : group->mIoDataList) {
        if (ioData.mIoDescriptor == ioDescriptor) {
            LUMOLogging::LogFatal(mQueueName + " AddIoDescriptor: FSM " + fsm->mFsmName +
                                  " cannot add IO descriptor again");
            return;
        }
    }
    // Starts unsuspended with every event type off: until ConfigureIoDescriptor enables one, only
    // errors, hang-ups and invalid descriptors are reported.
    group->mIoDataList.push_back(
        IoData{ioDescriptor, eventId, false, false, false, false, group->mFsm, 0, false, {}});
}

void EventDispatcher::ConfigureIoDescriptor(const std::shared_ptr<Fsm>& fsm, int ioDescriptor,
                                            IoEventType type, bool enable) {
    // An entry added just now has no place in the arrays yet, so the patch below would not find
    // it. The usual order, AddIoDescriptor followed at once by this call, depends on this rebuild.
    if (mPollStructChanged) {
        UpdatePollStruct();  // the flag stays: a running step must not walk on
    }
    const auto group = FindGroup(fsm.get());
    if (group == mFsmIoGroups.end()) {
        LUMOLogging::LogFatal(mQueueName + " ConfigureIoDescriptor: FSM " + fsm->mFsmName +
                              " FSM not found");
        return;
    }
    const auto found = std::find_if(group->mIoDataList.begin(), group->mIoDataList.end(),
                                    [ioDescriptor](const IoData& ioData) {
                                        return ioData.mIoDescriptor == ioDescriptor;
                                    });
    if (found == group->mIoDataList.end()) {
        LUMOLogging::LogFatal(mQueueName + " ConfigureIoDescriptor: FSM " + fsm->mFsmName +
                              " IO descriptor not found");
        return;
    }
    IoData& ioData = *found;
    switch (type) {
    case Readable:
        ioData.mReadable = enable;
        break;
    case Writable:
        ioData.mWritable = enable;
        break;
    case Suspended:
        ioData.mSuspended = enable;
        break;
    case Rdhup:
        ioData.mRdhup = enable;
        break;
    default:
        LUMOLogging::LogFatal(LUMOLogEntry(mQueueName)
                              << " ConfigureIoDescriptor: FSM " << fsm->mFsmName
                              << " unknown event type in ioData set: "
                              << static_cast<unsigned int>(type));
        break;
    }

    // Patch the poll entry of this very IoData in place, so the change holds
    // for the next poll without a rebuild. The entry is found by identity,
    // not by descriptor number: two machines may watch the same descriptor.
    const auto entry = std::find(mPollIoData.begin(), mPollIoData.end(), &ioData);
    if (entry == mPollIoData.end()) {
        LUMOLogging::LogFatal(LUMOLogEntry(mQueueName)
                              << " ConfigureIoDescriptor: FSM " << fsm->mFsmName << " ioDescriptor "
                              << ioDescriptor << " not found, internal dispatcher error");
        LUMOLogging::LogFatal(mQueueName + " ConfigureIoDescriptor: FSM " + fsm->mFsmName +
                              " FSM not found");
        return;
    }
    pollfd& pollEntry = mPollFds[static_cast<std::size_t>(entry - mPollIoData.begin())];
    switch (type) {
    case Readable:
    case Writable:
    case Rdhup:
        pollEntry.events = RequestedEvents(ioData);
        break;
    case Suspended:
        // Goes through PolledDescriptor because a quarantine may be running too: lifting the
        // suspension of a quarantined descriptor 7 leaves -8 here until ReleaseQuarantines ends
        // it.
        pollEntry.fd = PolledDescriptor(ioData);
        break;
    default:
        LUMOLogging::LogFatal(LUMOLogEntry(mQueueName)
                              << " ConfigureIoDescriptor: FSM " << fsm->mFsmName
                              << " unknown event type in PollStruct set: " << static_cast<int>(type));
        break;
    }
}

void EventDispatcher::RemoveIoDescriptor(const std::shared_ptr<Fsm>& fsm, int ioDescriptor) {
    const auto group = FindGroup(fsm.get());
    if (group == mFsmIoGroups.end()) {
        LUMOLogging::LogFatal(mQueueName + " RemoveIoDescriptor: fsm " + fsm->mFsmName + " not found");
        return;
    }
    const auto found = std::find_if(group->mIoDataList.begin(), group->mIoDataList.end(),
                                    [ioDescriptor](const IoData& ioData) {
                                        return ioData.mIoDescriptor == ioDescriptor;
                                    });
    if (found == group->mIoDataList.end()) {
        LUMOLogging::LogFatal(LUMOLogEntry(mQueueName)
                              << " RemoveIoDescriptor " << ioDescriptor << " not found");
        return;
    }
    // Destroys the entry that mPollIoData may still point to. When a state method does this,
    // DispatchStep sees the flag on return and leaves its loop before touching the entry again.
    group->mIoDataList.erase(found);
    mPollStructChanged = true;
}

// Flattens the groups in registration order, so index i means the same descriptor in both arrays.
// Fresh entries have revents 0. Quarantines live in the IoData and survive the rebuild; only their
// count is taken anew. The caller decides whether to clear mPollStructChanged.
void EventDispatcher::UpdatePollStruct() {
    std::size_t count = 0;
    for (const fsmIoGroup& group : mFsmIoGroups) {
        count += group.mIoDataList.size();
    }
    mPollFds.resize(count);
    mPollIoData.resize(count);
    mQuarantinedCount = 0;
    std::size_t index = 0;
    for (fsmIoGroup& group : mFsmIoGroups) {
        for (IoData& ioData : group.mIoDataList) {
            mPollFds[index] = pollfd{PolledDescriptor(ioData), RequestedEvents(ioData), 0};
            mPollIoData[index] = &ioData;
            if (ioData.mQuarantined) {
                ++mQuarantinedCount;
            }
            ++index;
        }
    }
}

// Puts descriptors whose quarantine is over back into the poll set and shortens the wait to the
// earliest end still ahead. A negative timeout means no limit, so any remaining quarantine
// replaces it: timeout -1 with 40 ms left gives 40, timeout 10 stays 10.
int EventDispatcher::ReleaseQuarantines(int timeout) {
    const Clock::time_point now = Clock::now();
    mQuarantinedCount = 0;
    for (std::size_t index = 0; index < mPollFds.size(); ++index) {
        IoData& ioData = *mPollIoData[index];
        if (!ioData.mQuarantined) {
            continue;
        }
        if (now >= ioData.mQuarantineEnd) {
            // The streak is kept: if the same report comes again, TrackErrorReports quarantines
            // the descriptor at once instead of counting up to the limit anew.
            ioData.mQuarantined = false;
            mPollFds[index].fd = PolledDescriptor(ioData);
            continue;
        }
        ++mQuarantinedCount;
        // Rounded up, so the wait does not end before the quarantine does.
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(ioData.mQuarantineEnd - now +
                                                                  std::chrono::nanoseconds(999999))
                .count();
        // With 1.2 ms left the rounding gives 2, with exactly 3 ms it gives 3. The cap keeps the
        // value within the int that poll takes.
        const int wait = static_cast<int>(std::min<decltype(remaining)>(remaining, INT_MAX));
        if (timeout < 0 || wait < timeout) {
            timeout = wait;
        }
    }
    return timeout;
}

// Counts consecutive error reports of one descriptor after their delivery, and takes it out of the
// poll set for a while at kErrorStreakLimit. Without this, a condition its machine does not
// resolve would make every poll return at once and keep the thread busy.
void EventDispatcher::TrackErrorReports(std::size_t index, int returnedEvents) {
    IoData& ioData = *mPollIoData[index];
    // POLLIN breaks the streak even beside POLLHUP, because there may be input left that the
    // machine is still reading.
    if (ioData.mSuspended || (returnedEvents & kErrorReports) == 0 ||
        (returnedEvents & POLLIN) != 0) {
        ioData.mErrorStreak = 0;
        return;
    }
    // Stops at the maximum rather than wrapping to 0, which would restart the count and log the
    // warning again.
    if (ioData.mErrorStreak < UINT_MAX) {
        ++ioData.mErrorStreak;
    }
    if (ioData.mErrorStreak < kErrorStreakLimit) {
        return;
    }
    // Equality, not "at least", so that one streak logs one warning although every further report
    // renews the quarantine.
    if (ioData.mErrorStreak == kErrorStreakLimit) {
        LUMOLogging::LogWarning(LUMOLogEntry(mQueueName)
                                << " FSM " << ioData.mFsm->mFsmName << " ioDescriptor "
                                << ioData.mIoDescriptor << " keeps reporting "
                                << PollFlagString(returnedEvents) << "; polled every "
                                << kQuarantineMillisec << " ms until it changes");
    }
    ioData.mQuarantined = true;
    ioData.mQuarantineEnd = Clock::now() + std::chrono::milliseconds(kQuarantineMillisec);
    mPollFds[index].fd = PolledDescriptor(ioData);
    ++mQuarantinedCount;
}

// One round of waiting and delivering. True means call again, false that dispatching has ended and
// the cross-thread queue is stopped. Ready descriptors come before queued events.
bool EventDispatcher::DispatchStep() {
    if (mPollStructChanged) {
        // Must precede the poll: until the rebuild, the arrays may hold removed descriptors and
        // pointers to destroyed entries.
        UpdatePollStruct();
        mPollStructChanged = false;
    }

    if (!mPollFds.empty()) {
        int timeout = NextTimeoutMillisec();
        if (mQuarantinedCount > 0) {
            timeout = ReleaseQuarantines(timeout);
        }
        const int result = poll(mPollFds.data(), mPollFds.size(), timeout);
        if (result < 0) {
            LUMOLogging::LogDebug(LUMOLogEntry(mQueueName)
                                  << " poll result " << result << " errno: " << errno);
            // Commonly a signal that interrupted the wait. The revents are not valid then, so the
            // step ends and the next one polls again.
            return true;
        }
        if (result > 0) {
            for (std::size_t index = 0; index < mPollFds.size(); ++index) {
                // revents is a signed short; without the cast a set top bit would be extended into
                // the upper half of the int and show up in the logged mask.
                const int returnedEvents = static_cast<unsigned short>(mPollFds[index].revents);
                if (returnedEvents == 0) {
                    IoData& quiet = *mPollIoData[index];
                    // A quarantined entry is silent only because poll skips it, so its streak must
                    // stay. Real silence of a polled descriptor ends the streak.
                    if (!quiet.mQuarantined) {
                        quiet.mErrorStreak = 0;
                    }
                    continue;
                }
                const IoData& ioData = *mPollIoData[index];
                // Held here: the state method may remove the machine, and the
                // group's reference with it.
                const std::shared_ptr<Fsm> fsm = ioData.mFsm;
                const int eventId = ioData.mEventId;
                if (LUMOLogging::IsLoggingEnabled(ELUMOLogLevel::kVerbose)) {
                    char hex[16];
                    std::snprintf(hex, sizeof(hex), "%08x", static_cast<unsigned int>(returnedEvents));
                    LUMOLogging::LogVerbose(LUMOLogEntry(mQueueName)
                                            << " EVENT dispatch <IOEVENT> -> " << fsm->mFsmName
                                            << ", eventId " << eventId << " eventInfo "
                                            << PollFlagString(returnedEvents) << " (" << "0x" << hex
                                            << ")");
                }
                if (Invoke(*fsm, eventId, returnedEvents, nullptr)) {
                    TerminateDispatching();
                    return false;
                }
                if (mPollStructChanged) {
                    // The arrays no longer match the lists; what is still
                    // ready is reported again by the next poll.
                    break;
                }
                // Only reached with the arrays unchanged; after a removal mPollIoData[index] could
                // point to a destroyed entry.
                TrackErrorReports(index, returnedEvents);
            }
        }
    } else if (mEvents.empty()) {
        // Without a descriptor and without a queued event nothing can ever
        // arrive: waiting would hang the program for good.
        LUMOLogging::LogError(mQueueName + " DispatchStep: no IO descriptor and no event left");
        TerminateDispatching();
        return false;
    } else {
        const int timeout = NextTimeoutMillisec();
        if (timeout > 0) {
            poll(nullptr, 0, timeout);  // sleep until the earliest event is due
        }
    }

    // Clears what the descriptor deliveries above left in the flag, so that the check in the loop
    // below sees only changes made by the queued event just served.
    EventQueueModified();
    std::shared_ptr<Fsm> target;
    int eventId = 0;
    int eventInfo = 0;
    std::unique_ptr<FsmEventData> data;
    while (PopNextEvent(target, eventId, eventInfo, data)) {
        if (LUMOLogging::IsLoggingEnabled(ELUMOLogLevel::kVerbose)) {
            LUMOLogging::LogVerbose(LUMOLogEntry(mQueueName)
                                    << " EVENT dispatch <EVENT QUEUE>" << " -> " << target->mFsmName
                                    << ", eventId " << eventId << " eventInfo " << eventInfo);
        }
        const bool exit = Invoke(*target, eventId, eventInfo, std::move(data));
        // Frees the payload as soon as its handler has returned, rather than holding it through
        // the next wait.
        mCurrentEventData.reset();
        if (exit) {
            TerminateDispatching();
            return false;
        }
        // A handler that changed the queue ends the step, so the descriptors get their turn before
        // the next queued event. A machine that keeps raising events to itself thus cannot starve
        // them.
        if (EventQueueModified()) {
            return true;
        }
    }
    return true;
}

// Blocks until a handler calls ExitDispatching or nothing is left to wait for. The exit flag is
// reset here but mDispatchResult is not: without an ExitDispatching, the result is the earlier
// one, initially false.
bool EventDispatcher::DispatchEvents() {
    mExitDispatching = false;
    while (DispatchStep()) {
    }
    return mDispatchResult;
}

// Only notes the wish and the result. The loop ends when the running state method has returned to
// Invoke, so the handler may finish its work after this call.
void EventDispatcher::ExitDispatching(bool result) {
    LUMOLogging::LogInfo(mQueueName + " ExitDispatching");
    mExitDispatching = true;
    mDispatchResult = result;
}

void EventDispatcher::TerminateDispatching() {
    const auto queue = LoadAsyncEventQueue();
    if (queue) {
        // Stopped before the reference is dropped, so a raiser that still holds the queue finds it
        // closed. A second call finds no queue and does nothing; a later AddFsm creates a new one
        // if the dispatcher was set up for it.
        queue->Stop();
        std::atomic_store(&mAsyncEventQueue, std::shared_ptr<AsyncEventQueueIf>());
    }
}

// The payload is parked in mCurrentEventData for the length of the call and replaces the previous
// one, so a null argument also clears it. AsyncEventQueue calls this from within a delivery; the
// exit flag stays set, so the outer call reports the exit as well.
bool EventDispatcher::Invoke(Fsm& fsm, int eventId, int eventInfo, std::unique_ptr<FsmEventData> data) {
    mCurrentEventData = std::move(data);
    fsm.InvokeStateMethod(eventId, eventInfo);
    return mExitDispatching;
}

}  // namespace fsm
