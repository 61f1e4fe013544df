/*
 * Reads the ECU's hardware version, software version and part number from the diagnostic
 * information service, which Initialize has to create and start before GetEcuCapabilities can
 * return anything but a default-constructed result.
 */
#include "kelvard/EcuCapabilitiesDiagInfoImpl.h"

namespace kelvard {

std::shared_ptr<EcuCapabilitiesIf> EcuCapabilitiesIf::Create() {
    return std::make_shared<EcuCapabilitiesDiagInfoImpl>();
}

EcuCapabilitiesDiagInfoImpl::EcuCapabilitiesDiagInfoImpl()
    : mComponentHandle(std::make_unique<ara::com::ComponentHandle>()) {}

EcuCapabilitiesDiagInfoImpl::~EcuCapabilitiesDiagInfoImpl() {
    // The proxy goes first and the component handle last, the reverse of how they came up.
    mDiagnosticInfo.reset();
    mComponentHandle.reset();
}

void EcuCapabilitiesDiagInfoImpl::Initialize() {
    mDiagnosticInfo = trelk::tee::DiagnosticInfoServicesIf::Create();
    mDiagnosticInfo->Start();
}

EcuCapabilities EcuCapabilitiesDiagInfoImpl::GetEcuCapabilities() {
    if (!mDiagnosticInfo) {
        return EcuCapabilities();
    }
    return EcuCapabilities{mDiagnosticInfo->GetEcuHwVersion(), mDiagnosticInfo->GetEcuSwVersion(),
                           mDiagnosticInfo->GetEcuPartNumber()};
}

}  // namespace kelvard
