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
    bool ReadInstalledContainerId(std::string& id) override;
    bool SetInstalledContainerId(const std::string& id) override;
    std::int64_t GetInstalledContainerTimestamp() override;
    bool SetInstalledContainerTimestamp(std::int64_t timestamp) override;
    bool RemoveAllTrustStores() override;
    bool InstallContainer(const std::string& containerId, std::int64_t timestamp,
                          std::vector<std::pair<std::string, std::string>> bundles) override;
    bool InstallationSettled() override;
    bool ReadOwedReport(std::string& containerId) override;
    bool ClearOwedReport(const std::string& containerId) override;

private:
    using Bundles = std::vector<std::pair<std::string, std::string>>;
    // The records of an installation in progress (see Hsm.cpp).
    struct Journal {
        std::string phase;
        std::vector<std::string> stagedIds;
        std::string previousId;
        std::string previousTimestamp;
        std::vector<std::string> previousIds;
        std::string previousOwedReport;
    };
    enum class JournalState { kNone, kOpen, kUnreadable };
    // The id, time stamp and ids of a set, as recorded.
    struct Records {
        std::string id;
        std::string timestamp;
        std::vector<std::string> ids;
    };
    // kUnknown: a write failed that may have landed, nothing more is done
    // until the journal has been read back.
    enum class UndoResult { kUndone, kNotMoved, kUnknown };

    bool CheckContainer(const std::string& containerId, const Bundles& bundles);
    // The non-empty lines of a record; a missing key reads as none. False
    // when the storage cannot be read.
    bool LoadLines(const std::string& key, std::vector<std::string>& lines);
    JournalState LoadJournal(Journal& journal);
    // Undoes a switch that was left half-way (or finishes it when it cannot
    // be undone); false while neither works or the journal cannot be read.
    // `open` tells whether a journal is left (its copies to remove).
    bool Settle(Journal& journal, bool& open);
    bool FinishSwitch(const Journal& journal);
    // Brings an interrupted installation to an end; false when its journal
    // is still there.
    bool Recover();
    bool SwitchForward(const Journal& journal, const std::vector<std::string>& ids);
    // Moves the trust store back to the previous set (no record written).
    bool SwitchBack(const Journal& journal, const std::vector<std::string>& ids);
    // One write: "switching", with the records of the set being installed
    // or undone.
    bool RecordSwitching(const Records& records);
    // One write: "settled", with the records of the set installed and its
    // report owed.
    bool RecordFinished(const Records& records);
    // One write: "settled", with the previous set's records.
    bool RecordPrevious(const Journal& journal);
    // Records "switching" with the set it undoes, and only then moves the
    // trust store back and records the previous set.
    UndoResult Undo(const Journal& journal, const Records& records);
    bool RemoveCopies(const Journal& journal);
    // Once the journal's installation is settled: the second record names
    // the installed ids, then the copies are removed and the journal
    // closed. False (the journal stays, for the next try) when one of them
    // fails.
    bool EndJournal(const Journal& journal);
    // The ids of a record, without lines that can name no entry (a damaged
    // record); false when the storage cannot be read.
    bool LoadIds(const PersistentFileStorageIf& storage, std::vector<std::string>& ids);
    // The ids of the second record (see Hsm.cpp); false when it cannot be
    // read.
    bool LoadIdsRecord(std::vector<std::string>& ids);
    bool StoreIdsRecord(const std::vector<std::string>& ids);
    // After a failed switch: the previous set and its records back, and
    // the copies removed; otherwise the installation is left unfinished.
    void Restore(const Journal& journal, const Records& records);

    std::shared_ptr<trelk::tee::TrustStoreUpdateAPI> mTrustStoreUpdateApi;
    std::shared_ptr<PersistentFileStorageIf> mPersistentFileStorage;
    std::shared_ptr<PersistentFileStorageIf> mIdsStorage;
    // The records may name a set that is not in the trust store: a switch
    // was left half-way, or its journal could not be read. Only this object
    // writes the journal, so what it last found holds until it looks again.
    bool mSwitchUnfinished = false;
    // A settled installation's journal is still open (see EndJournal).
    bool mJournalOpen = false;
};

}  // namespace gorlan

#endif
