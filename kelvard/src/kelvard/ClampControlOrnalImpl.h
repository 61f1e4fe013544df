#ifndef KELVARD_CLAMPCONTROLORNALIMPL_H
#define KELVARD_CLAMPCONTROLORNALIMPL_H

// The registration program's clamp 15 adapter over the common clamp
// handler: Subscribe starts the clamp control client once, and from then on
// every clamp 15 state reaches the owner. Created, subscribed and destroyed
// by the main state machine; its callbacks run on the handler's threads.

#include "kelvard/ClampControlIf.h"
#include "yelvo_common/ClampControlHandler.h"

#include <atomic>
#include <memory>
#include <string>

namespace kelvard {

class ClampControlOrnalImpl : public ClampControlIf, public yelvo_common::ClampControlHandlerCbIf {
public:
    explicit ClampControlOrnalImpl(ClampControlCbIf& owner);
    ~ClampControlOrnalImpl() override;
    ClampControlOrnalImpl(const ClampControlOrnalImpl&) = delete;
    ClampControlOrnalImpl& operator=(const ClampControlOrnalImpl&) = delete;

    bool Subscribe() override;

    void ClampStateChangeCb(const std::string& clampName, bool isOn) override;
    void ClampControlConnectionStateChangeCb(bool connected) override;
    void ClampSubscribedCb() override;

private:
    ClampControlCbIf& mOwner;
    std::atomic<bool> mStarted{false};
    std::shared_ptr<yelvo_common::ClampControlHandler> mClampControlHandler;
};

}  // namespace kelvard

#endif
