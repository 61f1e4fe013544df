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

    // The entry operations of an installation, on a named trust store of
    // the crypto service (created when missing), recording nothing. Each
    // stops at the first failure with its result code.
    //
    // 0 when the crypto service takes every id as a certificate id.
    virtual int check_truststore_ids(const std::vector<std::string>& trustStoreIds) = 0;
    // Writes each (id, bundle) as the entry of that id.
    virtual int store_entries(const std::string& store,
                              std::vector<std::pair<std::string, std::string>> entries) = 0;
    // Makes the entry of each id in `to` what it is in `from`: a copy, or
    // no entry when `from` has none. With `skipDamaged`, an entry of `from`
    // that the crypto service cannot read back because it is damaged (not
    // a passing error) is logged by its id and left out.
    virtual int copy_entries(const std::string& from, const std::string& to,
                             const std::vector<std::string>& trustStoreIds, bool skipDamaged) = 0;
    // Removes the entries of the ids; an entry that is not there counts as
    // removed.
    virtual int remove_entries(const std::string& store, const std::vector<std::string>& trustStoreIds) = 0;
};

}  // namespace tee
}  // namespace trelk

#endif
