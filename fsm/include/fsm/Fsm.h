#ifndef FSM_FSM_H
#define FSM_FSM_H

#include "fsm/AsyncEventQueueIf.h"
#include "fsm/EventDispatcher.h"
#include "fsm/FsmEventData.h"

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace fsm {

// Base of every event-driven state machine. A state is a member function
// taking (event id, event info); the dispatcher calls the current one for
// each event of the machine. Machines are owned by shared pointers: the
// operations that hand the machine to its dispatcher use shared_from_this().
//
// Everything runs on the dispatcher thread, except RaiseAsyncEvent,
// ClearAsyncEvents and GetAsyncEventQueue, which any thread may call.
class Fsm : public std::enable_shared_from_this<Fsm> {
public:
    using FsmStateMethod = void (Fsm::*)(int eventId, int eventInfo);

    Fsm();
    explicit Fsm(std::string name);
    virtual ~Fsm();
    Fsm(const Fsm&) = delete;
    Fsm& operator=(const Fsm&) = delete;

    // While attached to a live dispatcher: OnTerminate(), then Terminate().
    virtual void StopFsm();
    virtual void FsmStateNotStarted(int eventId, int eventInfo);
    virtual void FsmStateTerminated(int eventId, int eventInfo);
    // The machine's own clean-up; runs while it is still registered.
    virtual void OnTerminate() = 0;

    void SetName(std::string name);
    // Logs "<name>: State transition to <stateName>" at info, then switches.
    void SetFsmState(FsmStateMethod state, std::string stateName);
    // The same for a state of a derived machine.
    template <class Machine>
    void SetFsmState(void (Machine::*state)(int, int), std::string stateName) {
        static_assert(std::is_base_of<Fsm, Machine>::value, "a state is a member of a machine");
        SetFsmState(static_cast<FsmStateMethod>(state), std::move(stateName), &InvokeAs<Machine>);
    }
    // Calls the current state; used by the dispatcher only.
    void InvokeStateMethod(int eventId, int eventInfo);

    // False when there is no dispatcher, or when the dispatcher refused the
    // machine (its cross-thread queue could not start): the machine is then
    // not attached, and the start operation that called it must fail.
    bool SetupFsm(std::shared_ptr<EventDispatcher> dispatcher, std::shared_ptr<Fsm> target,
                  int targetEventId);
    void SetTarget(std::shared_ptr<Fsm> target, int targetEventId);
    std::shared_ptr<EventDispatcher> GetDispatcher() const;
    void ConfigureIoDescriptor(int ioDescriptor, EventDispatcher::IoEventType type, bool enable);

    // Queued on the dispatcher, due now (dispatcher thread only).
    void RaiseEvent(int eventId, int eventInfo, std::unique_ptr<FsmEventData> data = nullptr);
    void RaiseEvent(const std::shared_ptr<Fsm>& target, int eventId, int eventInfo,
                    std::unique_ptr<FsmEventData> data = nullptr);
    // Queued on the dispatcher, due after the delay (dispatcher thread only).
    void RaiseTimerEvent(int eventId, int eventInfo, int milliseconds,
                         std::unique_ptr<FsmEventData> data = nullptr);
    // Any thread: through the dispatcher's cross-thread queue. Without a
    // queue the payload is dropped after a fatal line.
    void RaiseAsyncEvent(int eventId, int eventInfo, std::unique_ptr<FsmEventData> data = nullptr);
    void RaiseAsyncEvent(const std::shared_ptr<Fsm>& target, int eventId, int eventInfo,
                         std::unique_ptr<FsmEventData> data = nullptr) const;
    // Any thread: removes this machine's undelivered cross-thread events (all,
    // or those with the event id whatever their info).
    bool ClearAsyncEvents();
    bool ClearAsyncEvents(int eventId);
    std::shared_ptr<AsyncEventQueueIf> GetAsyncEventQueue() const;

    // Detaches from the dispatcher into FsmStateTerminated.
    void Terminate();

protected:
    FsmStateMethod mFsmState;
    std::string mFsmStateName;
    std::weak_ptr<EventDispatcher> mDispatcher;  // guarded by mDispatcherMutex
    std::shared_ptr<Fsm> mTargetFsm;
    int mTargetEventId;
    std::string mFsmName;
    std::string mLogPrefix;  // mFsmName + ": "

private:
    // Calls a state on this machine. A state of a derived machine is called
    // on the derived object it belongs to, so that the this-adjustment of a
    // machine whose Fsm base is not its first base is made by a plain
    // downcast rather than through the converted member pointer.
    using StateInvoker = void (*)(Fsm& fsm, FsmStateMethod state, int eventId, int eventInfo);
    void SetFsmState(FsmStateMethod state, std::string stateName, StateInvoker invoker);
    static void InvokeAsFsm(Fsm& fsm, FsmStateMethod state, int eventId, int eventInfo);
    template <class Machine>
    static void InvokeAs(Fsm& fsm, FsmStateMethod state, int eventId, int eventInfo) {
        using MachineState = void (Machine::*)(int, int);
        (static_cast<Machine&>(fsm).*static_cast<MachineState>(state))(eventId, eventInfo);
    }

    friend class AsyncEventQueue;
    friend class EventDispatcher;
    friend class EventQueue;

    // GetDispatcher for the operations that run on the dispatcher thread,
    // which is the only thread that changes mDispatcher: no lock and no
    // reference count. The dispatcher cannot end while its own thread is in
    // one of these operations, so it is enough that it had not ended when
    // the operation began.
    EventDispatcher* DispatcherOnItsThread() const;
    // This machine as the source of a queued event, which the queue only
    // names in its log line and never keeps.
    std::shared_ptr<Fsm> Naming();

    // Other threads read mDispatcher (RaiseAsyncEvent) while the dispatcher
    // thread sets or resets it (SetupFsm, Terminate); the weak pointer object
    // itself is not atomic. Leaf lock: nothing else is taken while it is held.
    mutable std::mutex mDispatcherMutex;
    StateInvoker mStateInvoker;
    EventDispatcher* mDispatcherOnItsThread;  // what mDispatcher points at; dispatcher thread only
};

}  // namespace fsm

#endif
