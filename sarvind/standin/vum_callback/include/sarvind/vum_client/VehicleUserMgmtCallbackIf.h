#ifndef SARVIND_VUM_CLIENT_VEHICLEUSERMGMTCALLBACKIF_H
#define SARVIND_VUM_CLIENT_VEHICLEUSERMGMTCALLBACKIF_H

// Used only while the vehicle user management client is not part of the
// build: how the client reports the vehicle's users to the cache.

#include <memory>
#include <string>
#include <vector>

namespace sarvind {
namespace vum_client {

// Implemented by the cache controller; called on the client's worker thread.
class VehicleUserMgmtCallbackIf {
public:
    virtual ~VehicleUserMgmtCallbackIf() = default;
    // The SSO id of the new active user.
    virtual void ActiveUserObjectUpdated(std::string const& ssoId) = 0;
    // The SSO ids of all users, in list order; the receiver keeps the vector.
    virtual void UserObjectUpdated(std::shared_ptr<std::vector<std::string>> ssoIds) = 0;
};

}  // namespace vum_client
}  // namespace sarvind

#endif
