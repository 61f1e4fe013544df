#ifndef ORNAL_CLIENT_ORNALCALLBACKSYNCHRONISATION_H
#define ORNAL_CLIENT_ORNALCALLBACKSYNCHRONISATION_H

// A one-shot rendezvous between a thread that waits for the first answer of
// its request (W) and the thread that delivers the answers (D). D reports the
// first answer and waits for W's decision (deliver or drop); W, having
// decided to deliver, waits until D reports the delivery complete. Later
// answers follow the decision without waiting.
//
// Shared by W and D (shared pointer). All hand-over goes through three
// promise and future pairs; the decision member and the completion flag are
// touched only by D, which delivers one answer after another. W's wait is
// bounded on the steady clock.

#include "lumo_logging/LUMOLogging.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

namespace ornal_client {

// Opaque base of result payloads; the library passes empty pointers.
class CBResultBase {
public:
    virtual ~CBResultBase() = default;
};

template <typename T>
class OrnalCallbackSynchronisation {
public:
    enum eCallbackResult : std::int32_t { CALLBACK_RESULT_OK = 0, CALLBACK_RESULT_TIMEOUT = 2 };
    struct sCallbackResult {
        eCallbackResult result = CALLBACK_RESULT_OK;
        T payload{};
    };
    enum eCallbackStatus : std::int32_t { CALLBACK_UNDECIDED = 0, CALLBACK_ENABLED = 1, CALLBACK_DISABLED = 2 };

    explicit OrnalCallbackSynchronisation(const std::string& name)
        : mResultFuture(mResultPromise.get_future()),
          mDecisionFuture(mDecisionPromise.get_future()),
          mCompletionFuture(mCompletionPromise.get_future()),
          mName(name + " OrnalCallbackSynchronisation: ") {
        lumo_logging::LUMOLogging::LogVerbose(mName + "created");
    }
    ~OrnalCallbackSynchronisation() { lumo_logging::LUMOLogging::LogVerbose(mName + "destroyed"); }
    OrnalCallbackSynchronisation(const OrnalCallbackSynchronisation&) = delete;
    OrnalCallbackSynchronisation& operator=(const OrnalCallbackSynchronisation&) = delete;

    // W: the first answer's report, or result 2 after the time-out (a later
    // call may still take the report). A stored exception is rethrown;
    // std::future_error once the report was taken.
    sCallbackResult WaitForCallback(std::chrono::milliseconds timeout) {
        if (!mResultFuture.valid()) {
            throw std::future_error(std::future_errc::no_state);
        }
        switch (mResultFuture.wait_for(timeout)) {
            case std::future_status::ready:
                lumo_logging::LUMOLogging::LogVerbose(mName + "WaitForCallback ready");
                return mResultFuture.get();
            case std::future_status::timeout:
                lumo_logging::LUMOLogging::LogInfo(mName + "WaitForCallback timeout");
                break;
            case std::future_status::deferred:
                lumo_logging::LUMOLogging::LogWarning(mName + "WaitForCallback deferred");
                break;
        }
        sCallbackResult timedOut;
        timedOut.result = CALLBACK_RESULT_TIMEOUT;
        return timedOut;
    }

    // W: deliver; returns when D has reported the delivery complete.
    void EnableCallback() {
        lumo_logging::LUMOLogging::LogVerbose(mName + "EnableCallback");
        mDecisionPromise.set_value(CALLBACK_ENABLED);
        mCompletionFuture.get();
    }

    // W: drop; does not wait.
    void DisableCallback() {
        lumo_logging::LUMOLogging::LogVerbose(mName + "DisableCallback");
        mDecisionPromise.set_value(CALLBACK_DISABLED);
    }

    // D, once per answer: whether to deliver it. On the first answer reports
    // it to W and waits for W's decision.
    bool CheckCallbackEnabled(eCallbackResult result, T payload) {
        switch (mDecision) {
            case CALLBACK_ENABLED:
                return true;
            case CALLBACK_DISABLED:
                return false;
            case CALLBACK_UNDECIDED: {
                sCallbackResult report;
                report.result = result;
                report.payload = std::move(payload);
                mResultPromise.set_value(std::move(report));
                mDecision = mDecisionFuture.get();
                return mDecision == CALLBACK_ENABLED;
            }
        }
        lumo_logging::LUMOLogging::LogFatal(mName + "CheckCallbackEnabled unknown value");
        return false;
    }

    // D: the enabled answer has been delivered (also when its delivery
    // failed); only the first call counts.
    void SetCallbackCompleted() {
        if (!mCompletionOutstanding) {
            return;
        }
        lumo_logging::LUMOLogging::LogVerbose(mName + "SetCallbackCompleted");
        mCompletionOutstanding = false;
        mCompletionPromise.set_value(true);
    }

private:
    eCallbackStatus mDecision = CALLBACK_UNDECIDED;
    bool mCompletionOutstanding = true;
    std::promise<sCallbackResult> mResultPromise;
    std::future<sCallbackResult> mResultFuture;
    std::promise<eCallbackStatus> mDecisionPromise;
    std::future<eCallbackStatus> mDecisionFuture;
    std::promise<bool> mCompletionPromise;
    std::future<bool> mCompletionFuture;
    const std::string mName;
};

// Completes an enabled delivery on every way out of it, a throwing user
// callback included, so that the waiting subscriber never waits for ever.
template <typename T>
class CallbackCompletion {
public:
    explicit CallbackCompletion(std::shared_ptr<OrnalCallbackSynchronisation<T>> sync) : mSync(std::move(sync)) {}
    ~CallbackCompletion() { mSync->SetCallbackCompleted(); }
    CallbackCompletion(const CallbackCompletion&) = delete;
    CallbackCompletion& operator=(const CallbackCompletion&) = delete;

private:
    std::shared_ptr<OrnalCallbackSynchronisation<T>> mSync;
};

}  // namespace ornal_client

#endif
