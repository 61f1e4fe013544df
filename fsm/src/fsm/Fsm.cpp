/*
 * Holds a state machine's current state as a member function pointer, passes events to that state
 * and raises new ones through the dispatcher it is registered with. SetupFsm stores the dispatcher
 * and registers the machine; StopFsm runs OnTerminate and then Terminate, which unregisters it and
 * leaves it in FsmStateTerminated. The dispatcher is held weakly, so a machine does not keep it
 * alive. Plain and timer events reach it without a lock, while asynchronous events go through
 * mDispatcherMutex and a queue of their own. A machine must be owned by a shared_ptr, since
 * registering and stopping use shared_from_this.
 */
#include "fsm/Fsm.h"

#include "lumo_logging/LUMOLogging.h"

#include <utility>

namespace fsm {

using lumo_logging::ELUMOLogLevel;
using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

Fsm::Fsm() : Fsm(std::string("FsmBaseClass")) {}

Fsm::Fsm(std::string name)
    : mFsmState(nullptr), mTargetEventId(0), mStateInvoker(nullptr), mDispatcherOnItsThread(nullptr) {
    // The name comes first because SetFsmState already logs with mLogPrefix.
    SetName(std::move(name));
    SetFsmState(&Fsm::FsmStateNotStarted, "FsmStateNotStarted");
}

Fsm::~Fsm() {
    if (LUMOLogging::IsLoggingEnabled(ELUMOLogLevel::kDebug)) {
        LUMOLogging::LogDebug(mLogPrefix + "~Fsm");
    }
}

void Fsm::SetName(std::string name) {
    mLogPrefix = name + ": ";
    mFsmName = std::move(name);
}

void Fsm::SetFsmState(FsmStateMethod state, std::string stateName) {
    SetFsmState(state, std::move(stateName), &Fsm::InvokeAsFsm);
}

// State and invoker belong together: InvokeStateMethod passes the one to the other, so both are
// replaced in the same call. The transition is logged before stateName is moved from.
void Fsm::SetFsmState(FsmStateMethod state, std::string stateName, StateInvoker invoker) {
    if (LUMOLogging::IsLoggingEnabled(ELUMOLogLevel::kInfo)) {
        LUMOLogging::LogInfo(mLogPrefix + "State transition to " + stateName);
    }
    mFsmState = state;
    mFsmStateName = std::move(stateName);
    mStateInvoker = invoker;
}

// Used when no invoker is given: a call through the base reference, which also reaches a derived
// class's method whose pointer was converted to FsmStateMethod.
void Fsm::InvokeAsFsm(Fsm& fsm, FsmStateMethod state, int eventId, int eventInfo) {
    (fsm.*state)(eventId, eventInfo);
}

void Fsm::InvokeStateMethod(int eventId, int eventInfo) {
    mStateInvoker(*this, mFsmState, eventId, eventInfo);
}

// Returns true only once the machine is registered. Without a dispatcher the target is still
// stored; when AddFsm refuses, the previous target stays.
bool Fsm::SetupFsm(std::shared_ptr<EventDispatcher> dispatcher, std::shared_ptr<Fsm> target,
                   int targetEventId) {
    {
        // The lock ends with this block, before AddFsm: GetDispatcher takes the same non-recursive
        // mutex, so a call back into it under the lock would deadlock.
        std::lock_guard<std::mutex> lock(mDispatcherMutex);
        mDispatcher = dispatcher;
        mDispatcherOnItsThread = dispatcher.get();
    }
    if (!dispatcher) {
        LUMOLogging::LogError(mLogPrefix + "SetupFsm: No EventDispatcher");
        SetTarget(std::move(target), targetEventId);
        return false;
    }
    if (!dispatcher->AddFsm(shared_from_this())) {
        // Not registered: a later StopFsm must not try to unregister it.
        std::lock_guard<std::mutex> lock(mDispatcherMutex);
        mDispatcher.reset();
        mDispatcherOnItsThread = nullptr;
        return false;
    }
    SetTarget(std::move(target), targetEventId);
    return true;
}

void Fsm::SetTarget(std::shared_ptr<Fsm> target, int targetEventId) {
    mTargetFsm = std::move(target);
    mTargetEventId = targetEventId;
}

// Returns a real share, so the dispatcher cannot be destroyed while the caller uses it; null if
// none was set or it is gone.
std::shared_ptr<EventDispatcher> Fsm::GetDispatcher() const {
    std::lock_guard<std::mutex> lock(mDispatcherMutex);
    return mDispatcher.lock();
}

std::shared_ptr<Fsm> Fsm::Naming() {
    // The aliasing constructor with an empty owner: points at this machine
    // and shares no ownership, so handing it over costs no reference count.
    return std::shared_ptr<Fsm>(std::shared_ptr<Fsm>(), this);
}

// Once the dispatcher is destroyed, expired() turns the raw pointer into null instead of a
// dangling address. No lock is taken, so this must not run at the same time as SetupFsm or
// Terminate, which change both members.
EventDispatcher* Fsm::DispatcherOnItsThread() const {
    return mDispatcher.expired() ? nullptr : mDispatcherOnItsThread;
}

void Fsm::ConfigureIoDescriptor(int ioDescriptor, EventDispatcher::IoEventType type, bool enable) {
    const auto dispatcher = GetDispatcher();
    if (!dispatcher) {
        LUMOLogging::LogError(mLogPrefix + "ConfigureIoDescriptor: No EventDispatcher");
        return;
    }
    dispatcher->ConfigureIoDescriptor(shared_from_this(), ioDescriptor, type, enable);
}

void Fsm::RaiseEvent(int eventId, int eventInfo, std::unique_ptr<FsmEventData> data) {
    EventDispatcher* const dispatcher = DispatcherOnItsThread();
    if (!dispatcher) {
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "RaiseEvent: No EventDispatcher, eventId "
                                                       << eventId << " dropped");
        return;
    }
    // The target is a real share because the queued event has to keep it alive. For the source
    // Naming() is enough: EventQueue reads it for a log line and does not store it.
    dispatcher->RaiseEvent(Naming(), shared_from_this(), eventId, eventInfo, std::move(data));
}

void Fsm::RaiseEvent(const std::shared_ptr<Fsm>& target, int eventId, int eventInfo,
                     std::unique_ptr<FsmEventData> data) {
    EventDispatcher* const dispatcher = DispatcherOnItsThread();
    if (!dispatcher) {
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "RaiseEvent: No EventDispatcher, eventId "
                                                       << eventId << " dropped");
        return;
    }
    dispatcher->RaiseEvent(Naming(), target, eventId, eventInfo, std::move(data));
}

void Fsm::RaiseTimerEvent(int eventId, int eventInfo, int milliseconds,
                          std::unique_ptr<FsmEventData> data) {
    EventDispatcher* const dispatcher = DispatcherOnItsThread();
    if (!dispatcher) {
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix)
                              << "RaiseTimerEvent: No EventDispatcher, eventId " << eventId
                              << " dropped");
        return;
    }
    dispatcher->RaiseTimerEvent(Naming(), shared_from_this(), eventId, eventInfo, std::move(data),
                                milliseconds);
}

// Without a dispatcher or queue the event is dropped: GetAsyncEventQueue has logged the cause, and
// the payload dies with the parameter.
void Fsm::RaiseAsyncEvent(int eventId, int eventInfo, std::unique_ptr<FsmEventData> data) {
    const auto queue = GetAsyncEventQueue();
    if (queue) {
        queue->RaiseAsyncEvent(shared_from_this(), eventId, eventInfo, std::move(data));
    }
}

void Fsm::RaiseAsyncEvent(const std::shared_ptr<Fsm>& target, int eventId, int eventInfo,
                          std::unique_ptr<FsmEventData> data) const {
    const auto queue = GetAsyncEventQueue();
    if (queue) {
        queue->RaiseAsyncEvent(target, eventId, eventInfo, std::move(data));
    }
}

bool Fsm::ClearAsyncEvents() {
    const auto queue = GetAsyncEventQueue();
    if (!queue) {
        return false;
    }
    // Targets are compared by address, and id and info are ignored, so an event of any kind
    // addressed to this machine matches.
    const Fsm* self = this;
    return queue->ClearAsyncEvent(
        [self](const std::shared_ptr<Fsm>& target, int, int) { return target.get() == self; }, true);
}

bool Fsm::ClearAsyncEvents(int eventId) {
    const auto queue = GetAsyncEventQueue();
    if (!queue) {
        return false;
    }
    const Fsm* self = this;
    return queue->ClearAsyncEvent(
        [self, eventId](const std::shared_ptr<Fsm>& target, int id, int) {
            return target.get() == self && id == eventId;
        },
        true);
}

std::shared_ptr<AsyncEventQueueIf> Fsm::GetAsyncEventQueue() const {
    const auto dispatcher = GetDispatcher();
    if (!dispatcher) {
        LUMOLogging::LogFatal(mFsmName + "GetAsyncEventQueue" + ": No EventDispatcher");
        return nullptr;
    }
    auto queue = dispatcher->LoadAsyncEventQueue();
    if (!queue) {
        LUMOLogging::LogFatal(mFsmName + "GetAsyncEventQueue" + ": No AsyncEventQueue");
    }
    return queue;
}

void Fsm::StopFsm() {
    if (LUMOLogging::IsLoggingEnabled(ELUMOLogLevel::kDebug)) {
        LUMOLogging::LogDebug(mLogPrefix + "StopFsm");
    }
    // A machine that was never set up or has already terminated has no dispatcher, so a repeated
    // StopFsm skips both steps. The flag is read under the lock but used after it, because
    // Terminate locks the same mutex again.
    bool attached;
    {
        std::lock_guard<std::mutex> lock(mDispatcherMutex);
        attached = !mDispatcher.expired();
    }
    if (attached) {
        OnTerminate();
        Terminate();
    }
}

void Fsm::Terminate() {
    // The dispatcher's group may hold the last reference to this machine, and
    // the state method that stops it may still be running on it.
    const auto self = shared_from_this();
    // From here on the target is unknown, so a last report to it has to be raised before StopFsm.
    // Dropping it also breaks the ownership cycle of two machines that target each other.
    mTargetFsm.reset();
    const auto dispatcher = GetDispatcher();
    if (dispatcher) {
        dispatcher->RemoveFsm(self);
    } else {
        LUMOLogging::LogError(mLogPrefix + "Terminate: No EventDispatcher");
    }
    // An event that still arrives after this meets a state that only logs a warning.
    SetFsmState(&Fsm::FsmStateTerminated, "FsmStateTerminated");
    std::lock_guard<std::mutex> lock(mDispatcherMutex);
    mDispatcher.reset();
    mDispatcherOnItsThread = nullptr;
}

void Fsm::FsmStateNotStarted(int eventId, int eventInfo) {
    LUMOLogging::LogError(LUMOLogEntry(mFsmName)
                          << ": Error: no event expected in state FsmStateNotStarted, eventId: "
                          << eventId << ", eventInfo: " << eventInfo);
}

void Fsm::FsmStateTerminated(int eventId, int eventInfo) {
    LUMOLogging::LogWarning(LUMOLogEntry(mFsmName)
                            << ": no event expected in state FsmStateTerminated, eventId: "
                            << eventId << ", eventInfo: " << eventInfo);
}

}  // namespace fsm
