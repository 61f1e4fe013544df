/*
 * Keeps text values and lists of lines under string keys in a key-value storage. Operations open
 * the storage afresh through Open(), change it in memory and count a change as stored only once
 * Write() has synced it, so the object itself holds just the instance name and the logger. A list
 * is one string with its entries joined by line ends, which LoadData splits again. Results are 0
 * for success, 1 for an absent key, 3 for unusable data, and separate codes for a storage that
 * could not be read or written.
 */
#include "PersistentFileStorageImpl.h"

#include "ara/exec/application_client.h"
#include "ara/per/key_value_storage.h"
#include "lumo_logging/LUMOLogging.h"

#include <sstream>
#include <utility>

namespace gorlan {

using lumo_logging::LUMOLogging;

namespace {
constexpr std::size_t kMaxValueLength = 100;
}  // namespace

// The static weak pointer keeps no storage alive: callers share one object while any of them holds
// it, and the first call after the last holder has gone builds a new one.
std::shared_ptr<PersistentFileStorageIf> PersistentFileStorageIf::GetInstance() {
    static std::weak_ptr<PersistentFileStorageIf> instance;
    auto live = instance.lock();
    if (!live) {
        live = std::make_shared<PersistentFileStorageImpl>();
        instance = live;
    }
    return live;
}

std::shared_ptr<PersistentFileStorageIf> PersistentFileStorageIf::GetIdsInstance() {
    static std::weak_ptr<PersistentFileStorageIf> instance;
    auto live = instance.lock();
    if (!live) {
        // Passes false because the running state is reported by the storage that GetInstance()
        // makes.
        live = std::make_shared<PersistentFileStorageImpl>("FileStoragePortIds", false);
        instance = live;
    }
    return live;
}

PersistentFileStorageImpl::PersistentFileStorageImpl(std::string instance, bool reportRunning)
    : mKvsInstance(std::move(instance)), mLogger("PersistantFileStorage") {
    if (reportRunning) {
        ara::exec::ApplicationClient client;
        client.ReportApplicationState(ara::exec::ApplicationState::kRunning);
    }
}

std::unique_ptr<ara::per::KeyValueStorage> PersistentFileStorageImpl::Open() const {
    try {
        return std::make_unique<ara::per::KeyValueStorage>(mKvsInstance);
    } catch (const ara::per::ExceptionIntegrityCorrupted& e) {
        // Unlike the next handler this one does not return: damage goes on to the recovery below.
        LUMOLogging::LogError(mLogger.SubLog(std::string("KVS damaged: ") + e.what()));
    } catch (const ara::per::ExceptionStorage& e) {
        // A read that failed says nothing about the content; taken for
        // damage, it would drop the records of the installed container.
        LUMOLogging::LogError(mLogger.SubLog(std::string("KVS not readable: ") + e.what()));
        return nullptr;
    }
    // Left in place, a damaged file would stop every start; kept aside, it
    // can still be inspected. The trust store's entries it named are
    // removed by the next installation, which reads them from the ids
    // storage as well.
    try {
        const std::string aside = ara::per::RecoverKeyValueStorage(mKvsInstance);
        if (!aside.empty()) {
            LUMOLogging::LogError(mLogger.SubLog("KVS kept aside as " + aside + ", starting from an empty KVS"));
        }
        return std::make_unique<ara::per::KeyValueStorage>(mKvsInstance);
    } catch (const ara::per::ExceptionStorage& e) {
        LUMOLogging::LogError(mLogger.SubLog(std::string("KVS cannot be recovered: ") + e.what()));
    }
    return nullptr;
}

bool PersistentFileStorageImpl::Write(ara::per::KeyValueStorage& storage, const std::string& what) const {
    try {
        storage.SyncToStorage();
        return true;
    } catch (const ara::per::ExceptionStorage& e) {
        LUMOLogging::LogError(mLogger.SubLog("Writing " + what + " to KVS failed: " + e.what()));
    }
    // Reported as not written, so it must not be written when the storage
    // object goes.
    storage.DiscardPendingChanges();
    return false;
}

int PersistentFileStorageImpl::StoreData(const std::string& key, const std::string& value) {
    // The limit counts bytes and is inclusive: 100 pass, 101 are refused before the storage is
    // opened. A line end is accepted here, and LoadData returns such a value as several lines.
    if (value.size() > kMaxValueLength) {
        LUMOLogging::LogError(mLogger.SubLog("Data is too big!"));
        return 3;
    }
    LUMOLogging::LogInfo(mLogger.SubLog("Storing data '" + value + "' to KVS with identifier " + key));
    const auto storage = Open();
    if (!storage) {
        return kNotWritten;
    }
    storage->SetValue(key, ara::per::KvsType(value));
    return Write(*storage, "identifier " + key) ? 0 : kNotWritten;
}

// Reads the whole list, adds the value as its last line and writes everything back as one string:
// with a and b stored, appending c gives "a\nb\nc". The length limit applies to the new line, not
// to the joined text.
int PersistentFileStorageImpl::AppendData(const std::string& key, const std::string& value) {
    if (value.size() > kMaxValueLength) {
        LUMOLogging::LogError(mLogger.SubLog("Data is too big!"));
        return 3;
    }
    if (value.find('\n') != std::string::npos) {
        LUMOLogging::LogError(mLogger.SubLog("Data holds a line end!"));
        return 3;
    }
    LUMOLogging::LogInfo(mLogger.SubLog("Appending data '" + value + "' to KVS with identifier " + key));
    std::vector<std::string> list;
    // A missing key is an empty list; a list that could not be read must
    // not be replaced by the one value.
    if (LoadData(key, list) == kNotReadable) {
        return kNotWritten;
    }
    std::string text;
    // The list is also empty after result 3, where LoadData dropped the unusable value, so the new
    // value then starts a fresh list.
    for (const auto& line : list) {
        text += line + "\n";
    }
    text += value;
    const auto storage = Open();
    if (!storage) {
        return kNotWritten;
    }
    storage->SetValue(key, ara::per::KvsType(text));
    return Write(*storage, "identifier " + key) ? 0 : kNotWritten;
}

// Although const, this can change the file, since a value that cannot be taken as a string is
// removed. The output is cleared first, so every result other than 0 leaves it empty.
int PersistentFileStorageImpl::LoadData(const std::string& key, std::vector<std::string>& values) const {
    values.clear();
    const auto storage = Open();
    LUMOLogging::LogInfo(mLogger.SubLog("Loading data from KVS with identifier " + key));
    if (!storage) {
        return kNotReadable;
    }
    if (!storage->HasKey(key)) {
        LUMOLogging::LogWarning("Requested key not found from KVS");
        return 1;
    }
    try {
        std::istringstream lines(storage->GetValue(key).GetString());
        std::string line;
        // A stored empty string yields no line, so it loads as an empty list with result 0 and not
        // as a missing key.
        while (std::getline(lines, line)) {
            if (!line.empty()) {
                values.push_back(line);
            }
        }
    } catch (const ara::per::ExceptionLogicError& e) {
        LUMOLogging::LogError(mLogger.SubLog("Loading data from KVS with identifier " + key + " failed. " +
                                             "Exception caught! " + e.what()));
        // Left in place, the value would fail every later load in the same way. The result is 3
        // whether or not the removal reaches the file.
        storage->RemoveKey(key);
        Write(*storage, "the removal of identifier " + key);
        return 3;
    }
    return 0;
}

int PersistentFileStorageImpl::UnstoreData(const std::string& key) {
    const auto storage = Open();
    if (!storage) {
        return kNotWritten;
    }
    if (!storage->HasKey(key)) {
        LUMOLogging::LogError("Requested key not found from KVS");
        return 1;
    }
    LUMOLogging::LogInfo(mLogger.SubLog("Removing record with identifier " + key + " from KVS"));
    storage->RemoveKey(key);
    return Write(*storage, "the removal of identifier " + key) ? 0 : kNotWritten;
}

// Replaces the whole list under the key. Entries are checked before the storage is opened, so one
// bad entry leaves the old list untouched.
int PersistentFileStorageImpl::StoreList(const std::string& key, const std::vector<std::string>& values) {
    std::string text;
    for (const auto& value : values) {
        // LoadData skips empty lines and splits at line ends, so such entries would not come back
        // as they were given.
        if (value.empty() || value.size() > kMaxValueLength || value.find('\n') != std::string::npos) {
            LUMOLogging::LogError(mLogger.SubLog("Data is too big, empty or holds a line end!"));
            return 3;
        }
        text += (text.empty() ? "" : "\n") + value;
    }
    LUMOLogging::LogInfo(mLogger.SubLog("Storing " + std::to_string(values.size()) +
                                        " lines to KVS with identifier " + key));
    const auto storage = Open();
    if (!storage) {
        return kNotWritten;
    }
    storage->SetValue(key, ara::per::KvsType(text));
    return Write(*storage, "identifier " + key) ? 0 : kNotWritten;
}

// The changes share one storage object and one sync, so a failed write drops them together.
// Removals run last: a key given in both arguments ends up absent.
int PersistentFileStorageImpl::StoreRecords(const std::map<std::string, std::string>& values,
                                            const std::vector<std::string>& removedKeys) {
    std::string keys;
    for (const auto& value : values) {
        keys += " " + value.first;
    }
    for (const auto& key : removedKeys) {
        keys += " -" + key;
    }
    LUMOLogging::LogInfo(mLogger.SubLog("Storing records to KVS:" + keys));
    const auto storage = Open();
    if (!storage) {
        return kNotWritten;
    }
    for (const auto& value : values) {
        storage->SetValue(value.first, ara::per::KvsType(value.second));
    }
    for (const auto& key : removedKeys) {
        storage->RemoveKey(key);
    }
    return Write(*storage, "records") ? 0 : kNotWritten;
}

}  // namespace gorlan
