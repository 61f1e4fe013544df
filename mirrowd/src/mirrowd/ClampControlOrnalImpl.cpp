#include "mirrowd/ClampControlOrnalImpl.h"

#include "lumo_logging/LUMOLogging.h"

namespace mirrowd {

using lumo_logging::LUMOLogging;

std::shared_ptr<ClampControlIf> ClampControlIf::Create(ClampControlCbIf& callback) {
    return std::make_shared<ClampControlOrnalImpl>(callback);
}

ClampControlOrnalImpl::ClampControlOrnalImpl(ClampControlCbIf& callback)
    : mClampControlCb(callback), mClampControlHandler(std::make_shared<yelvo_common::ClampControlHandler>(this)) {}

ClampControlOrnalImpl::~ClampControlOrnalImpl() {
    // A callback under way still reads the handler pointer: it ends before
    // the pointer is released.
    mClampControlHandler->DetachOwner();
    mClampControlHandler.reset();
}

void ClampControlOrnalImpl::ClampControlInit() {
    LUMOLogging::LogInfo("ClampControlOrnalImpl:ClampControlInit");
    mClampControlHandler->ClampControlInit();
}

bool ClampControlOrnalImpl::Subscribe() {
    LUMOLogging::LogInfo("ClampControlOrnalImpl:Subscribe");
    if (mSubscribed.exchange(true)) {
        // The handler subscribes clamp 15 again by itself after each
        // reconnection, so the program is subscribed: a false answer here
        // would only make the main loop retry every 10 s for ever.
        LUMOLogging::LogInfo("ClampControlOrnalImpl: Already subscribed to Clamp 15");
    }
    return true;
}

void ClampControlOrnalImpl::ClampStateChangeCb(const std::string& /*clampName*/, bool on) {
    LUMOLogging::LogInfo("ClampControlOrnalImpl:ClampStateChangeCb");
    if (mSubscribed) {
        mClampControlCb.Clamp15StateChangeCb(on);
    }
}

void ClampControlOrnalImpl::ClampControlConnectionStateChangeCb(bool connected) {
    LUMOLogging::LogInfo(std::string("ClampControlOrnalImpl:ClampControlConnectionStateChangeCb: Ornal service "
                                     "connection state changed to ") +
                         (connected ? "1" : "0"));
    if (connected) {
        mClampControlHandler->SubscribeNB();
    }
    mClampControlCb.ClampControlConnectionStateChangeCb(connected);
}

void ClampControlOrnalImpl::ClampSubscribedCb() {
    LUMOLogging::LogInfo("ClampControlOrnalImpl: Subscribed to Clamp 15");
}

}  // namespace mirrowd
