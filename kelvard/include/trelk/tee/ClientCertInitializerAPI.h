#ifndef TRELK_TEE_CLIENTCERTINITIALIZERAPI_H
#define TRELK_TEE_CLIENTCERTINITIALIZERAPI_H

#include <memory>
#include <string>
#include <vector>

namespace trelk {
namespace tee {

// Names in the crypto service, compared as exact texts.
namespace client_cert {
constexpr const char* kClientCertStore = "Falk";     // trust store
constexpr const char* kCsrKeyName = "Falk_CSR";      // pending key pair
constexpr const char* kClientKeyName = "Falk";       // installed key pair
constexpr const char* kTempCertName = "Falk_TMP";    // validator's scratch entry
constexpr const char* kPreviousKeyName = "Falk_OLD";  // installed pair while a new one moves in
constexpr const char* kQuarnTrustStoreId = "QUARN";
constexpr const char* kBaseCertName = "BASE";
constexpr const char* kEcuBaseCert = "ECU_BASE_CERT";
constexpr const char* kProductPkiRootCert = "PRODUCT_PKI_ROOT_CERT";
constexpr const char* kVehicleRootCert = "VEHICLE_ROOT_CERT";
constexpr const char* kPssKey = "PSS_KEY";
constexpr const char* kEcuIndividualKey = "ECU_INDIVIDUAL_KEY";
}  // namespace client_cert

// How a read from the crypto service ended, for a caller that must not take
// an entry it could not read for one that is not there.
struct ReadResult {
    enum Outcome { kRead, kAbsent, kUnreadable };
    Outcome outcome = kRead;
    // The crypto service's code of the call that failed; 0 when the entry
    // was read, or when the initializer refused the call itself.
    unsigned code = 0;
};

// The registration program's gateway to its client key material in the
// crypto service: key pair and CSR, certificates and public keys,
// signatures, installation and removal. Keys never leave the crypto
// service. One process-wide instance; called on the dispatcher thread.
// Result codes: 0 success, 3 invalid argument, 4 not found, 5 failure.
class ClientCertInitializerAPI {
public:
    // Throws std::runtime_error when the first creation fails.
    static std::shared_ptr<ClientCertInitializerAPI> get_instance();

    virtual ~ClientCertInitializerAPI() = default;
    virtual int generate_private_key(std::string keyName) = 0;
    virtual std::vector<unsigned char> generate_csr(std::string commonName, std::string keyName) = 0;
    virtual std::vector<unsigned char> generate_signature(std::string keyName, std::vector<unsigned char> content,
                                                          std::string algorithmName) = 0;
    virtual std::string get_public_key(std::string keyName) = 0;
    virtual std::string get_client_cert(std::string certName) = 0;
    virtual int set_client_cert_and_move_key(std::string certificateChain, std::string srcKeyName,
                                             std::string destKeyName) = 0;
    virtual std::string get_root_cert_bundle(std::string trustStoreId) = 0;
    virtual std::string get_quarn_vin() = 0;
    // The same reads (and the proof signature, which reads the private
    // key), telling why one came back empty: nothing stored under the name
    // (kAbsent), or an entry or a store that could not be read or used
    // (kUnreadable).
    virtual std::vector<unsigned char> generate_signature(std::string keyName, std::vector<unsigned char> content,
                                                          std::string algorithmName, ReadResult& result) = 0;
    virtual std::string get_public_key(std::string keyName, ReadResult& result) = 0;
    virtual std::string get_client_cert(std::string certName, ReadResult& result) = 0;
    virtual std::string get_root_cert_bundle(std::string trustStoreId, ReadResult& result) = 0;
    // Sets the installed pair of keyName aside, in place of deleting it:
    // it comes back (restore_client_cert, or the next start) unless a new
    // pair is installed first, which deletes it. 0 also when none is
    // installed.
    virtual int set_aside_client_cert(std::string keyName) = 0;
    // Puts the pair set aside back in place when none is installed (no
    // key, whatever certificate a cut move left). 0 when nothing is owed
    // back any more; 5 when the put-back failed.
    virtual int restore_client_cert(std::string keyName) = 0;
    // The same; putBack says whether a pair put back waits for its
    // check (moved back by this call, or by one whose check was cut).
    virtual int restore_client_cert(std::string keyName, bool& putBack) = 0;
    // The pair put back was found valid: it stays in use, and the record
    // that sets it aside again at the next start goes. 5 when the record
    // could not be cleared.
    virtual int keep_client_cert(std::string keyName) = 0;
};

}  // namespace tee
}  // namespace trelk

#endif
