#ifndef SARVIND_VUM_CLIENT_VEHICLEUSERMGMTTOLMCALLBACKSIF_H
#define SARVIND_VUM_CLIENT_VEHICLEUSERMGMTTOLMCALLBACKSIF_H

// What the Tolm access of the vehicle user management service reports to
// its client, on threads of the Tolm library. Implementations only record or
// queue and return at once.

#include "sarvind/vum_client/UserData.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace sarvind {
namespace vum_client {

// The resources of the service whose subscriptions the client holds for as
// long as the service is connected.
enum class FollowedResource : std::size_t { kUsers = 0, kActiveUsers = 1 };
inline constexpr std::size_t kFollowedResources = 2;

// One users answer of the service as the client takes it.
struct UsersAnswer {
    // The elements whose id can be read, in order: each names a listed
    // user, whatever its other fields.
    std::vector<UserData> users;
    // The ids of those among them whose "ssoId" is there but not a string
    // (their ssoid is left empty): listed users whose token is not known
    // from this answer.
    std::vector<std::string> ssoIdUnread;
    // Elements without a readable id: nobody can tell whose they are.
    std::size_t withoutId = 0;
    // False for a list joined from pages that the server pushes one by one:
    // it may mix two answers of the server, whatever its count.
    bool oneAnswer = true;
};

class VehicleUserMgmtTolmCallbacksIf {
public:
    virtual ~VehicleUserMgmtTolmCallbacksIf() = default;
    virtual void ConnectionNotification(bool connected) = 0;
    // The element id of the active user.
    virtual void ActiveUserNotification(const std::string& uuid) = 0;
    // A users answer that is one answer of the server and whose every
    // element could be read: one with elements, or an empty one on a
    // subscription whose service had listed users.
    virtual void UsersNotification(std::shared_ptr<std::vector<UserData>> users) = 0;
    // Any users answer, as it was read: the client decides what it shows.
    virtual void UsersAnswerNotification(std::shared_ptr<const UsersAnswer> answer) = 0;
    // A subscription of the resource ended without being asked to (the
    // server said "Gone", or the library dropped it): a new one is due
    // while the service is connected.
    virtual void SubscriptionEnded(FollowedResource resource) = 0;
};

}  // namespace vum_client
}  // namespace sarvind

#endif
