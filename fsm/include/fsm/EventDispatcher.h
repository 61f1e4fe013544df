#ifndef FSM_EVENTDISPATCHER_H
#define FSM_EVENTDISPATCHER_H

#include "fsm/EventQueue.h"
#include "fsm/FsmEventData.h"

#include <poll.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

namespace fsm {

class AsyncEventQueueIf;
class Fsm;

// Tests of poll result flags (the Linux values of POLLIN, POLLOUT, POLLERR,
// POLLHUP, POLLNVAL and POLLRDHUP).
bool IoEventReadable(int flags);
bool IoEventWritable(int flags);
bool IoEventError(int flags);
bool IoEventHangup(int flags);
bool IoEventInvalid(int flags);
bool IoEventRdhup(int flags);
// "POLLIN POLLOUT POLLHUP POLLERR POLLNVAL POLLRDHUP " for the flags set, in
// that order, each word with its trailing blank; other bits add nothing.
std::string PollFlagString(int flags);
// Adds O_NONBLOCK; returns the result of fcntl(F_SETFL).
int SetNonBlocking(int ioDescriptor);

// The single-threaded event loop of a program: keeps the registered machines
// with the descriptors they watch, waits in poll for the earliest of
// descriptor readiness and the next due queued event, and calls the current
// state of the receiving machine for every event. Owned by a shared pointer;
// every operation runs on the dispatching thread. Other threads reach it only
// through the cross-thread queue (Fsm::RaiseAsyncEvent).
//
// Each step serves the ready descriptors in registration order (machines in
// AddFsm order, a machine's descriptors in AddIoDescriptor order; the
// cross-thread queue's pipe is always first), then the due queued events by
// due time.
class EventDispatcher : public EventQueue, public std::enable_shared_from_this<EventDispatcher> {
public:
    enum IoEventType : int {
        Readable = 0,   // POLLIN requested
        Writable = 1,   // POLLOUT requested
        Suspended = 2,  // entry ignored by poll altogether, errors included
        Rdhup = 3,      // POLLRDHUP requested
    };

    struct IoData {
        int mIoDescriptor;
        int mEventId;
        bool mReadable;
        bool mWritable;
        bool mSuspended;
        bool mRdhup;
        std::shared_ptr<Fsm> mFsm;
        // A descriptor that reports only errors or hang-ups step after step
        // while its machine leaves it as it is would keep poll returning at
        // once. After kErrorStreakLimit such reports the dispatcher leaves
        // it out of poll for a short while (without touching mSuspended), so
        // the machine still hears of it, but at a bounded rate.
        unsigned int mErrorStreak;
        bool mQuarantined;
        Clock::time_point mQuarantineEnd;
    };

    struct fsmIoGroup {
        std::shared_ptr<Fsm> mFsm;
        std::list<IoData> mIoDataList;  // entries never move: mPollIoData points at them
    };

    // A dispatcher made with createAsyncEventQueue must be owned by a shared
    // pointer; it creates its cross-thread queue at the first AddFsm.
    EventDispatcher(std::string name, bool createAsyncEventQueue);
    ~EventDispatcher() override;

    // False, with an error line, when the cross-thread queue had to be
    // created and could not start (no pipe): the machine is then not
    // registered, no queue is kept, and the next AddFsm tries again.
    bool AddFsm(const std::shared_ptr<Fsm>& fsm);
    void RemoveFsm(const std::shared_ptr<Fsm>& fsm);
    bool IsFsmRegistered(const std::shared_ptr<Fsm>& fsm) const;

    void AddIoDescriptor(const std::shared_ptr<Fsm>& fsm, int ioDescriptor, int eventId);
    void ConfigureIoDescriptor(const std::shared_ptr<Fsm>& fsm, int ioDescriptor, IoEventType type,
                               bool enable);
    // Stops watching the descriptor; it is not closed.
    void RemoveIoDescriptor(const std::shared_ptr<Fsm>& fsm, int ioDescriptor);

    void UpdatePollStruct();
    // One poll and the deliveries it allows; false ends the loop.
    bool DispatchStep();
    // Runs steps until a state method calls ExitDispatching; returns its result.
    bool DispatchEvents();
    // Ends the loop once the running state method returns.
    void ExitDispatching(bool result);
    // Stops and releases the cross-thread queue.
    void TerminateDispatching();
    // Delivers one event; returns mExitDispatching.
    bool Invoke(Fsm& fsm, int eventId, int eventInfo, std::unique_ptr<FsmEventData> data);

    // Payload of the event being delivered. A state method takes it over by
    // moving it out; what it leaves is deleted by the dispatcher.
    std::unique_ptr<FsmEventData> mCurrentEventData;

    static constexpr unsigned int kErrorStreakLimit = 16;
    static constexpr int kQuarantineMillisec = 50;

protected:
    bool mExitDispatching;
    bool mDispatchResult;
    std::list<fsmIoGroup> mFsmIoGroups;
    bool mPollStructChanged;
    std::vector<IoData*> mPollIoData;
    std::vector<pollfd> mPollFds;
    bool mCreateAsyncEventQueue;
    // Read by other threads (through Fsm::GetAsyncEventQueue), so it is only
    // ever loaded and stored with the atomic shared-pointer operations.
    std::shared_ptr<AsyncEventQueueIf> mAsyncEventQueue;

private:
    friend class Fsm;

    std::shared_ptr<AsyncEventQueueIf> LoadAsyncEventQueue() const;
    std::list<fsmIoGroup>::iterator FindGroup(const Fsm* fsm);
    int ReleaseQuarantines(int timeout);
    void TrackErrorReports(std::size_t index, int returnedEvents);

    std::size_t mQuarantinedCount;
};

}  // namespace fsm

#endif
