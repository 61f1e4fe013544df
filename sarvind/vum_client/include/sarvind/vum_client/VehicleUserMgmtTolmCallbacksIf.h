#ifndef SARVIND_VUM_CLIENT_VEHICLEUSERMGMTTOLMCALLBACKSIF_H
#define SARVIND_VUM_CLIENT_VEHICLEUSERMGMTTOLMCALLBACKSIF_H

// What the Tolm access of the vehicle user management service reports to
// its client, on threads of the Tolm library. Implementations only record or
// queue and return at once.

#include "sarvind/vum_client/UserData.h"

#include <memory>
#include <string>
#include <vector>

namespace sarvind {
namespace vum_client {

class VehicleUserMgmtTolmCallbacksIf {
public:
    virtual ~VehicleUserMgmtTolmCallbacksIf() = default;
    virtual void ConnectionNotification(bool connected) = 0;
    // The element id of the active user.
    virtual void ActiveUserNotification(const std::string& uuid) = 0;
    // A users answer: one with elements, or an empty one on a subscription
    // whose service had listed users.
    virtual void UsersNotification(std::shared_ptr<std::vector<UserData>> users) = 0;
    // A users answer holding elements that could not be read: the users
    // that could. It is not the whole list, so it removes nobody.
    virtual void PartialUsersNotification(std::shared_ptr<std::vector<UserData>> users) = 0;
    // The users subscription ended without being asked to (the server said
    // "Gone", or dropped it): a new one is due while the service is
    // connected.
    virtual void UsersSubscriptionEnded() = 0;
};

}  // namespace vum_client
}  // namespace sarvind

#endif
