#ifndef SARVIND_VUM_CLIENT_VUMCLIENTIF_H
#define SARVIND_VUM_CLIENT_VUMCLIENTIF_H

// Used only while the vehicle user management client is not part of the
// build: the client as the root object owns it.

#include "sarvind/vum_client/VehicleUserMgmtCallbackIf.h"

#include "fsm/EventDispatcher.h"

#include <memory>

namespace thread_handler {
class ThreadHandler;
}

namespace sarvind {
namespace vum_client {

class VumClientIf {
public:
    // Runs its work on the thread handler.
    static std::shared_ptr<VumClientIf> Create(std::shared_ptr<thread_handler::ThreadHandler> threadHandler);
    virtual ~VumClientIf() = default;
    // False when already started. The callback must outlive Stop.
    virtual bool Start(std::shared_ptr<fsm::EventDispatcher> dispatcher, VehicleUserMgmtCallbackIf& callback) = 0;
    // Nothing when not started.
    virtual void Stop() = 0;
};

}  // namespace vum_client
}  // namespace sarvind

#endif
