/*
 * Runs a machine with a single working state on an event dispatcher. StartFsm raises eInitialize,
 * which runs the init callback; CheckHealthStatus sends an event through the dispatcher and waits
 * for its answer; RequestStop queues eShutdown, which ends dispatching and stops the machine. The
 * stop callback runs in OnTerminate.
 */
#include "sarvind/SarvindPlaFsm.h"

#include "lumo_logging/LUMOLogging.h"

#include <chrono>

namespace sarvind {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

SarvindPlaFsm::SarvindPlaFsm() : SarvindPlaFsmIf("SarvindPlaFsm"), mHealthCheckTimeout(0), mStopRequested(false) {}

bool SarvindPlaFsm::StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::function<void()> initCallback,
                             int healthCheckTimeout) {
    if (!dispatcher || !initCallback || healthCheckTimeout < 0 ||
        mFsmState != static_cast<FsmStateMethod>(&fsm::Fsm::FsmStateNotStarted)) {
        return false;
    }
    LUMOLogging::LogDebug(mLogPrefix + "StartFsm");
    if (!SetupFsm(std::move(dispatcher), nullptr, 0)) {
        // The dispatcher has logged why; the machine stays not started.
        return false;
    }
    // Callback and state must be in place before eInitialize is raised, because FsmStateIdle
    // handles that event and takes the callback from the member.
    mInitCallback = std::move(initCallback);
    mHealthCheckTimeout = healthCheckTimeout;
    SetFsmState(&SarvindPlaFsm::FsmStateIdle, "FsmStateIdle");
    RaiseEvent(eInitialize, 0);
    return true;
}

void SarvindPlaFsm::RequestStop(std::function<void()> stopCallback) {
    LUMOLogging::LogDebug(mLogPrefix + "RequestStop");
    // The atomic exchange lets only the first request through; a later caller's callback is
    // discarded and not run.
    if (mStopRequested.exchange(true)) {
        return;
    }
    mStopCallback = std::move(stopCallback);
    RaiseAsyncEvent(eShutdown, 0);
}

bool SarvindPlaFsm::CheckHealthStatus() {
    LUMOLogging::LogDebug(mLogPrefix + "CheckHealthStatus");
    // A timeout of 0 turns the check off: it reports healthy without asking the dispatcher.
    if (mHealthCheckTimeout == 0) {
        return true;
    }
    auto data = std::make_unique<HealthStatusEventData>();
    // Fetched before the event data, and the promise in it, is moved away.
    std::future<void> answer = data->mPromise.get_future();
    RaiseAsyncEvent(eHealthStatus, 0, std::move(data));
    try {
        if (answer.wait_for(std::chrono::milliseconds(mHealthCheckTimeout)) != std::future_status::ready) {
            LUMOLogging::LogInfo(mLogPrefix + ": timed out");
            // Nobody waits for this answer any more, so the queued check is withdrawn.
            ClearAsyncEvents(eHealthStatus);
            return false;
        }
        // Ready does not yet mean answered: a promise destroyed without a value also makes the
        // future ready, and get() then throws the future_error caught below.
        answer.get();
        return true;
    } catch (const std::future_error&) {
        LUMOLogging::LogInfo(mLogPrefix + ": failed to process");
        return false;
    }
}

void SarvindPlaFsm::FsmStateIdle(int eventId, int eventInfo) {
    switch (eventId) {
    case eInitialize: {
        LUMOLogging::LogDebug(mLogPrefix + "processing eInitialize");
        auto callback = std::move(mInitCallback);
        // A moved-from std::function has an unspecified state, so it is emptied explicitly; the
        // callback runs once at most.
        mInitCallback = nullptr;
        if (callback) {
            callback();
        }
        break;
    }
    case eHealthStatus: {
        LUMOLogging::LogDebug(mLogPrefix + "processing eHealthStatus");
        const auto dispatcher = GetDispatcher();
        // Takes the event data over from the dispatcher, so it is freed at the end of this case,
        // after the promise has been answered.
        std::unique_ptr<fsm::FsmEventData> data =
            dispatcher ? std::move(dispatcher->mCurrentEventData) : nullptr;
        if (auto* health = dynamic_cast<HealthStatusEventData*>(data.get())) {
            health->mPromise.set_value();
        }
        break;
    }
    default:
        DefaultEventHandler(eventId, eventInfo);
        break;
    }
}

void SarvindPlaFsm::DefaultEventHandler(int eventId, int eventInfo) {
    if (eventId == eShutdown) {
        LUMOLogging::LogInfo(mLogPrefix + "Handling shutdown");
        if (const auto dispatcher = GetDispatcher()) {
            dispatcher->ExitDispatching(true);
        }
        StopFsm();
        return;
    }
    LUMOLogging::LogError(LUMOLogEntry(mLogPrefix)
                          << "Unknown event: " << eventId << ", eventInfo: " << eventInfo);
}

void SarvindPlaFsm::OnTerminate() {
    LUMOLogging::LogDebug(mLogPrefix + "OnTerminate");
    // Health checks still queued will not be answered now; once their promises are destroyed, a
    // waiting CheckHealthStatus returns false without sitting out its timeout.
    ClearAsyncEvents(eHealthStatus);
    auto callback = std::move(mStopCallback);
    mStopCallback = nullptr;
    if (callback) {
        callback();
    }
}

}  // namespace sarvind
