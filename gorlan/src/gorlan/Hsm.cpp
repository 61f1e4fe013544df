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
//    the new set lacks are removed.
// 5. One write marks it "settled" and records that the container's report
//    is owed: from here the new set is the installed one. The copies are
//    removed and one write closes the journal.
//
// The phase on disk always names the way a recovery goes before the trust
// store moves: "switching" means undo (or, when the undo cannot be done,
// finish), "settled" means the records describe the trust store. So an
// undo, after a failed step 3, 4 or 5 or at the next start, first writes
// "switching" again with the records of the set it undoes, and moves the
// trust store back only once that write has succeeded; it then records the
// old records ("settled") in one write. A finish records the phase with
// the id, time stamp and ids it finishes, and the owed report, in one
// write.
//
// A write that fails may still have reached the file (only the sync of its
// directory failed): its outcome is unknown. Then nothing more is done to
// the trust store in that run; the installed container counts as unknown
// until the journal has been read back, before the next answer about it,
// and the phase read back decides. A crash in step 1, 2 or 3 leaves the
// trust store and its records as they were; the journal then names only
// copies to remove (or, after step 3, an undo that has nothing to move).
// The records never name a time stamp whose set is not whole in the trust
// store once settled, so no failure lowers the downgrade floor.
//
// Every step can be repeated, so a crash while undoing or removing copies
// is taken up again at the next start as well.
//
// The crypto service cannot list a trust store's entries: an entry that no
// record names stays trusted for good. A storage file that cannot be
// parsed is kept aside and read as empty, and would take the installed ids
// with it. So a second record in a storage of its own names every id the
// trust store may hold. An installation takes the ids it names as part of
// the old set and removes those the new set lacks: step 1 records them
// with the old ids, and the second record then names the old and the new
// ids, before anything is staged. Whenever a journal is brought to its end
// (in the run, after a read-back, at a start), the second record is
// written with the ids the records name, the installed set, before the
// journal is closed; so an interrupted end is taken up again. Lines of
// either record that can name no entry are dropped: a damaged record must
// not stop every later installation.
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
      mPersistentFileStorage(PersistentFileStorageIf::GetInstance()),
      mIdsStorage(PersistentFileStorageIf::GetIdsInstance()) {
    Recover();
}

std::string Hsm::GetInstalledContainerId() {
    std::string id;
    ReadInstalledContainerId(id);
    return id;
}

bool Hsm::ReadInstalledContainerId(std::string& id) {
    id.clear();
    if (!InstallationSettled()) {
        LUMOLogging::LogError("Error: Installed container unknown while an installation is unfinished");
        return false;
    }
    std::vector<std::string> values;
    const int loaded = mPersistentFileStorage->LoadData(kIdKey, values);
    if (loaded == PersistentFileStorageIf::kNotReadable) {
        LUMOLogging::LogError("Error: The installed container id cannot be read");
        return false;
    }
    if (loaded != 0) {
        LUMOLogging::LogWarning("Failed to load Container ID from persistent file storage.");
        return true;
    }
    if (values.empty() || values.back().empty()) {
        LUMOLogging::LogWarning("Failed to interpret Container ID!");
        return true;
    }
    id = values.back();
    return true;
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
    return mTrustStoreUpdateApi->remove_entries(kOwnStore, Without(ids, journal.previousIds)) == 0 &&
           mTrustStoreUpdateApi->copy_entries(kPreviousStore, kOwnStore, journal.previousIds, false) == 0;
}

bool Hsm::RecordSwitching(const Records& records) {
    return mPersistentFileStorage->StoreRecords({{kPhaseKey, kSwitching},
                                                 {kIdKey, records.id},
                                                 {kTimestampKey, records.timestamp},
                                                 {kIdsKey, Join(records.ids)}},
                                                {}) == 0;
}

bool Hsm::RecordFinished(const Records& records) {
    return mPersistentFileStorage->StoreRecords({{kPhaseKey, kSettled},
                                                 {kIdKey, records.id},
                                                 {kTimestampKey, records.timestamp},
                                                 {kIdsKey, Join(records.ids)},
                                                 {kOwedReportKey, records.id}},
                                                {}) == 0;
}

bool Hsm::RecordPrevious(const Journal& journal) {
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

bool Hsm::LoadIds(const PersistentFileStorageIf& storage, std::vector<std::string>& ids) {
    const int result = storage.LoadData(kIdsKey, ids);
    if (result != 0) {
        ids.clear();
        return result == 1 || result == 3;
    }
    const auto usable =
        std::remove_if(ids.begin(), ids.end(), [](const std::string& id) { return !ValidRecordText(id); });
    if (usable != ids.end()) {
        LUMOLogging::LogWarning("InstallContainer: Lines of a record of the trust store's ids that name no entry, "
                                "dropped: " + std::to_string(ids.end() - usable));
        ids.erase(usable, ids.end());
    }
    return true;
}

bool Hsm::LoadIdsRecord(std::vector<std::string>& ids) {
    return LoadIds(*mIdsStorage, ids);
}

bool Hsm::StoreIdsRecord(const std::vector<std::string>& ids) {
    if (ids.empty()) {
        const int result = mIdsStorage->UnstoreData(kIdsKey);
        return result == 0 || result == 1;
    }
    return mIdsStorage->StoreList(kIdsKey, ids) == 0;
}

bool Hsm::EndJournal(const Journal& journal) {
    std::vector<std::string> installed;
    mJournalOpen =
        !LoadIds(*mPersistentFileStorage, installed) || !StoreIdsRecord(installed) || !RemoveCopies(journal);
    if (mJournalOpen) {
        LUMOLogging::LogError("InstallContainer: Ending the installation's journal failed, tried again before the "
                              "next decision");
    }
    return !mJournalOpen;
}

bool Hsm::FinishSwitch(const Journal& journal) {
    Records records;
    std::vector<std::string> id;
    std::vector<std::string> timestamp;
    if (!LoadIds(*mPersistentFileStorage, records.ids) || !LoadLines(kIdKey, id) ||
        !LoadLines(kTimestampKey, timestamp)) {
        LUMOLogging::LogError("InstallContainer: The records of the unfinished installation cannot be read");
        return false;
    }
    records.id = Join(id);
    records.timestamp = Join(timestamp);
    // Undone rather than finished: the backend has not been told that the
    // container is installed (an interrupted run never reported it, a
    // failed one reported a storage error), and neither has the marker.
    LUMOLogging::LogWarning("InstallContainer: Undoing the interrupted installation of container " + records.id);
    switch (Undo(journal, records)) {
        case UndoResult::kUndone:
            return true;
        case UndoResult::kUnknown:
            return false;
        case UndoResult::kNotMoved:
            break;
    }
    LUMOLogging::LogError("InstallContainer: Undoing failed, finishing the installation instead");
    if (!SwitchForward(journal, records.ids)) {
        LUMOLogging::LogError("InstallContainer: Finishing failed too, tried again before the next decision");
        return false;
    }
    // Finished, it is an installation like any other: its report is owed.
    if (!RecordFinished(records)) {
        LUMOLogging::LogError("InstallContainer: Recording the finished installation failed, read back before the "
                              "next decision");
        return false;
    }
    return true;
}

Hsm::UndoResult Hsm::Undo(const Journal& journal, const Records& records) {
    if (!RecordSwitching(records)) {
        LUMOLogging::LogError("InstallContainer: Recording the undo failed, read back before the next decision");
        return UndoResult::kUnknown;
    }
    if (!SwitchBack(journal, records.ids)) {
        return UndoResult::kNotMoved;
    }
    if (!RecordPrevious(journal)) {
        LUMOLogging::LogError("InstallContainer: Recording the undone installation failed, read back before the "
                              "next decision");
        return UndoResult::kUnknown;
    }
    return UndoResult::kUndone;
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
    if (!Settle(journal, open)) {
        return false;
    }
    mJournalOpen = false;
    return !open || EndJournal(journal);
}

bool Hsm::InstallationSettled() {
    if (!mSwitchUnfinished && !mJournalOpen) {
        return true;
    }
    // What cannot be ended now is tried again before the next decision;
    // the installed set is known all the same.
    return Recover() || !mSwitchUnfinished;
}

bool Hsm::ReadOwedReport(std::string& containerId) {
    containerId.clear();
    // Unsettled, the commit that recorded it may still be undone.
    if (!InstallationSettled()) {
        return false;
    }
    std::vector<std::string> lines;
    if (!LoadLines(kOwedReportKey, lines)) {
        LUMOLogging::LogError("Error: Whether a report is owed cannot be read");
        return false;
    }
    if (!lines.empty()) {
        containerId = lines.back();
    }
    return true;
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
    if (!LoadIds(*mPersistentFileStorage, journal.previousIds) || !LoadLines(kIdKey, previousId) ||
        !LoadLines(kTimestampKey, previousTimestamp) || !LoadLines(kOwedReportKey, previousOwedReport)) {
        LUMOLogging::LogError(prefix + ": The installed records cannot be read");
        return false;
    }
    journal.previousId = Join(previousId);
    journal.previousTimestamp = Join(previousTimestamp);
    journal.previousOwedReport = Join(previousOwedReport);
    std::vector<std::string> recordedIds;
    if (!LoadIdsRecord(recordedIds)) {
        LUMOLogging::LogError(prefix + ": The record of the trust store's ids cannot be read");
        return false;
    }
    // Lost from the records with a damaged storage file, still trusted.
    const auto unrecorded = Without(recordedIds, journal.previousIds);
    if (!unrecorded.empty()) {
        std::string names;
        for (const auto& id : unrecorded) {
            names += (names.empty() ? "" : ", ") + id;
        }
        LUMOLogging::LogWarning(prefix + ": Entries not in the records, removed with the installed set: " + names);
        journal.previousIds.insert(journal.previousIds.end(), unrecorded.begin(), unrecorded.end());
    }
    // The entries found unrecorded are recorded with the old set, so that
    // the records name the whole trust store whichever way it ends.
    std::map<std::string, std::string> opened{{kPhaseKey, kSettled},
                                              {kStagedIdsKey, Join(journal.stagedIds)},
                                              {kPreviousIdKey, journal.previousId},
                                              {kPreviousTimestampKey, journal.previousTimestamp},
                                              {kPreviousIdsKey, Join(journal.previousIds)},
                                              {kPreviousOwedReportKey, journal.previousOwedReport}};
    std::vector<std::string> unset;
    if (journal.previousIds.empty()) {
        unset.push_back(kIdsKey);
    } else {
        opened[kIdsKey] = Join(journal.previousIds);
    }
    if (mPersistentFileStorage->StoreRecords(opened, unset) != 0) {
        LUMOLogging::LogError(prefix + ": Recording the installation failed");
        // It may have been recorded all the same; the second record is
        // left as it was, it names the old set either way.
        RemoveCopies(journal);
        return false;
    }
    auto held = journal.previousIds;
    const auto added = Without(journal.stagedIds, held);
    held.insert(held.end(), added.begin(), added.end());
    if (!StoreIdsRecord(held)) {
        LUMOLogging::LogError(prefix + ": Recording the trust store's ids failed");
        EndJournal(journal);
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
        EndJournal(journal);
        return false;
    }
    const Records installed{containerId, std::to_string(timestamp), journal.stagedIds};
    if (!RecordSwitching(installed)) {
        // It may have been recorded all the same: undone like a switch.
        LUMOLogging::LogError(prefix + ": Setting the container ID and timestamp failed");
        Restore(journal, installed);
        return false;
    }
    if (!SwitchForward(journal, journal.stagedIds) || !RecordFinished(installed)) {
        LUMOLogging::LogError(prefix + ": Switching to the new truststores failed, restoring the previous ones");
        Restore(journal, installed);
        return false;
    }
    for (const auto& id : journal.stagedIds) {
        LUMOLogging::LogInfo("Certification bundle " + id + " updated succesfully.");
    }
    // What cannot be ended now is ended before the next decision, or at
    // the next start.
    EndJournal(journal);
    return true;
}

void Hsm::Restore(const Journal& journal, const Records& records) {
    switch (Undo(journal, records)) {
        case UndoResult::kUndone:
            EndJournal(journal);
            return;
        case UndoResult::kNotMoved:
            LUMOLogging::LogError("InstallContainer: Restoring failed, tried again before the next decision");
            break;
        case UndoResult::kUnknown:
            break;
    }
    // The journal stays, and so may the new records: until it has been
    // read back and brought to an end, the installed container counts as
    // unknown.
    mSwitchUnfinished = true;
}

}  // namespace gorlan
