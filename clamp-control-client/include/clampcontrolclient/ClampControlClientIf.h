#ifndef CLAMPCONTROLCLIENT_CLAMPCONTROLCLIENTIF_H
#define CLAMPCONTROLCLIENT_CLAMPCONTROLCLIENTIF_H

// What the clamp control client offers: follow the clamp 15 state of the
// Tolm service "ClampControl".

#include "clampcontrolclient/ClampControlCallbackIf.h"
#include "ornal_client/HollenExport.h"

#include <string>

namespace clampcontrolclient {

class HOLLEN_EXPORT ClampControlClientIf {
public:
    virtual ~ClampControlClientIf();
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void AssignCallback(ClampControlCallbackIf* callback) = 0;
    // The uuid of the subscribed clamp 15 element, empty when nothing was
    // subscribed; throws std::runtime_error "ClampControl client not ready"
    // while the service is not available.
    virtual std::string SubscribeClampControl() = 0;
    virtual void UnsubscribeClampControl(const std::string& uuid) = 0;
};

}  // namespace clampcontrolclient

#endif
