/*
 * Declares the source of the ECU's versions and part number, which owns the communication
 * runtime's handle together with the diagnostic proxy that depends on it.
 */
#ifndef KELVARD_ECUCAPABILITIESDIAGINFOIMPL_H
#define KELVARD_ECUCAPABILITIESDIAGINFOIMPL_H

#include "kelvard/EcuCapabilitiesIf.h"
#include "trelk/tee/DiagnosticInfoServicesIf.h"

#include "ara/com/types.h"

#include <memory>

namespace kelvard {

class EcuCapabilitiesDiagInfoImpl : public EcuCapabilitiesIf {
public:
    EcuCapabilitiesDiagInfoImpl();
    ~EcuCapabilitiesDiagInfoImpl() override;

    void Initialize() override;
    EcuCapabilities GetEcuCapabilities() override;

private:
    // The communication runtime is up before any proxy exists.
    std::unique_ptr<ara::com::ComponentHandle> mComponentHandle;
    // Null until Initialize; GetEcuCapabilities takes that as no data yet.
    std::shared_ptr<trelk::tee::DiagnosticInfoServicesIf> mDiagnosticInfo;
};

}  // namespace kelvard

#endif
