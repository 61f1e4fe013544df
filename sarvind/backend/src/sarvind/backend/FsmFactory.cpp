/*
 * Makes the three state machines behind shared pointers. The request handler is constructed with
 * this factory itself, while the protocol machine takes no arguments and the connector machine
 * comes ready-made from MakeCorvaneFsm.
 */
#include "sarvind/backend/FsmFactory.h"

#include "sarvind/backend/BackendProtocolFsm.h"
#include "sarvind/backend/BackendRequestHandlerFsm.h"
#include "sarvind/backend/CorvaneFsm.h"

namespace sarvind {
namespace backend {

std::shared_ptr<BackendRequestHandlerFsm> FsmFactory::CreateBackendRequestHandlerFsm() const {
    return std::make_shared<BackendRequestHandlerFsm>(*this);
}

std::shared_ptr<BackendProtocolFsm> FsmFactory::CreateBackendProtocolFsm() const {
    return std::make_shared<BackendProtocolFsm>();
}

std::shared_ptr<CorvaneFsm> FsmFactory::CreateCorvaneFsm() const {
    return MakeCorvaneFsm();
}

}  // namespace backend
}  // namespace sarvind
