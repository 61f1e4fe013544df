#include "kelvard/ClampControlOrnalImpl.h"

#include "lumo_logging/LUMOLogging.h"

namespace kelvard {

using lumo_logging::LUMOLogging;

std::shared_ptr<ClampControlIf> ClampControlIf::Create(ClampControlCbIf& owner) {
    return std::make_shared<ClampControlOrnalImpl>(owner);
}

ClampControlOrnalImpl::ClampControlOrnalImpl(ClampControlCbIf& owner)
    : mOwner(owner), mClampControlHandler(std::make_shared<yelvo_common::ClampControlHandler>(this)) {}

ClampControlOrnalImpl::~ClampControlOrnalImpl() {
    mStarted = false;
    // A callback under way still reads the handler pointer: it ends before
    // the pointer is released.
    mClampControlHandler->DetachOwner();
    mClampControlHandler.reset();
}

bool ClampControlOrnalImpl::Subscribe() {
    LUMOLogging::LogInfo("ClampControlOrnalImpl:Subscribe");
    // Set before the client starts, so that no first state is dropped.
    if (mStarted.exchange(true)) {
        LUMOLogging::LogInfo("ClampControlOrnalImpl: Already subscribed to Clamp 15");
        return false;
    }
    mClampControlHandler->ClampControlInit();
    return true;
}

void ClampControlOrnalImpl::ClampStateChangeCb(const std::string& /*clampName*/, bool isOn) {
    if (mStarted) {
        mOwner.ClampStateChangeCb(isOn);
    }
}

void ClampControlOrnalImpl::ClampControlConnectionStateChangeCb(bool connected) {
    LUMOLogging::LogInfo(std::string("ClampControlOrnalImpl: Ornal service connection state changed to ") +
                         (connected ? "1" : "0"));
    if (connected) {
        mClampControlHandler->SubscribeNB();
    }
}

void ClampControlOrnalImpl::ClampSubscribedCb() {
    LUMOLogging::LogInfo("ClampControlOrnalImpl: Subscribed to Clamp 15");
}

}  // namespace kelvard
