#ifndef KELVARD_ECUCAPABILITIESIF_H
#define KELVARD_ECUCAPABILITIESIF_H

#include <memory>
#include <string>

namespace kelvard {

// The control unit's values that go into the certificate request.
struct EcuCapabilities {
    std::string hardwareVersion;
    std::string softwareVersion;
    std::string partNumber;
};

// Starts the diagnostic-information client and hands out its values, read
// at the time of the call (empty while none has arrived).
class EcuCapabilitiesIf {
public:
    static std::shared_ptr<EcuCapabilitiesIf> Create();

    virtual ~EcuCapabilitiesIf() = default;
    virtual void Initialize() = 0;
    virtual EcuCapabilities GetEcuCapabilities() = 0;
};

}  // namespace kelvard

#endif
