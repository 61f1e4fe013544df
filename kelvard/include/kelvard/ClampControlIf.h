#ifndef KELVARD_CLAMPCONTROLIF_H
#define KELVARD_CLAMPCONTROLIF_H

// The registration program's view of clamp 15. The adapter behind it
// follows the clamp control service through the clamp control client
// library; this program reaches it only through these two interfaces.

#include <memory>

namespace kelvard {

// Implemented by the main state machine. Called on a thread of the Tolm
// client library: it only hands the state over to the dispatcher thread.
class ClampControlCbIf {
public:
    virtual ~ClampControlCbIf() = default;
    virtual void ClampStateChangeCb(bool isOn) = 0;
};

class ClampControlIf {
public:
    // A new adapter reporting to owner, which outlives it; nothing is
    // subscribed yet.
    static std::shared_ptr<ClampControlIf> Create(ClampControlCbIf& owner);
    virtual ~ClampControlIf() = default;
    // Starts following clamp 15 once; every change then reaches the owner.
    virtual bool Subscribe() = 0;
};

}  // namespace kelvard

#endif
