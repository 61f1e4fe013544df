#include "gorlan/Hsm.h"

#include "gorlan/CryptoIdentifiers.h"
#include "lumo_logging/LUMOLogging.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

namespace gorlan {

using lumo_logging::LUMOLogging;

// An installation replaces the entries of the trust store, which the
// crypto service writes one at a time, and the three records that describe
// them. So that a failure or a crash at any point leaves the old set or the
// new one, each under records that describe it, it goes in five steps:
//
// 1. One write opens the journal ("settled"): the new ids, and the old
//    records.
// 2. The new entries are written to the staged store, copies of the old
//    ones to the previous store; the trust store is not touched yet. A
//    failure removes the copies again and closes the journal.
// 3. One write records the new id, time stamp and ids ("switching").
// 4. The staged entries are copied into the trust store, old entries that
//    the new set lacks are removed. A failure undoes it from the copies of
//    the old entries and records the old records again ("settled") in one
//    write; a crash is undone the same way at the next start.
// 5. One write marks it "settled" and records that the container's report
//    is owed: from here the new set is the installed one. The copies are
//    removed and one write closes the journal.
//
// A crash in step 1, 2 or 3 leaves the trust store and its records as they
// were; the journal then names only copies to remove. The records never
// name a time stamp whose set did not get into the trust store, so no
// failure lowers the downgrade floor. A write that fails may still have
// reached the file (only the sync of its directory failed), so a failed
// write of step 3 is undone like a failed switch.
//
// Every step can be repeated, so a crash while undoing or removing copies
// is taken up again at the next start as well. An undo that fails in a
// running process leaves the records naming a set that is not in the trust
// store: until it has been finished, which is tried again before each
// answer about the installed container, the installed container counts as
// unknown.
namespace {
const std::string kIdKey = "truststore-container-id";
const std::string kTimestampKey = "truststore-timestamp";
const std::string kIdsKey = "truststore-ids";
const std::string kPhaseKey = "truststore-install";
const std::string kStagedIdsKey = "truststore-install-staged-ids";
const std::string kPreviousIdKey = "truststore-install-previous-container-id";
const std::string kPreviousTimestampKey = "truststore-install-previous-timestamp";
const std::string kPreviousIdsKey = "truststore-install-previous-ids";
const std::string kPreviousOwedReportKey = "truststore-install-previous-report-owed";
const std::string kOwedReportKey = "truststore-report-owed";
const std::string kSettled = "settled";
const std::string kSwitching = "switching";
const std::string kOwnStore = crypto_identifiers::kTrustStoreName;
const std::string kStagedStore = crypto_identifiers::kStagedTrustStoreName;
const std::string kPreviousStore = crypto_identifiers::kPreviousTrustStoreName;
constexpr std::size_t kMaxIdLength = 100;

std::string Join(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += (text.empty() ? "" : "\n") + line;
    }
    return text;
}

// The elements of `all` that `other` lacks.
std::vector<std::string> Without(const std::vector<std::string>& all, const std::vector<std::string>& other) {
    std::vector<std::string> rest;
    for (const auto& id : all) {
        if (std::find(other.begin(), other.end(), id) == other.end()) {
            rest.push_back(id);
        }
    }
    return rest;
}

bool ValidRecordText(const std::string& text) {
    return !text.empty() && text.size() <= kMaxIdLength && text.find('\n') == std::string::npos;
}
}  // namespace

Hsm::Hsm()
    : mTrustStoreUpdateApi(trelk::tee::TrustStoreUpdateAPI::get_instance()),
      mPersistentFileStorage(PersistentFileStorageIf::GetInstance()) {
    Recover();
}

std::string Hsm::GetInstalledContainerId() {
    if (!InstallationSettled()) {
        LUMOLogging::LogError("Error: Installed container unknown while an installation is unfinished");
        return std::string();
    }
    std::vector<std::string> values;
    if (mPersistentFileStorage->LoadData(kIdKey, values) != 0) {
        LUMOLogging::LogWarning("Failed to load Container ID from persistent file storage.");
        return std::string();
    }
    if (values.empty() || values.back().empty()) {
        LUMOLogging::LogWarning("Failed to interpret Container ID!");
        return std::string();
    }
    return values.back();
}

bool Hsm::SetInstalledContainerId(const std::string& id) {
    if (mPersistentFileStorage->StoreData(kIdKey, id) != 0) {
        LUMOLogging::LogError("Error: Failed to store Container ID to persistent file storage!");
        return false;
    }
    return true;
}

std::int64_t Hsm::GetInstalledContainerTimestamp() {
    if (!InstallationSettled()) {
        LUMOLogging::LogError("Error: Installed container unknown while an installation is unfinished");
        return kUnreadableTimestamp;
    }
    std::vector<std::string> values;
    bool readable = false;
    std::int64_t timestamp = 0;
    const int loaded = mPersistentFileStorage->LoadData(kTimestampKey, values);
    if (loaded != 0) {
        LUMOLogging::LogWarning("Failed to load Timestamp from persistent file storage.");
    }
    // Not knowing the stamp is no stamp of 0: nothing is known about the
    // installed container then, its id included.
    if (loaded == PersistentFileStorageIf::kNotReadable) {
        LUMOLogging::LogError("Error: Timestamp of the installed container is unreadable!");
        return kUnreadableTimestamp;
    }
    if (loaded == 0) {
        const std::string text = values.empty() ? std::string() : values.back();
        char* end = nullptr;
        errno = 0;
        const long long number = std::strtoll(text.c_str(), &end, 10);
        readable = end != text.c_str() && errno != ERANGE;
        if (readable) {
            timestamp = static_cast<std::int64_t>(number);
        } else {
            LUMOLogging::LogError("Error: Failed to interpret timestamp!");
        }
    }
    // Read as 0, the stamp of an installed container would let any older
    // container pass the downgrade check.
    if (!readable && !GetInstalledContainerId().empty()) {
        LUMOLogging::LogError("Error: Timestamp of the installed container is unreadable!");
        return kUnreadableTimestamp;
    }
    return timestamp;
}

bool Hsm::SetInstalledContainerTimestamp(std::int64_t timestamp) {
    if (mPersistentFileStorage->StoreData(kTimestampKey, std::to_string(timestamp)) != 0) {
        LUMOLogging::LogError("Error: Failed to store Timestamp to persistent file storage!");
        return false;
    }
    return true;
}

bool Hsm::RemoveAllTrustStores() {
    const bool idCleared = SetInstalledContainerId("");
    if (!idCleared) {
        LUMOLogging::LogError("Error: Clearing the Container Id failed");
    }
    if (!SetInstalledContainerTimestamp(0)) {
        LUMOLogging::LogError("Error: Clearing the Timestamp failed");
        if (mTrustStoreUpdateApi->remove_all_truststores() != 0) {
            LUMOLogging::LogError("Error: Failed to clear truststores");
        }
        return false;
    }
    if (mTrustStoreUpdateApi->remove_all_truststores() != 0) {
        LUMOLogging::LogError("Error: Failed to clear truststores");
        return false;
    }
    if (!idCleared) {
        return false;
    }
    LUMOLogging::LogInfo("Truststores cleared succesfully.");
    return true;
}

bool Hsm::LoadLines(const std::string& key, std::vector<std::string>& lines) {
    const int result = mPersistentFileStorage->LoadData(key, lines);
    if (result == 0) {
        return true;
    }
    lines.clear();
    // Missing, or no text (removed by the storage): nothing recorded.
    return result == 1 || result == 3;
}

Hsm::JournalState Hsm::LoadJournal(Journal& journal) {
    std::vector<std::string> phase;
    const int result = mPersistentFileStorage->LoadData(kPhaseKey, phase);
    if (result == 1) {
        return JournalState::kNone;
    }
    std::vector<std::string> previousId;
    std::vector<std::string> previousTimestamp;
    std::vector<std::string> previousOwedReport;
    // A journal read in part would undo or remove the wrong entries.
    if ((result != 0 && result != 3) || !LoadLines(kStagedIdsKey, journal.stagedIds) ||
        !LoadLines(kPreviousIdsKey, journal.previousIds) || !LoadLines(kPreviousIdKey, previousId) ||
        !LoadLines(kPreviousTimestampKey, previousTimestamp) ||
        !LoadLines(kPreviousOwedReportKey, previousOwedReport)) {
        return JournalState::kUnreadable;
    }
    journal.phase = phase.empty() ? std::string() : phase.back();
    journal.previousId = Join(previousId);
    journal.previousTimestamp = Join(previousTimestamp);
    journal.previousOwedReport = Join(previousOwedReport);
    return JournalState::kOpen;
}

bool Hsm::SwitchForward(const Journal& journal, const std::vector<std::string>& ids) {
    return mTrustStoreUpdateApi->copy_entries(kStagedStore, kOwnStore, ids, false) == 0 &&
           mTrustStoreUpdateApi->remove_entries(kOwnStore, Without(journal.previousIds, ids)) == 0;
}

bool Hsm::SwitchBack(const Journal& journal, const std::vector<std::string>& ids) {
    if (mTrustStoreUpdateApi->remove_entries(kOwnStore, Without(ids, journal.previousIds)) != 0 ||
        mTrustStoreUpdateApi->copy_entries(kPreviousStore, kOwnStore, journal.previousIds, false) != 0) {
        return false;
    }
    // What was not recorded before stays unrecorded.
    std::map<std::string, std::string> values{{kPhaseKey, kSettled}};
    std::vector<std::string> removed;
    const std::pair<const std::string*, const std::string*> records[] = {
        {&kIdKey, &journal.previousId},
        {&kTimestampKey, &journal.previousTimestamp},
        {&kOwedReportKey, &journal.previousOwedReport}};
    for (const auto& record : records) {
        if (record.second->empty()) {
            removed.push_back(*record.first);
        } else {
            values[*record.first] = *record.second;
        }
    }
    if (journal.previousIds.empty()) {
        removed.push_back(kIdsKey);
    } else {
        values[kIdsKey] = Join(journal.previousIds);
    }
    return mPersistentFileStorage->StoreRecords(values, removed) == 0;
}

bool Hsm::RemoveCopies(const Journal& journal) {
    if (mTrustStoreUpdateApi->remove_entries(kStagedStore, journal.stagedIds) != 0 ||
        mTrustStoreUpdateApi->remove_entries(kPreviousStore, journal.previousIds) != 0 ||
        mPersistentFileStorage->StoreRecords({}, {kPhaseKey, kStagedIdsKey, kPreviousIdKey, kPreviousTimestampKey,
                                                  kPreviousIdsKey, kPreviousOwedReportKey}) != 0) {
        LUMOLogging::LogError("InstallContainer: Removing the copies of an installation failed, next start "
                              "tries again");
        return false;
    }
    return true;
}

bool Hsm::FinishSwitch(const Journal& journal) {
    std::vector<std::string> ids;
    std::vector<std::string> id;
    if (!LoadLines(kIdsKey, ids) || !LoadLines(kIdKey, id)) {
        LUMOLogging::LogError("InstallContainer: The records of the unfinished installation cannot be read");
        return false;
    }
    // Undone rather than finished: the backend has not been told that the
    // container is installed (an interrupted run never reported it, a
    // failed one reported a storage error), and neither has the marker.
    LUMOLogging::LogWarning("InstallContainer: Undoing the interrupted installation of container " + Join(id));
    if (SwitchBack(journal, ids)) {
        return true;
    }
    LUMOLogging::LogError("InstallContainer: Undoing failed, finishing the installation instead");
    // Finished, it is an installation like any other: its report is owed.
    if (SwitchForward(journal, ids) &&
        mPersistentFileStorage->StoreRecords({{kPhaseKey, kSettled}, {kOwedReportKey, Join(id)}}, {}) == 0) {
        return true;
    }
    LUMOLogging::LogError("InstallContainer: Finishing failed too, tried again before the next decision");
    return false;
}

bool Hsm::Settle(Journal& journal, bool& open) {
    const auto state = LoadJournal(journal);
    open = state == JournalState::kOpen;
    if (state == JournalState::kUnreadable) {
        LUMOLogging::LogError("InstallContainer: The journal of an installation cannot be read");
        mSwitchUnfinished = true;
    } else if (open && journal.phase == kSwitching) {
        mSwitchUnfinished = !FinishSwitch(journal);
    } else {
        if (open && journal.phase != kSettled) {
            LUMOLogging::LogError("InstallContainer: Unknown installation phase '" + journal.phase +
                                  "', the records stand");
        }
        mSwitchUnfinished = false;
    }
    return !mSwitchUnfinished;
}

bool Hsm::Recover() {
    Journal journal;
    bool open = false;
    return Settle(journal, open) && (!open || RemoveCopies(journal));
}

bool Hsm::InstallationSettled() {
    if (!mSwitchUnfinished) {
        return true;
    }
    Journal journal;
    bool open = false;
    if (!Settle(journal, open)) {
        return false;
    }
    // What cannot be removed now is removed by the next installation.
    if (open) {
        RemoveCopies(journal);
    }
    return true;
}

std::string Hsm::GetOwedReport() {
    std::vector<std::string> lines;
    if (!LoadLines(kOwedReportKey, lines) || lines.empty()) {
        return std::string();
    }
    return lines.back();
}

bool Hsm::ClearOwedReport(const std::string& containerId) {
    std::vector<std::string> lines;
    if (!LoadLines(kOwedReportKey, lines)) {
        return false;
    }
    if (lines.empty() || lines.back() != containerId) {
        return true;
    }
    if (mPersistentFileStorage->StoreRecords({}, {kOwedReportKey}) != 0) {
        LUMOLogging::LogError("Error: Clearing the owed report of container " + containerId + " failed");
        return false;
    }
    return true;
}

bool Hsm::CheckContainer(const std::string& containerId, const Bundles& bundles) {
    const std::string prefix = "InstallContainer";
    if (!ValidRecordText(containerId)) {
        LUMOLogging::LogError(prefix + ": Invalid container id '" + containerId + "'");
        return false;
    }
    std::vector<std::string> ids;
    for (const auto& bundle : bundles) {
        const auto& id = bundle.first;
        if (!ValidRecordText(id) || std::find(ids.begin(), ids.end(), id) != ids.end() || bundle.second.empty()) {
            LUMOLogging::LogError(prefix + ": Invalid truststore id '" + id + "' or empty bundle");
            return false;
        }
        ids.push_back(id);
    }
    // Ids the crypto service cannot store would only fail half-way.
    const int result = mTrustStoreUpdateApi->check_truststore_ids(ids);
    if (result != 0) {
        LUMOLogging::LogError(prefix + ": Truststore ids refused by the crypto service: " + std::to_string(result));
        return false;
    }
    return true;
}

bool Hsm::InstallContainer(const std::string& containerId, std::int64_t timestamp, Bundles bundles) {
    const std::string prefix = "InstallContainer";
    if (!CheckContainer(containerId, bundles)) {
        return false;
    }
    // Left by a crash, or by a clean-up that failed: settled first, so that
    // the records read below are those of the installed set.
    if (!Recover()) {
        LUMOLogging::LogError(prefix + ": An earlier installation cannot be brought to an end");
        return false;
    }
    Journal journal;
    journal.phase = kSettled;
    for (const auto& bundle : bundles) {
        journal.stagedIds.push_back(bundle.first);
    }
    std::vector<std::string> previousId;
    std::vector<std::string> previousTimestamp;
    std::vector<std::string> previousOwedReport;
    if (!LoadLines(kIdsKey, journal.previousIds) || !LoadLines(kIdKey, previousId) ||
        !LoadLines(kTimestampKey, previousTimestamp) || !LoadLines(kOwedReportKey, previousOwedReport)) {
        LUMOLogging::LogError(prefix + ": The installed records cannot be read");
        return false;
    }
    journal.previousId = Join(previousId);
    journal.previousTimestamp = Join(previousTimestamp);
    journal.previousOwedReport = Join(previousOwedReport);
    if (mPersistentFileStorage->StoreRecords({{kPhaseKey, kSettled},
                                              {kStagedIdsKey, Join(journal.stagedIds)},
                                              {kPreviousIdKey, journal.previousId},
                                              {kPreviousTimestampKey, journal.previousTimestamp},
                                              {kPreviousIdsKey, Join(journal.previousIds)},
                                              {kPreviousOwedReportKey, journal.previousOwedReport}},
                                             {}) != 0) {
        LUMOLogging::LogError(prefix + ": Recording the installation failed");
        // It may have been recorded all the same.
        RemoveCopies(journal);
        return false;
    }
    int result = mTrustStoreUpdateApi->store_entries(kStagedStore, std::move(bundles));
    if (result == 0) {
        // An old entry that cannot be read back could not be put back by an
        // undo either: the new set goes in without it.
        result = mTrustStoreUpdateApi->copy_entries(kOwnStore, kPreviousStore, journal.previousIds, true);
    }
    if (result != 0) {
        LUMOLogging::LogError(prefix + ": Updating truststores failed: " + std::to_string(result));
        RemoveCopies(journal);
        return false;
    }
    if (mPersistentFileStorage->StoreRecords({{kPhaseKey, kSwitching},
                                              {kIdKey, containerId},
                                              {kTimestampKey, std::to_string(timestamp)},
                                              {kIdsKey, Join(journal.stagedIds)}},
                                             {}) != 0) {
        // It may have been recorded all the same: undone like a switch.
        LUMOLogging::LogError(prefix + ": Setting the container ID and timestamp failed");
        Restore(journal);
        return false;
    }
    if (!SwitchForward(journal, journal.stagedIds) ||
        mPersistentFileStorage->StoreRecords({{kPhaseKey, kSettled}, {kOwedReportKey, containerId}}, {}) != 0) {
        LUMOLogging::LogError(prefix + ": Switching to the new truststores failed, restoring the previous ones");
        Restore(journal);
        return false;
    }
    for (const auto& id : journal.stagedIds) {
        LUMOLogging::LogInfo("Certification bundle " + id + " updated succesfully.");
    }
    // Copies left behind are removed at the next start.
    RemoveCopies(journal);
    return true;
}

void Hsm::Restore(const Journal& journal) {
    if (!SwitchBack(journal, journal.stagedIds)) {
        // The journal stays, and so do the new records: until the undo has
        // been finished, the installed container counts as unknown.
        mSwitchUnfinished = true;
        LUMOLogging::LogError("InstallContainer: Restoring failed, tried again before the next decision");
        return;
    }
    RemoveCopies(journal);
}

}  // namespace gorlan
