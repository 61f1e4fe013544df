/*
 * Offers the update interface as plain int results, 0 for success, on top of the key manager
 * wrappers, the identification data client and one file. Calls to the key manager check that the
 * service is ready, forward the request and translate the wrapper's byte through one of two
 * tables. Only the certificate request waits for its service to appear; the others fail at once
 * with 1. init must have run before any service call, because the wrapper pointers are used
 * without a null test.
 */
#include "trelk/tee/QUARNOnlineUpdateClient.h"

#include "lumo_file_read/RegularFile.h"
#include "lumo_logging/LUMOLogging.h"
#include "mirrowd/StopDeadline.h"
#include "trelk/tee/KeyManagerServices.h"

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace trelk {
namespace tee {

using lumo_logging::LUMOLogging;

std::shared_ptr<QUARNOnlineUpdateAPI> QUARNOnlineUpdateAPI::get_instance() {
    // The object is created once, but init runs on each call. A caller therefore gets the same
    // instance with new wrappers whose searches have just begun, and the services may not be ready
    // yet.
    static const std::shared_ptr<QUARNOnlineUpdateClient> instance = std::make_shared<QUARNOnlineUpdateClient>();
    instance->init();
    return instance;
}

QUARNOnlineUpdateClient::QUARNOnlineUpdateClient() : mComponent(false, "") {}

QUARNOnlineUpdateClient::~QUARNOnlineUpdateClient() {
    // Releases the clients in reverse order of declaration. mComponent is declared first, so it is
    // destroyed after all of them.
    mDiagInfo.reset();
    mTypeidAccess.reset();
    mDiagServices.reset();
}

void QUARNOnlineUpdateClient::init() {
    // On a repeated init the assignment drops the previous wrapper, whose slot then stops its
    // search and lets go of its proxy.
    mDiagServices = std::make_shared<DiagnosticServices>();
    mDiagServices->Initialize();
    mTypeidAccess = std::make_shared<TypeidAccessService>();
    mTypeidAccess->Initialize();
    mDiagInfo = DiagnosticInfoServicesIf::Create();
    if (mDiagInfo) {
        mDiagInfo->Start();
    }
}

// The two services need separate tables because the same byte can mean different things: 102
// becomes 5 here but 4 for the typeid service, and 23 becomes 6 here but 5 there. A code without a
// case comes out as 0, so a new failure code needs a case of its own.
int QUARNOnlineUpdateClient::diagServicesErrorToClientError(std::uint8_t result) {
    switch (result) {
    case 101:
        return 1;
    case 102:
        return 5;
    case 103:
        return 4;
    case 1: case 21: case 23: case 24: case 28: case 29: case 30: case 31: case 32: case 33: case 34: case 35:
    case 36: case 40: case 41: case 42: case 50: case 51: case 53: case 54:
        return 6;
    default:
        return 0;
    }
}

int QUARNOnlineUpdateClient::typeidAccessServicesErrorToClientError(std::uint8_t result) {
    switch (result) {
    case 101:
        return 1;
    case 102:
        return 4;
    case 2: case 20: case 21: case 22: case 23: case 27:
        return 5;
    case 50: case 51:
        return 6;
    default:
        return 0;
    }
}

int QUARNOnlineUpdateClient::quarn_handle_dlc(std::vector<std::uint8_t> container) {
    if (!mDiagServices->IsReady()) {
        LUMOLogging::LogError("quarn_handle_dlc() Error! diagservices isn't ready");
        return 1;
    }
    return diagServicesErrorToClientError(mDiagServices->quarn_handle_dlc(container));
}

int QUARNOnlineUpdateClient::quarn_get_certificate(std::string name, std::string& certificate) {
    // The search answers on another thread, so a request made soon after init may come too early.
    // Five rounds of one second give it about 5 s; the wait ends sooner when the service appears
    // or the stop deadline passes.
    for (int attempt = 0; attempt < 5 && !mTypeidAccess->IsReady() && !mirrowd::StopDeadline::Passed(); ++attempt) {
        LUMOLogging::LogWarning("quarn_get_certificate() Warning! typeidaccess service isn't ready, wait for " +
                                std::to_string(1) + " s");
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // Asked again because the loop can also end through its count or the stop deadline, and the
    // service may have appeared during the last sleep.
    if (!mTypeidAccess->IsReady()) {
        LUMOLogging::LogError("quarn_get_certificate() Error! typeidaccess service isn't ready");
        return 1;
    }
    return typeidAccessServicesErrorToClientError(mTypeidAccess->quarn_get_certificate(name, certificate));
}

int QUARNOnlineUpdateClient::quarn_get_identity_hash(std::vector<std::uint8_t>& hash,
                                                     const std::vector<std::uint8_t>& challenge) {
    if (!mDiagServices->IsReady()) {
        LUMOLogging::LogError("quarn_get_identity_hash() Error! diagservices isn't ready");
        return 1;
    }
    return diagServicesErrorToClientError(mDiagServices->quarn_get_identity_hash(hash, challenge));
}

int QUARNOnlineUpdateClient::quarn_get_pss_hash(std::vector<std::uint8_t>& hash) {
    if (!mDiagServices->IsReady()) {
        LUMOLogging::LogError("quarn_get_pss_hash() Error! diagservices isn't ready");
        return 1;
    }
    return diagServicesErrorToClientError(mDiagServices->quarn_get_pss_hash(hash));
}

int QUARNOnlineUpdateClient::quarn_get_training_counter(std::uint16_t& counter) {
    if (!mDiagServices->IsReady()) {
        LUMOLogging::LogError("quarn_get_training_counter() Error! diagservices isn't ready");
        return 1;
    }
    return diagServicesErrorToClientError(mDiagServices->quarn_get_training_counter(counter));
}

int QUARNOnlineUpdateClient::quarn_get_quarn_vin(std::vector<std::uint8_t>& vin) {
    if (!mDiagServices->IsReady()) {
        LUMOLogging::LogError("quarn_get_quarn_vin() Error! diagservices isn't ready");
        return 1;
    }
    return diagServicesErrorToClientError(mDiagServices->quarn_get_quarn_vin(vin));
}

int QUARNOnlineUpdateClient::ecu_get_part_number(std::string& partNumber) {
    // A missing client and an empty answer look the same to the caller: the output is cleared and
    // the result is 1.
    partNumber = mDiagInfo ? mDiagInfo->GetEcuPartNumber() : std::string();
    return partNumber.empty() ? 1 : 0;
}

int QUARNOnlineUpdateClient::ecu_get_diagnostic_id(std::string& diagnosticId) {
    diagnosticId = mDiagInfo ? mDiagInfo->GetEcuDiagnosticAddress() : std::string();
    return diagnosticId.empty() ? 1 : 0;
}

int QUARNOnlineUpdateClient::ecu_get_morrik_id_string(std::string& identity) {
    // Read on every request: a FIFO or device in the file's place must not
    // hold the request up, nor an endless one fill the memory.
    std::string content;
    std::string error;
    if (!lumo_file_read::ReadRegularFile(kMorrikIdStringFile, kMaxMorrikIdStringSize, content, error)) {
        LUMOLogging::LogError(std::string("ecu_get_morrik_id_string() Error! can't open file ") +
                              kMorrikIdStringFile + ": " + error);
        return 3;
    }
    // Assigned only after a complete read, so a failed request leaves the caller's string as it
    // was.
    identity = std::move(content);
    return 0;
}

}  // namespace tee
}  // namespace trelk
