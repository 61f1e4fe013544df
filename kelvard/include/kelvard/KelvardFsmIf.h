#ifndef KELVARD_KELVARDFSMIF_H
#define KELVARD_KELVARDFSMIF_H

// The registration program's main state machine, owner of all its
// components. Created on the main thread, then run by the dispatcher.

#include "fsm/Fsm.h"

#include <memory>

namespace kelvard {

class FsmFactory;

class KelvardFsmIf : public fsm::Fsm {
public:
    // Over the process-wide factory.
    static std::unique_ptr<KelvardFsmIf> Create(bool factoryReset);
    // Over a given factory, which outlives the machine (tests).
    static std::unique_ptr<KelvardFsmIf> Create(const FsmFactory& factory, bool factoryReset);

    using fsm::Fsm::Fsm;
    virtual bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher) = 0;
};

// The program: logging, dispatcher, main state machine, dispatch loop.
// Returns the exit code.
int RunKelvard(int argc, char** argv);

}  // namespace kelvard

#endif
