#include "ara/per/key_value_storage.h"

#include "ara/log/logging.h"
#include "platform_files/TemporaryFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <botan/hash.h>
#include <botan/hex.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <vector>

namespace ara {
namespace per {

namespace {

std::mutex gDirectoryMutex;
std::string gDirectory = "/var/lib/lumo/per";
// Writes still to go through before the one that stalls; -1: none stalls.
long gStallAfter = -1;
long gFailAfter = -1;
long gFailDirectorySyncAfter = -1;
long gFailFileSyncAfter = -1;
std::function<void()> gWriteObserver;
unsigned gFailReadSkip = 0;
unsigned gFailReadCount = 0;
bool gFailReadDamaged = false;

std::string Directory() {
    std::lock_guard<std::mutex> lock(gDirectoryMutex);
    return gDirectory;
}

bool MakeDirectories(const std::string& path) {
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        if (mkdir(path.substr(0, at).c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// A write goes through "<file>.tmp.<pid>" (see TemporaryFiles.h). A writer
// killed before the rename leaves that file: the leftovers of the file are
// removed when it is opened and before it is written again.
void RemoveLeftovers(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // A leftover that cannot be removed is tried again at the next write.
    (void)platform_files::RemoveLeftovers(path.substr(0, slash), path.substr(slash + 1));
}

// File layout (see the README's "Stored files"):
//   V3 <number of records>\n
//   <type letter S or I> <key length> <value length>\n<key><value>\n   (each record)
//   H <SHA-256 of every byte before this line, in lowercase hex>\n
// Lengths and the count in decimal; integers are stored as their decimal
// text. The hash makes any flipped bit or cut a refused file rather than
// other data. Earlier layouts still read: "N <count>\n" and the records,
// and before that the records alone; they hold no check of their own.
constexpr char kLayout[] = "V3 ";
constexpr char kHashLine[] = "H ";
constexpr std::size_t kHashHexDigits = 64;
constexpr std::size_t kHashLineSize = sizeof(kHashLine) - 1 + kHashHexDigits + 1;
// More digits than this could overflow a 64-bit count or length.
constexpr std::size_t kMaxDigits = 19;

std::string HashHex(const std::string& bytes) {
    const auto hash = Botan::HashFunction::create_or_throw("SHA-256");
    hash->update(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return Botan::hex_encode(hash->final(), false);
}

std::string Serialise(const std::map<std::string, KvsType>& values) {
    std::string out = kLayout + std::to_string(values.size()) + "\n";
    for (const auto& entry : values) {
        const bool text = entry.second.GetType() == KvsType::Type::kString;
        const std::string value = text ? entry.second.GetString() : std::to_string(entry.second.GetSInt64());
        out += std::string(text ? "S " : "I ") + std::to_string(entry.first.size()) + " " +
               std::to_string(value.size()) + "\n" + entry.first + value + "\n";
    }
    return out + kHashLine + HashHex(out) + "\n";
}

// The decimal number in[from, to): digits only, as the writer writes them,
// and few enough that it cannot overflow.
bool ReadNumber(const std::string& in, std::size_t from, std::size_t to, std::size_t& value) {
    if (from >= to || to - from > kMaxDigits) {
        return false;
    }
    value = 0;
    for (std::size_t i = from; i < to; ++i) {
        if (in[i] < '0' || in[i] > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::size_t>(in[i] - '0');
    }
    return true;
}

// The count of the count line that starts in after its `prefix`, and where
// the records begin.
bool ReadCount(const std::string& in, std::size_t prefix, std::size_t& count, std::size_t& at) {
    const auto end = in.find('\n');
    if (end == std::string::npos || !ReadNumber(in, prefix, end, count)) {
        return false;
    }
    at = end + 1;
    return true;
}

// The records of in[at, limit) into values; nullptr, or why they do not
// parse. Every length is checked against what is left before it is used.
const char* ReadRecords(const std::string& in, std::size_t at, std::size_t limit, std::size_t& records,
                        std::map<std::string, KvsType>& values) {
    records = 0;
    while (at < limit) {
        const auto end = in.find('\n', at);
        if (end == std::string::npos || end >= limit || end - at < 5 || (in[at] != 'S' && in[at] != 'I') ||
            in[at + 1] != ' ') {
            return "a record header is malformed";
        }
        const auto space = in.find(' ', at + 2);
        std::size_t keyLength = 0;
        std::size_t valueLength = 0;
        if (space == std::string::npos || space >= end || !ReadNumber(in, at + 2, space, keyLength) ||
            !ReadNumber(in, space + 1, end, valueLength)) {
            return "a record header is malformed";
        }
        const std::size_t left = limit - end - 1;
        if (keyLength > left || valueLength > left - keyLength || left - keyLength - valueLength < 1 ||
            in[end + 1 + keyLength + valueLength] != '\n') {
            return "a record is longer than the file";
        }
        const std::string key = in.substr(end + 1, keyLength);
        const char* value = in.data() + end + 1 + keyLength;
        if (in[at] == 'S') {
            values[key] = KvsType(std::string(value, valueLength));
        } else {
            std::int64_t number = 0;
            const auto parsed = std::from_chars(value, value + valueLength, number);
            if (valueLength == 0 || parsed.ec != std::errc() || parsed.ptr != value + valueLength) {
                return "an integer is malformed";
            }
            values[key] = KvsType(number);
        }
        at = end + 1 + keyLength + valueLength + 1;
        ++records;
    }
    return nullptr;
}

// The storage a file's content holds; nullptr, or why it is damaged.
const char* Deserialise(const std::string& in, std::map<std::string, KvsType>& values) {
    if (in.empty()) {
        // Every layout since the count line writes an empty storage as one.
        return "the file is empty";
    }
    std::size_t at = 0;
    std::size_t limit = in.size();
    std::size_t count = 0;
    bool counted = false;
    if (in[0] == kLayout[0]) {
        if (in.compare(0, sizeof(kLayout) - 1, kLayout) != 0 || in.size() < kHashLineSize) {
            return "the layout line is unknown or the file is cut";
        }
        limit = in.size() - kHashLineSize;
        if (in.compare(limit, sizeof(kHashLine) - 1, kHashLine) != 0 || in.back() != '\n' ||
            in.compare(limit + sizeof(kHashLine) - 1, kHashHexDigits, HashHex(in.substr(0, limit))) != 0) {
            return "the hash does not match the content";
        }
        if (!ReadCount(in, sizeof(kLayout) - 1, count, at) || at > limit) {
            return "the count line is malformed";
        }
        counted = true;
    } else if (in.compare(0, 2, "N ") == 0) {
        if (!ReadCount(in, 2, count, at)) {
            return "the count line is malformed";
        }
        counted = true;
    }
    std::size_t records = 0;
    if (const char* why = ReadRecords(in, at, limit, records, values)) {
        return why;
    }
    return counted && records != count ? "the count does not match the records" : nullptr;
}

}  // namespace

KvsType::KvsType(std::string value) : mType(Type::kString), mString(std::move(value)) {}

KvsType::KvsType(std::int64_t value) : mType(Type::kSInt64), mInteger(value) {}

std::string KvsType::GetString() const {
    if (mType != Type::kString) {
        throw ExceptionLogicError("value is not a string");
    }
    return mString;
}

std::int64_t KvsType::GetSInt64() const {
    if (mType != Type::kSInt64) {
        throw ExceptionLogicError("value is not a signed 64-bit integer");
    }
    return mInteger;
}

namespace {

std::string PathOf(const std::string& instance) {
    return Directory() + "/" + instance + ".kvs";
}

// Counts a write off a hook's countdown; true for the chosen one.
bool Chosen(long& countdown) {
    return countdown >= 0 && countdown-- == 0;
}

// Test hooks: the chosen write fails or stalls.
void MaybeFailOrStall() {
    std::function<void()> observer;
    {
        std::lock_guard<std::mutex> lock(gDirectoryMutex);
        observer = gWriteObserver;
    }
    // Outside the lock: the observer may arm the hooks below.
    if (observer) {
        observer();
    }
    {
        std::lock_guard<std::mutex> lock(gDirectoryMutex);
        if (Chosen(gFailAfter)) {
            throw ExceptionStorage("injected write failure");
        }
        if (!Chosen(gStallAfter)) {
            return;
        }
    }
    static const char text[] = "key-value storage stand-in: write stalled\n";
    (void)!write(STDERR_FILENO, text, sizeof text - 1);
    for (;;) {
        pause();
    }
}

// Test hook: the chosen read fails.
void MaybeFailRead(const std::string& path) {
    std::lock_guard<std::mutex> lock(gDirectoryMutex);
    if (gFailReadCount == 0) {
        return;
    }
    if (gFailReadSkip > 0) {
        --gFailReadSkip;
        return;
    }
    --gFailReadCount;
    if (gFailReadDamaged) {
        throw ExceptionIntegrityCorrupted("damaged storage file " + path + " (injected)");
    }
    throw ExceptionStorage("cannot read " + path + ": " + std::strerror(EIO) + " (injected)");
}

// Syncs the written file; the test hook's chosen sync fails as EIO would.
bool SyncFile(int fd) {
    if (fsync(fd) != 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(gDirectoryMutex);
    if (Chosen(gFailFileSyncAfter)) {
        errno = EIO;
        return false;
    }
    return true;
}

bool DirectorySyncFails() {
    std::lock_guard<std::mutex> lock(gDirectoryMutex);
    return Chosen(gFailDirectorySyncAfter);
}

// Makes the rename durable (see TemporaryFiles.h); the test hook's chosen
// sync fails as EIO would.
bool SyncDirectory(const std::string& directory) {
    if (!platform_files::SyncDirectory(directory)) {
        return false;
    }
    if (DirectorySyncFails()) {
        errno = EIO;
        return false;
    }
    return true;
}

}  // namespace

KeyValueStorage::KeyValueStorage(const std::string& instance) : mPath(PathOf(instance)) {
    RemoveLeftovers(mPath);
    Load();
}

void KeyValueStorage::Load() {
    mValues.clear();
    MaybeFailRead(mPath);
    // Without waiting: a FIFO at the path must not hold the reader until a
    // writer comes. Only a regular file is read.
    const int fd = open(mPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) {
            return;
        }
        throw ExceptionStorage("cannot open " + mPath + ": " + std::strerror(errno));
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int error = errno;
        close(fd);
        throw ExceptionStorage("cannot read " + mPath + ": " +
                               (S_ISREG(info.st_mode) ? std::strerror(error) : "not a regular file"));
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            close(fd);
            throw ExceptionStorage("cannot read " + mPath + ": " + std::strerror(error));
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    std::map<std::string, KvsType> values;
    if (const char* why = Deserialise(content, values)) {
        const std::string text = "damaged storage file " + mPath + ": " + why;
        ara::log::LogStream(ara::log::LogLevel::kError, ara::log::CreateLogger("PER", "persistency")) << text;
        throw ExceptionIntegrityCorrupted(text);
    }
    mValues = std::move(values);
}

KeyValueStorage::~KeyValueStorage() {
    if (!mDirty) {
        return;
    }
    try {
        SyncToStorage();
    } catch (const std::exception& e) {
        // Through the platform log: a stderr whose reader stalls holds this
        // destructor no longer than any log call.
        ara::log::LogStream(ara::log::LogLevel::kError, ara::log::CreateLogger("PER", "persistency"))
            << "changes lost: " << e.what();
    }
}

bool KeyValueStorage::HasKey(const std::string& key) const {
    return mValues.count(key) != 0;
}

KvsType KeyValueStorage::GetValue(const std::string& key) const {
    const auto found = mValues.find(key);
    return found == mValues.end() ? KvsType() : found->second;
}

void KeyValueStorage::SetValue(const std::string& key, const KvsType& value) {
    if (value.GetType() == KvsType::Type::kNotSupported) {
        throw ExceptionLogicError("value without type");
    }
    mValues[key] = value;
    mDirty = true;
}

void KeyValueStorage::RemoveKey(const std::string& key) {
    mDirty = mValues.erase(key) != 0 || mDirty;
}

void KeyValueStorage::DiscardPendingChanges() {
    mDirty = false;
    try {
        Load();
    } catch (const ExceptionStorage&) {
        mValues.clear();
    }
}

void KeyValueStorage::SyncToStorage() {
    MaybeFailOrStall();
    const std::string directory = mPath.substr(0, mPath.rfind('/'));
    if (!MakeDirectories(directory)) {
        throw ExceptionStorage("cannot create the directory of " + mPath + ": " + std::strerror(errno));
    }
    const std::string content = Serialise(mValues);
    RemoveLeftovers(mPath);
    const std::string temporary = mPath + ".tmp." + std::to_string(getpid());
    const int fd = platform_files::OpenLockedTemporary(temporary);
    if (fd < 0) {
        throw ExceptionStorage("cannot create " + temporary + ": " + std::strerror(errno));
    }
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int error = errno;
            close(fd);
            unlink(temporary.c_str());
            throw ExceptionStorage("cannot write " + temporary + ": " + std::strerror(error));
        }
        written += static_cast<std::size_t>(n);
    }
    // Renamed while still open, so still locked: nobody takes it for a
    // leftover. Closed whatever the sync says: a lasting sync error must not
    // use up the descriptors, or every later read would fail as well.
    const bool synced = SyncFile(fd);
    int error = errno;
    const bool renamed = synced && rename(temporary.c_str(), mPath.c_str()) == 0;
    if (synced && !renamed) {
        error = errno;
    }
    if (!renamed) {
        unlink(temporary.c_str());
    }
    const bool closed = close(fd) == 0;
    if (renamed && !closed) {
        error = errno;
    }
    if (!renamed || !closed) {
        throw ExceptionStorage("cannot replace " + mPath + ": " + std::strerror(error));
    }
    if (!SyncDirectory(directory)) {
        throw ExceptionStorage("cannot sync the directory of " + mPath + ": " + std::strerror(errno));
    }
    mDirty = false;
}

std::string RecoverKeyValueStorage(const std::string& instance) {
    const std::string path = PathOf(instance);
    try {
        KeyValueStorage probe(instance);
        return std::string();
    } catch (const ExceptionIntegrityCorrupted&) {
    }
    const std::string aside =
        path + ".damaged." + std::to_string(std::time(nullptr)) + "." + std::to_string(getpid());
    if (rename(path.c_str(), aside.c_str()) != 0) {
        throw ExceptionStorage("cannot keep " + path + " aside: " + std::strerror(errno));
    }
    return aside;
}

namespace testing {

void StallWriteLater(unsigned skip) {
    std::lock_guard<std::mutex> lock(gDirectoryMutex);
    gStallAfter = static_cast<long>(skip);
}

void FailWriteLater(unsigned skip) {
    std::lock_guard<std::mutex> lock(gDirectoryMutex);
    gFailAfter = static_cast<long>(skip);
}

void FailReadLater(unsigned skip, unsigned count, bool damaged) {
    std::lock_guard<std::mutex> lock(gDirectoryMutex);
    gFailReadSkip = skip;
    gFailReadCount = count;
    gFailReadDamaged = damaged;
}

void FailDirectorySyncLater(unsigned skip) {
    std::lock_guard<std::mutex> lock(gDirectoryMutex);
    gFailDirectorySyncAfter = static_cast<long>(skip);
}

void FailFileSyncLater(unsigned skip) {
    std::lock_guard<std::mutex> lock(gDirectoryMutex);
    gFailFileSyncAfter = static_cast<long>(skip);
}

void ObserveWrites(std::function<void()> observer) {
    std::lock_guard<std::mutex> lock(gDirectoryMutex);
    gWriteObserver = std::move(observer);
}

void SetStorageDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(gDirectoryMutex);
    gDirectory = directory;
}

}  // namespace testing

}  // namespace per
}  // namespace ara
