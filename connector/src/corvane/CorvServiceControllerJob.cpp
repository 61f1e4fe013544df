#include "corvane/CorvServiceControllerJob.h"
#include "corvane/CallbackGate.h"
#include "corvane/SubscriberCalls.h"

#include "lumo_logging/LUMOLogging.h"

namespace corvane {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

CorvServiceControllerJob::CorvServiceControllerJob(CorvServiceControllerCallbackIf* callback)
    : CorvJob(kTimeoutMs),
      mCallback(callback),
      mCalls(std::make_shared<SubscriberCalls>()),
      mDeadline((GetCurrentTime() + std::chrono::milliseconds(kTimeoutMs)).time_since_epoch().count()) {
    mUrlResult.status = sc_status::kDaemonStatus5;
}

void CorvServiceControllerJob::RestartDeadline() {
    SetTimeStampToCurrentTime();
    mDeadline.store((GetCurrentTime() + std::chrono::milliseconds(kTimeoutMs)).time_since_epoch().count());
}

CorvServiceControllerJob::~CorvServiceControllerJob() = default;

bool CorvServiceControllerJob::CompleteJob(SCUrlResult result, std::optional<std::uint64_t> link) {
    if (mCallback != nullptr) {
        // Claimed in the step that starts the call, against a loss: an answer
        // read on a lost link leaves the request unanswered, to be sent again
        // on the next link or answered at its deadline.
        bool lostLink = false;
        const bool made = mCalls->CallAnswer(
            mCallback, link,
            [&](bool linkCurrent) {
                lostLink = !linkCurrent;
                return linkCurrent && !mAnswered.exchange(true);
            },
            [&] { CallbackGate::InvocationUrl(mCallback, result); });
        if (!made) {
            LUMOLogging::LogDebug(LUMOLogEntry("CorvServiceControllerJob::CompleteJob answer for request ")
                                  << mRequestId
                                  << (lostLink ? " dropped, read on a lost link" : " dropped, the request had its answer"));
            return false;
        }
        Complete();
        return true;
    }
    {
        std::lock_guard<ConnectorMutex> lock(mResultMutex);
        if (mAnswered.load()) {
            LUMOLogging::LogDebug(LUMOLogEntry("CorvServiceControllerJob::CompleteJob answer for request ")
                                  << mRequestId << " dropped, the request had its answer");
            return false;
        }
        // Taken in one step against a loss, as a callback's answer is.
        if (!mCalls->OnLink(link, [&] {
                mAnswered.store(true);
                return true;
            })) {
            LUMOLogging::LogDebug(LUMOLogEntry("CorvServiceControllerJob::CompleteJob answer for request ")
                                  << mRequestId << " dropped, read on a lost link");
            return false;
        }
        mUrlResult.status = result.status;
        mUrlResult.operationTypeId = result.operationTypeId;
        mUrlResult.url = result.url;
    }
    Complete();
    return true;
}

void CorvServiceControllerJob::CompleteJob(CorvServiceControllerCallbackIf::SCConnectionStateUpdate update,
                                           std::optional<std::uint64_t> link) {
    if (mCallback != nullptr) {
        ReportConnectionState(std::move(update), link);
    }
    Complete();
}

void CorvServiceControllerJob::ReportConnectionState(CorvServiceControllerCallbackIf::SCConnectionStateUpdate update,
                                                     std::optional<std::uint64_t> link) {
    {
        std::lock_guard<ConnectorMutex> lock(mStateOrderMutex);
        if (mCancelled.load()) {
            return;
        }
        // Read on a link lost since: dropped before it is put, or it would
        // take the place of the loss's report put meanwhile.
        if (link && *link != mCalls->Link()) {
            return;
        }
        mConnectionStates.Put({std::move(update), link});
    }
    DeliverConnectionStates();
}

void CorvServiceControllerJob::DeliverConnectionStates() {
    mConnectionStates.Drain([this](const Report<CorvServiceControllerCallbackIf::SCConnectionStateUpdate>& pending) {
        SubscriberCalls::Check check;
        check.link = pending.link;
        // What the callback holds, recorded in the step that decides the
        // call: a loss decided after it reports the loss of this state.
        check.decided = [&] {
            if (pending.update.status == sc_status::kSuccess) {
                mLastConnectionState.store(pending.update.connectionState);
            }
        };
        mCalls->CallForJob(*this, [&] { CallbackGate::ConnectionState(mCallback, pending.update); }, check);
    });
}

void CorvServiceControllerJob::CompleteJob(CorvServiceControllerCallbackIf::SCActivationStateUpdate update,
                                           std::optional<std::uint64_t> link) {
    if (mCallback != nullptr && !mCancelled.load()) {
        mActivationStates.Put({std::move(update), link});
        mActivationStates.Drain(
            [this](const Report<CorvServiceControllerCallbackIf::SCActivationStateUpdate>& pending) {
                SubscriberCalls::Check check;
                check.link = pending.link;
                mCalls->CallForJob(*this, [&] { CallbackGate::ActivationState(mCallback, pending.update); }, check);
            });
    }
    Complete();
}

SCUrlResult CorvServiceControllerJob::WaitUrlResult() {
    Wait();
    std::lock_guard<ConnectorMutex> lock(mResultMutex);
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
    SubscriberCalls::Check check;
    check.sessionStatus = status;
    check.decided = [this] { mSessionStatusReported.store(true); };
    mCalls->CallForJob(*this, [&] { CallbackGate::SCSessionStatus(mCallback, status); }, check);
}

void CorvServiceControllerJob::InitialSCSessionStatus(SCSessionStatus status) {
    if (status == kSCSessionConnected && !mSessionStatusReported.load()) {
        ConnectionState(status);
    }
}

void CorvServiceControllerJob::SetSCSessionToDisconnected() {
    PutLoss();
    DeliverConnectionStates();
}

void CorvServiceControllerJob::PutLoss() {
    if (mRequestType != kSubscribeState || mCallback == nullptr) {
        return;
    }
    std::lock_guard<ConnectorMutex> lock(mStateOrderMutex);
    if (mCancelled.load()) {
        return;
    }
    const auto last = mLastConnectionState.load();
    if (last != CorvServiceControllerCallbackIf::kSCConnectionDaemonState3 &&
        last != CorvServiceControllerCallbackIf::kSCConnectionDaemonState4) {
        return;
    }
    CorvServiceControllerCallbackIf::SCConnectionStateUpdate update;
    update.status = sc_status::kSuccess;
    update.requestId = mRequestId;
    update.subscriberId = mSubscriberId;
    update.transactionTypeId = mTransactionTypeId;
    update.connectionState = CorvServiceControllerCallbackIf::kSCConnectionDaemonState2;
    // Put with no link to check: it is told also once the next link is up,
    // unless a state read on that link, put later, takes its place.
    mConnectionStates.Put({std::move(update), std::nullopt});
}

void CorvServiceControllerJob::Cancel() {
    const std::function<void()> wait = mCalls->End({this});
    if (wait) {
        wait();
    }
}

}  // namespace corvane
