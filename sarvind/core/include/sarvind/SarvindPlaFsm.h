#ifndef SARVIND_SARVINDPLAFSM_H
#define SARVIND_SARVINDPLAFSM_H

#include "sarvind/SarvindPlaFsmIf.h"

#include "fsm/FsmEventData.h"

#include <atomic>
#include <functional>
#include <future>
#include <memory>

namespace sarvind {

// Payload of the health probe: the promise the dispatcher thread fulfils.
// Destroyed unfulfilled, it breaks the probing thread's future.
class HealthStatusEventData : public fsm::FsmEventData {
public:
    std::promise<void> mPromise;
};

// See SarvindPlaFsmIf. Owned by a shared pointer (the fsm framework's rule);
// states, OnTerminate and the callbacks run on the dispatcher thread.
class SarvindPlaFsm : public SarvindPlaFsmIf {
public:
    enum Event : int {
        eInitialize = 0,
        eHealthStatus = 1,
        eShutdown = 2,
    };

    SarvindPlaFsm();
    ~SarvindPlaFsm() override = default;

    void OnTerminate() override;
    bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::function<void()> initCallback,
                  int healthCheckTimeout) override;
    void RequestStop(std::function<void()> stopCallback) override;
    bool CheckHealthStatus() override;

    void FsmStateIdle(int eventId, int eventInfo);
    void DefaultEventHandler(int eventId, int eventInfo);

private:
    std::function<void()> mInitCallback;
    // Written by the first RequestStop before it raises eShutdown, read on
    // the dispatcher thread after that event: the event queue orders them.
    std::function<void()> mStopCallback;
    int mHealthCheckTimeout;
    std::atomic<bool> mStopRequested;
};

}  // namespace sarvind

#endif
