#ifndef SARVIND_VUM_CLIENT_VUMCLIENTIF_H
#define SARVIND_VUM_CLIENT_VUMCLIENTIF_H

// The token service's handle on the vehicle user management client: Start
// hands it the callback that receives the user list and the active user (on
// the client's own thread); Stop ends the reports and returns when no
// callback runs any more. Start and Stop on the owner's thread.

#include "sarvind/vum_client/VehicleUserMgmtCallbackIf.h"

#include <memory>
#include <string>

namespace fsm {
class EventDispatcher;
}
namespace thread_handler {
class ThreadHandler;
}

namespace sarvind {
namespace vum_client {

class VumClientIf {
public:
    virtual ~VumClientIf() = default;
    // False when already started. The dispatcher is not used; the callback
    // must outlive Stop.
    virtual bool Start(std::shared_ptr<fsm::EventDispatcher> dispatcher, VehicleUserMgmtCallbackIf& callback) = 0;
    // Nothing when not started.
    virtual void Stop() = 0;

    // The program's client. Until the vehicle's user management is part of
    // the build it reports no users.
    static std::shared_ptr<VumClientIf> Create(std::shared_ptr<thread_handler::ThreadHandler> threadHandler);
    // A client that reports one configured user, who is the active user.
    static std::unique_ptr<VumClientIf> CreateSingleUser(const std::string& ssoId);
};

}  // namespace vum_client
}  // namespace sarvind

#endif
