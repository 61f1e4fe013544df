#ifndef TRELK_TEE_KEYMANAGERSERVICES_H
#define TRELK_TEE_KEYMANAGERSERVICES_H

#include "quarn/interfaces/diagservices/diagservices_proxy.h"
#include "quarn/interfaces/typeidaccess/typeidaccess_proxy.h"
#include "trelk/tee/DiagnosticServicesIf.h"

#include <memory>
#include <mutex>
#include <optional>

namespace trelk {
namespace tee {

// A service search and the proxy it keeps. The search handler (binding
// thread) replaces or drops the proxy while the main thread may be calling
// through it: a call copies the proxy's shared pointer under the lock and
// keeps it for the call's length. The handler holds the slot weakly, so a
// result that arrives after the wrapper has gone finds nothing to change.
template <typename Proxy>
class ProxySlot {
public:
    struct State {
        std::mutex mutex;  // guards proxy
        std::shared_ptr<Proxy> proxy;
    };
    ProxySlot() : mState(std::make_shared<State>()) {}
    ~ProxySlot() {
        if (mSearch) {
            Proxy::StopFindService(*mSearch);
        }
        std::lock_guard<std::mutex> lock(mState->mutex);
        mState->proxy.reset();
    }
    // Starts the search once; logs found and stopped with the name.
    void Start(const char* name);
    std::shared_ptr<Proxy> Current() {
        std::lock_guard<std::mutex> lock(mState->mutex);
        return mState->proxy;
    }

private:
    std::shared_ptr<State> mState;
    std::optional<ara::com::FindServiceHandle> mSearch;
};

class DiagnosticServices : public DiagnosticServicesIf {
public:
    DiagnosticServices() = default;

    void Initialize() override;
    bool IsReady() override;
    std::uint8_t quarn_handle_dlc(const std::vector<std::uint8_t>& container) override;
    std::uint8_t quarn_get_identity_hash(std::vector<std::uint8_t>& hash,
                                         const std::vector<std::uint8_t>& challenge) override;
    std::uint8_t quarn_get_pss_hash(std::vector<std::uint8_t>& hash) override;
    std::uint8_t quarn_get_training_counter(std::uint16_t& counter) override;
    std::uint8_t quarn_get_quarn_vin(std::vector<std::uint8_t>& vin) override;

private:
    ProxySlot<quarn::interfaces::diagservices::proxy::DiagServicesProxy> mSlot;
};

class TypeidAccessService : public TypeidAccessServiceIf {
public:
    TypeidAccessService() = default;

    void Initialize() override;
    bool IsReady() override;
    std::uint8_t quarn_get_certificate(const std::string& name, std::string& certificate) override;

private:
    ProxySlot<quarn::interfaces::typeidaccess::proxy::TypeIdAccessProxy> mSlot;
};

}  // namespace tee
}  // namespace trelk

#endif
