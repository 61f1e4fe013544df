#ifndef SARVIND_OID_SCOPE_OIDSCOPELISTENERFSM_H
#define SARVIND_OID_SCOPE_OIDSCOPELISTENERFSM_H

#include "sarvind/oid_scope/OidScopeListenerFsmIf.h"

#include "fsm/FsmEventData.h"
#include "sc_zeph/OidScopeClientIf.h"

#include <memory>
#include <vector>

namespace sarvind {
namespace oid_scope {

class OidScopeEventData : public fsm::FsmEventData {
public:
    std::vector<OidScope> mList;
};

// See OidScopeListenerFsmIf. Owned by a shared pointer.
class OidScopeListenerFsm : public OidScopeListenerFsmIf {
public:
    enum Event : int { eOidScopeList = 0 };

    // The client to subscribe through; the machine holds the only reference.
    explicit OidScopeListenerFsm(std::shared_ptr<sc_zeph::OidScopeClientIf> client);
    ~OidScopeListenerFsm() override;

    void OnTerminate() override;
    bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, OidScopeCallbackIf& callback) override;

    void FsmStateSubscribed(int eventId, int eventInfo);

private:
    std::shared_ptr<sc_zeph::OidScopeClientIf> mOidScopeClient;
    OidScopeCallbackIf* mCallback;
};

}  // namespace oid_scope
}  // namespace sarvind

#endif
