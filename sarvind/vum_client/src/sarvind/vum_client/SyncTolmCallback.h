#ifndef SARVIND_VUM_CLIENT_SYNCTOLMCALLBACK_H
#define SARVIND_VUM_CLIENT_SYNCTOLMCALLBACK_H

// Where one subscribing call and the answers of its subscription meet: the
// caller waits (bounded, on the steady clock) for the first answer; the
// first of "answer arrived" and "caller gave up" wins and stays. Shared by
// the waiting thread and the thread that delivers the answers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace sarvind {
namespace vum_client {

class SyncTolmCallback {
public:
    enum CallbackState : std::int32_t { CALLBACK_WAITING = 0, CALLBACK_RECEIVED = 1, CALLBACK_TIMEOUT = 2 };

    // The state in force afterwards: the argument when still waiting.
    CallbackState SetWaitState(CallbackState state);
    // An answer arrived: CALLBACK_WAITING (0) for every answer after the
    // first; for the first, CALLBACK_RECEIVED, or CALLBACK_TIMEOUT when the
    // waiter had already given up.
    CallbackState SetCallbackReceived();
    // No answer will come (the subscription ended): a waiter stops waiting
    // as at its time-out. Nothing changes once an answer came.
    void Abandon();
    // True exactly when no answer arrived within the time-out (or before
    // Abandon).
    bool WaitFor(std::chrono::milliseconds timeout);

private:
    std::condition_variable mCondition;
    std::mutex mMutex;
    std::atomic<bool> mCallbackReceived{false};
    CallbackState mState = CALLBACK_WAITING;
};

}  // namespace vum_client
}  // namespace sarvind

#endif
