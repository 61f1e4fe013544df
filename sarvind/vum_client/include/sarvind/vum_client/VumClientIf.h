#ifndef SARVIND_VUM_CLIENT_VUMCLIENTIF_H
#define SARVIND_VUM_CLIENT_VUMCLIENTIF_H

// The token service's handle on the vehicle user management client: Start
// hands it the callback that receives the user list and the active user (on
// the client's own thread); Stop ends the reports and returns when no
// callback runs any more. Start and Stop on the owner's thread.

#include "sarvind/vum_client/VehicleUserMgmtCallbackIf.h"

#include <memory>
#include <string>

namespace sarvind {
namespace vum_client {

class VumClientIf {
public:
    virtual ~VumClientIf() = default;
    // False when already started.
    virtual bool Start(VehicleUserMgmtCallbackIf& callback) = 0;
    virtual void Stop() = 0;

    // Until the vehicle's user management is reachable: a client that
    // reports one configured user, who is the active user.
    static std::unique_ptr<VumClientIf> CreateSingleUser(const std::string& ssoId);
};

}  // namespace vum_client
}  // namespace sarvind

#endif
