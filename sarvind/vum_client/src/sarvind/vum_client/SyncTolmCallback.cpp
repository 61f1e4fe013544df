/*
 * Settles the race between an arriving answer and a waiter giving up: both go through
 * SetWaitState, whose lock lets only one outcome in.
 */
#include "SyncTolmCallback.h"

namespace sarvind {
namespace vum_client {

SyncTolmCallback::CallbackState SyncTolmCallback::SetWaitState(CallbackState state) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mState == CALLBACK_WAITING) {
        mState = state;
    }
    return mState;
}

SyncTolmCallback::CallbackState SyncTolmCallback::SetCallbackReceived() {
    if (mCallbackReceived.exchange(true)) {
        return CALLBACK_WAITING;
    }
    const CallbackState state = SetWaitState(CALLBACK_RECEIVED);
    mCondition.notify_one();
    return state;
}

void SyncTolmCallback::Abandon() {
    // Leaves mCallbackReceived alone, so a first answer after this still gets CALLBACK_TIMEOUT.
    SetWaitState(CALLBACK_TIMEOUT);
    mCondition.notify_one();
}

bool SyncTolmCallback::WaitFor(std::chrono::milliseconds timeout) {
    {
        std::unique_lock<std::mutex> lock(mMutex);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        mCondition.wait_until(lock, deadline, [this] { return mState != CALLBACK_WAITING; });
    }
    // An answer that slips in between the wait's end and this call still wins: SetWaitState
    // returns CALLBACK_RECEIVED, so the result is false.
    return SetWaitState(CALLBACK_TIMEOUT) == CALLBACK_TIMEOUT;
}

}  // namespace vum_client
}  // namespace sarvind
