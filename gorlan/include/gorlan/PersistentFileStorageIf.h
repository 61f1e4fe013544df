#ifndef GORLAN_PERSISTENTFILESTORAGEIF_H
#define GORLAN_PERSISTENTFILESTORAGEIF_H

// The program's small persistent records (installed container id and time
// stamp, trust-store ids) as text values of the key-value storage
// "FileStoragePort". A list is kept as its elements joined by "\n". Each
// operation opens the storage and closes it again before returning. Called
// on the dispatcher thread only.

#include <memory>
#include <string>
#include <vector>

namespace gorlan {

class PersistentFileStorageIf {
public:
    virtual ~PersistentFileStorageIf() = default;

    // The live instance, or a new one that lives as long as its holders.
    static std::shared_ptr<PersistentFileStorageIf> GetInstance();

    // 0 done; 3 the value is longer than 100 characters.
    virtual int StoreData(const std::string& key, const std::string& value) = 0;
    // Adds the value as a new last line. 0 done; 3 longer than 100
    // characters or holding a line end (it would split into two entries).
    virtual int AppendData(const std::string& key, const std::string& value) = 0;
    // The non-empty lines. 0 done; 1 no such key; 3 the value is no text
    // (the key is removed).
    virtual int LoadData(const std::string& key, std::vector<std::string>& values) const = 0;
    virtual void UnstoreData(const std::string& key) = 0;
    // Replaces the list by these lines in one write, so that recording n
    // ids costs linear, not quadratic, time. 3 (nothing written) when one
    // of them is empty, longer than 100 characters or holds a line end.
    virtual int StoreList(const std::string& key, const std::vector<std::string>& values) = 0;
};

}  // namespace gorlan

#endif
