#ifndef GORLAN_HSM_H
#define GORLAN_HSM_H

#include "gorlan/HsmIf.h"
#include "gorlan/PersistentFileStorageIf.h"
#include "trelk/tee/TrustStoreUpdateAPI.h"

#include <memory>

namespace gorlan {

// The crypto service and the persistent state behind HsmIf. Throws
// std::runtime_error from the constructor when the crypto service cannot
// be reached. The constructor also finishes or undoes an installation that
// a crash interrupted.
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
    using Bundles = std::vector<std::pair<std::string, std::string>>;
    // The records of an installation in progress (see Hsm.cpp).
    struct Journal {
        std::string phase;
        std::vector<std::string> stagedIds;
        std::string previousId;
        std::string previousTimestamp;
        std::vector<std::string> previousIds;
    };
    enum class JournalState { kNone, kOpen, kUnreadable };

    bool CheckContainer(const std::string& containerId, const Bundles& bundles);
    // The non-empty lines of a record; a missing key reads as none. False
    // when the storage cannot be read.
    bool LoadLines(const std::string& key, std::vector<std::string>& lines);
    JournalState LoadJournal(Journal& journal);
    // Brings an interrupted installation to an end; false when its journal
    // is still there.
    bool Recover();
    bool SwitchForward(const Journal& journal, const std::vector<std::string>& ids);
    bool SwitchBack(const Journal& journal, const std::vector<std::string>& ids);
    bool RemoveCopies(const Journal& journal);
    // After a failed switch: the previous set and its records back, and
    // the copies removed.
    void Restore(const Journal& journal);

    std::shared_ptr<trelk::tee::TrustStoreUpdateAPI> mTrustStoreUpdateApi;
    std::shared_ptr<PersistentFileStorageIf> mPersistentFileStorage;
};

}  // namespace gorlan

#endif
