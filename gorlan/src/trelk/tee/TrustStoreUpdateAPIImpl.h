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
    int set_root_cert_bundles(std::vector<std::pair<std::string, std::string>> bundles) override;

private:
    void init();
    // The trust store "GRLN", created when missing; code as result code.
    int OpenTrustStore(const std::string& operation, std::shared_ptr<sec::crypto::store::ITrustStore>& store);
    int StoreEntry(const std::string& operation, sec::crypto::store::ITrustStore& store, const std::string& id,
                   const std::string& bundle);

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
