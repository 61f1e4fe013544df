#ifndef SARVIND_SARVINDPLAFSMIF_H
#define SARVIND_SARVINDPLAFSMIF_H

#include "fsm/EventDispatcher.h"
#include "fsm/Fsm.h"

#include <functional>
#include <memory>
#include <string>

namespace sarvind {

// The lifecycle state machine: couples the process lifecycle to the event
// dispatcher. It runs the owner's initialise callback as its first event,
// turns a stop request from another thread into the end of the dispatch
// loop followed by the owner's stop callback, and probes the dispatcher
// thread's liveness for other threads.
class SarvindPlaFsmIf : public fsm::Fsm {
public:
    explicit SarvindPlaFsmIf(std::string name) : fsm::Fsm(std::move(name)) {}

    // Dispatcher thread. False (nothing logged, nothing changed) for an empty
    // dispatcher or callback, a negative time-out (milliseconds; 0 disables
    // the probe), or when already started.
    virtual bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::function<void()> initCallback,
                          int healthCheckTimeout) = 0;
    // Any thread, one caller at a time; only the first call counts.
    virtual void RequestStop(std::function<void()> stopCallback) = 0;
    // Any thread but the dispatcher's: blocks until the dispatcher thread
    // answers (true) or the time-out passes (false).
    virtual bool CheckHealthStatus() = 0;
};

}  // namespace sarvind

#endif
