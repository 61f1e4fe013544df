#ifndef TRELK_TEE_TRUSTSTOREUPDATEAPI_H
#define TRELK_TEE_TRUSTSTOREUPDATEAPI_H

// Writes certificate bundles into the program's trust store "GRLN" of the
// crypto service, one certificate entry per trust-store id, reads entries
// back and removes what it wrote. The ids it wrote are recorded in the
// key-value storage ("truststore-ids") so that a later run can remove
// them. Result codes: 0 done; 2 stored but the id not recorded; 4 empty
// argument or a refused value; 5 crypto code 4; 6 anything else. Called on
// the dispatcher thread only.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace trelk {
namespace tee {

class TrustStoreUpdateAPI {
public:
    virtual ~TrustStoreUpdateAPI() = default;

    // The live instance or a new one; throws std::runtime_error when the
    // crypto service cannot be reached.
    static std::shared_ptr<TrustStoreUpdateAPI> get_instance();

    // Empty on failure. "QUARN" reads the key manager's root certificate.
    virtual std::string get_root_cert_bundle(std::string trustStoreId) = 0;
    virtual int set_root_cert_bundle(std::string trustStoreId, std::string certificateBundle) = 0;
    // Removes every recorded entry; ids whose removal failed stay recorded.
    virtual int remove_all_truststores() = 0;
    // Writes the bundles in order and records all their ids in one write
    // (linear in their number). On a failure the ids written so far stay
    // recorded, the rest is not written.
    virtual int set_root_cert_bundles(std::vector<std::pair<std::string, std::string>> bundles) = 0;
};

}  // namespace tee
}  // namespace trelk

#endif
