#ifndef ARA_PER_KEY_VALUE_STORAGE_H
#define ARA_PER_KEY_VALUE_STORAGE_H

// Stand-in for the platform's key-value storage: a named instance holds
// string and integer values under text keys. A storage object reads the
// instance's file when constructed and writes it back, atomically (a
// temporary file synced and renamed over the old one, then the directory
// synced), on SyncToStorage and when destroyed with changes; a crash or a
// power cut at any moment leaves the old content or the new one. One object
// per thread; objects of one instance that live at the same time do not see
// each other's changes.

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

namespace ara {
namespace per {

// A value read as a type it does not hold.
class ExceptionLogicError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// A storage file that cannot be read or written.
class ExceptionStorage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A storage file that was read but whose content cannot be parsed: damaged,
// unlike a read that failed (EMFILE, EIO, EACCES, ...), which may well work
// the next time.
class ExceptionIntegrityCorrupted : public ExceptionStorage {
public:
    using ExceptionStorage::ExceptionStorage;
};

class KvsType {
public:
    enum class Type : std::uint8_t { kNotSupported, kString, kSInt64 };

    KvsType() = default;
    explicit KvsType(std::string value);
    explicit KvsType(std::int64_t value);

    Type GetType() const { return mType; }
    // ExceptionLogicError when the value is of another type.
    std::string GetString() const;
    std::int64_t GetSInt64() const;

private:
    Type mType = Type::kNotSupported;
    std::string mString;
    std::int64_t mInteger = 0;
};

class KeyValueStorage {
public:
    // ExceptionIntegrityCorrupted (logged) when the instance's file is
    // damaged: its hash or its records do not hold, or it is empty;
    // ExceptionStorage when it cannot be read or is no regular file.
    explicit KeyValueStorage(const std::string& instance);
    // Writes pending changes; a failure is reported on stderr only.
    ~KeyValueStorage();
    KeyValueStorage(const KeyValueStorage&) = delete;
    KeyValueStorage& operator=(const KeyValueStorage&) = delete;

    bool HasKey(const std::string& key) const;
    // An empty KvsType (kNotSupported) for a missing key.
    KvsType GetValue(const std::string& key) const;
    void SetValue(const std::string& key, const KvsType& value);
    void RemoveKey(const std::string& key);
    // ExceptionStorage when the file cannot be written, and the changes
    // stay pending. Mostly the file is then as it was; but when only the
    // sync of the directory after the rename failed, the new content is in
    // place and may or may not survive a power cut: the write counts as
    // failed all the same, with an outcome the caller cannot know.
    void SyncToStorage();
    // Forgets the changes not yet written (the object reads the file
    // again, or holds nothing when it cannot), so that the destructor does
    // not write what a failed SyncToStorage was reported not to have
    // written.
    void DiscardPendingChanges();

private:
    // As the constructor.
    void Load();

    std::string mPath;
    std::map<std::string, KvsType> mValues;
    bool mDirty = false;
};

// Keeps a storage file whose content cannot be parsed aside for inspection
// under a new name in its directory, after which the instance is empty.
// Returns the new name, or an empty text when the file reads well (nothing
// is moved). A file that cannot be read at all is no damaged file: it stays
// where it is, and ExceptionStorage tells why, as it does when the damaged
// file could not be moved.
std::string RecoverKeyValueStorage(const std::string& instance);

namespace testing {
// Where the instances' files live from now on (default
// "/var/lib/lumo/per"); created when first needed. Not part of the
// platform interface.
void SetStorageDirectory(const std::string& directory);
// After `skip` writes of storage files that go through, the next one writes
// "key-value storage stand-in: write stalled" on stderr before it changes
// anything and never returns: a test can kill the process at that point.
void StallWriteLater(unsigned skip);
// After `skip` writes that go through, the next one fails with
// ExceptionStorage as a full disk would, changing nothing.
void FailWriteLater(unsigned skip);
// After `skip` reads of storage files that go through, the next `count`
// ones fail as a read error (EIO) would, or, with `damaged`, as content
// that does not parse would; the file itself is not touched.
void FailReadLater(unsigned skip, unsigned count = 1, bool damaged = false);
// After `skip` directory syncs that go through, the next one fails (as an
// I/O error would) after its file has been renamed into place.
void FailDirectorySyncLater(unsigned skip);
// After `skip` syncs of written files that go through, the next one fails
// (as an I/O error would), before its file is renamed into place.
void FailFileSyncLater(unsigned skip);
// Called at the start of every write of a storage file, before the hooks
// above are consulted, so that it may arm them for this very write (an
// empty function ends it).
void ObserveWrites(std::function<void()> observer);
}  // namespace testing

}  // namespace per
}  // namespace ara

#endif
