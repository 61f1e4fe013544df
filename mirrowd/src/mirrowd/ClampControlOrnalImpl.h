#ifndef MIRROWD_CLAMPCONTROLORNALIMPL_H
#define MIRROWD_CLAMPCONTROLORNALIMPL_H

// The DLC program's clamp 15 adapter over the common clamp handler: Init
// starts the clamp control client; each connection of the clamp control
// service starts a subscription of clamp 15, and once the program has
// subscribed every clamp 15 state reaches it. Created, initialised,
// subscribed and released by the program's main thread; the callbacks run
// on the handler's threads.

#include "mirrowd/ClampControlIf.h"
#include "yelvo_common/ClampControlHandler.h"

#include <atomic>
#include <memory>
#include <string>

namespace mirrowd {

class ClampControlOrnalImpl : public ClampControlIf, public yelvo_common::ClampControlHandlerCbIf {
public:
    explicit ClampControlOrnalImpl(ClampControlCbIf& callback);
    ~ClampControlOrnalImpl() override;
    ClampControlOrnalImpl(const ClampControlOrnalImpl&) = delete;
    ClampControlOrnalImpl& operator=(const ClampControlOrnalImpl&) = delete;

    bool Subscribe() override;
    void ClampControlInit() override;

    void ClampStateChangeCb(const std::string& clampName, bool on) override;
    void ClampControlConnectionStateChangeCb(bool connected) override;
    void ClampSubscribedCb() override;

private:
    ClampControlCbIf& mClampControlCb;
    std::atomic<bool> mSubscribed{false};
    std::shared_ptr<yelvo_common::ClampControlHandler> mClampControlHandler;
};

}  // namespace mirrowd

#endif
