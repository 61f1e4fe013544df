#ifndef CLAMPCONTROLCLIENT_CLAMPCONTROLCLIENT_H
#define CLAMPCONTROLCLIENT_CLAMPCONTROLCLIENT_H

// The clamp control client: tells a program whether clamp 15 is switched on
// and whether the Tolm service that reports it is reachable.
//
// Use: construct; AssignCallback(this); Start(); after
// ConnectionStateNotification(true), SubscribeClampControl() from a thread
// other than the Tolm callback executor's (it waits up to 5 s for the
// element's uuid and 5 s for its first notification); on shutdown
// UnsubscribeClampControl(uuid), AssignCallback(nullptr), Stop(), release.
// The callback object must outlive the client or be removed first. The
// caller's operations may come from any thread.
//
// The client shares the process's Tolm client infrastructure with every
// other client library of the process; Stop() ends this client's use of it
// (it is torn down when its last user stops).

#include "clampcontrolclient/ClampControlCallbackIf.h"
#include "clampcontrolclient/ClampControlClientIf.h"
#include "ornal_client/HollenExport.h"

#include <memory>
#include <string>

namespace clampcontrolclient {

class HOLLEN_EXPORT ClampControlClient : public ClampControlClientIf {
public:
    // Builds on "/var/run/lumo/config/ornal-client/ClientConfig.json"; an
    // error of that bootstrap step is thrown.
    ClampControlClient();
    ~ClampControlClient() override;
    ClampControlClient(const ClampControlClient&) = delete;
    ClampControlClient& operator=(const ClampControlClient&) = delete;

    void Start() override;
    void Stop() override;
    void AssignCallback(ClampControlCallbackIf* callback) override;
    std::string SubscribeClampControl() override;
    void UnsubscribeClampControl(const std::string& uuid) override;

private:
    std::shared_ptr<ClampControlClientIf> mImpl;
};

}  // namespace clampcontrolclient

#endif
