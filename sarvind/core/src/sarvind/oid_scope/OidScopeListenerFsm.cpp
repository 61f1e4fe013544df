#include "sarvind/oid_scope/OidScopeListenerFsm.h"

#include "sc_zeph/OidScopeClient.h"

#include "lumo_logging/LUMOLogging.h"

namespace sarvind {
namespace oid_scope {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

std::shared_ptr<sc_zeph::OidScopeClientIf> CreateOidScopeClient() {
    return std::make_shared<sc_zeph::OidScopeClient>();
}

std::shared_ptr<OidScopeListenerFsmIf> OidScopeListenerFsmIf::Create() {
    return std::make_shared<OidScopeListenerFsm>(CreateOidScopeClient());
}

OidScopeListenerFsm::OidScopeListenerFsm(std::shared_ptr<sc_zeph::OidScopeClientIf> client)
    : OidScopeListenerFsmIf("OidScopeListenerFsm"), mOidScopeClient(std::move(client)), mCallback(nullptr) {}

OidScopeListenerFsm::~OidScopeListenerFsm() {
    // Stops the client's thread before the rest of the machine goes.
    mOidScopeClient.reset();
}

bool OidScopeListenerFsm::StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, OidScopeCallbackIf& callback) {
    LUMOLogging::LogDebug(mLogPrefix + "StartFsm");
    if (!dispatcher || mFsmState != static_cast<FsmStateMethod>(&fsm::Fsm::FsmStateNotStarted) || !mOidScopeClient) {
        return false;
    }
    if (!SetupFsm(std::move(dispatcher), nullptr, 0)) {
        // The dispatcher has logged why; nothing is subscribed, and the
        // machine can be started again.
        return false;
    }
    mCallback = &callback;
    LUMOLogging::LogDebug(mLogPrefix + "Requesting oid-scope list from sc-zeph");
    // The client's thread may deliver while the machine is being destroyed:
    // it reaches the machine only while the machine is alive.
    std::weak_ptr<fsm::Fsm> self = shared_from_this();
    mOidScopeClient->SubscribeOperationTypesAndScopes([self](std::vector<sc_zeph::OidScopeClientIf::OidScope> list) {
        const auto machine = self.lock();
        if (!machine) {
            return;
        }
        auto data = std::make_unique<OidScopeEventData>();
        data->mList.reserve(list.size());
        for (auto& entry : list) {
            data->mList.push_back(
                OidScope{std::move(entry.oid), std::move(entry.scope), static_cast<AuthLevel>(entry.authLevel)});
        }
        machine->RaiseAsyncEvent(eOidScopeList, 0, std::move(data));
    });
    SetFsmState(&OidScopeListenerFsm::FsmStateSubscribed, "FsmStateSubscribed");
    return true;
}

void OidScopeListenerFsm::FsmStateSubscribed(int eventId, int eventInfo) {
    if (eventId != eOidScopeList) {
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix)
                              << "Unknown event: " << eventId << ", eventInfo: " << eventInfo);
        return;
    }
    const auto dispatcher = GetDispatcher();
    std::unique_ptr<fsm::FsmEventData> data = dispatcher ? std::move(dispatcher->mCurrentEventData) : nullptr;
    auto* lists = dynamic_cast<OidScopeEventData*>(data.get());
    if (lists != nullptr && mCallback != nullptr) {
        mCallback->UpdateOidAndScopeList(std::move(lists->mList));
    }
}

void OidScopeListenerFsm::OnTerminate() {
    LUMOLogging::LogDebug(mLogPrefix + "OnTerminate");
    // The machine holds the only reference: this stops and joins the
    // client's listening thread.
    mOidScopeClient.reset();
    // A list delivered during the stop never reaches the cache.
    ClearAsyncEvents();
    mCallback = nullptr;
}

}  // namespace oid_scope
}  // namespace sarvind
