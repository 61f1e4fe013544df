#ifndef GORLAN_HSM_H
#define GORLAN_HSM_H

#include "gorlan/HsmIf.h"
#include "gorlan/PersistentFileStorageIf.h"
#include "trelk/tee/TrustStoreUpdateAPI.h"

#include <memory>

namespace gorlan {

// The crypto service and the persistent state behind HsmIf. Throws
// std::runtime_error from the constructor when the crypto service cannot
// be reached.
class Hsm : public HsmIf {
public:
    Hsm();

    std::string GetInstalledContainerId() override;
    bool SetInstalledContainerId(const std::string& id) override;
    std::int64_t GetInstalledContainerTimestamp() override;
    bool SetInstalledContainerTimestamp(std::int64_t timestamp) override;
    bool RemoveAllTrustStores() override;
    bool InstallContainer(const std::string& containerId, std::int64_t timestamp,
                          std::vector<std::pair<std::string, std::string>> bundles) override;

private:
    std::shared_ptr<trelk::tee::TrustStoreUpdateAPI> mTrustStoreUpdateApi;
    std::shared_ptr<PersistentFileStorageIf> mPersistentFileStorage;
};

}  // namespace gorlan

#endif
