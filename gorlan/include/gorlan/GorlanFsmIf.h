#ifndef GORLAN_GORLANFSMIF_H
#define GORLAN_GORLANFSMIF_H

// The trust-store update program's main state machine. Dispatcher thread
// only, except the callbacks it implements for other threads.

#include "fsm/Fsm.h"

#include <memory>
#include <string>

namespace gorlan {

class FsmFactory;

class GorlanFsmIf : public fsm::Fsm {
public:
    using fsm::Fsm::Fsm;

    // A new machine made with the process's factory. Throws what the
    // construction of its components throws.
    static std::unique_ptr<GorlanFsmIf> Create();
    // The same with another factory (tests).
    static std::unique_ptr<GorlanFsmIf> Create(const FsmFactory& factory);

    virtual bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, bool factoryReset,
                          std::string configuration) = 0;
};

// The program: returns the exit code.
int RunGorlan(int argc, char** argv);

}  // namespace gorlan

#endif
