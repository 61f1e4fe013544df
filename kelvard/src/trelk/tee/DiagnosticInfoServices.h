#ifndef TRELK_TEE_DIAGNOSTICINFOSERVICES_H
#define TRELK_TEE_DIAGNOSTICINFOSERVICES_H

#include "trelk/tee/DiagnosticInfoServicesIf.h"

#include "trelk/services/diagnosticinfo/diagnosticinfo_proxy.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace trelk {
namespace tee {

// Held by a shared pointer: the binding's handlers reach it through a weak
// one, so a handler that runs after its end finds nothing.
// Lock order: mProxyMutex (proxy and search handle) before mValuesMutex
// (the four texts); the values lock is never held while calling the binding.
class DiagnosticInfoServices : public DiagnosticInfoServicesIf,
                               public std::enable_shared_from_this<DiagnosticInfoServices> {
public:
    DiagnosticInfoServices() = default;
    ~DiagnosticInfoServices() override;

    void Start() override;
    std::string GetEcuPartNumber() override;
    std::string GetEcuDiagnosticAddress() override;
    std::string GetEcuSwVersion() override;
    std::string GetEcuHwVersion() override;

    void HandleDiagnosticEvent();
    void GetData();
    void SetEcuSwVersion(std::string version);
    void SetEcuHwVersion(std::string version);
    void SetEcuPartNumber(std::string partNumber);

private:
    using Proxy = services::diagnosticinfo::proxy::DiagnosticInfoProxy;

    void OnFindService(ara::com::ServiceHandleContainer<Proxy::HandleType> handles);
    void SetValue(std::string& stored, std::string value, const char* name, const char* placeholder);

    std::mutex mProxyMutex;
    std::unique_ptr<Proxy> mProxy;
    std::optional<ara::com::FindServiceHandle> mFindServiceHandle;
    std::mutex mValuesMutex;
    std::string mPartNumber;
    std::string mDiagnosticAddress;
    std::string mSwVersion;
    std::string mHwVersion;
};

}  // namespace tee
}  // namespace trelk

#endif
