#ifndef TRELK_TEE_QUARNONLINEUPDATEAPI_H
#define TRELK_TEE_QUARNONLINEUPDATEAPI_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trelk {
namespace tee {

// The DLC program's client of the vehicle's key manager and of the ECU
// identification data. One process-wide object; every call blocks the
// calling thread until the key manager has answered (or the program's stop
// deadline has passed). Results: 0 success, 1 service not available (or
// empty identification data), 3 identity file unreadable, 4 invalid
// argument, 5 type-id access error, 6 key-manager application error.
class QUARNOnlineUpdateAPI {
public:
    // Creates the client on the first call; runs its init on every call.
    static std::shared_ptr<QUARNOnlineUpdateAPI> get_instance();

    virtual ~QUARNOnlineUpdateAPI() = default;
    virtual int quarn_handle_dlc(std::vector<std::uint8_t> container) = 0;
    virtual int quarn_get_certificate(std::string name, std::string& certificate) = 0;
    virtual int quarn_get_identity_hash(std::vector<std::uint8_t>& hash, const std::vector<std::uint8_t>& challenge) = 0;
    virtual int quarn_get_pss_hash(std::vector<std::uint8_t>& hash) = 0;
    virtual int quarn_get_training_counter(std::uint16_t& counter) = 0;
    virtual int quarn_get_quarn_vin(std::vector<std::uint8_t>& vin) = 0;
    virtual int ecu_get_part_number(std::string& partNumber) = 0;
    virtual int ecu_get_diagnostic_id(std::string& diagnosticId) = 0;
    virtual int ecu_get_morrik_id_string(std::string& identity) = 0;
};

}  // namespace tee
}  // namespace trelk

#endif
