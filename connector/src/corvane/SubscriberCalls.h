#ifndef CORVANE_SUBSCRIBERCALLS_H
#define CORVANE_SUBSCRIBERCALLS_H

// The calls of service-controller callbacks (the reports of subscriptions
// and the answers to invocation-URL requests), and the end of a
// subscription. Once the end of a subscription has returned to the
// program, its callback is not called again for it, and the program may free
// the callback object: the test of whether the subscription lives and the
// start of its call are one step against the end, and the end waits for a
// call of the callback that was already running on another thread.
//
// The end does not wait for a call running on its own thread (an
// unsubscribe from inside a callback, of that callback or of another one
// the same thread delivers), nor for a call whose thread waits, directly or
// through other ends, for the ending thread (two callbacks on two threads
// that end each other's subscriptions): that one would wait for itself.
//
// It also keeps, per callback object, the service-controller session status
// it was told last, so that a callback that subscribes again after a gap
// can be told the current status if it missed a change meanwhile.
//
// Shared by the job manager, its subscription jobs and the threads that
// wait for an end once they have released their locks. Any thread may call
// every operation. The running calls and the waits are those of the whole
// process, under one mutex, so that waits through the callbacks of several
// connector objects are seen too. That mutex is taken last: after the job
// manager's job-list and status mutexes, the client's subscription-list and
// connection-state mutexes, and no other lock is taken under it.
//
// A status call is decided in the same step: it is made only while what it
// tells is still current (the session status, the link it was read on, as
// the job manager set them here before telling a change), and a session
// status is not told again to a callback that was told it last.
//
// A status call (every call but an answer) of a callback object is decided
// only while no other status call of that object by the same connector
// object runs on another thread: a call decided earlier is then made
// earlier, and a status decided before a change never reaches the program
// after the change's own call. Not waited for: a call running on the
// deciding thread (a call made inside a callback), and one whose thread
// waits, directly or through ends and other such waits, for the deciding
// thread. A status callback that waits for another status call of its own
// object, made on another thread, would wait for ever; that is a deadlock
// the program builds itself, as with any lock it holds in a callback.

#include "corvane/CallbackGate.h"
#include "corvane/CorvCallbacks.h"
#include "corvane/CorvaneTypes.h"

#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace corvane {

class CorvServiceControllerJob;

class SubscriberCalls : public std::enable_shared_from_this<SubscriberCalls> {
public:
    SubscriberCalls() = default;
    SubscriberCalls(const SubscriberCalls&) = delete;
    SubscriberCalls& operator=(const SubscriberCalls&) = delete;

    // How many callbacks without a live subscription keep the status they
    // were told (see mSubscribers).
    static constexpr std::size_t kEndedKept = 1024;

    // A subscription that has just been queued. True when its callback, which
    // had no live subscription until now, was told a session status other
    // than current: the caller owes it the current one. The caller holds the
    // lock that orders the session status changes.
    bool Subscribe(CorvServiceControllerJob& job, SCSessionStatus current);

    // The job manager's session status and link, as its subscribers are to
    // hear them. Both change before the change is told (a loss under the job
    // manager's job-list mutex): a call decided afterwards sees the change,
    // and one decided before started before the change's own calls.
    void SetSessionStatus(SCSessionStatus status);

    // The daemon link, one fact: its generation and whether it is connected.
    // They change together and are read together, so that a reader sees the
    // old link whole or the new one whole.
    struct LinkState {
        std::uint64_t generation = 0;
        bool connected = false;
    };
    // The link was lost (connected false) or the next one is up, in one
    // step: a new generation with its connection state; what was read or
    // found on the previous one is not delivered from now on. False, and
    // nothing changed, when the link is already in that state, or when lost
    // (the generation a loss was found on) is no longer the current link. A
    // loss sets the session status "not connected" in the same step.
    bool SetLink(bool connected, std::optional<std::uint64_t> lost = std::nullopt);
    // The link of now, taken whole: the reader of a link reads a message
    // only while the link it took is connected, and hands what it read on
    // with that generation.
    LinkState CurrentLink() const;
    // Runs claim in one step against a change of the link, unless link (when
    // given) is no longer the current generation: false, claim not run.
    bool OnLink(std::optional<std::uint64_t> link, const std::function<bool()>& claim);
    // The generation of the current link.
    std::uint64_t Link() const;

    // What a status call is checked against in the step that starts it.
    struct Check {
        // The session status the call tells: made only while it is the
        // session status of now, and not to a callback told it last since
        // the job subscribed.
        std::optional<SCSessionStatus> sessionStatus;
        // The link (Link()) the report was read on: made only while it is
        // still the current one.
        std::optional<std::uint64_t> link;
        // Run under the mutex once the call is decided (what the job was
        // told); may not take a lock.
        std::function<void()> decided;
    };

    // Makes call unless the job's subscription has ended or check fails.
    bool CallForJob(CorvServiceControllerJob& job, const std::function<void()>& call, const Check& check = {});

    // Makes call, which tells callback the session status, unless callback
    // has no live subscription, the status is no longer the current one or
    // it is what callback was told last.
    bool CallSessionStatus(const CorvServiceControllerCallbackIf* callback, SCSessionStatus status,
                           const std::function<void()>& call);

    // Makes call, an answer owed to callback (an invocation URL), as a
    // running call of callback, which an end of its subscriptions waits for,
    // if accept says yes. accept is told whether the link the answer was
    // read on (link; none: not read on a link) is still the current one; it
    // runs under the mutex in the step that starts the call and may take no
    // lock.
    bool CallAnswer(const CorvServiceControllerCallbackIf* callback, std::optional<std::uint64_t> link,
                    const std::function<bool(bool)>& accept, const std::function<void()>& call);

    // Test seams: decided runs on the thread of a call once it is decided,
    // before the call is made, at each release of the process's mutex from
    // the decision on until the step that made it ends (once, where the
    // step is whole; see UnlockSeam); waits runs when an end or a status
    // call is registered as waiting for running calls (the process's mutex
    // held: it may take no lock).
    void SetTestHooks(std::function<void()> decided, std::function<void()> waits);
    // Test seams of the whole process, for a test that reaches the calls
    // only through a connector object: allowed runs on the thread of a call
    // of callback found allowed, where decided runs (the process's mutex
    // free, before the call is made), so that a test can hold the thread
    // there while another thread ends the subscription; waits as above.
    static void SetProcessTestHooks(std::function<void(const CorvServiceControllerCallbackIf*)> allowed,
                                    std::function<void()> waits);

    // Ends the subscriptions: no call for them starts once this returns.
    // Returns what the caller runs once it holds no lock of the connector
    // (empty when there is nothing to wait for): the wait for the calls of
    // their callbacks that were running on other threads. It keeps this
    // object alive. Held as a shared object.
    std::function<void()> End(const std::vector<CorvServiceControllerJob*>& jobs);

private:
    struct Running {
        std::uint64_t id;
        const SubscriberCalls* owner;
        const CorvServiceControllerCallbackIf* callback;
        std::thread::id thread;
        bool status;  // a status call: see AwaitStatusCalls
    };
    struct Waiting {
        std::uint64_t id;
        std::thread::id thread;
        std::vector<std::uint64_t> calls;  // ids of Running entries
    };
    using EndedList = std::list<const CorvServiceControllerCallbackIf*>;
    struct Subscriber {
        int live = 0;                        // subscriptions not ended
        std::optional<SCSessionStatus> told;  // session status told last
        std::uint64_t toldAt = 0;             // when (an id of mProcess.nextId)
        // Its place in mEnded while it has no live subscription.
        std::optional<EndedList::iterator> ended;
    };

    // Runs call as a Running entry of this thread; false when allowed says no.
    // A status call (status) first waits in AwaitStatusCalls.
    template <typename Allowed>
    bool Call(const CorvServiceControllerCallbackIf* callback, Allowed allowed, const std::function<void()>& call,
              bool status = true);
    // Waits, registered in mProcess.waiting, until no status call of callback
    // by this object runs on another thread, but for those whose thread waits
    // for this one (lock holds the process's mutex; released while waiting).
    void AwaitStatusCalls(const CorvServiceControllerCallbackIf* callback, std::unique_lock<ConnectorMutex>& lock);
    // Whether thread waits, directly or through other waiters, for target
    // (the process's mutex held).
    bool WaitsFor(std::thread::id thread, std::thread::id target, std::vector<std::thread::id>& seen) const;
    bool IsRunning(std::uint64_t call) const;
    // Records that subscriber is told status (the process's mutex held).
    void Told(Subscriber& subscriber, SCSessionStatus status);
    void Wait(std::uint64_t waiter);
    // Runs this object's and the process's waits seams (the process's mutex held).
    void RunWaitsHooks() const;

    // The process's calls and waits, and their mutex (never destroyed: a
    // connector object may end after the static objects).
    struct Process {
        ConnectorMutex mutex{"SubscriberCalls::mutex"};
        std::condition_variable_any callEnded;  // with mutex
        std::uint64_t nextId = 1;               // guarded by mutex
        std::vector<Running> running;           // guarded by mutex
        std::vector<Waiting> waiting;           // guarded by mutex
        // Guarded by mutex: the process's test seams (SetProcessTestHooks).
        std::function<void(const CorvServiceControllerCallbackIf*)> allowedHook;
        std::function<void()> waitsHook;
    };
    static Process& TheProcess();

    Process& mProcess = TheProcess();
    // Guarded by the process's mutex. An entry stays while its callback has
    // a live subscription. Once its last one has ended, it stays only when
    // the callback was told that the session is up (it would keep that
    // status; one told anything else holds what a new subscriber starts
    // with), and then only for the kEndedKept callbacks that ended so most
    // recently (mEnded): a program that subscribes and frees ever new
    // callback objects does not make this grow without bound. The price: a
    // callback ended while told "up" and subscribed again only after
    // kEndedKept other such callbacks have ended is taken for a new one; if
    // the session is down by then, it is not told so and holds "up" until
    // the next change of the session status.
    std::map<const CorvServiceControllerCallbackIf*, Subscriber> mSubscribers;
    // Guarded by the process's mutex. The callbacks of mSubscribers without
    // a live subscription, the one that ended first at the front. A callback
    // subscribed again leaves it.
    EndedList mEnded;
    // Guarded by the process's mutex: the session status of now, and the
    // current link.
    SCSessionStatus mSessionStatus = kSCSessionNotConnected;
    LinkState mLink;
    // Guarded by the process's mutex: the test seams.
    std::function<void()> mDecidedHook;
    std::function<void()> mWaitsHook;
};

}  // namespace corvane

#endif
