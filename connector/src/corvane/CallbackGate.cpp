/*
 * Delivers callbacks under three rules: the calling thread should hold no recorded connector lock,
 * what a callback throws is logged and goes no further, and a call raised under a lock can wait
 * until the lock is released. Lock names are kept in a per-thread list, which is checked before a
 * callback and before joining a thread that may be delivering one. Code that must notify while
 * locked opens a Deferred scope and gives the work to WhenUnlocked; the outermost scope runs the
 * queue in order when it ends. The methods named after events choose the callback method and
 * arguments and go through Call.
 */
#include "corvane/CallbackGate.h"

#include "corvane/CorvaneCallbackChecker.h"
#include "lumo_logging/LUMOLogging.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#ifdef CORVANE_LOCK_RULE_ABORTS
// Present in the sanitizer builds: shows where the rule was broken.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));
#endif

namespace corvane {

using lumo_logging::LUMOLogging;

namespace {

// One list for each thread, created on first use, in order of acquisition. It stores the pointers
// and not the text, so a name must stay valid for as long as its lock is held.
std::vector<const char*>& HeldByThisThread() {
    thread_local std::vector<const char*> held;
    return held;
}

// The innermost Deferred scope open on this thread, or null outside such a scope. The scopes form
// a chain through mPrevious.
thread_local CallbackGate::Deferred* tDeferred = nullptr;

// The version-1 callback when set, else the version-2 one.
template <typename Each>
void EitherPubSub(PubSubCallbacks callbacks, Each each) {
    // The generic callable is instantiated separately for each pointer's type, so the method it
    // calls must accept the same arguments on both. With both pointers null nothing is called.
    if (callbacks.v1 != nullptr) {
        each(*callbacks.v1);
    } else if (callbacks.v2 != nullptr) {
        each(*callbacks.v2);
    }
}

}  // namespace

void HeldLocks::Acquired(const char* name) {
    HeldByThisThread().push_back(name);
}

void HeldLocks::Released(const char* name) {
    auto& held = HeldByThisThread();
    // Compares pointers, not characters, so Released needs the same pointer that Acquired got.
    // Searching from the back removes the latest entry when a name is held twice; an unknown name
    // changes nothing.
    const auto found = std::find(held.rbegin(), held.rend(), name);
    if (found != held.rend()) {
        // A reverse iterator's base() points one element further on, hence the step before
        // converting. With A, B, C held and B released, found.base() is C and next(found).base()
        // is B.
        held.erase(std::next(found).base());
    }
}

const char* HeldLocks::Innermost() {
    const auto& held = HeldByThisThread();
    return held.empty() ? nullptr : held.back();
}

// Reports the innermost lock still held by this thread. Without CORVANE_LOCK_RULE_ABORTS this only
// logs, and the caller carries on once LogFatal returns; with it the process aborts after printing
// the message.
void HeldLocks::RequireNone(const char* what) {
    const char* held = Innermost();
    if (held == nullptr) {
        return;
    }
    const std::string text = std::string(what) + " while holding the connector lock " + held;
    LUMOLogging::LogFatal(text);
#ifdef CORVANE_LOCK_RULE_ABORTS
    std::fprintf(stderr, "libcorvane lock rule broken: %s\n", text.c_str());
    // A weak symbol has a null address when no sanitizer runtime supplies it, so it is tested
    // before the call.
    if (__sanitizer_print_stack_trace != nullptr) {
        __sanitizer_print_stack_trace();
    }
    std::abort();
#endif
}

void JoinDeliveringThread(std::thread& thread, const char* name) {
    if (!thread.joinable()) {
        return;
    }
    // A thread cannot join itself. This happens when a callback running on the thread leads to its
    // own shutdown; it is then detached, and is still running when this function returns.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
        return;
    }
    // The joined thread may be inside a callback that needs a lock held here, and then neither
    // side could go on.
    HeldLocks::RequireNone((std::string("join of the ") + name).c_str());
    thread.join();
}

void JoinStoppedThread(std::thread& thread, const std::atomic<bool>& delivering, const char* name) {
    // The flag decides whether the lock rule applies: only a thread that may deliver callbacks is
    // checked before the join.
    if (delivering.load()) {
        JoinDeliveringThread(thread, name);
        return;
    }
    JoinQuietThread(thread);
}

// Joins without looking at held locks, so it suits only threads that need none of the caller's
// locks to finish. A call from the thread itself detaches it.
void JoinQuietThread(std::thread& thread) {
    if (!thread.joinable()) {
        return;
    }
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
        return;
    }
    thread.join();
}

// Scopes must end in reverse order of creation, on the thread that opened them. Declare one before
// the lock guard it serves: locals are destroyed in reverse order, so the lock is released before
// the queue runs.
CallbackGate::Deferred::Deferred() : mPrevious(tDeferred) {
    tDeferred = this;
}

CallbackGate::Deferred::~Deferred() {
    // Restored before the queue is run, so that a call that itself uses WhenUnlocked runs its work
    // at once and does not append to mCalls during the loop over it.
    tDeferred = mPrevious;
    if (mPrevious != nullptr) {
        // An outer call of this thread still holds its locks.
        for (auto& call : mCalls) {
            // Appending keeps the order of events: with a and b queued outside and c in the inner
            // scope, the outer scope runs a, b, c.
            mPrevious->mCalls.push_back(std::move(call));
        }
        return;
    }
    // Every call catches what the callback throws.
    for (auto& call : mCalls) {
        call();
    }
}

// With a scope open the work runs after this function has returned, so it must own what it uses
// and not refer to locals that end before the scope does.
void CallbackGate::WhenUnlocked(std::function<void()> work) {
    if (tDeferred != nullptr) {
        tDeferred->mCalls.push_back(std::move(work));
        return;
    }
    work();
}

void CallbackGate::Call(const char* name, const std::function<void()>& call) {
    HeldLocks::RequireNone((std::string("callback ") + name).c_str());
    // Declared outside the try block, so the scope also covers the logging in the handlers.
    const CorvaneCallbackChecker::CallbackScope callbackThread;
    try {
        call();
    } catch (const std::exception& error) {
        LUMOLogging::LogError(std::string("callback ") + name + " threw, ignored: " + error.what());
    } catch (...) {
        LUMOLogging::LogError(std::string("callback ") + name + " threw, ignored");
    }
}

void CallbackGate::SessionStatus(CorvSessionCallbackIf* callback, corvane::SessionStatus status) {
    // Call runs the function before it returns, so the methods below can capture their arguments
    // by reference. The callback pointer is used without a null test and must be valid.
    Call("CorvaneStatus", [=] { callback->CorvaneStatus(status); });
}

void CallbackGate::SCSessionStatus(CorvServiceControllerCallbackIf* callback, corvane::SCSessionStatus status) {
    Call("CorvSCSessionStatus", [=] { callback->CorvSCSessionStatus(status); });
}

void CallbackGate::InvocationUrl(CorvServiceControllerCallbackIf* callback, const SCUrlResult& result) {
    Call("CorvSCInvocationURL", [&] { callback->CorvSCInvocationURL(result); });
}

void CallbackGate::ActivationState(CorvServiceControllerCallbackIf* callback,
                                   const CorvServiceControllerCallbackIf::SCActivationStateUpdate& update) {
    Call("CorvSCActivationState", [&] { callback->CorvSCActivationState(update); });
}

void CallbackGate::ConnectionState(CorvServiceControllerCallbackIf* callback,
                                   const CorvServiceControllerCallbackIf::SCConnectionStateUpdate& update) {
    Call("CorvSCConnectionState", [&] { callback->CorvSCConnectionState(update); });
}

void CallbackGate::SocketResult(CorvSocketCallbackIf* callback, const corvane::SocketResult& result) {
    Call("CorvSocketResult", [&] { callback->CorvSocketResult(result); });
}

void CallbackGate::Token(CorvTokenCallbackIf* callback, const CorvTokenResult& result) {
    Call("CorvToken", [&] {
        // The callback gets its own copy, so changes it makes do not reach the caller's result.
        // Copying inside Call means that an exception from the copy is caught as well.
        CorvTokenResult copy = result;
        callback->CorvToken(copy);
    });
}

void CallbackGate::PersonalizedToken(CorvPersonalizedTokenCallbackIf* callback,
                                     const PersonalizedTokenResult& result) {
    Call("CorvPersonalizedToken", [&] {
        PersonalizedTokenResult copy = result;
        callback->CorvPersonalizedToken(copy);
    });
}

void CallbackGate::PubSubConnectionState(PubSubCallbacks callbacks,
                                         CorvPubSubCallbackIf::PubSubConnectionState state) {
    Call("CorvPubSubConnectionState", [&] {
        EitherPubSub(callbacks, [&](auto& callback) { callback.CorvPubSubConnectionState(state); });
    });
}

void CallbackGate::PublishReceived(PubSubCallbacks callbacks, const std::string& topic,
                                   const std::vector<std::uint8_t>& payload, const std::string& messageId) {
    Call("CorvPublishReceived", [&] {
        // EitherPubSub does not fit here because the last argument differs: version 1 gets a fixed
        // 0, and only version 2 gets the message id.
        if (callbacks.v1 != nullptr) {
            callbacks.v1->CorvPublishReceived(topic, payload, 0);
        } else if (callbacks.v2 != nullptr) {
            callbacks.v2->CorvPublishReceived(topic, payload, messageId);
        }
    });
}

void CallbackGate::PublishAcknowledged(PubSubCallbacks callbacks, const std::string& topic, std::uint16_t packetId) {
    Call("CorvPublishAcknowledgeReceived", [&] {
        EitherPubSub(callbacks, [&](auto& callback) { callback.CorvPublishAcknowledgeReceived(topic, packetId); });
    });
}

void CallbackGate::SubscribeAcknowledged(PubSubCallbacks callbacks, const std::string& topic,
                                         CorvPubSubCallbackIf::SubscriptionStatus status, std::uint16_t packetId) {
    Call("CorvSubscribeAcknowledgeReceived", [&] {
        EitherPubSub(callbacks, [&](auto& callback) {
            callback.CorvSubscribeAcknowledgeReceived(topic, status, packetId);
        });
    });
}

void CallbackGate::UnsubscribeAcknowledged(PubSubCallbacks callbacks, const std::string& topic,
                                           std::uint16_t packetId) {
    Call("CorvUnsubscribeAcknowledgeReceived", [&] {
        EitherPubSub(callbacks, [&](auto& callback) {
            callback.CorvUnsubscribeAcknowledgeReceived(topic, packetId);
        });
    });
}

void CallbackGate::PublishFailed(PubSubCallbacks callbacks, const std::string& topic, std::uint16_t packetId) {
    Call("CorvPublishFailed", [&] {
        EitherPubSub(callbacks, [&](auto& callback) { callback.CorvPublishFailed(topic, packetId); });
    });
}

void CallbackGate::SubscribeFailed(PubSubCallbacks callbacks, const std::string& topic, std::uint16_t packetId) {
    Call("CorvSubscribeFailed", [&] {
        EitherPubSub(callbacks, [&](auto& callback) { callback.CorvSubscribeFailed(topic, packetId); });
    });
}

void CallbackGate::UnsubscribeFailed(PubSubCallbacks callbacks, const std::string& topic, std::uint16_t packetId) {
    Call("CorvUnsubscribeFailed", [&] {
        EitherPubSub(callbacks, [&](auto& callback) { callback.CorvUnsubscribeFailed(topic, packetId); });
    });
}

}  // namespace corvane
