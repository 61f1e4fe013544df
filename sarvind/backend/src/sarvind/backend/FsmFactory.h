#ifndef SARVIND_BACKEND_FSMFACTORY_H
#define SARVIND_BACKEND_FSMFACTORY_H

#include <memory>

namespace sarvind {
namespace backend {

class BackendProtocolFsm;
class BackendRequestHandlerFsm;
class CorvaneFsm;

// Makes the backend fetcher's three state machines, each owned by a shared
// pointer so that it can hand itself to its children as their target.
class FsmFactory {
public:
    virtual ~FsmFactory() = default;
    virtual std::shared_ptr<BackendRequestHandlerFsm> CreateBackendRequestHandlerFsm() const;
    virtual std::shared_ptr<BackendProtocolFsm> CreateBackendProtocolFsm() const;
    virtual std::shared_ptr<CorvaneFsm> CreateCorvaneFsm() const;
};

}  // namespace backend
}  // namespace sarvind

#endif
