#ifndef SARVIND_VUM_CLIENT_VEHICLEUSERMGMTCALLBACKIF_H
#define SARVIND_VUM_CLIENT_VEHICLEUSERMGMTCALLBACKIF_H

// What the vehicle user management client reports, on its own worker thread:
// the SSO id of a new active user, the SSO ids of all users of the latest
// user list (the whole list: the others are gone), and the SSO ids of users
// known to be listed while the whole list is in doubt (nobody is gone on
// that account). Each list is a new vector, not touched afterwards.

#include <memory>
#include <string>
#include <vector>

namespace sarvind {
namespace vum_client {

// The client as the receiver of its reports sees it: told when the receiver
// has forgotten every user and the active user it was handed (a factory
// reset carried out), so that it reads them again. Returns at once; any
// thread.
class UsersForgottenIf {
public:
    virtual ~UsersForgottenIf() = default;
    virtual void UsersForgotten() = 0;
};

class VehicleUserMgmtCallbackIf {
public:
    virtual ~VehicleUserMgmtCallbackIf() = default;
    virtual void ActiveUserObjectUpdated(const std::string& ssoId) = 0;
    virtual void UserObjectUpdated(std::shared_ptr<std::vector<std::string>> ssoIds) = 0;
    virtual void UserObjectsAdded(std::shared_ptr<std::vector<std::string>> ssoIds) = 0;
    // The client registers itself at its start and null at its stop; once
    // this returns with null, no call reaches the one registered before. A
    // receiver that forgets nothing may ignore it.
    virtual void FollowResets(UsersForgottenIf* client) { static_cast<void>(client); }
};

}  // namespace vum_client
}  // namespace sarvind

#endif
