#include "trelk/sec/crypto/crypto.h"
#include "trelk/sec/crypto/testing.h"

#include "VaultKey.h"

#include "ara/log/logging.h"
#include "platform_files/TemporaryFiles.h"

#include <botan/aead.h>
#include <botan/ber_dec.h>
#include <botan/data_src.h>
#include <botan/der_enc.h>
#include <botan/ecdsa.h>
#include <botan/hash.h>
#include <botan/mem_ops.h>
#include <botan/oids.h>
#include <botan/pem.h>
#include <botan/pkcs10.h>
#include <botan/pkcs8.h>
#include <botan/pubkey.h>
#include <botan/system_rng.h>
#include <botan/x509_key.h>
#include <botan/x509cert.h>
#include <botan/x509self.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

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
// Where the key manager's store lives below the storage directory; no
// trust-store name can lead there.
constexpr const char* kQuarnStore = "quarn";
constexpr std::uint8_t kKeyTypeEcdsaP256 = 2;
constexpr const char* kSignatureScheme = "EMSA1(SHA-256)";

void Log(ara::log::LogLevel level, const std::string& text) {
    static ara::log::Logger& logger = ara::log::CreateLogger("SVLT", "crypto service stand-in");
    ara::log::LogStream(level, logger) << text;
}

struct Injection {
    unsigned skip = 0;
    unsigned failures = 0;
    CryptoResultCode code = testing::kInjectedFailure;
    unsigned nulls = 0;
    bool stall = false;
    unsigned stallSkip = 0;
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
    bool killBeforeRename = false;
    // File steps of the coming key pair moves still to go before the one
    // after which a test kills the process; -1: none.
    long killAfterMoveStep = -1;
    std::function<bool(Operation)> observer;
    // The shared lock on "vault.key.holders" while the key is held, or -1.
    int holders = -1;
    // The key was checked against the vault's in this call (see VaultKey).
    bool keyChecked = false;
    // The seeding tool uses the key without initialising the library.
    bool seeding = false;
};

Library& TheLibrary() {
    static Library* library = new Library();  // never destroyed: users may outlive statics
    return *library;
}

// Counts the call; when a failure is injected for it, its code.
CryptoResultCode Enter(Library& library, Operation operation) {
    ++library.calls[operation];
    library.keyChecked = false;
    Injection& injection = library.injections[operation];
    if (injection.stall) {
        if (injection.stallSkip > 0) {
            --injection.stallSkip;
        } else {
            static const char kLine[] = "crypto service stand-in: call stalled\n";
            // Written directly: the line must be out before the test kills.
            (void)!write(STDERR_FILENO, kLine, sizeof kLine - 1);
            for (;;) {
                pause();
            }
        }
    }
    if (library.observer && library.observer(operation)) {
        return testing::kInjectedFailure;
    }
    if (injection.failures > 0) {
        if (injection.skip > 0) {
            --injection.skip;
            return common::kSuccess;
        }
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

// The answer for an exception met while reading what the caller gave: the
// verdict on the content, unless memory ran out, which says nothing about
// the content and is the service's own error.
CryptoResultCode ContentAnswer(const std::exception& e, CryptoResultCode verdict) {
    // The library wraps what it caught in an error of its own ("... failed
    // with std::bad_alloc"): the wrapped allocation is the machine's too.
    const bool memory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr ||
                        std::strstr(e.what(), "std::bad_alloc") != nullptr;
    return memory ? common::kCryptoError : verdict;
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

// A write goes through "<name>.tmp.<pid>" (see TemporaryFiles.h). A
// process killed before the rename leaves that file, sealed like the item
// and readable with the directory's key: such leftovers are removed at the
// next write or removal of the name and when the directory is opened, so
// that a removal leaves nothing readable.
void RemoveLeftovers(const std::string& directory, const std::string& name) {
    for (const auto& error : platform_files::RemoveLeftovers(directory, name)) {
        Log(ara::log::LogLevel::kError, error);
    }
}

// A test's fault in a write: a kill (after part of the data, or before the
// rename), or a write refused as on a full disk.
enum class Kill { kNo, kHalfway, kBeforeRename, kDiskFull };

// A test's kill after the file step of a key pair move it asked for
// (testing::KillAfterMoveStep).
void MoveStepDone(Library& library) {
    if (library.killAfterMoveStep == 0) {
        ::kill(getpid(), SIGKILL);
    }
    if (library.killAfterMoveStep > 0) {
        --library.killAfterMoveStep;
    }
}

bool SyncDirectory(const std::string& directory, std::string& error) {
    if (!platform_files::SyncDirectory(directory)) {
        error = Errno("sync " + directory);
        return false;
    }
    return true;
}

// Writes all bytes to a new file beside the target and renames it over the
// target, syncing file and directory, so that a reader (or a restart after
// a crash) sees the old content or the new one, never a part. A test's kill ends the process after part of
// the data, as in a power cut, or after all of it but before the rename.
bool WriteAtomically(const std::string& directory, const std::string& name, const std::uint8_t* data,
                     std::size_t size, std::string& error, Kill kill = Kill::kNo) {
    const bool killHalfway = kill == Kill::kHalfway;
    RemoveLeftovers(directory, name);
    const std::string target = directory + "/" + name;
    const std::string temporary = target + ".tmp." + std::to_string(getpid());
    const int fd = platform_files::OpenLockedTemporary(temporary);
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
        ssize_t n = -1;
        if (kill == Kill::kDiskFull) {
            errno = ENOSPC;
        } else {
            n = write(fd, data + written, chunk);
        }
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
            ::kill(getpid(), SIGKILL);
        }
    }
    if (fsync(fd) != 0) {
        error = Errno("sync " + temporary);
        close(fd);
        unlink(temporary.c_str());
        return false;
    }
    if (kill == Kill::kBeforeRename) {
        ::kill(getpid(), SIGKILL);
    }
    // Renamed while still locked: no cleaner takes it for a leftover.
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        error = Errno("rename " + temporary);
        close(fd);
        unlink(temporary.c_str());
        return false;
    }
    if (close(fd) != 0) {
        error = Errno("close " + temporary);
        return false;
    }
    // In place, but not yet sure to survive a power cut: reported failed.
    return SyncDirectory(directory, error);
}

// errno of a read refused because the path holds no regular file.
constexpr int kNotRegular = EINVAL;

std::string ReadError(const std::string& path) {
    return errno == kNotRegular ? path + ": not a regular file" : Errno("read " + path);
}

// The whole file; false when it is absent (errno ENOENT), not a regular
// file (kNotRegular, a symbolic link too: never followed) or unreadable.
// Opened without waiting, so that a FIFO in a file's place does not hold
// the caller until a writer comes.
bool ReadFile(const std::string& path, ByteVector& out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ELOOP) {
            errno = kNotRegular;
        }
        return false;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int saved = S_ISREG(info.st_mode) ? errno : kNotRegular;
        close(fd);
        errno = saved;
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

// The vault key files: "SVK2", the key, and the first bytes of the SHA-256
// of what comes before them, twice; the main one may still be of the
// earlier layout, the key alone, without a check. What to do with them is
// DecideKey's (VaultKey.h); see the README's "Stored files".
constexpr char kKeyMagic[4] = {'S', 'V', 'K', '2'};
constexpr std::size_t kKeyCheckSize = 16;
constexpr std::size_t kKeyFileSize = sizeof(kKeyMagic) + kKeySize + kKeyCheckSize;
constexpr std::array<const char*, 2> kKeyNames = {"vault.key", "vault.key.copy"};
constexpr const char* kKeyLockName = "vault.key.lock";
constexpr const char* kKeyHoldersName = "vault.key.holders";
// How long a call waits for another program's key lock before it fails.
constexpr std::chrono::seconds kKeyLockWait{3};

Botan::secure_vector<std::uint8_t> KeyCheck(const std::uint8_t* data, std::size_t size) {
    const auto hash = Botan::HashFunction::create_or_throw("SHA-256");
    hash->update(data, size);
    Botan::secure_vector<std::uint8_t> check = hash->final();
    check.resize(kKeyCheckSize);
    return check;
}

// A key file's content, as DecideKey takes it.
vaultkey::KeyCopy CopyOfFile(const ByteVector& file, bool legacyLayout) {
    vaultkey::KeyCopy copy;
    copy.state = vaultkey::CopyState::kDamaged;
    const bool current = file.size() >= sizeof(kKeyMagic) && std::memcmp(file.data(), kKeyMagic, sizeof(kKeyMagic)) == 0;
    if (!current && legacyLayout && file.size() == kKeySize) {
        copy.state = vaultkey::CopyState::kIntact;
        copy.legacy = true;
        copy.key.assign(file.begin(), file.end());
        return copy;
    }
    if (!current || file.size() != kKeyFileSize) {
        copy.why = std::string(current ? "it has the wrong size" : "it is of no known layout") + " (" +
                   std::to_string(file.size()) + " bytes)";
        return copy;
    }
    const std::size_t checked = sizeof(kKeyMagic) + kKeySize;
    if (!Botan::constant_time_compare(KeyCheck(file.data(), checked).data(), file.data() + checked, kKeyCheckSize)) {
        copy.why = "its check does not match";
        return copy;
    }
    copy.state = vaultkey::CopyState::kIntact;
    copy.key.assign(file.begin() + sizeof(kKeyMagic), file.begin() + static_cast<std::ptrdiff_t>(checked));
    return copy;
}

vaultkey::KeyCopy ReadKeyCopy(const std::string& directory, std::size_t index, bool legacyLayout) {
    const std::string path = directory + "/" + kKeyNames[index];
    ByteVector file;
    vaultkey::KeyCopy copy;
    if (!ReadFile(path, file)) {
        copy.state = errno == ENOENT ? vaultkey::CopyState::kMissing : vaultkey::CopyState::kUnreadable;
        copy.why = ReadError(path);
        return copy;
    }
    copy = CopyOfFile(file, legacyLayout);
    Botan::secure_scrub_memory(file.data(), file.size());
    return copy;
}

int OpenLockFile(const std::string& path) {
    return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, 0600);
}

// Whether another running program holds a vault key: its shared lock on
// the holders file refuses an exclusive one. A file that cannot be opened
// counts as held, so that a doubt never makes a new key.
bool OthersHoldKey(const std::string& directory) {
    const int fd = OpenLockFile(directory + "/" + kKeyHoldersName);
    if (fd < 0) {
        return true;
    }
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return !free;
}

// Whether others hold a key is asked only under the key lock: two programs
// asking at once would each take the other's question for a holder.
enum class AskHolders { kNo, kYes };

vaultkey::KeyView ReadKeyView(const std::string& directory, const vaultkey::Key& held, AskHolders ask) {
    vaultkey::KeyView view;
    // The earlier layout had no second copy: beside one (in any state), a
    // vault.key of that layout's size is damage, never a key that could
    // beat an intact copy.
    view.copies[vaultkey::kSecond] = ReadKeyCopy(directory, vaultkey::kSecond, false);
    view.copies[vaultkey::kMain] =
        ReadKeyCopy(directory, vaultkey::kMain, view.copies[vaultkey::kSecond].state == vaultkey::CopyState::kMissing);
    view.held = held;
    const bool intact = std::any_of(view.copies.begin(), view.copies.end(), [](const vaultkey::KeyCopy& copy) {
        return copy.state == vaultkey::CopyState::kIntact;
    });
    view.othersHold = ask == AskHolders::kYes && !intact && held.empty() && OthersHoldKey(directory);
    return view;
}

// Takes the flock (LOCK_EX or LOCK_SH) at once or within kKeyLockWait. It polls, with
// the library's mutex released between the tries, so that a program
// stopped while it holds the lock holds none of this program's other calls.
enum class KeyLockWait { kNone, kBounded };

// `enough`, asked between the tries with the mutex held, ends the wait
// early (false, errno EWOULDBLOCK) once what the lock was wanted for is no
// longer needed.
bool LockWithin(int fd, int operation, std::mutex& released, KeyLockWait wait = KeyLockWait::kBounded,
                const std::function<bool()>& enough = nullptr) {
    const auto deadline =
        std::chrono::steady_clock::now() + (wait == KeyLockWait::kBounded ? kKeyLockWait : std::chrono::seconds(0));
    for (;;) {
        if (flock(fd, operation | LOCK_NB) == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline || (enough && enough())) {
            errno = EWOULDBLOCK;
            return false;
        }
        released.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        released.lock();
    }
}

// The exclusive lock under which key files are written, or -1 with why.
// Closing the descriptor releases it.
int LockKey(const std::string& directory, std::mutex& released, std::string& error, KeyLockWait wait,
            const std::function<bool()>& enough) {
    const std::string path = directory + "/" + kKeyLockName;
    const int fd = OpenLockFile(path);
    if (fd < 0) {
        error = Errno("open " + path);
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        error = path + ": not a regular file";
        return -1;
    }
    if (!LockWithin(fd, LOCK_EX, released, wait, enough)) {
        error = errno != EWOULDBLOCK ? Errno("lock " + path)
                : wait == KeyLockWait::kNone
                    ? "vault key lock " + path + " held by another program"
                    : "vault key lock " + path + " held by another program for " +
                          std::to_string(kKeyLockWait.count()) + " s: the vault key was not written";
        close(fd);
        return -1;
    }
    return fd;
}

// Keeps a damaged key file beside it under a name that says so, the first
// free "<name>.damaged-<n>", by a link: no earlier damaged key is ever
// overwritten, and the file keeps its own name until the key is renamed
// over it, so that a kill never leaves the name empty. A name that already
// leads to the file (a program killed before its rename) is not linked
// again. Caller holds the key lock.
bool SetKeyAside(const std::string& directory, const std::string& name, std::string& error) {
    const std::string path = directory + "/" + name;
    struct stat file {};
    if (lstat(path.c_str(), &file) != 0) {
        error = Errno("stat " + path);
        return false;
    }
    for (unsigned n = 1; n != 0; ++n) {
        const std::string aside = path + ".damaged-" + std::to_string(n);
        if (link(path.c_str(), aside.c_str()) == 0) {
            Log(ara::log::LogLevel::kError, "vault key " + path + " kept aside as " + aside);
            return true;
        }
        if (errno != EEXIST) {
            error = Errno("link " + path + " to " + aside);
            return false;
        }
        struct stat there {};
        if (lstat(aside.c_str(), &there) == 0 && there.st_dev == file.st_dev && there.st_ino == file.st_ino) {
            return true;
        }
    }
    error = "no free name to keep " + path + " aside";
    return false;
}

// The test hook's kill among the steps of writing key files (see
// testing::KillAtKeyWriteStep): -1 for none.
std::atomic<int> gKeyWriteKill{-1};
// The test hook's full disk for key files (see testing::FailKeyWrites).
std::atomic<bool> gKeyWritesFail{false};

// Counts one step of writing a key file; true when the test's kill is due.
bool KeyWriteStepKills() {
    int due = gKeyWriteKill.load();
    while (due >= 0 && !gKeyWriteKill.compare_exchange_weak(due, due - 1)) {
    }
    return due == 0;
}

void KeyWriteStep() {
    if (KeyWriteStepKills()) {
        ::kill(getpid(), SIGKILL);
    }
}

bool WriteKeyFile(const std::string& directory, const std::string& name, const vaultkey::Key& key,
                  std::string& error) {
    Botan::secure_vector<std::uint8_t> content(kKeyMagic, kKeyMagic + sizeof(kKeyMagic));
    content.insert(content.end(), key.begin(), key.end());
    const auto check = KeyCheck(content.data(), content.size());
    content.insert(content.end(), check.begin(), check.end());
    const Kill kill = KeyWriteStepKills() ? Kill::kHalfway
                      : KeyWriteStepKills() ? Kill::kBeforeRename
                      : gKeyWritesFail.load() ? Kill::kDiskFull
                                              : Kill::kNo;
    return WriteAtomically(directory, name, content.data(), content.size(), error, kill);
}

std::string SourceText(const std::string& directory, vaultkey::KeySource source) {
    switch (source) {
    case vaultkey::KeySource::kMain:
        return "the intact copy " + directory + "/" + kKeyNames[vaultkey::kMain];
    case vaultkey::KeySource::kSecond:
        return "the intact copy " + directory + "/" + kKeyNames[vaultkey::kSecond];
    case vaultkey::KeySource::kMemory:
        return "the key this program holds";
    case vaultkey::KeySource::kNew:
        break;
    }
    return "a new key";
}

// Does what the plan says, each step said in the log as what it is.
// Caller holds the key lock.
bool WriteKeyPlan(const std::string& directory, const vaultkey::KeyView& view, vaultkey::KeyPlan plan,
                  std::string& error) {
    for (std::size_t i = 0; i < plan.write.size(); ++i) {
        if (view.copies[i].state == vaultkey::CopyState::kDamaged) {
            Log(ara::log::LogLevel::kError,
                "vault key " + directory + "/" + kKeyNames[i] + " is damaged: " + view.copies[i].why);
        }
    }
    if (plan.source == vaultkey::KeySource::kNew) {
        struct stat info {};
        const bool holdsItems = stat((directory + "/stores").c_str(), &info) == 0 ||
                                stat((directory + "/" + kQuarnStore).c_str(), &info) == 0;
        const bool damaged = plan.aside[vaultkey::kMain] || plan.aside[vaultkey::kSecond];
        if (holdsItems || damaged) {
            Log(ara::log::LogLevel::kError,
                std::string(damaged ? "no intact copy of the vault key" : "no vault key") + " in " + directory +
                    (holdsItems ? " though it holds stores" : "") +
                    ": making a new key, under which what was sealed before will not read");
        } else {
            Log(ara::log::LogLevel::kInfo, "no vault key in " + directory + " yet: making one");
        }
        plan.key = Botan::System_RNG().random_vec(kKeySize);
    }
    // Copy by copy, main first: each name holds its old file or the key.
    for (std::size_t i = 0; i < plan.write.size(); ++i) {
        if (!plan.write[i]) {
            continue;
        }
        KeyWriteStep();
        if (plan.aside[i] && !SetKeyAside(directory, kKeyNames[i], error)) {
            return false;
        }
        KeyWriteStep();
        if (!WriteKeyFile(directory, kKeyNames[i], plan.key, error)) {
            return false;
        }
        KeyWriteStep();
        if (plan.source != vaultkey::KeySource::kNew) {
            const bool rewritten = view.copies[i].state == vaultkey::CopyState::kIntact && view.copies[i].legacy &&
                                   !plan.aside[i];
            Log(rewritten ? ara::log::LogLevel::kInfo : ara::log::LogLevel::kWarn,
                "vault key " + directory + "/" + kKeyNames[i] +
                    (rewritten ? " rewritten in the checked layout" : " written again from " +
                                                                          SourceText(directory, plan.source)));
        }
    }
    return true;
}

// Settles the vault's key and leaves it in library.key: reads both key
// files, asks DecideKey, and where it says to write, takes the key lock
// (waiting at most kKeyLockWait, the library's mutex released meanwhile)
// and decides again on what it reads there, so that of programs that find
// a damage at once one mends it and the others use what it wrote. Caller
// holds the library's mutex.
bool SettleKey(Library& library, std::string& error) {
    const std::string directory = library.directory;
    // The directory may be gone (removed, or a new one named for this
    // program): the key's lock lives in it, and the key held is written
    // back there like any copy found missing.
    if (!MakeDirectories(directory)) {
        error = Errno("mkdir " + directory);
        return false;
    }
    vaultkey::KeyView view = ReadKeyView(directory, library.key, AskHolders::kNo);
    vaultkey::KeyPlan plan = vaultkey::DecideKey(view);
    // Only a key to use is taken outside the lock: a copy read while
    // another program writes it may be missing or set aside for a moment,
    // and no holder is counted until it has its key.
    if (plan.verdict != vaultkey::KeyVerdict::kUse) {
        // A key intact on disk is used at once when another program holds
        // the lock; the other copy is mended by a later call.
        // While it waits, the program that holds the lock may write a
        // key copy: then that key is used at once, as above. Never where
        // the two copies are intact and differ: which one is used depends
        // on who asks, so only the repair makes it every program's.
        const auto intactOnDisk = [&view](const vaultkey::KeyPlan& decided) {
            return (decided.source == vaultkey::KeySource::kMain || decided.source == vaultkey::KeySource::kSecond) &&
                   !decided.changed && decided.verdict != vaultkey::KeyVerdict::kFail &&
                   vaultkey::NoOtherIntactKey(view, decided.key);
        };
        const bool intact = intactOnDisk(plan);
        const int lock = LockKey(directory, library.mutex, error, intact ? KeyLockWait::kNone : KeyLockWait::kBounded,
                                 [&] {
                                     view = ReadKeyView(directory, library.key, AskHolders::kNo);
                                     plan = vaultkey::DecideKey(view);
                                     return intactOnDisk(plan);
                                 });
        if (lock < 0 && intactOnDisk(plan)) {
            const std::string copy =
                directory + "/" +
                kKeyNames[plan.source == vaultkey::KeySource::kMain ? vaultkey::kMain : vaultkey::kSecond];
            if (intact) {
                Log(ara::log::LogLevel::kWarn, error + "; using the intact copy " + copy + ", the other is mended later");
            } else {
                Log(ara::log::LogLevel::kInfo, "vault key " + copy + " written by another program meanwhile: using it");
            }
            library.key = std::move(plan.key);
            return true;
        }
        if (lock < 0) {
            return false;
        }
        if (!view.held.empty() && library.key.empty()) {
            // Cleaned up while it waited: it holds no key to write back,
            // and makes none.
            close(lock);
            error = "the library was cleaned up meanwhile";
            return false;
        }
        // Read again: another program may have mended it meanwhile, and
        // another thread of this one may have changed the key held.
        view = ReadKeyView(directory, library.key, AskHolders::kYes);
        const vaultkey::KeyPlan before = vaultkey::DecideKey(view);
        if (before.verdict == vaultkey::KeyVerdict::kUse && plan.verdict == vaultkey::KeyVerdict::kWrite) {
            Log(ara::log::LogLevel::kInfo, "vault key in " + directory + " mended by another program meanwhile: using it");
        }
        plan = before;
        bool written = true;
        if (before.verdict == vaultkey::KeyVerdict::kWrite) {
            written = WriteKeyPlan(directory, view, before, error);
            if (!written &&
                (before.source == vaultkey::KeySource::kMain || before.source == vaultkey::KeySource::kSecond) &&
                vaultkey::NoOtherIntactKey(view, before.key)) {
                // A failed write leaves each name with its old file, so the
                // copy read intact here still is: a repair that cannot be
                // written (a full disk) costs this line, never the call.
                // Not where another intact copy holds another key: there
                // the write is what makes the choice every program's.
                Log(ara::log::LogLevel::kError,
                    "vault key not repaired: " + error + "; using " + SourceText(directory, before.source) +
                        ", the repair is tried again at the next call");
                written = true;
            } else if (written) {
                view = ReadKeyView(directory, library.key, AskHolders::kYes);
                plan = vaultkey::DecideKey(view);
                if (plan.verdict != vaultkey::KeyVerdict::kUse) {
                    error = "the vault key in " + directory + " did not read back as written";
                    written = false;
                }
            }
        }
        close(lock);
        if (!written) {
            return false;
        }
    }
    if (plan.verdict == vaultkey::KeyVerdict::kFail) {
        error = plan.failure;
        return false;
    }
    if (plan.changed) {
        Log(ara::log::LogLevel::kError, "the vault key in " + directory +
                                            " is not the one this program held: using the vault's key from now on; "
                                            "what this program sealed under the other will not read");
    }
    library.key = std::move(plan.key);
    return true;
}

// The key of this storage directory at initialisation (see SettleKey). The
// directory is synced before the key is used, made here or by another
// program, so nothing is sealed under a key a power cut could take back.
// A program that will use the key (not the seeding tool) holds the
// holders' shared lock from here until its last cleanup. Caller holds the
// mutex.
bool LoadKey(Library& library, bool hold, std::string& error) {
    if (!MakeDirectories(library.directory)) {
        error = Errno("mkdir " + library.directory);
        return false;
    }
    if (!SettleKey(library, error) || !SyncDirectory(library.directory, error)) {
        return false;
    }
    if (hold && library.holders < 0) {
        // Not counted, the program still works; only a program that finds
        // both copies damaged could then take it for gone.
        const std::string path = library.directory + "/" + kKeyHoldersName;
        const int fd = OpenLockFile(path);
        if (fd < 0 || !LockWithin(fd, LOCK_SH, library.mutex)) {
            Log(ara::log::LogLevel::kWarn, Errno("lock " + path) + ": this program is not counted as holding the key");
            if (fd >= 0) {
                close(fd);
            }
        } else if (library.holders >= 0) {
            close(fd);  // another thread's initialisation took it meanwhile
        } else {
            library.holders = fd;
        }
    }
    return true;
}

// A program counted as holding the key stays counted: where the holders
// file it locked is gone (removed from outside, alone or with the whole
// directory), it locks the file now at that name. Without waiting, so the
// library's mutex stays held; a lock refused for the moment (another
// program asking who holds) is tried again at the next call. Caller holds
// the library's mutex.
void KeepHoldingKey(Library& library) {
    if (library.holders < 0) {
        return;
    }
    const std::string path = library.directory + "/" + kKeyHoldersName;
    struct stat held {};
    struct stat there {};
    if (fstat(library.holders, &held) == 0 && lstat(path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
        held.st_ino == there.st_ino) {
        return;
    }
    const int fd = OpenLockFile(path);
    if (fd < 0 || flock(fd, LOCK_SH | LOCK_NB) != 0) {
        Log(ara::log::LogLevel::kWarn,
            Errno("lock " + path) + ": the holders file was replaced; this program is counted again at a later call");
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    Log(ara::log::LogLevel::kWarn, path + " was removed from outside: this program's hold of the key is taken again");
    close(library.holders);
    library.holders = fd;
}

// Before a call seals or opens anything: the key held is still the vault's
// (see SettleKey), checked once a call. Caller holds the library's mutex.
CryptoResultCode VaultKey(Library& library) {
    if (library.keyChecked) {
        return common::kSuccess;
    }
    std::string error;
    const bool settled = SettleKey(library, error);
    if (library.initCount == 0 && !library.seeding) {
        library.key.clear();  // cleaned up while this call waited
        return common::kNotInitialized;
    }
    if (!settled) {
        Log(ara::log::LogLevel::kError, "vault key: " + error);
        return common::kStorageError;
    }
    KeepHoldingKey(library);
    library.keyChecked = true;
    return common::kSuccess;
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

// Counts the call; an injected failure, or a library not initialised.
CryptoResultCode BeginCall(Library& library, Operation operation) {
    const CryptoResultCode code = Enter(library, operation);
    if (code != common::kSuccess) {
        return code;
    }
    return library.initCount == 0 ? common::kNotInitialized : common::kSuccess;
}

class KeyId : public common::IKeyID {
public:
    KeyId(std::string id, std::string store) : mId(std::move(id)), mStore(std::move(store)) {}
    const std::string& getId() const override { return mId; }
    const std::string& getStoreName() const override { return mStore; }

private:
    std::string mId;
    std::string mStore;
};

class CertId : public common::ICertID {
public:
    CertId(std::string id, std::string store) : mId(std::move(id)), mStore(std::move(store)) {}
    const std::string& getId() const override { return mId; }
    const std::string& getStoreName() const override { return mStore; }

private:
    std::string mId;
    std::string mStore;
};

// Items of a store below its directory ("stores/<name>", or "quarn" for the
// key manager's store): a key pair's private key and certificate chain, and
// certificate entries. Each sealed like a value blob, bound to store, kind
// and id. Callers hold the library's mutex.
enum class Item { kPrivateKey, kKeyChain, kCertificate };

std::string ItemFile(const std::string& id, Item item) {
    switch (item) {
    case Item::kPrivateKey:
        return "keys/" + id + ".key";
    case Item::kKeyChain:
        return "keys/" + id + ".crt";
    case Item::kCertificate:
        break;
    }
    return "certs/" + id + ".crt";
}

std::vector<std::uint8_t> ItemAssociatedData(const std::string& store, const std::string& id, Item item) {
    std::vector<std::uint8_t> data(store.begin(), store.end());
    data.push_back(0);
    data.push_back(static_cast<std::uint8_t>(item) + 1U);
    data.insert(data.end(), id.begin(), id.end());
    return data;
}

CryptoResultCode WriteItem(Library& library, const std::string& store, const std::string& id, Item item,
                           const std::uint8_t* plain, std::size_t size) {
    const CryptoResultCode keyed = VaultKey(library);
    if (keyed != common::kSuccess) {
        return keyed;
    }
    const std::string file = library.directory + "/" + store + "/" + ItemFile(id, item);
    const std::string directory = file.substr(0, file.rfind('/'));
    if (!MakeDirectories(directory)) {
        Log(ara::log::LogLevel::kError, Errno("mkdir " + directory));
        return common::kStorageError;
    }
    try {
        auto cipher = Botan::AEAD_Mode::create_or_throw(kCipher, Botan::ENCRYPTION);
        cipher->set_key(library.key);
        const std::vector<std::uint8_t> ad = ItemAssociatedData(store, id, item);
        cipher->set_associated_data(ad.data(), ad.size());
        Botan::System_RNG rng;
        std::vector<std::uint8_t> nonce(kNonceSize);
        rng.randomize(nonce.data(), nonce.size());
        cipher->start(nonce.data(), nonce.size());
        Botan::secure_vector<std::uint8_t> sealed(plain, plain + size);
        cipher->finish(sealed);
        std::vector<std::uint8_t> content(kMagic, kMagic + sizeof(kMagic));
        content.insert(content.end(), nonce.begin(), nonce.end());
        content.insert(content.end(), sealed.begin(), sealed.end());
        const Kill kill = library.killBeforeRename ? Kill::kBeforeRename : Kill::kNo;
        library.killBeforeRename = false;
        std::string error;
        if (!WriteAtomically(directory, file.substr(file.rfind('/') + 1), content.data(), content.size(), error,
                             kill)) {
            Log(ara::log::LogLevel::kError, "write item: " + error);
            return common::kStorageError;
        }
        return common::kSuccess;
    } catch (const std::exception& e) {
        Log(ara::log::LogLevel::kError, std::string("write item: ") + e.what());
        return common::kCryptoError;
    }
}

CryptoResultCode ReadItem(Library& library, const std::string& store, const std::string& id, Item item,
                          Botan::secure_vector<std::uint8_t>& plain) {
    const CryptoResultCode keyed = VaultKey(library);
    if (keyed != common::kSuccess) {
        return keyed;
    }
    ByteVector content;
    if (!ReadFile(library.directory + "/" + store + "/" + ItemFile(id, item), content)) {
        return errno == ENOENT ? common::kNotFound : common::kStorageError;
    }
    if (content.size() < kOverhead || std::memcmp(content.data(), kMagic, sizeof(kMagic)) != 0) {
        return common::kIntegrityError;
    }
    try {
        auto cipher = Botan::AEAD_Mode::create_or_throw(kCipher, Botan::DECRYPTION);
        cipher->set_key(library.key);
        const std::vector<std::uint8_t> ad = ItemAssociatedData(store, id, item);
        cipher->set_associated_data(ad.data(), ad.size());
        cipher->start(content.data() + sizeof(kMagic), kNonceSize);
        plain.assign(content.begin() + sizeof(kMagic) + kNonceSize, content.end());
        cipher->finish(plain);
        return common::kSuccess;
    } catch (const Botan::Integrity_Failure&) {
        return common::kIntegrityError;
    } catch (const std::exception&) {
        return common::kCryptoError;
    }
}

// Only an item that is not there (ENOENT) is absent: one that cannot be
// looked at (a link loop, an I/O error) counts as there, so that reading
// it reports why it cannot be read instead of "not found".
bool ItemExists(const Library& library, const std::string& store, const std::string& id, Item item) {
    struct stat info {};
    return stat((library.directory + "/" + store + "/" + ItemFile(id, item)).c_str(), &info) == 0 || errno != ENOENT;
}

CryptoResultCode RemoveItem(const Library& library, const std::string& store, const std::string& id, Item item) {
    const std::string file = library.directory + "/" + store + "/" + ItemFile(id, item);
    RemoveLeftovers(file.substr(0, file.rfind('/')), file.substr(file.rfind('/') + 1));
    if (unlink(file.c_str()) != 0) {
        return errno == ENOENT ? common::kNotFound : common::kStorageError;
    }
    return common::kSuccess;
}

std::unique_ptr<Botan::Private_Key> LoadPrivateKey(Library& library, const std::string& store,
                                                   const std::string& id, CryptoResultCode& code) {
    Botan::secure_vector<std::uint8_t> der;
    code = ReadItem(library, store, id, Item::kPrivateKey, der);
    if (code == common::kNotFound) {
        code = common::kNoSuchKeyPair;
    }
    if (code != common::kSuccess) {
        return nullptr;
    }
    try {
        Botan::DataSource_Memory source(der);
        return Botan::PKCS8::load_key(source);
    } catch (const std::exception& e) {
        Log(ara::log::LogLevel::kError, std::string("load key: ") + e.what());
        code = ContentAnswer(e, common::kIntegrityError);
        return nullptr;
    }
}

std::vector<std::uint8_t> PublicKeyInfo(const Botan::Public_Key& key) {
    return Botan::X509::BER_encode(key);
}

std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Seconds since the epoch of an ASN.1 UTCTime ("YYMMDDHHMMSSZ") or
// GeneralizedTime ("YYYYMMDDHHMMSSZ"); throws on any other text.
std::int64_t EpochSeconds(const std::string& text, bool generalized) {
    const std::size_t yearDigits = generalized ? 4 : 2;
    if (text.size() != yearDigits + 11 || text.back() != 'Z') {
        throw Botan::Decoding_Error("unsupported certificate time " + text);
    }
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            throw Botan::Decoding_Error("unsupported certificate time " + text);
        }
    }
    auto number = [&text](std::size_t at, std::size_t digits) { return std::stoll(text.substr(at, digits)); };
    std::int64_t year = number(0, yearDigits);
    if (!generalized) {
        year += year < 50 ? 2000 : 1900;
    }
    const auto month = static_cast<unsigned>(number(yearDigits, 2));
    const auto day = static_cast<unsigned>(number(yearDigits + 2, 2));
    const std::int64_t hour = number(yearDigits + 4, 2);
    const std::int64_t minute = number(yearDigits + 6, 2);
    const std::int64_t second = number(yearDigits + 8, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
        throw Botan::Decoding_Error("invalid certificate time " + text);
    }
    return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// The DER of a certificate given as PEM or DER.
std::vector<std::uint8_t> CertificateDer(const std::uint8_t* data, std::size_t size) {
    Botan::DataSource_Memory source(data, size);
    if (Botan::PEM_Code::matches(source)) {
        std::string label;
        const auto decoded = Botan::PEM_Code::decode(source, label);
        return std::vector<std::uint8_t>(decoded.begin(), decoded.end());
    }
    return std::vector<std::uint8_t>(data, data + size);
}

// The two validity times of a certificate's DER as written, each with
// whether it is a GeneralizedTime.
std::vector<std::pair<std::string, bool>> ValidityTimes(const std::vector<std::uint8_t>& der) {
    Botan::BER_Decoder outer(der);
    Botan::BER_Decoder certificate = outer.start_cons(Botan::SEQUENCE);
    Botan::BER_Decoder tbs = certificate.start_cons(Botan::SEQUENCE);
    Botan::BER_Object object = tbs.get_next_object();
    if (object.is_a(0, Botan::ASN1_Tag(Botan::CONSTRUCTED | Botan::CONTEXT_SPECIFIC))) {
        object = tbs.get_next_object();  // the version was first; now the serial number
    }
    tbs.get_next_object();  // signature algorithm
    tbs.get_next_object();  // issuer
    Botan::BER_Decoder validity = tbs.start_cons(Botan::SEQUENCE);
    std::vector<std::pair<std::string, bool>> times;
    for (int i = 0; i < 2; ++i) {
        const Botan::BER_Object value = validity.get_next_object();
        const bool generalized = value.is_a(Botan::GENERALIZED_TIME, Botan::UNIVERSAL);
        if (!generalized && !value.is_a(Botan::UTC_TIME, Botan::UNIVERSAL)) {
            throw Botan::Decoding_Error("certificate validity is no time");
        }
        times.emplace_back(std::string(value.bits(), value.bits() + value.length()), generalized);
    }
    return times;
}

// The validity period of a certificate (PEM or DER), read from its DER
// directly: the library's own time type refuses years after 3100, which
// certificates "valid forever" (99991231235959Z) use.
std::pair<std::int64_t, std::int64_t> Validity(const ByteVector& bytes) {
    const auto times = ValidityTimes(CertificateDer(bytes.data(), bytes.size()));
    return {EpochSeconds(times[0].first, times[0].second), EpochSeconds(times[1].first, times[1].second)};
}

// A certificate as its bytes hold it, and the library's reading of it.
struct Certificate {
    std::vector<std::uint8_t> der;
    Botan::X509_Certificate x509;
    // The library read a copy whose validity years past 3100 were capped:
    // its names, key and extensions are the certificate's, its signed part
    // is not.
    bool capped = false;
};

// One certificate's DER read by the library; validity years past its bound
// are capped in the copy it reads (same length, only the year digits, and
// 29 February read as the 28th: 3100 is no leap year).
Certificate ReadCertificate(std::vector<std::uint8_t> der) {
    std::vector<std::uint8_t> readable = der;
    bool capped = false;
    for (const auto& time : ValidityTimes(der)) {
        if (!time.second || time.first.compare(0, 4, "3100") <= 0) {
            continue;
        }
        std::vector<std::uint8_t> element = {static_cast<std::uint8_t>(Botan::GENERALIZED_TIME),
                                             static_cast<std::uint8_t>(time.first.size())};
        element.insert(element.end(), time.first.begin(), time.first.end());
        const auto at = std::search(readable.begin(), readable.end(), element.begin(), element.end());
        if (at == readable.end()) {
            throw Botan::Decoding_Error("certificate validity not found");
        }
        std::copy_n("3100", 4, at + 2);
        if (time.first.compare(4, 4, "0229") == 0) {
            std::copy_n("28", 2, at + 8);
        }
        capped = true;
    }
    Botan::X509_Certificate x509(readable.data(), readable.size());
    return Certificate{std::move(der), std::move(x509), capped};
}

// Every certificate of a PEM text, in order; throws on one that does not parse.
std::vector<Certificate> ParsePemChain(const std::uint8_t* data, std::size_t size) {
    static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
    static const std::string kEnd = "-----END CERTIFICATE-----";
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<Certificate> chain;
    for (std::size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
        const std::size_t end = text.find(kEnd, at);
        if (end == std::string::npos) {
            throw Botan::Decoding_Error("unterminated PEM certificate");
        }
        const std::string block = text.substr(at, end + kEnd.size() - at);
        Botan::DataSource_Memory source(block);
        const auto der = Botan::PEM_Code::decode_check_label(source, "CERTIFICATE");
        chain.push_back(ReadCertificate(std::vector<std::uint8_t>(der.begin(), der.end())));
        at = end + kEnd.size();
    }
    return chain;
}

// One certificate, PEM or DER.
Certificate ParseCertificate(const std::uint8_t* data, std::size_t size) {
    return ReadCertificate(CertificateDer(data, size));
}

Certificate ParseCertificate(const ByteVector& bytes) {
    return ParseCertificate(bytes.data(), bytes.size());
}

// The library's name of an algorithm. The library looks it up by the
// identifier's text, which it builds through a stream that swallows a
// failed allocation: the text comes back cut, and the algorithm "unknown".
// Unknown twice, with a text that reads back as the identifier, it is; else
// memory ran out, which is no answer about the certificate.
std::string AlgorithmName(const Botan::OID& oid) {
    std::string name = Botan::OIDS::oid2str_or_empty(oid);
    if (name.empty()) {
        name = Botan::OIDS::oid2str_or_empty(oid);
    }
    if (name.empty()) {
        bool whole = false;
        try {
            whole = Botan::OID(oid.to_string()) == oid;
        } catch (const Botan::Exception&) {
        }
        if (!whole) {
            throw std::bad_alloc();
        }
    }
    return name;
}

// The certificate's public key. The library names the key's algorithm by
// the identifier's text too (see AlgorithmName): a key it could not load
// is loaded once more, and one it loads then was never wrong.
std::unique_ptr<Botan::Public_Key> SubjectKey(const Botan::X509_Certificate& x509) {
    try {
        return std::unique_ptr<Botan::Public_Key>(x509.load_subject_public_key());
    } catch (const Botan::Exception&) {
        return std::unique_ptr<Botan::Public_Key>(x509.load_subject_public_key());
    }
}

// Whether the issuer's key signs the certificate, over the certificate's
// own signed part (not the library's capped copy of it).
// Verified here, not through the certificate's own check, which answers
// "bad signature" for any exception it caught (an allocation too).
bool SignedBy(const Certificate& certificate, const Botan::Public_Key& key) {
    Botan::BER_Decoder outer(certificate.der);
    Botan::BER_Decoder parts = outer.start_cons(Botan::SEQUENCE);
    const Botan::BER_Object signedPart = parts.get_next_object();
    Botan::AlgorithmIdentifier algorithm;
    std::vector<std::uint8_t> signature;
    parts.decode(algorithm).decode(signature, Botan::BIT_STRING);
    std::vector<std::uint8_t> body;
    Botan::DER_Encoder(body).add_object(signedPart.type(), signedPart.get_class(), signedPart.bits(),
                                        signedPart.length());
    const std::string name = AlgorithmName(algorithm.get_oid());
    const std::size_t slash = name.find('/');
    if (slash == std::string::npos || algorithm != certificate.x509.signature_algorithm()) {
        return false;
    }
    Botan::PK_Verifier verifier(key, name.substr(slash + 1),
                                key.message_parts() >= 2 ? Botan::DER_SEQUENCE : Botan::IEEE_1363);
    return verifier.verify_message(body, signature);
}

// The ids and read operations every store has. Store is the store's place
// below the storage directory, also the store that its ids name.
template <typename Interface>
class CryptoStoreBase : public Interface {
public:
    explicit CryptoStoreBase(std::string store) : mStore(std::move(store)) {}

    CryptoResult<std::shared_ptr<common::IKeyID>> makeKeyId(const std::string& id) override {
        using Result = CryptoResult<std::shared_ptr<common::IKeyID>>;
        Library& library = TheLibrary();
        std::lock_guard<std::mutex> lock(library.mutex);
        const CryptoResultCode code = BeginCall(library, Operation::kMakeKeyId);
        if (code != common::kSuccess) {
            return Result::Failure(code, "makeKeyId refused");
        }
        if (TakeNull(library, Operation::kMakeKeyId)) {
            return Result::Success(nullptr);
        }
        if (!ValidStoreName(id)) {
            return Result::Failure(common::kInvalidArgument, "invalid key id");
        }
        return Result::Success(std::make_shared<KeyId>(id, mStore));
    }

    CryptoResult<std::shared_ptr<const common::ICertID>> makeCertId(const std::string& id) override {
        using Result = CryptoResult<std::shared_ptr<const common::ICertID>>;
        Library& library = TheLibrary();
        std::lock_guard<std::mutex> lock(library.mutex);
        const CryptoResultCode code = BeginCall(library, Operation::kMakeCertId);
        if (code != common::kSuccess) {
            return Result::Failure(code, "makeCertId refused");
        }
        if (TakeNull(library, Operation::kMakeCertId)) {
            return Result::Success(nullptr);
        }
        if (!ValidStoreName(id)) {
            return Result::Failure(common::kInvalidArgument, "invalid certificate id");
        }
        return Result::Success(std::make_shared<CertId>(id, mStore));
    }

    CryptoResult<ByteVector> loadCertificate(const common::ICertID& certId) override {
        return Load(Operation::kLoadCertificate, certId.getStoreName(), certId.getId(), Item::kCertificate);
    }

    CryptoResult<ByteVector> loadCertificateForKeyPair(const common::IKeyID& keyId) override {
        return Load(Operation::kLoadCertificateForKeyPair, keyId.getStoreName(), keyId.getId(), Item::kKeyChain);
    }

    CryptoResult<ByteVector> loadPublicKey(const common::IKeyID& keyId) override {
        using Result = CryptoResult<ByteVector>;
        Library& library = TheLibrary();
        std::lock_guard<std::mutex> lock(library.mutex);
        CryptoResultCode code = BeginCall(library, Operation::kLoadPublicKey);
        if (code == common::kSuccess && keyId.getStoreName() != mStore) {
            code = common::kInvalidArgument;
        }
        if (code != common::kSuccess) {
            return Result::Failure(code, "loadPublicKey refused");
        }
        try {
            if (ItemExists(library, mStore, keyId.getId(), Item::kPrivateKey)) {
                const auto key = LoadPrivateKey(library, mStore, keyId.getId(), code);
                if (!key) {
                    return Result::Failure(code, "key pair unreadable");
                }
                const auto info = PublicKeyInfo(*key);
                return Result::Success(ByteVector(info.begin(), info.end()));
            }
            Botan::secure_vector<std::uint8_t> certificate;
            code = ReadItem(library, mStore, keyId.getId(), Item::kCertificate, certificate);
            if (code != common::kSuccess) {
                return Result::Failure(code, "no key pair or certificate");
            }
            const Certificate parsed = ParseCertificate(certificate.data(), certificate.size());
            const auto info = PublicKeyInfo(*SubjectKey(parsed.x509));
            return Result::Success(ByteVector(info.begin(), info.end()));
        } catch (const std::exception& e) {
            return Result::Failure(ContentAnswer(e, common::kInvalidArgument), e.what());
        }
    }

protected:
    CryptoResult<ByteVector> Load(Operation operation, const std::string& store, const std::string& id, Item item) {
        using Result = CryptoResult<ByteVector>;
        Library& library = TheLibrary();
        std::lock_guard<std::mutex> lock(library.mutex);
        CryptoResultCode code = BeginCall(library, operation);
        if (code == common::kSuccess && store != mStore) {
            code = common::kInvalidArgument;
        }
        Botan::secure_vector<std::uint8_t> plain;
        if (code == common::kSuccess) {
            code = ReadItem(library, mStore, id, item, plain);
        }
        if (code != common::kSuccess) {
            return Result::Failure(code, "load refused");
        }
        return Result::Success(ByteVector(plain.begin(), plain.end()));
    }

    const std::string mStore;
};

class TrustStore : public CryptoStoreBase<store::ITrustStore> {
public:
    explicit TrustStore(std::string name) : CryptoStoreBase("stores/" + name), mName(std::move(name)) {}

    std::string getName() const override { return mName; }

    CryptoResultCode storeValueBlob(std::uint8_t index, const ByteVector& bytes) override {
        Library& library = TheLibrary();
        std::lock_guard<std::mutex> lock(library.mutex);
        CryptoResultCode code = Begin(library, Operation::kStoreValueBlob);
        if (code == common::kSuccess) {
            code = VaultKey(library);
        }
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
            const Kill kill = library.killDuringStore    ? Kill::kHalfway
                              : library.killBeforeRename ? Kill::kBeforeRename
                                                         : Kill::kNo;
            library.killDuringStore = false;
            library.killBeforeRename = false;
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
        CryptoResultCode code = Begin(library, Operation::kReadValueBlob);
        if (code == common::kSuccess) {
            code = VaultKey(library);
        }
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
        RemoveLeftovers(Directory(library), BlobName(index));
        if (unlink((Directory(library) + "/" + BlobName(index)).c_str()) != 0) {
            if (errno == ENOENT) {
                // Nothing was there (the store's folder may not exist yet):
                // nothing changed that a sync would have to keep.
                return common::kSuccess;
            }
            Log(ara::log::LogLevel::kError, Errno("deleteValueBlob"));
            return common::kStorageError;
        }
        // Durable before it is reported: a power loss after the answer must
        // not bring the blob back.
        std::string error;
        if (!SyncDirectory(Directory(library), error)) {
            Log(ara::log::LogLevel::kError, error);
            return common::kStorageError;
        }
        return common::kSuccess;
    }

    CryptoResult<bool> isKeyIdFree(const common::IKeyID& keyId) override {
        Library& library = TheLibrary();
        std::lock_guard<std::mutex> lock(library.mutex);
        const CryptoResultCode code = Check(library, Operation::kIsKeyIdFree, keyId);
        if (code != common::kSuccess) {
            return CryptoResult<bool>::Failure(code, "isKeyIdFree refused");
        }
        return CryptoResult<bool>::Success(!ItemExists(library, mStore, keyId.getId(), Item::kPrivateKey));
    }

    CryptoResultCode generateKeyPair(const common::IKeyID& keyId, const std::uint8_t& keyType) override {
        Library& library = TheLibrary();
        std::lock_guard<std::mutex> lock(library.mutex);
        CryptoResultCode code = Check(library, Operation::kGenerateKeyPair, keyId);
        if (code != common::kSuccess) {
            return code;
        }
        if (keyType != kKeyTypeEcdsaP256) {
            return common::kInvalidArgument;
        }
        try {
            Botan::System_RNG rng;
            const Botan::ECDSA_PrivateKey key(rng, Botan::EC_Group("secp256r1"));
            const Botan::secure_vector<std::uint8_t> der = Botan::PKCS8::BER_encode(key);
            RemoveItem(library, mStore, keyId.getId(), Item::kKeyChain);
            code = WriteItem(library, mStore, keyId.getId(), Item::kPrivateKey, der.data(), der.size());
            return code;
        } catch (const std::exception& e) {
            Log(ara::log::LogLevel::kError, std::string("generateKeyPair: ") + e.what());
            return common::kCryptoError;
        }
    }

    CryptoResultCode deleteKeyPair(const common::IKeyID& keyId) override {
        Library& library = TheLibrary();
        std::lock_guard<std::mutex> lock(library.mutex);
        const CryptoResultCode code = Check(library, Operation::kDeleteKeyPair, keyId);
        if (code != common::kSuccess) {
            return code;
        }
        const CryptoResultCode removed = RemoveItem(library, mStore, keyId.getId(), Item::kPrivateKey);
        const CryptoResultCode chain = RemoveItem(library, mStore, keyId.getId(), Item::kKeyChain);
        // A certificate left behind is a deletion not done, whatever the key.
        if (chain != common::kSuccess && chain != common::kNotFound) {
            return chain;
        }
        return removed == common::kNotFound ? common::kNoSuchKeyPair : removed;
    }

    CryptoResult<ByteVector> generateCsr(const std::string& commonName, const std::uint8_t& option,
                                         const common::IKeyID& keyId) override {
        using Result = CryptoResult<ByteVector>;
        Library& library = TheLibrary();
        std::lock_guard<std::mutex> lock(library.mutex);
        CryptoResultCode code = Check(library, Operation::kGenerateCsr, keyId);
        if (code == common::kSuccess && (option != 0 || commonName.empty())) {
            code = common::kInvalidArgument;
        }
        if (code != common::kSuccess) {
            return Result::Failure(code, "generateCsr refused");
        }
        const auto key = LoadPrivateKey(library, mStore, keyId.getId(), code);
        if (!key) {
            return Result::Failure(code, "no key pair");
        }
        try {
            Botan::System_RNG rng;
            Botan::X509_Cert_Options options;
            options.common_name = commonName;
            const std::string pem = Botan::X509::create_cert_req(options, *key, "SHA-256", rng).PEM_encode();
            return Result::Success(ByteVector(pem.begin(), pem.end()));
        } catch (const std::exception& e) {
            return Result::Failure(common::kCryptoError, e.what());
        }
    }

    CryptoResultCode storeCertificateForKeyPair(const common::IKeyID& keyId, const ByteVector& chain) override {
        Library& library = TheLibrary();
        std::lock_guard<std::mutex> lock(library.mutex);
        CryptoResultCode code = Check(library, Operation::kStoreCertificateForKeyPair, keyId);
        if (code != common::kSuccess) {
            return code;
        }
        const auto key = LoadPrivateKey(library, mStore, keyId.getId(), code);
        if (!key) {
            return code;
        }
        try {
            const auto certificates = ParsePemChain(chain.data(), chain.size());
            if (certificates.empty()) {
                return common::kInvalidArgument;
            }
            if (PublicKeyInfo(*SubjectKey(certificates.front().x509)) != PublicKeyInfo(*key)) {
                return common::kVerificationFailed;
            }
        } catch (const std::exception& e) {
            Log(ara::log::LogLevel::kError, std::string("storeCertificateForKeyPair: ") + e.what());
            return ContentAnswer(e, common::kInvalidArgument);
        }
        return WriteItem(library, mStore, keyId.getId(), Item::kKeyChain, chain.data(), chain.size());
    }

    CryptoResultCode moveKeyPair(const common::IKeyID& source, const common::IKeyID& destination) override {
        Library& library = TheLibrary();
        std::lock_guard<std::mutex> lock(library.mutex);
        CryptoResultCode code = Check(library, Operation::kMoveKeyPair, source);
        if (code == common::kSuccess && destination.getStoreName() != mStore) {
            code = common::kInvalidArgument;
        }
        if (code != common::kSuccess) {
            return code;
        }
        Botan::secure_vector<std::uint8_t> key;
        code = ReadItem(library, mStore, source.getId(), Item::kPrivateKey, key);
        if (code != common::kSuccess) {
            return code == common::kNotFound ? common::kNoSuchKeyPair : code;
        }
        if (ItemExists(library, mStore, destination.getId(), Item::kPrivateKey)) {
            return common::kKeyIdOccupied;
        }
        Botan::secure_vector<std::uint8_t> chain;
        const CryptoResultCode chainCode = ReadItem(library, mStore, source.getId(), Item::kKeyChain, chain);
        if (chainCode != common::kSuccess && chainCode != common::kNotFound) {
            return chainCode;
        }
        // The certificate first: a key file is what makes a key pair, so a
        // failure before it leaves the destination free. A cut between two
        // file steps (a kill, a failed allocation) leaves a whole pair at
        // the source or at the destination, and may leave a certificate
        // without its key beside it: the caller's put-back owns that case.
        RemoveItem(library, mStore, destination.getId(), Item::kKeyChain);
        MoveStepDone(library);
        if (chainCode == common::kSuccess) {
            code = WriteItem(library, mStore, destination.getId(), Item::kKeyChain, chain.data(), chain.size());
            if (code != common::kSuccess) {
                return code;
            }
        }
        MoveStepDone(library);
        code = WriteItem(library, mStore, destination.getId(), Item::kPrivateKey, key.data(), key.size());
        if (code != common::kSuccess) {
            RemoveItem(library, mStore, destination.getId(), Item::kKeyChain);
            return code;
        }
        MoveStepDone(library);
        RemoveItem(library, mStore, source.getId(), Item::kPrivateKey);
        MoveStepDone(library);
        RemoveItem(library, mStore, source.getId(), Item::kKeyChain);
        MoveStepDone(library);
        return common::kSuccess;
    }

    CryptoResultCode storeCertificate(const common::ICertID& certId, const ByteVector& certificate) override {
        Library& library = TheLibrary();
        std::lock_guard<std::mutex> lock(library.mutex);
        CryptoResultCode code = BeginCall(library, Operation::kStoreCertificate);
        if (code == common::kSuccess && (certId.getStoreName() != mStore || certificate.empty())) {
            code = common::kInvalidArgument;
        }
        if (code != common::kSuccess) {
            return code;
        }
        return WriteItem(library, mStore, certId.getId(), Item::kCertificate, certificate.data(), certificate.size());
    }

    CryptoResultCode removeCertificate(const common::ICertID& certId) override {
        Library& library = TheLibrary();
        std::lock_guard<std::mutex> lock(library.mutex);
        CryptoResultCode code = BeginCall(library, Operation::kRemoveCertificate);
        if (code == common::kSuccess && certId.getStoreName() != mStore) {
            code = common::kInvalidArgument;
        }
        if (code != common::kSuccess) {
            return code;
        }
        return RemoveItem(library, mStore, certId.getId(), Item::kCertificate);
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
    // Counts the call; an injected failure, a library not initialised, or a
    // key id of another store.
    CryptoResultCode Check(Library& library, Operation operation, const common::IKeyID& keyId) const {
        const CryptoResultCode code = BeginCall(library, operation);
        if (code != common::kSuccess) {
            return code;
        }
        return keyId.getStoreName() == mStore ? common::kSuccess : common::kInvalidArgument;
    }
    static std::string BlobName(std::uint8_t index) { return std::to_string(index) + ".blob"; }

    std::string mName;
};

// The key manager's store: read-only through the interface.
class QuarnStore : public CryptoStoreBase<store::IQUARNStore> {
public:
    QuarnStore() : CryptoStoreBase(kQuarnStore) {}
    std::string getName() const override { return "QUARN"; }
};

class DigitalSignature : public operation::IDigitalSignature {
public:
    DigitalSignature(std::string store, std::string id) : mStore(std::move(store)), mId(std::move(id)) {}

    CryptoResult<ByteVector> sign(const ByteVector& content) override {
        using Result = CryptoResult<ByteVector>;
        Library& library = TheLibrary();
        std::lock_guard<std::mutex> lock(library.mutex);
        CryptoResultCode code = BeginCall(library, Operation::kSign);
        if (code != common::kSuccess) {
            return Result::Failure(code, "sign refused");
        }
        const auto key = LoadPrivateKey(library, mStore, mId, code);
        if (!key) {
            return Result::Failure(code, "no key pair");
        }
        try {
            Botan::System_RNG rng;
            Botan::PK_Signer signer(*key, rng, kSignatureScheme, Botan::DER_SEQUENCE);
            const std::vector<std::uint8_t> signature = signer.sign_message(content.data(), content.size(), rng);
            return Result::Success(ByteVector(signature.begin(), signature.end()));
        } catch (const std::exception& e) {
            return Result::Failure(common::kCryptoError, e.what());
        }
    }

    CryptoResultCode verify(const ByteVector& signature, const ByteVector& data) override {
        Library& library = TheLibrary();
        std::lock_guard<std::mutex> lock(library.mutex);
        CryptoResultCode code = BeginCall(library, Operation::kVerify);
        if (code != common::kSuccess) {
            return code;
        }
        try {
            std::unique_ptr<Botan::Public_Key> publicKey;
            if (ItemExists(library, mStore, mId, Item::kPrivateKey)) {
                publicKey = LoadPrivateKey(library, mStore, mId, code);
            } else {
                Botan::secure_vector<std::uint8_t> certificate;
                code = ReadItem(library, mStore, mId, Item::kCertificate, certificate);
                if (code == common::kSuccess) {
                    publicKey = SubjectKey(ParseCertificate(certificate.data(), certificate.size()).x509);
                }
            }
            if (!publicKey) {
                return code == common::kSuccess ? common::kNotFound : code;
            }
            Botan::PK_Verifier verifier(*publicKey, kSignatureScheme, Botan::DER_SEQUENCE);
            return verifier.verify_message(data.data(), data.size(), signature.data(), signature.size())
                       ? common::kSuccess
                       : common::kVerificationFailed;
        } catch (const std::exception& e) {
            Log(ara::log::LogLevel::kError, std::string("verify: ") + e.what());
            return ContentAnswer(e, common::kVerificationFailed);
        }
    }

private:
    std::string mStore;
    std::string mId;
};

class CertificateHandler : public operation::ICertificateHandler {
public:
    CryptoResult<std::vector<ByteVector>> splitCertificatesChain(const ByteVector& chain) override {
        using Result = CryptoResult<std::vector<ByteVector>>;
        const CryptoResultCode code = Begin(Operation::kSplitCertificatesChain);
        if (code != common::kSuccess) {
            return Result::Failure(code, "splitCertificatesChain refused");
        }
        try {
            std::vector<ByteVector> certificates;
            for (const auto& certificate : ParsePemChain(chain.data(), chain.size())) {
                const std::string pem = Botan::PEM_Code::encode(certificate.der, "CERTIFICATE");
                certificates.emplace_back(pem.begin(), pem.end());
            }
            if (certificates.empty()) {
                return Result::Failure(common::kInvalidArgument, "no certificate");
            }
            return Result::Success(std::move(certificates));
        } catch (const std::exception& e) {
            return Result::Failure(ContentAnswer(e, common::kInvalidArgument), e.what());
        }
    }

    CryptoResult<ByteVector> pemToDer(const ByteVector& pem, const std::uint8_t& option) override {
        using Result = CryptoResult<ByteVector>;
        CryptoResultCode code = Begin(Operation::kPemToDer);
        if (code == common::kSuccess && option != 0) {
            code = common::kInvalidArgument;
        }
        if (code != common::kSuccess) {
            return Result::Failure(code, "pemToDer refused");
        }
        try {
            const auto certificates = ParsePemChain(pem.data(), pem.size());
            if (certificates.size() != 1) {
                return Result::Failure(common::kInvalidArgument, "not one PEM certificate");
            }
            const std::vector<std::uint8_t>& der = certificates.front().der;
            return Result::Success(ByteVector(der.begin(), der.end()));
        } catch (const std::exception& e) {
            return Result::Failure(ContentAnswer(e, common::kInvalidArgument), e.what());
        }
    }

    CryptoResult<ByteVector> derToPem(const ByteVector& der, bool /*flag*/) override {
        using Result = CryptoResult<ByteVector>;
        const CryptoResultCode code = Begin(Operation::kDerToPem);
        if (code != common::kSuccess) {
            return Result::Failure(code, "derToPem refused");
        }
        try {
            Botan::DataSource_Memory source(der.data(), der.size());
            const Botan::X509_Certificate certificate(source);
            if (!source.end_of_data() || Botan::PEM_Code::matches(source)) {
                return Result::Failure(common::kInvalidArgument, "not one DER certificate");
            }
            const std::string pem = certificate.PEM_encode();
            return Result::Success(ByteVector(pem.begin(), pem.end()));
        } catch (const std::exception& e) {
            return Result::Failure(ContentAnswer(e, common::kInvalidArgument), e.what());
        }
    }

    CryptoResult<std::string> getCertificateCommonName(const ByteVector& certificate) override {
        using Result = CryptoResult<std::string>;
        const CryptoResultCode code = Begin(Operation::kGetCertificateCommonName);
        if (code != common::kSuccess) {
            return Result::Failure(code, "getCertificateCommonName refused");
        }
        try {
            // From the name's own attributes, found by identifier: the
            // library's table of them is keyed by the identifiers' text
            // (see AlgorithmName), and a cut key would hide the name.
            const auto names = ParseCertificate(certificate).x509.subject_dn().get_attribute("X520.CommonName");
            if (names.empty()) {
                return Result::Failure(common::kNotFound, "no common name");
            }
            return Result::Success(names.front());
        } catch (const std::exception& e) {
            return Result::Failure(ContentAnswer(e, common::kInvalidArgument), e.what());
        }
    }

    CryptoResultCode verifyCertificate(const ByteVector& certificate, const ByteVector& issuer) override {
        const CryptoResultCode code = Begin(Operation::kVerifyCertificate);
        if (code != common::kSuccess) {
            return code;
        }
        try {
            const Certificate subject = ParseCertificate(certificate);
            const Certificate signer = ParseCertificate(issuer);
            if (subject.x509.issuer_dn() != signer.x509.subject_dn() ||
                !SignedBy(subject, *SubjectKey(signer.x509))) {
                return common::kVerificationFailed;
            }
            return common::kSuccess;
        } catch (const std::exception& e) {
            return ContentAnswer(e, common::kInvalidArgument);
        }
    }

    CryptoResult<std::int64_t> getCertificateNotBeforeDate(const ByteVector& certificate) override {
        return Date(Operation::kGetCertificateNotBeforeDate, certificate, true);
    }

    CryptoResult<std::int64_t> getCertificateNotAfterDate(const ByteVector& certificate) override {
        return Date(Operation::kGetCertificateNotAfterDate, certificate, false);
    }

private:
    static CryptoResultCode Begin(Operation operation) {
        Library& library = TheLibrary();
        std::lock_guard<std::mutex> lock(library.mutex);
        return BeginCall(library, operation);
    }

    static CryptoResult<std::int64_t> Date(Operation operation, const ByteVector& certificate, bool notBefore) {
        using Result = CryptoResult<std::int64_t>;
        const CryptoResultCode code = Begin(operation);
        if (code != common::kSuccess) {
            return Result::Failure(code, "date refused");
        }
        try {
            const auto validity = Validity(certificate);
            return Result::Success(notBefore ? validity.first : validity.second);
        } catch (const std::exception& e) {
            return Result::Failure(ContentAnswer(e, common::kInvalidArgument), e.what());
        }
    }
};

class TrustStoreManager : public operation::ITrustStoreManager {
public:
    CryptoResult<std::shared_ptr<store::ITrustStore>> createTrustStore(const std::string& name) override {
        return Open(name, Operation::kCreateTrustStore, true);
    }
    CryptoResult<std::shared_ptr<store::ITrustStore>> getTrustStore(const std::string& name) override {
        return Open(name, Operation::kGetTrustStore, false);
    }
    CryptoResult<std::shared_ptr<store::IQUARNStore>> lookupForQUARNStore() override {
        using Result = CryptoResult<std::shared_ptr<store::IQUARNStore>>;
        Library& library = TheLibrary();
        std::lock_guard<std::mutex> lock(library.mutex);
        const CryptoResultCode code = BeginCall(library, Operation::kLookupForQUARNStore);
        if (code != common::kSuccess) {
            return Result::Failure(code, "lookupForQUARNStore refused");
        }
        if (TakeNull(library, Operation::kLookupForQUARNStore)) {
            return Result::Success(nullptr);
        }
        return Result::Success(std::make_shared<QuarnStore>());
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
        RemoveLeftovers(directory, std::string());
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

    CryptoResult<std::shared_ptr<operation::ICertificateHandler>> createCertificateHandler() override {
        using Result = CryptoResult<std::shared_ptr<operation::ICertificateHandler>>;
        Library& library = TheLibrary();
        std::lock_guard<std::mutex> lock(library.mutex);
        const CryptoResultCode code = BeginCall(library, Operation::kCreateCertificateHandler);
        if (code != common::kSuccess) {
            return Result::Failure(code, "createCertificateHandler refused");
        }
        if (TakeNull(library, Operation::kCreateCertificateHandler)) {
            return Result::Success(nullptr);
        }
        return Result::Success(std::make_shared<CertificateHandler>());
    }

    CryptoResult<std::shared_ptr<operation::IDigitalSignature>> createDigitalSignature(
        const std::uint8_t& algorithm, const common::IKeyID& keyId) override {
        using Result = CryptoResult<std::shared_ptr<operation::IDigitalSignature>>;
        Library& library = TheLibrary();
        std::lock_guard<std::mutex> lock(library.mutex);
        const CryptoResultCode code = BeginCall(library, Operation::kCreateDigitalSignature);
        if (code != common::kSuccess) {
            return Result::Failure(code, "createDigitalSignature refused");
        }
        if (algorithm != 0) {
            return Result::Failure(common::kInvalidArgument, "unknown signature algorithm");
        }
        if (TakeNull(library, Operation::kCreateDigitalSignature)) {
            return Result::Success(nullptr);
        }
        return Result::Success(std::make_shared<DigitalSignature>(keyId.getStoreName(), keyId.getId()));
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
        if (!LoadKey(library, true, error)) {
            library.key.clear();
            Log(ara::log::LogLevel::kError, "initCryptoLib: " + error);
            return Result::Failure(common::kStorageError, error);
        }
        RemoveLeftovers(library.directory, std::string());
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
    if (library.initCount == 1 && !library.key.empty()) {
        // The last cleanup drops the key this program holds: where the vault
        // no longer holds an intact copy of it, it is written back first.
        // The key lock's wait releases the mutex, so the count is read again.
        // When it cannot, the cleanup fails and drops nothing (the key,
        // the count, the holders' lock), so a retried one writes it back.
        std::string error;
        const bool settled = SettleKey(library, error);
        if (library.initCount == 0) {
            return common::kNotInitialized;
        }
        if (!settled) {
            Log(ara::log::LogLevel::kError,
                "cleanupCryptoLib: vault key: " + error + ": the key is kept until a cleanup can write it back");
            return common::kStorageError;
        }
    }
    if (--library.initCount == 0) {
        library.key.clear();  // the secure allocator zeroes what it releases
        library.key.shrink_to_fit();
        if (library.holders >= 0) {
            close(library.holders);
            library.holders = -1;
        }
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
    library.killBeforeRename = false;
    library.killAfterMoveStep = -1;
    library.observer = nullptr;
    gKeyWriteKill = -1;
    gKeyWritesFail = false;
}

void ObserveCalls(std::function<bool(Operation)> observer) {
    Library& library = TheLibrary();
    std::lock_guard<std::mutex> lock(library.mutex);
    library.observer = std::move(observer);
}

void FailNext(Operation operation, unsigned count, common::CryptoResultCode code) {
    Library& library = TheLibrary();
    std::lock_guard<std::mutex> lock(library.mutex);
    library.injections[operation].skip = 0;
    library.injections[operation].failures = count;
    library.injections[operation].code = code;
}

void FailLater(Operation operation, unsigned skip, unsigned count, common::CryptoResultCode code) {
    Library& library = TheLibrary();
    std::lock_guard<std::mutex> lock(library.mutex);
    library.injections[operation].skip = skip;
    library.injections[operation].failures = count;
    library.injections[operation].code = code;
}

void StallLater(Operation operation, unsigned skip) {
    Library& library = TheLibrary();
    std::lock_guard<std::mutex> lock(library.mutex);
    library.injections[operation].stall = true;
    library.injections[operation].stallSkip = skip;
}

StalledChild RunUntilStalled(Operation operation, unsigned skip, const std::function<void()>& work) {
    static const std::string kStalled = "crypto service stand-in: call stalled\n";
    StalledChild child;
    int fds[2];
    if (pipe(fds) != 0) {
        return child;
    }
    child.pid = fork();
    if (child.pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        StallLater(operation, skip);
        work();
        _exit(0);
    }
    close(fds[1]);
    if (child.pid > 0) {
        char buffer[256];
        while (child.said.find(kStalled) == std::string::npos) {
            const ssize_t got = read(fds[0], buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            child.said.append(buffer, static_cast<std::size_t>(got));
        }
        child.stalled = child.said.find(kStalled) != std::string::npos;
    }
    close(fds[0]);
    return child;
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

namespace {

bool Seed(const std::string& id, Item item, const std::uint8_t* data, std::size_t size) {
    Library& library = TheLibrary();
    std::lock_guard<std::mutex> lock(library.mutex);
    std::string error;
    library.seeding = true;
    library.keyChecked = false;
    if (library.key.empty() && !LoadKey(library, false, error)) {
        library.seeding = false;
        std::fprintf(stderr, "secvault seed: %s\n", error.c_str());
        return false;
    }
    const bool loaded = library.initCount > 0;
    const CryptoResultCode code =
        WriteItem(library, kQuarnStore, id, item, data, size);
    library.seeding = false;
    if (!loaded) {
        library.key.clear();
        library.key.shrink_to_fit();
    }
    return code == common::kSuccess;
}

}  // namespace

bool SeedQuarnCertificate(const std::string& id, const std::string& certificatePem) {
    try {
        const auto chain = ParsePemChain(reinterpret_cast<const std::uint8_t*>(certificatePem.data()),
                                         certificatePem.size());
        if (chain.size() != 1 || !ValidStoreName(id)) {
            std::fprintf(stderr, "secvault seed: %s is not one certificate\n", id.c_str());
            return false;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "secvault seed: %s\n", e.what());
        return false;
    }
    return Seed(id, Item::kCertificate, reinterpret_cast<const std::uint8_t*>(certificatePem.data()),
                certificatePem.size());
}

bool SeedQuarnKeyPair(const std::string& id, const std::string& privateKeyPem, const std::string& chainPem) {
    Botan::secure_vector<std::uint8_t> der;
    try {
        Botan::DataSource_Memory source(privateKeyPem);
        const auto key = Botan::PKCS8::load_key(source);
        const auto chain = ParsePemChain(reinterpret_cast<const std::uint8_t*>(chainPem.data()), chainPem.size());
        if (chain.empty() || !ValidStoreName(id) ||
            PublicKeyInfo(*SubjectKey(chain.front().x509)) != PublicKeyInfo(*key)) {
            std::fprintf(stderr, "secvault seed: %s: chain does not fit the key\n", id.c_str());
            return false;
        }
        der = Botan::PKCS8::BER_encode(*key);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "secvault seed: %s\n", e.what());
        return false;
    }
    return Seed(id, Item::kPrivateKey, der.data(), der.size()) &&
           Seed(id, Item::kKeyChain, reinterpret_cast<const std::uint8_t*>(chainPem.data()), chainPem.size());
}

void KillDuringNextStore() {
    Library& library = TheLibrary();
    std::lock_guard<std::mutex> lock(library.mutex);
    library.killDuringStore = true;
}

void KillAtKeyWriteStep(unsigned step) {
    gKeyWriteKill = static_cast<int>(step);
}

void FailKeyWrites(bool fail) {
    gKeyWritesFail = fail;
}

void KillBeforeNextRename() {
    Library& library = TheLibrary();
    std::lock_guard<std::mutex> lock(library.mutex);
    library.killBeforeRename = true;
}

void KillAfterMoveStep(unsigned step) {
    Library& library = TheLibrary();
    std::lock_guard<std::mutex> lock(library.mutex);
    library.killAfterMoveStep = static_cast<long>(step);
}

}  // namespace testing

}  // namespace crypto
}  // namespace sec
}  // namespace trelk
