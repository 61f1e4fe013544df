#ifndef TRELK_TEE_DIAGNOSTICINFOSERVICESIF_H
#define TRELK_TEE_DIAGNOSTICINFOSERVICESIF_H

#include <memory>
#include <string>

namespace trelk {
namespace tee {

// Client of the platform's diagnostic-information service: follows its
// identificationData field and keeps the control unit's last software
// version, hardware version, part number and diagnostic address. The
// getters may be called on any thread; the binding's threads update.
class DiagnosticInfoServicesIf {
public:
    static std::shared_ptr<DiagnosticInfoServicesIf> Create();

    virtual ~DiagnosticInfoServicesIf() = default;
    virtual void Start() = 0;
    // Empty until a real value has arrived.
    virtual std::string GetEcuPartNumber() = 0;
    virtual std::string GetEcuDiagnosticAddress() = 0;
    virtual std::string GetEcuSwVersion() = 0;
    virtual std::string GetEcuHwVersion() = 0;
};

}  // namespace tee
}  // namespace trelk

#endif
