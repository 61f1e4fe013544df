/*
 * Keeps one mark per thread, zero meaning connector calls are allowed; scopes set and restore it.
 */
#include "corvane/CorvaneCallbackChecker.h"

namespace corvane {

thread_local unsigned char CorvaneCallbackChecker::mInCorvaneThread = 0;

void CorvaneCallbackChecker::SetToCorvaneThreadContext() {
    mInCorvaneThread = 1;
}

bool CorvaneCallbackChecker::IsAllowedToCallCorvaneMethod() {
    return mInCorvaneThread == 0;
}

CorvaneCallbackChecker::CallbackScope::CallbackScope() : mPrevious(mInCorvaneThread) {
    mInCorvaneThread = 1;
}

CorvaneCallbackChecker::CallbackScope::~CallbackScope() {
    // Restoring instead of zeroing keeps the thread marked when a nested scope ends: the inner one
    // saved 1.
    mInCorvaneThread = mPrevious;
}

}  // namespace corvane
