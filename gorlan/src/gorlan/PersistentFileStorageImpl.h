#ifndef GORLAN_PERSISTENTFILESTORAGEIMPL_H
#define GORLAN_PERSISTENTFILESTORAGEIMPL_H

#include "gorlan/PersistentFileStorageIf.h"
#include "lumo_logging/LUMOSubLogger.h"

namespace gorlan {

class PersistentFileStorageImpl : public PersistentFileStorageIf {
public:
    PersistentFileStorageImpl();

    int StoreData(const std::string& key, const std::string& value) override;
    int AppendData(const std::string& key, const std::string& value) override;
    int LoadData(const std::string& key, std::vector<std::string>& values) const override;
    void UnstoreData(const std::string& key) override;
    int StoreList(const std::string& key, const std::vector<std::string>& values) override;

private:
    std::string mKvsInstance;
    lumo_logging::LUMOSubLogger mLogger;
};

}  // namespace gorlan

#endif
