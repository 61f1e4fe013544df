#include "PersistentFileStorageImpl.h"

#include "ara/exec/application_client.h"
#include "ara/per/key_value_storage.h"
#include "lumo_logging/LUMOLogging.h"

#include <sstream>

namespace gorlan {

using lumo_logging::LUMOLogging;

namespace {
constexpr std::size_t kMaxValueLength = 100;
}  // namespace

std::shared_ptr<PersistentFileStorageIf> PersistentFileStorageIf::GetInstance() {
    static std::weak_ptr<PersistentFileStorageIf> instance;
    auto live = instance.lock();
    if (!live) {
        live = std::make_shared<PersistentFileStorageImpl>();
        instance = live;
    }
    return live;
}

PersistentFileStorageImpl::PersistentFileStorageImpl()
    : mKvsInstance("FileStoragePort"), mLogger("PersistantFileStorage") {
    ara::exec::ApplicationClient client;
    client.ReportApplicationState(ara::exec::ApplicationState::kRunning);
}

int PersistentFileStorageImpl::StoreData(const std::string& key, const std::string& value) {
    if (value.size() > kMaxValueLength) {
        LUMOLogging::LogError(mLogger.SubLog("Data is too big!"));
        return 3;
    }
    LUMOLogging::LogInfo(mLogger.SubLog("Storing data '" + value + "' to KVS with identifier " + key));
    ara::per::KeyValueStorage storage(mKvsInstance);
    storage.SetValue(key, ara::per::KvsType(value));
    return 0;
}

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
    LoadData(key, list);
    std::string text;
    for (const auto& line : list) {
        text += line + "\n";
    }
    text += value;
    ara::per::KeyValueStorage storage(mKvsInstance);
    storage.SetValue(key, ara::per::KvsType(text));
    return 0;
}

int PersistentFileStorageImpl::LoadData(const std::string& key, std::vector<std::string>& values) const {
    values.clear();
    ara::per::KeyValueStorage storage(mKvsInstance);
    LUMOLogging::LogInfo(mLogger.SubLog("Loading data from KVS with identifier " + key));
    if (!storage.HasKey(key)) {
        LUMOLogging::LogWarning("Requested key not found from KVS");
        return 1;
    }
    try {
        std::istringstream lines(storage.GetValue(key).GetString());
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty()) {
                values.push_back(line);
            }
        }
    } catch (const ara::per::ExceptionLogicError& e) {
        LUMOLogging::LogError(mLogger.SubLog("Loading data from KVS with identifier " + key + " failed. " +
                                             "Exception caught! " + e.what()));
        storage.RemoveKey(key);
        return 3;
    }
    return 0;
}

void PersistentFileStorageImpl::UnstoreData(const std::string& key) {
    ara::per::KeyValueStorage storage(mKvsInstance);
    if (storage.HasKey(key)) {
        LUMOLogging::LogInfo(mLogger.SubLog("Removing record with identifier " + key + " from KVS"));
        storage.RemoveKey(key);
    } else {
        LUMOLogging::LogError("Requested key not found from KVS");
    }
}

int PersistentFileStorageImpl::StoreList(const std::string& key, const std::vector<std::string>& values) {
    std::string text;
    for (const auto& value : values) {
        if (value.empty() || value.size() > kMaxValueLength || value.find('\n') != std::string::npos) {
            LUMOLogging::LogError(mLogger.SubLog("Data is too big, empty or holds a line end!"));
            return 3;
        }
        text += (text.empty() ? "" : "\n") + value;
    }
    LUMOLogging::LogInfo(mLogger.SubLog("Storing " + std::to_string(values.size()) +
                                        " lines to KVS with identifier " + key));
    ara::per::KeyValueStorage storage(mKvsInstance);
    storage.SetValue(key, ara::per::KvsType(text));
    return 0;
}

}  // namespace gorlan
