#ifndef GORLAN_PERSISTENTFILESTORAGEIMPL_H
#define GORLAN_PERSISTENTFILESTORAGEIMPL_H

#include "gorlan/PersistentFileStorageIf.h"
#include "lumo_logging/LUMOSubLogger.h"

namespace ara {
namespace per {
class KeyValueStorage;
}  // namespace per
}  // namespace ara

namespace gorlan {

class PersistentFileStorageImpl : public PersistentFileStorageIf {
public:
    // reportRunning: tells the execution manager that the program runs
    // (once, by the first storage made).
    explicit PersistentFileStorageImpl(std::string instance = "FileStoragePort", bool reportRunning = true);

    int StoreData(const std::string& key, const std::string& value) override;
    int AppendData(const std::string& key, const std::string& value) override;
    int LoadData(const std::string& key, std::vector<std::string>& values) const override;
    int UnstoreData(const std::string& key) override;
    int StoreList(const std::string& key, const std::vector<std::string>& values) override;
    int StoreRecords(const std::map<std::string, std::string>& values,
                     const std::vector<std::string>& removedKeys) override;

private:
    // The storage, or none (logged) when its file cannot be read, or is
    // damaged and cannot be kept aside.
    std::unique_ptr<ara::per::KeyValueStorage> Open() const;
    // Writes the storage's changes; false (logged, changes dropped) when
    // they did not reach the file.
    bool Write(ara::per::KeyValueStorage& storage, const std::string& what) const;

    std::string mKvsInstance;
    lumo_logging::LUMOSubLogger mLogger;
};

}  // namespace gorlan

#endif
