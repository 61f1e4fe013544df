#ifndef SARVIND_VUM_CLIENT_USERSSERVICEIF_H
#define SARVIND_VUM_CLIENT_USERSSERVICEIF_H

// The client's access to the users service: what VehicleUserMgmtJorrin does
// over the Tolm library, and what a test's users service in its own process
// does instead. Callbacks go to the registered client on the access's own
// threads; Subscribe and Holds are called on the client's worker, ReadUsers
// on the client's reader thread (one read at a time), the rest on the
// client's owner thread.

#include "sarvind/vum_client/VehicleUserMgmtTolmCallbacksIf.h"

#include <memory>

namespace sarvind {
namespace vum_client {

class UsersServiceIf {
public:
    virtual ~UsersServiceIf() = default;
    virtual void RegisterCallbacks(VehicleUserMgmtTolmCallbacksIf* callbacks) = 0;
    // Begins to follow the service: its connection is reported from then on.
    virtual void start() = 0;
    // No call reaches the client after this returns; a read under way ends
    // soon after.
    virtual void Stop() = 0;
    // True when subscribed and the first answer came in time; the
    // subscription of the resource held before is then let go.
    virtual bool Subscribe(FollowedResource resource) = 0;
    // A subscription of the resource is held and has not ended.
    virtual bool Holds(FollowedResource resource) = 0;
    // The users list when it is known to be one answer of the service, else
    // null; bounded in time.
    virtual std::shared_ptr<UsersAnswer> ReadUsers() = 0;
};

}  // namespace vum_client
}  // namespace sarvind

#endif
