#ifndef CORVANE_CALLBACKGATE_H
#define CORVANE_CALLBACKGATE_H

// The one way out of the library to a program's callback objects, and the
// lock kind that lets it check its rule.
//
// Rule: no callback runs while the calling thread holds a lock of the
// connector, and no thread that delivers callbacks is joined while the
// joining thread holds one. A callback may wait for a lock of the program
// whose holder is inside a connector call; if that call waits for a lock
// the callback's thread holds (or for the callback's thread to end), both
// wait for good. Every mutex of the library is a ConnectorMutex, which
// counts per thread what it holds; CallbackGate and JoinDeliveringThread
// check the count. In the test and sanitizer builds a breach aborts with
// the lock's name, so every test run checks the rule; elsewhere it is
// logged at fatal level.

#include "corvane/CorvCallbacks.h"
#include "corvane/CorvaneTypes.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane {

// The locks the calling thread holds, by name.
class HeldLocks {
public:
    HeldLocks() = delete;
    static void Acquired(const char* name);
    static void Released(const char* name);
    // The lock taken last that is still held, or null.
    static const char* Innermost();
    // Aborts (checking builds) or logs at fatal level when a lock is held.
    static void RequireNone(const char* what);
};

class ConnectorMutex;

// A test's hold at each release of one mutex by one thread, for a row that
// forces a race inside a window the thread holds that mutex over: however
// the window came to be split (a release of the mutex anywhere in it), the
// other thread's turn comes there. Armed on a thread, every unlock of its
// mutex on that thread runs its hook once the mutex is free; set only by
// test seams. Elsewhere an unlock looks at a thread-local pointer that is
// null. Seams armed on a thread nest: the innermost armed one of a mutex
// runs, and one that ends (in whatever order, armed again or not) leaves
// the others armed as they were and nothing pointing at itself.
class UnlockSeam {
public:
    explicit UnlockSeam(const ConnectorMutex& mutex) : mMutex(&mutex) {}
    ~UnlockSeam() {
        if (!mArmed) {
            return;
        }
        for (UnlockSeam** link = &tArmed; *link != nullptr; link = &(*link)->mPrevious) {
            if (*link == this) {
                *link = mPrevious;
                return;
            }
        }
    }
    UnlockSeam(const UnlockSeam&) = delete;
    UnlockSeam& operator=(const UnlockSeam&) = delete;

    // From now until this object ends, each release of the mutex on this
    // thread runs hook (not again while it runs). Nothing when hook is empty;
    // armed again, only the hook changes.
    void Arm(std::function<void()> hook) {
        if (!hook) {
            return;
        }
        mHook = std::move(hook);
        if (!mArmed) {
            mArmed = true;
            mPrevious = tArmed;
            // A seam lives on its thread's stack; its end unlinks it, so
            // the thread-local pointer never outlives it (GCC cannot see
            // that and warns of the stored address).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
            tArmed = this;
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif
        }
    }

    // Called by ConnectorMutex::unlock once the mutex is free.
    static void Released(const ConnectorMutex* mutex) {
        for (UnlockSeam* seam = tArmed; seam != nullptr; seam = seam->mPrevious) {
            if (seam->mMutex == mutex) {
                if (!seam->mRunning) {
                    seam->mRunning = true;
                    seam->mHook();
                    seam->mRunning = false;
                }
                return;
            }
        }
    }

private:
    static inline thread_local UnlockSeam* tArmed = nullptr;
    const ConnectorMutex* const mMutex;
    UnlockSeam* mPrevious = nullptr;
    std::function<void()> mHook;
    bool mArmed = false;
    bool mRunning = false;
};

// A mutex of the connector: std::mutex, counted per thread. Waits on it use
// std::condition_variable_any, which releases and retakes it through these
// operations, so the count stays right.
class ConnectorMutex {
public:
    explicit ConnectorMutex(const char* name) : mName(name) {}
    ConnectorMutex(const ConnectorMutex&) = delete;
    ConnectorMutex& operator=(const ConnectorMutex&) = delete;

    void lock() {
        mMutex.lock();
        HeldLocks::Acquired(mName);
    }
    bool try_lock() {
        if (!mMutex.try_lock()) {
            return false;
        }
        HeldLocks::Acquired(mName);
        return true;
    }
    void unlock() {
        HeldLocks::Released(mName);
        mMutex.unlock();
        UnlockSeam::Released(this);
    }

private:
    std::mutex mMutex;
    const char* const mName;
};

// Joins a thread that delivers callbacks (or may be inside one), with the
// lock check first; a thread that would join itself detaches instead, as it
// ends right after.
void JoinDeliveringThread(std::thread& thread, const char* name);

// Marks a thread's deliveries for a joiner that may hold a lock: set while
// the thread may call back (set before it tests its stop flag, which the
// joiner clears before it looks here).
class Delivering {
public:
    explicit Delivering(std::atomic<bool>& flag) : mFlag(flag) { mFlag.store(true); }
    ~Delivering() { mFlag.store(false); }
    Delivering(const Delivering&) = delete;
    Delivering& operator=(const Delivering&) = delete;

private:
    std::atomic<bool>& mFlag;
};

// Joins a thread that has been told to stop (its stop flag cleared, its
// waits ended). When it is not delivering it calls back no more and ends
// by itself, so the join cannot wait for a program and is made as it is,
// also by a caller that holds a lock (a connection trial replacing the
// previous connection); otherwise as JoinDeliveringThread.
void JoinStoppedThread(std::thread& thread, const std::atomic<bool>& delivering, const char* name);

// Joins a stopped thread of which nothing still reaches a program, whatever
// it is doing (the rest of a refused session, which is dropped): made as it
// is, also by a caller that holds a lock.
void JoinQuietThread(std::thread& thread);

// Reports of one kind whose order matters (a status): the newest pending
// one wins, and whichever thread is delivering delivers it, so an older
// report never follows a newer one and none is delivered under a lock.
// Put is called under the lock that orders the reports (this slot's own
// lock is taken last); Drain after every lock is released.
template <typename Report>
class LatestReport {
public:
    explicit LatestReport(const char* name) : mMutex(name) {}

    void Put(Report report) {
        const std::lock_guard<ConnectorMutex> lock(mMutex);
        mPending = std::move(report);
    }

    // Changes what is pending (change takes the std::optional<Report>), under
    // the same rule as Put.
    template <typename Changer>
    void Change(Changer change) {
        const std::lock_guard<ConnectorMutex> lock(mMutex);
        change(mPending);
    }

    // Delivers what is pending, unless another thread is delivering: that
    // one delivers it after its current report.
    template <typename Deliver>
    void Drain(Deliver deliver) {
        std::unique_lock<ConnectorMutex> lock(mMutex);
        if (mDraining) {
            return;
        }
        mDraining = true;
        while (mPending) {
            Report report = std::move(*mPending);
            mPending.reset();
            lock.unlock();
            deliver(report);
            lock.lock();
        }
        mDraining = false;
    }

private:
    ConnectorMutex mMutex;
    std::optional<Report> mPending;  // guarded by mMutex
    bool mDraining = false;          // guarded by mMutex
};

// The program's pub/sub callback: version 1 when set, else version 2.
struct PubSubCallbacks {
    CorvPubSubCallbackIf* v1 = nullptr;
    CorvPubSubCallbackV2If* v2 = nullptr;
};

// Every call of a program's callback. Each call checks the lock rule, marks
// the thread as a callback thread for its length (a connector call made
// from the callback is refused), and catches and logs whatever the
// callback throws. A call made on a thread that holds a Deferred (a
// program's thread inside a connector call) is kept until that call has
// released the connector's locks.
class CallbackGate {
public:
    CallbackGate() = delete;

    // Keeps the calls made on this thread while it lives and makes them,
    // in order, when it goes: the facade makes one before it takes its
    // locks, so they run after the locks are released.
    class Deferred {
    public:
        Deferred();
        ~Deferred();
        Deferred(const Deferred&) = delete;
        Deferred& operator=(const Deferred&) = delete;

    private:
        friend class CallbackGate;
        std::vector<std::function<void()>> mCalls;
        Deferred* const mPrevious;
    };

    static void SessionStatus(CorvSessionCallbackIf* callback, corvane::SessionStatus status);

    static void SCSessionStatus(CorvServiceControllerCallbackIf* callback, corvane::SCSessionStatus status);
    static void InvocationUrl(CorvServiceControllerCallbackIf* callback, const SCUrlResult& result);
    static void ActivationState(CorvServiceControllerCallbackIf* callback,
                                const CorvServiceControllerCallbackIf::SCActivationStateUpdate& update);
    static void ConnectionState(CorvServiceControllerCallbackIf* callback,
                                const CorvServiceControllerCallbackIf::SCConnectionStateUpdate& update);

    static void SocketResult(CorvSocketCallbackIf* callback, const corvane::SocketResult& result);
    static void Token(CorvTokenCallbackIf* callback, const CorvTokenResult& result);
    static void PersonalizedToken(CorvPersonalizedTokenCallbackIf* callback, const PersonalizedTokenResult& result);

    static void PubSubConnectionState(PubSubCallbacks callbacks, CorvPubSubCallbackIf::PubSubConnectionState state);
    static void PublishReceived(PubSubCallbacks callbacks, const std::string& topic,
                                const std::vector<std::uint8_t>& payload, const std::string& messageId);
    static void PublishAcknowledged(PubSubCallbacks callbacks, const std::string& topic, std::uint16_t packetId);
    static void SubscribeAcknowledged(PubSubCallbacks callbacks, const std::string& topic,
                                      CorvPubSubCallbackIf::SubscriptionStatus status, std::uint16_t packetId);
    static void UnsubscribeAcknowledged(PubSubCallbacks callbacks, const std::string& topic, std::uint16_t packetId);
    static void PublishFailed(PubSubCallbacks callbacks, const std::string& topic, std::uint16_t packetId);
    static void SubscribeFailed(PubSubCallbacks callbacks, const std::string& topic, std::uint16_t packetId);
    static void UnsubscribeFailed(PubSubCallbacks callbacks, const std::string& topic, std::uint16_t packetId);

    // Runs work (which delivers through the gate) now, or later when this
    // thread holds a Deferred.
    static void WhenUnlocked(std::function<void()> work);

private:
    static void Call(const char* name, const std::function<void()>& call);
};

}  // namespace corvane

#endif
