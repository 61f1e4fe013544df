#ifndef TRELK_TEE_TRUSTSTOREUPDATEAPIIMPL_H
#define TRELK_TEE_TRUSTSTOREUPDATEAPIIMPL_H

#include "gorlan/PersistentFileStorageIf.h"
#include "trelk/sec/crypto/crypto.h"
#include "trelk/tee/TrustStoreUpdateAPI.h"

namespace trelk {
namespace tee {
namespace impl {

class TrustStoreUpdateAPIImpl : public TrustStoreUpdateAPI {
public:
    static std::shared_ptr<TrustStoreUpdateAPI> get_instance();

    TrustStoreUpdateAPIImpl();

    std::string get_root_cert_bundle(std::string trustStoreId) override;
    int set_root_cert_bundle(std::string trustStoreId, std::string certificateBundle) override;
    int remove_all_truststores() override;
    int check_truststore_ids(const std::vector<std::string>& trustStoreIds) override;
    int store_entries(const std::string& store, std::vector<std::pair<std::string, std::string>> entries) override;
    int copy_entries(const std::string& from, const std::string& to, const std::vector<std::string>& trustStoreIds,
                     bool skipDamaged) override;
    int remove_entries(const std::string& store, const std::vector<std::string>& trustStoreIds) override;

private:
    void init();
    // The named trust store, created when missing; code as result code.
    int OpenTrustStore(const std::string& operation, const std::string& name,
                       std::shared_ptr<sec::crypto::store::ITrustStore>& store);
    // The certificate id of a trust-store id in the store; code as result code.
    int MakeCertId(const std::string& operation, sec::crypto::store::ITrustStore& store, const std::string& id,
                   std::shared_ptr<const sec::crypto::common::ICertID>& certId);
    int StoreEntry(const std::string& operation, sec::crypto::store::ITrustStore& store, const std::string& id,
                   const std::string& bundle);
    // Removes "truststore-ids"; 6 when that could not be written.
    int UnstoreIds(const std::string& operation);
    int RemoveEntry(const std::string& operation, sec::crypto::store::ITrustStore& store, const std::string& id);
    // False when the crypto service refuses the id itself: no entry of it
    // can exist (logged).
    bool Storable(sec::crypto::store::ITrustStore& store, const std::string& id);

    std::shared_ptr<sec::crypto::ICryptoServiceProvider> mCryptoProvider;
    std::shared_ptr<sec::crypto::operation::ITrustStoreManager> mTrustStoreManager;
    std::shared_ptr<gorlan::PersistentFileStorageIf> mPersistentFileStorage;
};

// 0 → 0; 3, 6, 7, 9, 10, 14 → 4; 4 → 5; anything else → 6.
int MapCryptoResult(sec::crypto::common::CryptoResultCode code);

}  // namespace impl
}  // namespace tee
}  // namespace trelk

#endif
