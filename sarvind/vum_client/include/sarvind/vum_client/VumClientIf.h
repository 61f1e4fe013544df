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

    // The program's client: follows the users and the active user of the
    // Tolm service "VehicleUserManagement"; its worker thread runs on the
    // thread handler.
    static std::shared_ptr<VumClientIf> Create(std::shared_ptr<thread_handler::ThreadHandler> threadHandler);
};

}  // namespace vum_client
}  // namespace sarvind

#endif
