#ifndef TRELK_TEE_DIAGNOSTICSERVICESIF_H
#define TRELK_TEE_DIAGNOSTICSERVICESIF_H

#include <cstdint>
#include <string>
#include <vector>

namespace trelk {
namespace tee {

// Wrapper results: 100 success, 101 no proxy (service not found, gone, or
// the call failed in the platform), 102 unknown certificate name, 103
// challenge not 16 bytes, 1 to 54 the key manager's application error.
namespace wrapper_result {
constexpr std::uint8_t kSuccess = 100;
constexpr std::uint8_t kNoProxy = 101;
constexpr std::uint8_t kUnknownCertificate = 102;
constexpr std::uint8_t kBadChallenge = 103;
}  // namespace wrapper_result

// Finds the key manager's diagnostic services and calls them synchronously.
class DiagnosticServicesIf {
public:
    virtual ~DiagnosticServicesIf() = default;
    virtual void Initialize() = 0;
    virtual bool IsReady() = 0;
    virtual std::uint8_t quarn_handle_dlc(const std::vector<std::uint8_t>& container) = 0;
    virtual std::uint8_t quarn_get_identity_hash(std::vector<std::uint8_t>& hash,
                                                 const std::vector<std::uint8_t>& challenge) = 0;
    virtual std::uint8_t quarn_get_pss_hash(std::vector<std::uint8_t>& hash) = 0;
    virtual std::uint8_t quarn_get_training_counter(std::uint16_t& counter) = 0;
    virtual std::uint8_t quarn_get_quarn_vin(std::vector<std::uint8_t>& vin) = 0;
};

// Finds the key manager's type-id access and reads certificates by name.
class TypeidAccessServiceIf {
public:
    virtual ~TypeidAccessServiceIf() = default;
    virtual void Initialize() = 0;
    virtual bool IsReady() = 0;
    virtual std::uint8_t quarn_get_certificate(const std::string& name, std::string& certificate) = 0;
};

}  // namespace tee
}  // namespace trelk

#endif
