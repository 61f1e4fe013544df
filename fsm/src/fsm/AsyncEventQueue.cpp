#include "fsm/AsyncEventQueue.h"

#include "fsm/EventDispatcher.h"

#include "lumo_logging/LUMOLogging.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>
#include <utility>

namespace fsm {

using lumo_logging::ELUMOLogLevel;
using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

constexpr unsigned char kWakeUp = 0;

// Slots kept after the queue drains; a larger ring left by a burst is freed.
constexpr std::size_t kKeptSlots = 1024;

bool VerboseOn() {
    return LUMOLogging::IsLoggingEnabled(ELUMOLogLevel::kVerbose);
}

std::string ThreadIdHex() {
    char text[24];
    std::snprintf(text, sizeof(text), "%016lx", static_cast<unsigned long>(pthread_self()));
    return text;
}

}  // namespace

void AsyncEventQueue::EventRing::GrowInto(std::vector<eventQueueEvent>& storage) {
    for (std::size_t index = 0; index < mSize; ++index) {
        storage[index] = std::move(At(index));
    }
    mSlots.swap(storage);
    mHead = 0;
}

void AsyncEventQueue::EventRing::Grow() {
    std::vector<eventQueueEvent> storage(GrownCapacity());
    GrowInto(storage);
}

void AsyncEventQueue::EventRing::PushBack(eventQueueEvent&& event) {
    if (mSize == mSlots.size()) {
        Grow();
    }
    At(mSize) = std::move(event);
    ++mSize;
}

void AsyncEventQueue::EventRing::PushFront(eventQueueEvent&& event) {
    if (mSize == mSlots.size()) {
        Grow();
    }
    mHead = (mHead + mSlots.size() - 1) & (mSlots.size() - 1);
    ++mSize;
    At(0) = std::move(event);
}

AsyncEventQueue::eventQueueEvent AsyncEventQueue::EventRing::PopFront() {
    eventQueueEvent event = std::move(At(0));
    mHead = (mHead + 1) & (mSlots.size() - 1);
    --mSize;
    return event;
}

std::vector<AsyncEventQueue::eventQueueEvent> AsyncEventQueue::EventRing::Release() {
    std::vector<eventQueueEvent> slots;
    slots.swap(mSlots);
    mHead = 0;
    mSize = 0;
    return slots;
}

AsyncEventQueue::AsyncEventQueue(std::string name)
    : Fsm(std::move(name)),
      mEventCounter(0),
      mPipeReadFd(-1),
      mPipeWriteFd(-1),
      mWakeUpPending(false),
      mClearedSinceWakeUp(false),
      mWakeUpWrites(0) {}

AsyncEventQueue::~AsyncEventQueue() {
    LUMOLogging::LogDebug(mLogPrefix + "~AsyncEventQueue");
    // A dispatcher released without TerminateDispatching never stopped the
    // queue: its pipe would outlive it. No raiser is left (each holds a
    // reference for the length of its call).
    ClosePipeEnd(mPipeReadFd);
    ClosePipeEnd(mPipeWriteFd);
}

bool AsyncEventQueue::Initialize(std::shared_ptr<EventDispatcher> dispatcher) {
    SetupFsm(dispatcher, nullptr, 0);
    int ends[2];
    // Close-on-exec: a program that starts another must not hand it the
    // dispatcher's wake-up pipe.
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        // errno stays that of pipe2, so the caller can tell why.
        const int error = errno;
        StopFsm();
        errno = error;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mEventMutex);
        mPipeReadFd = ends[0];
        mPipeWriteFd = ends[1];
        mWakeUpPending = false;
    }
    const auto self = shared_from_this();
    dispatcher->AddIoDescriptor(self, ends[0], 0);
    dispatcher->ConfigureIoDescriptor(self, ends[0], EventDispatcher::Readable, true);
    SetFsmState(&AsyncEventQueue::StateDispatchEvents, "StateDispatchEvents");
    return true;
}

bool AsyncEventQueue::WriteWakeUp(int ioDescriptor, const char* operation) {
    const ssize_t result = write(ioDescriptor, &kWakeUp, 1);
    if (result == 1) {
        return true;
    }
    LUMOLogging::LogError(LUMOLogEntry(mFsmName) << " " << operation << " error writing pipe: "
                                                 << static_cast<long>(result));
    return false;
}

void AsyncEventQueue::ReadWakeUp() {
    unsigned char command = kWakeUp;
    const ssize_t result = read(mPipeReadFd, &command, 1);
    if (result != 1) {
        LUMOLogging::LogError(LUMOLogEntry(mFsmName) << " StateDispatchEvents error reading pipe: "
                                                     << static_cast<long>(result));
    } else if (command != kWakeUp) {
        LUMOLogging::LogError(LUMOLogEntry(mFsmName)
                              << " StateDispatchEvents reading pipe, unknown command: " << command);
    }
}

void AsyncEventQueue::RaiseAsyncEvent(std::shared_ptr<Fsm> target, int eventId, int eventInfo,
                                      std::unique_ptr<FsmEventData> data) {
    if (!target) {
        LUMOLogging::LogError(LUMOLogEntry(mFsmName)
                              << " RaiseAsyncEvent no target machine, eventId " << eventId
                              << " eventInfo " << eventInfo << " dropped");
        return;
    }
    const bool verbose = VerboseOn();
    LUMOLogEntry tail;
    if (verbose) {
        // Composed before locking; only the event number is added under the lock.
        tail << " by 0x" << ThreadIdHex() << " -> " << target->mFsmName << ", eventId " << eventId
             << " eventInfo " << eventInfo;
    }

    bool queued = false;
    int wakeUpFd = -1;
    // Storage for a full ring, allocated outside the lock; the old slots
    // leave in it and are freed after the lock, too.
    std::vector<eventQueueEvent> storage;
    {
        std::unique_lock<std::mutex> lock(mEventMutex);
        while (mPipeWriteFd >= 0 && mAsyncEvents.Full() &&
               storage.size() != mAsyncEvents.GrownCapacity()) {
            const std::size_t capacity = mAsyncEvents.GrownCapacity();
            lock.unlock();
            storage = std::vector<eventQueueEvent>(capacity);
            lock.lock();
        }
        if (mPipeWriteFd >= 0) {
            queued = true;
            if (mAsyncEvents.Full()) {
                mAsyncEvents.GrowInto(storage);
            }
            if (verbose) {
                LUMOLogging::LogVerbose(LUMOLogEntry(mFsmName)
                                        << " EVENT async raised #"
                                        << static_cast<unsigned int>(mEventCounter) << tail.Get());
            }
            mAsyncEvents.PushBack(
                eventQueueEvent{std::move(target), eventId, eventInfo, std::move(data), mEventCounter});
            ++mEventCounter;
            if (!mWakeUpPending) {
                mWakeUpPending = true;
                wakeUpFd = mPipeWriteFd;
                mWakeUpWrites.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    if (queued) {
        // Wake the dispatcher if it may be asleep.
        if (wakeUpFd >= 0) {
            if (!WriteWakeUp(wakeUpFd, "RaiseAsyncEvent")) {
                // Let the next raise try again rather than leave the queue
                // pending without a byte.
                std::lock_guard<std::mutex> lock(mEventMutex);
                mWakeUpPending = false;
            }
            mWakeUpWrites.fetch_sub(1, std::memory_order_release);
        }
        return;
    }
    // The pipe is closed (the queue was stopped): the payload goes with the argument.
    LUMOLogging::LogError(LUMOLogEntry(mFsmName) << " RaiseAsyncEvent error writing pipe: " << -1);
}

void AsyncEventQueue::StateDispatchEvents(int /*eventId*/, int /*eventInfo*/) {
    EventDispatcher* const dispatcher = DispatcherOnItsThread();
    if (dispatcher == nullptr) {
        LUMOLogging::LogError(mLogPrefix + "StateDispatchEvents: No EventDispatcher");
        return;
    }

    std::vector<eventQueueEvent> batch;
    batch.swap(mSpareBatch);  // a nested wake-up would find no spare storage and make its own
    if (batch.capacity() == 0) {
        batch.reserve(kMaxEventsPerWakeUp);
    }
    std::vector<eventQueueEvent> released;
    bool drained = false;
    bool cleared = false;
    {
        std::lock_guard<std::mutex> lock(mEventMutex);
        while (!mAsyncEvents.Empty() && batch.size() < kMaxEventsPerWakeUp) {
            batch.push_back(mAsyncEvents.PopFront());
        }
        cleared = mClearedSinceWakeUp;
        mClearedSinceWakeUp = false;
        if (mAsyncEvents.Empty()) {
            // The next raise writes a new byte; this one is read after the
            // deliveries. Whatever a raiser writes meanwhile lies behind it.
            mWakeUpPending = false;
            drained = true;
            if (mAsyncEvents.Capacity() > kKeptSlots) {
                released = mAsyncEvents.Release();  // freed after the lock is given back
            }
        }
    }

    if (batch.empty() && !cleared) {
        LUMOLogging::LogError(mFsmName + " StateDispatchEvents reading pipe, but no event");
    }

    // The dispatcher clears this flag itself before it serves its queue, so
    // it is free to tell here whether a delivery raised or cleared an event.
    dispatcher->EventQueueModified();
    std::vector<eventQueueEvent>* const outerBatch = mDelivering;  // of a delivery that nests this one
    const std::size_t outerNext = mDeliveringNext;
    const std::thread::id outerThread = mDeliveringThread.load();
    mDelivering = &batch;
    mDeliveringThread.store(std::this_thread::get_id());
    std::size_t delivered = 0;
    while (delivered < batch.size()) {
        eventQueueEvent& event = batch[delivered++];
        mDeliveringNext = delivered;
        if (!event.mTarget) {
            continue;  // cleared by an earlier delivery of this batch
        }
        if (VerboseOn()) {
            LUMOLogging::LogVerbose(LUMOLogEntry(mFsmName)
                                    << " EVENT async dispatch #"
                                    << static_cast<unsigned int>(event.mEventNumber) << " -> "
                                    << event.mTarget->mFsmName << ", eventId " << event.mEventId
                                    << " eventInfo " << event.mEventInfo);
        }
        const std::shared_ptr<Fsm> target = std::move(event.mTarget);
        // An ExitDispatching of the target is seen by the dispatcher when
        // this delivery returns.
        const bool exit = dispatcher->Invoke(*target, event.mEventId, event.mEventInfo,
                                             std::move(event.mEventData));
        // A handler that raised or cleared a queued event has it served
        // before the next cross-thread event, as it would be one per step.
        if (exit || dispatcher->EventQueueModified() || mPipeReadFd < 0) {
            break;
        }
    }
    mDelivering = outerBatch;
    mDeliveringNext = outerNext;
    mDeliveringThread.store(outerThread);

    if (delivered < batch.size()) {
        // The rest goes back in front, in order, to wait for the next step
        // (or, once the queue is stopped, to be deleted with it).
        int wakeUpFd = -1;
        {
            std::lock_guard<std::mutex> lock(mEventMutex);
            for (std::size_t index = batch.size(); index > delivered; --index) {
                if (batch[index - 1].mTarget) {
                    mAsyncEvents.PushFront(std::move(batch[index - 1]));
                }
            }
            if (!mWakeUpPending && mPipeWriteFd >= 0) {
                mWakeUpPending = true;
                wakeUpFd = mPipeWriteFd;
            }
        }
        if (wakeUpFd >= 0 && !WriteWakeUp(wakeUpFd, "StateDispatchEvents")) {
            std::lock_guard<std::mutex> lock(mEventMutex);
            mWakeUpPending = false;
        }
    }
    // The byte of a drained queue is read only now: the wake-up costs its
    // events no system call before their delivery. Bytes that raisers wrote
    // meanwhile lie behind it and stay.
    if (drained && mPipeReadFd >= 0) {
        ReadWakeUp();
    }
    batch.clear();
    if (mSpareBatch.empty() && mSpareBatch.capacity() < batch.capacity()) {
        mSpareBatch.swap(batch);
    }
}

bool AsyncEventQueue::ClearAsyncEvent(
    std::function<bool(const std::shared_ptr<Fsm>&, int, int)> predicate, bool all) {
    // Erased events are destroyed after the lock is given back: a payload's
    // or a machine's destructor may raise again.
    std::vector<eventQueueEvent> erased;
    std::lock_guard<std::mutex> lock(mEventMutex);
    // One pass that closes the gaps as it goes: erasing from the middle of a
    // long queue one by one would cost quadratic time under the lock.
    bool searching = true;
    if (mDeliveringThread.load() == std::this_thread::get_id()) {
        // A delivery clears: what its batch still holds came before the queue.
        for (std::size_t index = mDeliveringNext; searching && index < mDelivering->size(); ++index) {
            eventQueueEvent& event = (*mDelivering)[index];
            if (event.mTarget && predicate(event.mTarget, event.mEventId, event.mEventInfo)) {
                erased.push_back(std::move(event));
                event.mTarget.reset();
                searching = all;
            }
        }
    }
    std::size_t kept = 0;
    const std::size_t size = mAsyncEvents.Size();
    for (std::size_t index = 0; index < size; ++index) {
        eventQueueEvent& event = mAsyncEvents.At(index);
        if (searching && predicate(event.mTarget, event.mEventId, event.mEventInfo)) {
            erased.push_back(std::move(event));
            searching = all;
            continue;
        }
        if (kept != index) {
            mAsyncEvents.At(kept) = std::move(event);
        }
        ++kept;
    }
    if (erased.empty()) {
        return false;
    }
    mAsyncEvents.Truncate(kept);
    // The wake-up stays in the pipe: the delivery it brings finds less, or
    // nothing, and reads it then.
    mClearedSinceWakeUp = true;
    return true;
}

void AsyncEventQueue::Stop() {
    StopFsm();
}

void AsyncEventQueue::OnTerminate() {
    int readFd = -1;
    int writeFd = -1;
    {
        std::lock_guard<std::mutex> lock(mEventMutex);
        std::swap(readFd, mPipeReadFd);
        std::swap(writeFd, mPipeWriteFd);
        mWakeUpPending = false;
    }
    // Raisers that saw the write end before it was taken away finish their
    // one-byte write first; none can start another.
    while (mWakeUpWrites.load(std::memory_order_acquire) != 0) {
        std::this_thread::yield();
    }
    ClosePipeEnd(readFd);
    ClosePipeEnd(writeFd);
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
