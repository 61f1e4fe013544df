#ifndef MIRROWD_CLAMPCONTROLIF_H
#define MIRROWD_CLAMPCONTROLIF_H

#include <memory>

namespace mirrowd {

// The program's side of clamp 15; called on the clamp client's threads.
class ClampControlCbIf {
public:
    virtual ~ClampControlCbIf() = default;
    virtual void Clamp15StateChangeCb(bool on) = 0;
    virtual void ClampControlConnectionStateChangeCb(bool connected) = 0;
};

// Clamp 15 for the program: started once by Init, subscribed by the main
// loop after each connection of the clamp control service. Subscribe()
// answers true also when clamp 15 is subscribed already (after a
// reconnection the handler subscribes again by itself).
class ClampControlIf {
public:
    // The clamp adapter over the common clamp 15 handler (ClampControlOrnalImpl).
    static std::shared_ptr<ClampControlIf> Create(ClampControlCbIf& callback);

    virtual ~ClampControlIf() = default;
    virtual bool Subscribe() = 0;
    virtual void ClampControlInit() = 0;
};

}  // namespace mirrowd

#endif
