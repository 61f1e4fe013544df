#include "corvane/CorvServiceControllerJob.h"

#include "lumo_logging/LUMOLogging.h"

namespace corvane {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

CorvServiceControllerJob::CorvServiceControllerJob(CorvServiceControllerCallbackIf* callback)
    : CorvJob(kTimeoutMs),
      mCallback(callback),
      mDeadline((GetCurrentTime() + std::chrono::milliseconds(kTimeoutMs)).time_since_epoch().count()) {
    mUrlResult.status = sc_status::kDaemonStatus5;
}

void CorvServiceControllerJob::RestartDeadline() {
    SetTimeStampToCurrentTime();
    mDeadline.store((GetCurrentTime() + std::chrono::milliseconds(kTimeoutMs)).time_since_epoch().count());
}

CorvServiceControllerJob::~CorvServiceControllerJob() = default;

bool CorvServiceControllerJob::CompleteJob(SCUrlResult result) {
    {
        std::lock_guard<std::mutex> lock(mResultMutex);
        if (mAnswered.load()) {
            LUMOLogging::LogDebug(LUMOLogEntry("CorvServiceControllerJob::CompleteJob answer for request ")
                                  << mRequestId << " dropped, the request had its answer");
            return false;
        }
        mAnswered.store(true);
        if (mCallback == nullptr) {
            mUrlResult.status = result.status;
            mUrlResult.operationTypeId = result.operationTypeId;
            mUrlResult.url = result.url;
        }
    }
    if (mCallback != nullptr) {
        mCallback->CorvSCInvocationURL(result);
    }
    Complete();
    return true;
}

void CorvServiceControllerJob::CompleteJob(CorvServiceControllerCallbackIf::SCConnectionStateUpdate update) {
    if (mCallback != nullptr) {
        std::lock_guard<std::mutex> lock(mDeliveryMutex);
        if (!mCancelled) {
            mCallback->CorvSCConnectionState(update);
            if (update.status == sc_status::kSuccess) {
                mLastConnectionState.store(update.connectionState);
            }
        }
    }
    Complete();
}

void CorvServiceControllerJob::CompleteJob(CorvServiceControllerCallbackIf::SCActivationStateUpdate update) {
    if (mCallback != nullptr) {
        std::lock_guard<std::mutex> lock(mDeliveryMutex);
        if (!mCancelled) {
            mCallback->CorvSCActivationState(update);
        }
    }
    Complete();
}

SCUrlResult CorvServiceControllerJob::WaitUrlResult() {
    Wait();
    std::lock_guard<std::mutex> lock(mResultMutex);
    if (!mAnswered.load()) {
        // The deadline passed first: this is the answer, and the daemon's,
        // should it still come, is dropped.
        mAnswered.store(true);
        mUrlResult.status = sc_status::kUnavailable;
        mUrlResult.operationTypeId = mOperationTypeId;
    }
    return mUrlResult;
}

void CorvServiceControllerJob::ConnectionState(SCSessionStatus status) {
    if (mCallback == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mDeliveryMutex);
    if (mCancelled) {
        return;
    }
    mSessionStatusReported.store(true);
    mCallback->CorvSCSessionStatus(status);
}

void CorvServiceControllerJob::InitialSCSessionStatus(SCSessionStatus status) {
    if (status == kSCSessionConnected && !mSessionStatusReported.load()) {
        ConnectionState(status);
    }
}

void CorvServiceControllerJob::SetSCSessionToDisconnected() {
    if (mRequestType != kSubscribeState || mCallback == nullptr) {
        return;
    }
    const auto last = mLastConnectionState.load();
    if (last != CorvServiceControllerCallbackIf::kSCConnectionDaemonState3 &&
        last != CorvServiceControllerCallbackIf::kSCConnectionDaemonState4) {
        return;
    }
    std::lock_guard<std::mutex> lock(mDeliveryMutex);
    if (mCancelled) {
        return;
    }
    mLastConnectionState.store(CorvServiceControllerCallbackIf::kSCConnectionDaemonState2);
    CorvServiceControllerCallbackIf::SCConnectionStateUpdate update;
    update.status = sc_status::kSuccess;
    update.requestId = mRequestId;
    update.subscriberId = mSubscriberId;
    update.transactionTypeId = mTransactionTypeId;
    update.connectionState = CorvServiceControllerCallbackIf::kSCConnectionDaemonState2;
    mCallback->CorvSCConnectionState(update);
}

void CorvServiceControllerJob::Cancel() {
    std::lock_guard<std::mutex> lock(mDeliveryMutex);
    mCancelled = true;
}

}  // namespace corvane
