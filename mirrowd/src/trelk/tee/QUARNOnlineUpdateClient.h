/*
 * Declares the concrete client behind QUARNOnlineUpdateAPI, which holds the service wrappers
 * through their interfaces and translates their result bytes into the API's int codes. init
 * creates and starts what the request methods then use, so it comes before them.
 */
#ifndef TRELK_TEE_QUARNONLINEUPDATECLIENT_H
#define TRELK_TEE_QUARNONLINEUPDATECLIENT_H

#include "ac/com/runtime/component_singleton.h"
#include "trelk/tee/DiagnosticInfoServicesIf.h"
#include "trelk/tee/DiagnosticServicesIf.h"
#include "trelk/tee/QUARNOnlineUpdateAPI.h"

#include <cstddef>
#include <memory>

namespace trelk {
namespace tee {

// The identity-string file, read whole on every call: a regular file of at
// most kMaxMorrikIdStringSize bytes.
constexpr const char* kMorrikIdStringFile = "/data/target/brusk_ids/morrik_string.bin";
constexpr std::size_t kMaxMorrikIdStringSize = 64 * 1024;

class QUARNOnlineUpdateClient : public QUARNOnlineUpdateAPI {
public:
    QUARNOnlineUpdateClient();
    ~QUARNOnlineUpdateClient() override;

    // Fresh wrappers and identification data client, each started.
    void init();

    int quarn_handle_dlc(std::vector<std::uint8_t> container) override;
    int quarn_get_certificate(std::string name, std::string& certificate) override;
    int quarn_get_identity_hash(std::vector<std::uint8_t>& hash, const std::vector<std::uint8_t>& challenge) override;
    int quarn_get_pss_hash(std::vector<std::uint8_t>& hash) override;
    int quarn_get_training_counter(std::uint16_t& counter) override;
    int quarn_get_quarn_vin(std::vector<std::uint8_t>& vin) override;
    int ecu_get_part_number(std::string& partNumber) override;
    int ecu_get_diagnostic_id(std::string& diagnosticId) override;
    int ecu_get_morrik_id_string(std::string& identity) override;

    // Static and without state: the result depends on the byte alone, and each service has its own
    // mapping.
    static int diagServicesErrorToClientError(std::uint8_t result);
    static int typeidAccessServicesErrorToClientError(std::uint8_t result);

private:
    // Declared first so that it is constructed before the clients below and outlives them.
    ac::com::runtime::Component_singleton mComponent;
    // Null until init has run, and replaced by each further init.
    std::shared_ptr<DiagnosticServicesIf> mDiagServices;
    std::shared_ptr<TypeidAccessServiceIf> mTypeidAccess;
    // May stay null after init when Create yields no client; the two requests that use it then
    // return 1.
    std::shared_ptr<DiagnosticInfoServicesIf> mDiagInfo;
};

}  // namespace tee
}  // namespace trelk

#endif
