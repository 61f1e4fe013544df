#ifndef GORLAN_PERSISTENTFILESTORAGEIF_H
#define GORLAN_PERSISTENTFILESTORAGEIF_H

// The program's small persistent records (installed container id and time
// stamp, trust-store ids) as text values of the key-value storage
// "FileStoragePort". A list is kept as its elements joined by "\n". Each
// operation opens the storage and closes it again before returning; an
// operation that changes something reports success only once the change
// has reached the storage's file. A storage file whose content cannot be
// parsed is logged, kept aside for inspection and replaced by an empty
// storage; one that cannot be read (EMFILE, EIO, EACCES, ...) is left as it
// is and the operation fails. Called on the dispatcher thread only.

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace gorlan {

class PersistentFileStorageIf {
public:
    // The change did not reach the storage's file for sure. Mostly nothing
    // changed; when only the sync of the storage's directory failed, the
    // change is in the file and may or may not survive a power cut.
    static constexpr int kNotWritten = 4;
    // The storage file could not be read; nothing was changed.
    static constexpr int kNotReadable = 5;

    virtual ~PersistentFileStorageIf() = default;

    // The live instance, or a new one that lives as long as its holders.
    static std::shared_ptr<PersistentFileStorageIf> GetInstance();
    // The same for a second storage, "FileStoragePortIds", in a file of its
    // own: what it holds is not lost with a damaged file of the first.
    static std::shared_ptr<PersistentFileStorageIf> GetIdsInstance();

    // 0 done; 3 the value is longer than 100 characters; kNotWritten (also
    // when the storage file cannot be read).
    virtual int StoreData(const std::string& key, const std::string& value) = 0;
    // Adds the value as a new last line. 0 done; 3 longer than 100
    // characters or holding a line end (it would split into two entries);
    // kNotWritten.
    virtual int AppendData(const std::string& key, const std::string& value) = 0;
    // The non-empty lines. 0 done; 1 no such key; 3 the value is no text
    // (the key is removed); kNotReadable.
    virtual int LoadData(const std::string& key, std::vector<std::string>& values) const = 0;
    // 0 removed; 1 no such key; kNotWritten.
    virtual int UnstoreData(const std::string& key) = 0;
    // Replaces the list by these lines in one write, so that recording n
    // ids costs linear, not quadratic, time. 3 (nothing written) when one
    // of them is empty, longer than 100 characters or holds a line end;
    // kNotWritten.
    virtual int StoreList(const std::string& key, const std::vector<std::string>& values) = 0;
    // Sets the values and removes the keys in one write: after a crash the
    // file holds all of the change or none of it. 0 done; kNotWritten.
    virtual int StoreRecords(const std::map<std::string, std::string>& values,
                             const std::vector<std::string>& removedKeys) = 0;
};

}  // namespace gorlan

#endif
