#include "fsm/AsyncEventQueue.h"

#include "fsm/EventDispatcher.h"

#include "lumo_logging/LUMOLogging.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

namespace fsm {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

constexpr unsigned char kWakeUp = 0;

std::string ThreadIdHex() {
    char text[24];
    std::snprintf(text, sizeof(text), "%016lx", static_cast<unsigned long>(pthread_self()));
    return text;
}

}  // namespace

AsyncEventQueue::AsyncEventQueue(std::string name)
    : Fsm(std::move(name)),
      mEventCounter(0),
      mPipeReadFd(-1),
      mPipeWriteFd(-1),
      mPipeBytes(0),
      mPipeFullReported(false) {}

AsyncEventQueue::~AsyncEventQueue() {
    LUMOLogging::LogDebug(mLogPrefix + "~AsyncEventQueue");
    // A dispatcher released without TerminateDispatching never stopped the
    // queue: its pipe would outlive it.
    ClosePipeEnd(mPipeReadFd);
    ClosePipeEnd(mPipeWriteFd);
}

bool AsyncEventQueue::Initialize(std::shared_ptr<EventDispatcher> dispatcher) {
    SetupFsm(dispatcher, nullptr, 0);
    int ends[2];
    if (pipe(ends) != 0) {
        StopFsm();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mEventMutex);
        mPipeReadFd = ends[0];
        mPipeWriteFd = ends[1];
        mPipeBytes = 0;
    }
    SetNonBlocking(ends[0]);
    SetNonBlocking(ends[1]);
    const auto self = shared_from_this();
    dispatcher->AddIoDescriptor(self, ends[0], 0);
    dispatcher->ConfigureIoDescriptor(self, ends[0], EventDispatcher::Readable, true);
    SetFsmState(&AsyncEventQueue::StateDispatchEvents, "StateDispatchEvents");
    return true;
}

void AsyncEventQueue::RaiseAsyncEvent(std::shared_ptr<Fsm> target, int eventId, int eventInfo,
                                      std::unique_ptr<FsmEventData> data) {
    if (!target) {
        LUMOLogging::LogError(LUMOLogEntry(mFsmName)
                              << " RaiseAsyncEvent no target machine, eventId " << eventId
                              << " eventInfo " << eventInfo << " dropped");
        return;
    }
    // Composed before locking; only the event number is added under the lock.
    LUMOLogEntry tail(" by 0x");
    tail << ThreadIdHex() << " -> " << target->mFsmName << ", eventId " << eventId << " eventInfo "
         << eventInfo;

    std::lock_guard<std::mutex> lock(mEventMutex);
    const ssize_t result = write(mPipeWriteFd, &kWakeUp, 1);
    if (result == 1) {
        ++mPipeBytes;
    } else if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && mPipeBytes > 0) {
        // The pipe is full of wake-ups already: the event waits in the queue,
        // and the reader keeps the pipe readable until it is delivered.
        if (!mPipeFullReported) {
            mPipeFullReported = true;
            LUMOLogging::LogWarning(LUMOLogEntry(mFsmName)
                                    << " " << "RaiseAsyncEvent" << " pipe full, "
                                    << static_cast<unsigned int>(mAsyncEvents.size())
                                    << " events pending; further events wait in the queue");
        }
    } else {
        LUMOLogging::LogError(LUMOLogEntry(mFsmName) << " " << "RaiseAsyncEvent"
                                                     << " error writing pipe: "
                                                     << static_cast<long>(result));
        return;  // the payload goes with the argument
    }
    LUMOLogging::LogVerbose(LUMOLogEntry(mFsmName)
                            << " EVENT async raised #" << static_cast<unsigned int>(mEventCounter)
                            << tail.Get());
    mAsyncEvents.push_back(
        eventQueueEvent{std::move(target), eventId, eventInfo, std::move(data), mEventCounter});
    ++mEventCounter;
}

void AsyncEventQueue::StateDispatchEvents(int /*eventId*/, int /*eventInfo*/) {
    eventQueueEvent event;
    {
        std::lock_guard<std::mutex> lock(mEventMutex);
        unsigned char command = 0;
        const ssize_t result = read(mPipeReadFd, &command, 1);
        if (result != 1) {
            LUMOLogging::LogError(LUMOLogEntry(mFsmName) << " " << "StateDispatchEvents"
                                                         << " error reading pipe: "
                                                         << static_cast<long>(result));
            return;
        }
        if (mPipeBytes > 0) {
            --mPipeBytes;
        }
        if (command != kWakeUp) {
            LUMOLogging::LogError(LUMOLogEntry(mFsmName) << " " << "StateDispatchEvents"
                                                         << " reading pipe, unknown command: "
                                                         << command);
            return;
        }
        if (mAsyncEvents.empty()) {
            LUMOLogging::LogError(mFsmName + " " + "StateDispatchEvents" +
                                  " reading pipe, but no event");
            return;
        }
        event = std::move(mAsyncEvents.front());
        mAsyncEvents.pop_front();
        if (mAsyncEvents.empty()) {
            mPipeFullReported = false;
        }
        // Events queued while the pipe was full have no byte of their own.
        if (!mAsyncEvents.empty() && mPipeBytes == 0 && write(mPipeWriteFd, &kWakeUp, 1) == 1) {
            ++mPipeBytes;
        }
    }

    LUMOLogging::LogVerbose(LUMOLogEntry(mFsmName)
                            << " EVENT async dispatch #" << static_cast<unsigned int>(event.mEventNumber)
                            << " -> " << event.mTarget->mFsmName << ", eventId " << event.mEventId
                            << " eventInfo " << event.mEventInfo);
    const auto dispatcher = GetDispatcher();
    if (!dispatcher) {
        LUMOLogging::LogError(mLogPrefix + "StateDispatchEvents: No EventDispatcher");
        return;
    }
    // An ExitDispatching of the target is seen by the dispatcher when this
    // delivery returns.
    dispatcher->Invoke(*event.mTarget, event.mEventId, event.mEventInfo, std::move(event.mEventData));
}

bool AsyncEventQueue::ClearAsyncEvent(
    std::function<bool(const std::shared_ptr<Fsm>&, int, int)> predicate, bool all) {
    // Erased events are destroyed after the lock is given back: a payload's
    // or a machine's destructor may raise again.
    std::vector<eventQueueEvent> erased;
    std::lock_guard<std::mutex> lock(mEventMutex);
    if (mAsyncEvents.empty()) {
        return false;
    }
    // One pass that closes the gaps as it goes: erasing from the middle of a
    // long queue one by one would cost quadratic time under the lock.
    auto kept = mAsyncEvents.begin();
    bool searching = true;
    for (auto it = mAsyncEvents.begin(); it != mAsyncEvents.end(); ++it) {
        if (searching && predicate(it->mTarget, it->mEventId, it->mEventInfo)) {
            erased.push_back(std::move(*it));
            searching = all;
            continue;
        }
        if (kept != it) {
            *kept = std::move(*it);
        }
        ++kept;
    }
    if (erased.empty()) {
        return false;
    }
    mAsyncEvents.erase(kept, mAsyncEvents.end());
    // Take back one wake-up per erased event; after an overflow the pipe holds
    // fewer bytes than events, and it keeps at most one per remaining event.
    std::size_t takeBack = mPipeBytes > mAsyncEvents.size() ? mPipeBytes - mAsyncEvents.size() : 0;
    for (; takeBack > 0; --takeBack) {
        unsigned char command = 0;
        const ssize_t result = read(mPipeReadFd, &command, 1);
        if (result != 1) {
            LUMOLogging::LogError(LUMOLogEntry(mFsmName) << " " << "ClearAsyncEvent"
                                                         << " error reading pipe: "
                                                         << static_cast<long>(result));
            break;
        }
        --mPipeBytes;
        if (command != kWakeUp) {
            const ssize_t written = write(mPipeWriteFd, &command, 1);
            if (written != 1) {
                LUMOLogging::LogError(LUMOLogEntry(mFsmName) << " " << "ClearAsyncEvent"
                                                             << " error writing pipe: "
                                                             << static_cast<long>(written));
            } else {
                ++mPipeBytes;
            }
            break;
        }
    }
    return true;
}

void AsyncEventQueue::Stop() {
    StopFsm();
}

void AsyncEventQueue::OnTerminate() {
    std::lock_guard<std::mutex> lock(mEventMutex);
    ClosePipeEnd(mPipeReadFd);
    ClosePipeEnd(mPipeWriteFd);
    mPipeBytes = 0;
}

void AsyncEventQueue::ClosePipeEnd(int& ioDescriptor) {
    if (ioDescriptor < 0) {
        return;
    }
    if (close(ioDescriptor) != 0) {
        LUMOLogging::LogError(mLogPrefix + "close() failed");
    }
    ioDescriptor = -1;
}

}  // namespace fsm
