#ifndef SARVIND_OID_SCOPE_OIDSCOPELISTENERFSMIF_H
#define SARVIND_OID_SCOPE_OIDSCOPELISTENERFSMIF_H

#include "sarvind/oid_scope/OidScopeCallbackIf.h"

#include "fsm/EventDispatcher.h"
#include "fsm/Fsm.h"

#include <memory>
#include <string>

namespace sc_zeph {
class OidScopeClientIf;
}

namespace sarvind {
namespace oid_scope {

// Subscribes the OID/scope list at the local daemon and hands every list
// that arrives to the callback on the dispatcher thread. Started and stopped
// once, on the dispatcher thread; its StopFsm waits for the client's thread.
class OidScopeListenerFsmIf : public fsm::Fsm {
public:
    static std::shared_ptr<OidScopeListenerFsmIf> Create();

    explicit OidScopeListenerFsmIf(std::string name) : fsm::Fsm(std::move(name)) {}

    // False for an empty dispatcher or when already started.
    virtual bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, OidScopeCallbackIf& callback) = 0;
};

// The client of the daemon at its fixed socket path.
std::shared_ptr<sc_zeph::OidScopeClientIf> CreateOidScopeClient();

}  // namespace oid_scope
}  // namespace sarvind

#endif
