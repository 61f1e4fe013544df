#include "trelk/sec/crypto/crypto.h"
#include "trelk/sec/crypto/testing.h"

#include "ara/log/logging.h"

#include <botan/aead.h>
#include <botan/mem_ops.h>
#include <botan/system_rng.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace trelk {
namespace sec {
namespace crypto {

using common::ByteVector;
using common::CryptoResult;
using common::CryptoResultCode;
using testing::Operation;

namespace {

constexpr const char* kApiVersion = "secvault-standin 1.0";
constexpr const char* kCipher = "AES-256/GCM";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr char kMagic[4] = {'S', 'V', 'B', '1'};
constexpr std::size_t kOverhead = sizeof(kMagic) + kNonceSize + kTagSize;

void Log(ara::log::LogLevel level, const std::string& text) {
    static ara::log::Logger& logger = ara::log::CreateLogger("SVLT", "crypto service stand-in");
    ara::log::LogStream(level, logger) << text.c_str();
}

struct Injection {
    unsigned failures = 0;
    CryptoResultCode code = testing::kInjectedFailure;
    unsigned nulls = 0;
};

// Everything the library keeps, under one mutex: every call takes it for its
// whole run, so file operations of two threads never interleave.
struct Library {
    std::mutex mutex;
    std::string directory = "/var/lib/lumo/secvault";
    unsigned initCount = 0;
    Botan::secure_vector<std::uint8_t> key;
    std::map<Operation, unsigned> calls;
    std::map<Operation, Injection> injections;
    bool killDuringStore = false;
};

Library& TheLibrary() {
    static Library* library = new Library();  // never destroyed: users may outlive statics
    return *library;
}

// Counts the call; when a failure is injected for it, its code.
CryptoResultCode Enter(Library& library, Operation operation) {
    ++library.calls[operation];
    Injection& injection = library.injections[operation];
    if (injection.failures > 0) {
        --injection.failures;
        return injection.code;
    }
    return common::kSuccess;
}

bool TakeNull(Library& library, Operation operation) {
    Injection& injection = library.injections[operation];
    if (injection.nulls > 0) {
        --injection.nulls;
        return true;
    }
    return false;
}

std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool MakeDirectory(const std::string& path) {
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

bool MakeDirectories(const std::string& path) {
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        if (!MakeDirectory(path.substr(0, at))) {
            return false;
        }
    }
    return MakeDirectory(path);
}

// Writes all bytes to a new file beside the target and renames it over the
// target, syncing file and directory, so that a reader (or a restart after
// a crash) sees the old content or the new one, never a part. With
// killHalfway the process dies after part of the data, as in a power cut.
bool WriteAtomically(const std::string& directory, const std::string& name, const std::uint8_t* data,
                     std::size_t size, std::string& error, bool killHalfway = false) {
    const std::string target = directory + "/" + name;
    const std::string temporary = target + ".tmp." + std::to_string(getpid());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = Errno("open " + temporary);
        return false;
    }
    std::size_t written = 0;
    while (written < size) {
        std::size_t chunk = size - written;
        if (killHalfway) {
            chunk = std::max<std::size_t>(1, size / 2);
        }
        const ssize_t n = write(fd, data + written, chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = Errno("write " + temporary);
            close(fd);
            unlink(temporary.c_str());
            return false;
        }
        written += static_cast<std::size_t>(n);
        if (killHalfway) {
            fsync(fd);
            kill(getpid(), SIGKILL);
        }
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        error = Errno("sync " + temporary);
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        error = Errno("rename " + temporary);
        unlink(temporary.c_str());
        return false;
    }
    const int dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

// The whole file; false when it is absent (errno ENOENT) or unreadable.
bool ReadFile(const std::string& path, ByteVector& out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    out.clear();
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int saved = errno;
            close(fd);
            Botan::secure_scrub_memory(buffer, sizeof(buffer));
            errno = saved;
            return false;
        }
        if (n == 0) {
            break;
        }
        out.insert(out.end(), buffer, buffer + n);
    }
    close(fd);
    Botan::secure_scrub_memory(buffer, sizeof(buffer));
    return true;
}

// The key of this storage directory, created (randomly, mode 0600) on first
// use. Caller holds the mutex.
bool LoadKey(Library& library, std::string& error) {
    if (!MakeDirectories(library.directory)) {
        error = Errno("mkdir " + library.directory);
        return false;
    }
    const std::string path = library.directory + "/vault.key";
    ByteVector key;
    if (!ReadFile(path, key)) {
        if (errno != ENOENT) {
            error = Errno("read " + path);
            return false;
        }
        Botan::System_RNG rng;
        const Botan::secure_vector<std::uint8_t> fresh = rng.random_vec(kKeySize);
        if (!WriteAtomically(library.directory, "vault.key", fresh.data(), fresh.size(), error)) {
            return false;
        }
        key.assign(fresh.begin(), fresh.end());
    }
    if (key.size() != kKeySize) {
        error = "key file " + path + " has the wrong size";
        return false;
    }
    library.key.assign(key.begin(), key.end());
    return true;
}

bool ValidStoreName(const std::string& name) {
    if (name.empty() || name.size() > 64) {
        return false;
    }
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Binds a blob to its store and slot, so that one cannot be moved to another.
std::vector<std::uint8_t> AssociatedData(const std::string& store, std::uint8_t index) {
    std::vector<std::uint8_t> data(store.begin(), store.end());
    data.push_back(0);
    data.push_back(index);
    return data;
}

class TrustStore : public store::ITrustStore {
public:
    explicit TrustStore(std::string name) : mName(std::move(name)) {}

    std::string getName() const override { return mName; }

    CryptoResultCode storeValueBlob(std::uint8_t index, const ByteVector& bytes) override {
        Library& library = TheLibrary();
        std::lock_guard<std::mutex> lock(library.mutex);
        const CryptoResultCode code = Begin(library, Operation::kStoreValueBlob);
        if (code != common::kSuccess) {
            return code;
        }
        try {
            auto cipher = Botan::AEAD_Mode::create_or_throw(kCipher, Botan::ENCRYPTION);
            cipher->set_key(library.key);
            const std::vector<std::uint8_t> ad = AssociatedData(mName, index);
            cipher->set_associated_data(ad.data(), ad.size());
            Botan::System_RNG rng;
            std::vector<std::uint8_t> nonce(kNonceSize);
            rng.randomize(nonce.data(), nonce.size());
            cipher->start(nonce.data(), nonce.size());
            Botan::secure_vector<std::uint8_t> sealed(bytes.begin(), bytes.end());
            cipher->finish(sealed);
            std::vector<std::uint8_t> file(kMagic, kMagic + sizeof(kMagic));
            file.insert(file.end(), nonce.begin(), nonce.end());
            file.insert(file.end(), sealed.begin(), sealed.end());
            const bool kill = library.killDuringStore;
            library.killDuringStore = false;
            std::string error;
            if (!WriteAtomically(Directory(library), BlobName(index), file.data(), file.size(), error, kill)) {
                Log(ara::log::LogLevel::kError, "storeValueBlob: " + error);
                return common::kStorageError;
            }
            return common::kSuccess;
        } catch (const std::exception& e) {
            Log(ara::log::LogLevel::kError, std::string("storeValueBlob: ") + e.what());
            return common::kCryptoError;
        }
    }

    CryptoResult<ByteVector> readValueBlob(std::uint8_t index) override {
        Library& library = TheLibrary();
        std::lock_guard<std::mutex> lock(library.mutex);
        const CryptoResultCode code = Begin(library, Operation::kReadValueBlob);
        if (code != common::kSuccess) {
            return CryptoResult<ByteVector>::Failure(code, "readValueBlob refused");
        }
        ByteVector file;
        if (!ReadFile(Directory(library) + "/" + BlobName(index), file)) {
            return errno == ENOENT ? CryptoResult<ByteVector>::Failure(common::kNotFound, "no blob")
                                   : CryptoResult<ByteVector>::Failure(common::kStorageError, Errno("read"));
        }
        if (file.size() < kOverhead || std::memcmp(file.data(), kMagic, sizeof(kMagic)) != 0) {
            return CryptoResult<ByteVector>::Failure(common::kIntegrityError, "blob damaged");
        }
        try {
            auto cipher = Botan::AEAD_Mode::create_or_throw(kCipher, Botan::DECRYPTION);
            cipher->set_key(library.key);
            const std::vector<std::uint8_t> ad = AssociatedData(mName, index);
            cipher->set_associated_data(ad.data(), ad.size());
            cipher->start(file.data() + sizeof(kMagic), kNonceSize);
            Botan::secure_vector<std::uint8_t> plain(file.begin() + sizeof(kMagic) + kNonceSize, file.end());
            cipher->finish(plain);
            return CryptoResult<ByteVector>::Success(ByteVector(plain.begin(), plain.end()));
        } catch (const Botan::Integrity_Failure&) {
            return CryptoResult<ByteVector>::Failure(common::kIntegrityError, "blob failed authentication");
        } catch (const std::exception& e) {
            return CryptoResult<ByteVector>::Failure(common::kCryptoError, e.what());
        }
    }

    CryptoResult<std::uint64_t> getValueBlobSize(std::uint8_t index) override {
        Library& library = TheLibrary();
        std::lock_guard<std::mutex> lock(library.mutex);
        const CryptoResultCode code = Begin(library, Operation::kGetValueBlobSize);
        if (code != common::kSuccess) {
            return CryptoResult<std::uint64_t>::Failure(code, "getValueBlobSize refused");
        }
        struct stat info {};
        if (stat((Directory(library) + "/" + BlobName(index)).c_str(), &info) != 0) {
            return errno == ENOENT ? CryptoResult<std::uint64_t>::Success(0)
                                   : CryptoResult<std::uint64_t>::Failure(common::kStorageError, Errno("stat"));
        }
        if (static_cast<std::uint64_t>(info.st_size) < kOverhead) {
            return CryptoResult<std::uint64_t>::Failure(common::kIntegrityError, "blob damaged");
        }
        return CryptoResult<std::uint64_t>::Success(static_cast<std::uint64_t>(info.st_size) - kOverhead);
    }

    CryptoResultCode deleteValueBlob(std::uint8_t index) override {
        Library& library = TheLibrary();
        std::lock_guard<std::mutex> lock(library.mutex);
        const CryptoResultCode code = Begin(library, Operation::kDeleteValueBlob);
        if (code != common::kSuccess) {
            return code;
        }
        if (unlink((Directory(library) + "/" + BlobName(index)).c_str()) != 0 && errno != ENOENT) {
            Log(ara::log::LogLevel::kError, Errno("deleteValueBlob"));
            return common::kStorageError;
        }
        return common::kSuccess;
    }

    static std::string DirectoryOf(const Library& library, const std::string& name) {
        return library.directory + "/stores/" + name;
    }

private:
    // Counts the call; an injected failure, or a library not initialised.
    static CryptoResultCode Begin(Library& library, Operation operation) {
        const CryptoResultCode code = Enter(library, operation);
        if (code != common::kSuccess) {
            return code;
        }
        return library.initCount == 0 ? common::kNotInitialized : common::kSuccess;
    }
    std::string Directory(const Library& library) const { return DirectoryOf(library, mName); }
    static std::string BlobName(std::uint8_t index) { return std::to_string(index) + ".blob"; }

    std::string mName;
};

class TrustStoreManager : public operation::ITrustStoreManager {
public:
    CryptoResult<std::shared_ptr<store::ITrustStore>> createTrustStore(const std::string& name) override {
        return Open(name, Operation::kCreateTrustStore, true);
    }
    CryptoResult<std::shared_ptr<store::ITrustStore>> getTrustStore(const std::string& name) override {
        return Open(name, Operation::kGetTrustStore, false);
    }

private:
    using Result = CryptoResult<std::shared_ptr<store::ITrustStore>>;

    static Result Open(const std::string& name, Operation operation, bool create) {
        Library& library = TheLibrary();
        std::lock_guard<std::mutex> lock(library.mutex);
        const CryptoResultCode code = Enter(library, operation);
        if (code != common::kSuccess) {
            return Result::Failure(code, "injected failure");
        }
        if (TakeNull(library, operation)) {
            return Result::Success(nullptr);
        }
        if (library.initCount == 0) {
            return Result::Failure(common::kNotInitialized, "crypto library not initialised");
        }
        if (!ValidStoreName(name)) {
            return Result::Failure(common::kInvalidArgument, "invalid trust store name");
        }
        const std::string directory = TrustStore::DirectoryOf(library, name);
        struct stat info {};
        if (stat(directory.c_str(), &info) != 0) {
            if (!create) {
                return Result::Failure(common::kNotFound, "no trust store " + name);
            }
            if (!MakeDirectories(directory)) {
                return Result::Failure(common::kStorageError, Errno("mkdir " + directory));
            }
        }
        return Result::Success(std::make_shared<TrustStore>(name));
    }
};

class CryptoServiceProvider : public ICryptoServiceProvider {
public:
    CryptoResult<std::shared_ptr<operation::ITrustStoreManager>> createTrustStoreManager() override {
        using Result = CryptoResult<std::shared_ptr<operation::ITrustStoreManager>>;
        Library& library = TheLibrary();
        std::lock_guard<std::mutex> lock(library.mutex);
        const CryptoResultCode code = Enter(library, Operation::kCreateTrustStoreManager);
        if (code != common::kSuccess) {
            return Result::Failure(code, "injected failure");
        }
        if (TakeNull(library, Operation::kCreateTrustStoreManager)) {
            return Result::Success(nullptr);
        }
        return Result::Success(std::make_shared<TrustStoreManager>());
    }
};

}  // namespace

CryptoResult<std::shared_ptr<ICryptoServiceProvider>> initCryptoLib() {
    using Result = CryptoResult<std::shared_ptr<ICryptoServiceProvider>>;
    Library& library = TheLibrary();
    std::lock_guard<std::mutex> lock(library.mutex);
    const CryptoResultCode code = Enter(library, Operation::kInitCryptoLib);
    if (code != common::kSuccess) {
        return Result::Failure(code, "injected failure");
    }
    if (library.initCount == 0) {
        std::string error;
        if (!LoadKey(library, error)) {
            Log(ara::log::LogLevel::kError, "initCryptoLib: " + error);
            return Result::Failure(common::kStorageError, error);
        }
    }
    ++library.initCount;
    if (TakeNull(library, Operation::kInitCryptoLib)) {
        return Result::Success(nullptr);
    }
    return Result::Success(std::make_shared<CryptoServiceProvider>());
}

CryptoResultCode cleanupCryptoLib() {
    Library& library = TheLibrary();
    std::lock_guard<std::mutex> lock(library.mutex);
    const CryptoResultCode code = Enter(library, Operation::kCleanupCryptoLib);
    if (code != common::kSuccess) {
        return code;
    }
    if (library.initCount == 0) {
        return common::kNotInitialized;
    }
    if (--library.initCount == 0) {
        library.key.clear();  // the secure allocator zeroes what it releases
        library.key.shrink_to_fit();
    }
    return common::kSuccess;
}

std::string getApiVersion() {
    return kApiVersion;
}

namespace testing {

void SetStorageDirectory(const std::string& directory) {
    Library& library = TheLibrary();
    std::lock_guard<std::mutex> lock(library.mutex);
    library.directory = directory;
}

std::string StorageDirectory() {
    Library& library = TheLibrary();
    std::lock_guard<std::mutex> lock(library.mutex);
    return library.directory;
}

void Reset() {
    Library& library = TheLibrary();
    std::lock_guard<std::mutex> lock(library.mutex);
    library.calls.clear();
    library.injections.clear();
    library.killDuringStore = false;
}

void FailNext(Operation operation, unsigned count, common::CryptoResultCode code) {
    Library& library = TheLibrary();
    std::lock_guard<std::mutex> lock(library.mutex);
    library.injections[operation].failures = count;
    library.injections[operation].code = code;
}

void ReturnNullNext(Operation operation, unsigned count) {
    Library& library = TheLibrary();
    std::lock_guard<std::mutex> lock(library.mutex);
    library.injections[operation].nulls = count;
}

unsigned CallCount(Operation operation) {
    Library& library = TheLibrary();
    std::lock_guard<std::mutex> lock(library.mutex);
    return library.calls[operation];
}

void KillDuringNextStore() {
    Library& library = TheLibrary();
    std::lock_guard<std::mutex> lock(library.mutex);
    library.killDuringStore = true;
}

}  // namespace testing

}  // namespace crypto
}  // namespace sec
}  // namespace trelk
