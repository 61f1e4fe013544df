#ifndef SARVIND_VUM_CLIENT_VEHICLEUSERMGMTCALLBACKIF_H
#define SARVIND_VUM_CLIENT_VEHICLEUSERMGMTCALLBACKIF_H

// What the vehicle user management client reports, on its own worker thread:
// the SSO id of a new active user, and the SSO ids of all users of the
// latest user list (a new vector each time, not touched afterwards).

#include <memory>
#include <string>
#include <vector>

namespace sarvind {
namespace vum_client {

class VehicleUserMgmtCallbackIf {
public:
    virtual ~VehicleUserMgmtCallbackIf() = default;
    virtual void ActiveUserObjectUpdated(const std::string& ssoId) = 0;
    virtual void UserObjectUpdated(std::shared_ptr<std::vector<std::string>> ssoIds) = 0;
};

}  // namespace vum_client
}  // namespace sarvind

#endif
