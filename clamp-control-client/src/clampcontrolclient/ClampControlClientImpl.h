#ifndef CLAMPCONTROLCLIENT_CLAMPCONTROLCLIENTIMPL_H
#define CLAMPCONTROLCLIENT_CLAMPCONTROLCLIENTIMPL_H

// The clamp control client's implementation: holds a share of the process's
// Tolm client infrastructure (one user of it) and the access object. A
// construction that failed leaves no access object; every operation then
// does nothing, except SubscribeClampControl, which reports the client as
// not ready, and Stop, which still gives back the share of the
// infrastructure.

#include "ClampControlAccess.h"
#include "clampcontrolclient/ClampControlClientIf.h"
#include "ornal_client/ClientServiceBase.h"

#include <atomic>
#include <memory>
#include <string>

namespace clampcontrolclient {

class ClampControlClientImpl : public ClampControlClientIf {
public:
    explicit ClampControlClientImpl(const std::string& configurationFile);
    ~ClampControlClientImpl() override;

    void Start() override;
    // Ends this client's use of the shared infrastructure, once.
    void Stop() override;
    void AssignCallback(ClampControlCallbackIf* callback) override;
    std::string SubscribeClampControl() override;
    void UnsubscribeClampControl(const std::string& uuid) override;

private:
    std::shared_ptr<ornal_client::ClientServiceBase> mBase;
    std::shared_ptr<ClampControlAccess> mAccess;
    std::atomic<bool> mStopped{false};
};

}  // namespace clampcontrolclient

#endif
