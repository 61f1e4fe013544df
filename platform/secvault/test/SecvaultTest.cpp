#include "trelk/sec/crypto/crypto.h"
#include "trelk/sec/crypto/testing.h"

#include "ara/log/capture.h"
#include "lumo_test/ChildProcess.h"
#include "lumo_test/TestSupport.h"

#include <botan/stream_cipher.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace trelk {
namespace sec {
namespace crypto {
namespace {

namespace fs = std::filesystem;
using common::ByteVector;
using testing::Operation;

ByteVector TextBytes(const std::string& text) {
    return ByteVector(text.begin(), text.end());
}

std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SecvaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(mDirectory.empty());
        testing::SetStorageDirectory(mDirectory);
        testing::Reset();
    }
    void TearDown() override {
        mStore.reset();
        while (mInits > 0) {
            Cleanup();
        }
        testing::Reset();
    }

    std::shared_ptr<ICryptoServiceProvider> Init() {
        auto result = initCryptoLib();
        EXPECT_FALSE(result.failed()) << result.getErrorInfo();
        if (!result.failed()) {
            ++mInits;
        }
        return result.getObject();
    }
    void Cleanup() {
        --mInits;
        EXPECT_EQ(cleanupCryptoLib(), common::kSuccess);
    }
    std::shared_ptr<store::ITrustStore> OpenStore(const std::string& name = "SarvindStorage") {
        auto provider = Init();
        if (!provider) {
            return nullptr;
        }
        auto manager = provider->createTrustStoreManager();
        EXPECT_FALSE(manager.failed());
        auto store = manager.getObject()->createTrustStore(name);
        EXPECT_FALSE(store.failed()) << store.getErrorInfo();
        return store.getObject();
    }
    fs::path BlobFile(std::uint8_t index) const {
        return fs::path(mDirectory) / "stores" / "SarvindStorage" / (std::to_string(index) + ".blob");
    }

    // Starts `count` programs at once on the vault in `directory`, each
    // storing a blob of its own, then restarts and adds to `lost` the blobs
    // reported stored that do not read back.
    void StartTogether(const std::string& directory, int count, int& lost) {
        testing::SetStorageDirectory(directory);
        int start[2];
        ASSERT_EQ(pipe(start), 0);
        std::vector<pid_t> programs;
        for (int program = 0; program < count; ++program) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                close(start[1]);
                char go = 0;
                (void)!read(start[0], &go, 1);  // all at once: the parent closes the pipe
                alarm(60);
                auto provider = initCryptoLib();
                if (provider.failed()) {
                    _exit(2);
                }
                auto store =
                    provider.getObject()->createTrustStoreManager().getObject()->createTrustStore("SarvindStorage");
                if (store.failed()) {
                    _exit(2);
                }
                const auto slot = static_cast<std::uint8_t>(program);
                _exit(store.getObject()->storeValueBlob(slot, TextBytes("blob-" + std::to_string(program))) ==
                              common::kSuccess
                          ? 0
                          : 1);
            }
            programs.push_back(child);
        }
        close(start[0]);
        close(start[1]);
        std::vector<bool> stored(static_cast<std::size_t>(count), false);
        for (int program = 0; program < count; ++program) {
            int status = 0;
            ASSERT_EQ(waitpid(programs[static_cast<std::size_t>(program)], &status, 0),
                      programs[static_cast<std::size_t>(program)]);
            stored[static_cast<std::size_t>(program)] = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        // The restart.
        mStore = OpenStore();
        ASSERT_NE(mStore, nullptr) << directory << ": the restart failed";
        for (int program = 0; program < count; ++program) {
            if (!stored[static_cast<std::size_t>(program)]) {
                ADD_FAILURE() << directory << ": program " << program << " could not store";
                continue;
            }
            const auto read = mStore->readValueBlob(static_cast<std::uint8_t>(program));
            if (read.failed() || read.getObject() != TextBytes("blob-" + std::to_string(program))) {
                ++lost;
            }
        }
        mStore.reset();
        Cleanup();
    }

    lumo_test::TempDirectory mTemp{"secvault-test"};
    std::string mDirectory = mTemp.Path();
    int mInits = 0;
    std::shared_ptr<store::ITrustStore> mStore;
};

TEST_F(SecvaultTest, BlobsRoundTripAndSurviveACleanupAndANewInitialisation) {
    mStore = OpenStore();
    for (int slot : {0, 1, 255}) {
        ASSERT_EQ(mStore->storeValueBlob(static_cast<std::uint8_t>(slot), TextBytes("value-" + std::to_string(slot))),
                  common::kSuccess);
    }
    ASSERT_EQ(mStore->storeValueBlob(1, TextBytes("replaced")), common::kSuccess);
    mStore.reset();
    Cleanup();

    // A later run finds the store by name and reads what was stored.
    auto provider = Init();
    auto lookup = provider->createTrustStoreManager().getObject()->getTrustStore("SarvindStorage");
    ASSERT_FALSE(lookup.failed());
    mStore = lookup.getObject();
    EXPECT_EQ(mStore->getName(), "SarvindStorage");
    EXPECT_EQ(mStore->readValueBlob(0).getObject(), TextBytes("value-0"));
    EXPECT_EQ(mStore->readValueBlob(1).getObject(), TextBytes("replaced"));
    EXPECT_EQ(mStore->readValueBlob(255).getObject(), TextBytes("value-255"));
    EXPECT_EQ(mStore->getValueBlobSize(1).getObject(), 8U);
}

TEST_F(SecvaultTest, AbsentBlobsAreEmptyAndDeletionIsFinal) {
    mStore = OpenStore();
    auto size = mStore->getValueBlobSize(7);
    ASSERT_FALSE(size.failed());
    EXPECT_EQ(size.getObject(), 0U);
    EXPECT_EQ(mStore->readValueBlob(7).getResultCode(), common::kNotFound);
    EXPECT_EQ(mStore->deleteValueBlob(7), common::kSuccess);

    ASSERT_EQ(mStore->storeValueBlob(7, TextBytes("x")), common::kSuccess);
    ASSERT_EQ(mStore->storeValueBlob(8, ByteVector()), common::kSuccess);
    EXPECT_EQ(mStore->getValueBlobSize(8).getObject(), 0U);
    EXPECT_TRUE(mStore->readValueBlob(8).getObject().empty());
    EXPECT_EQ(mStore->deleteValueBlob(7), common::kSuccess);
    EXPECT_EQ(mStore->getValueBlobSize(7).getObject(), 0U);
    EXPECT_FALSE(fs::exists(BlobFile(7)));
}

TEST_F(SecvaultTest, NothingIsKeptInTheClearAndTheKeyFileIsPrivate) {
    mStore = OpenStore();
    const std::string secret = "refresh-token-secret-0123456789";
    ASSERT_EQ(mStore->storeValueBlob(3, TextBytes(secret)), common::kSuccess);
    for (const auto& entry : fs::recursive_directory_iterator(mDirectory)) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(FileText(entry.path()).find(secret), std::string::npos) << entry.path();
            EXPECT_EQ(FileText(entry.path()).find("refresh"), std::string::npos) << entry.path();
        }
    }
    struct stat info {};
    ASSERT_EQ(stat((mDirectory + "/vault.key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_EQ(info.st_size, 52);  // "SVK2", the key and its check
}

TEST_F(SecvaultTest, TamperedOrMovedBlobsFailAuthentication) {
    mStore = OpenStore();
    ASSERT_EQ(mStore->storeValueBlob(1, TextBytes("first")), common::kSuccess);
    ASSERT_EQ(mStore->storeValueBlob(2, TextBytes("second")), common::kSuccess);
    // A blob copied into another slot does not read there.
    fs::copy_file(BlobFile(1), BlobFile(2), fs::copy_options::overwrite_existing);
    EXPECT_EQ(mStore->readValueBlob(2).getResultCode(), common::kIntegrityError);
    // One flipped bit anywhere fails the blob.
    std::string bytes = FileText(BlobFile(1));
    bytes[bytes.size() - 1] ^= 1;
    std::ofstream(BlobFile(1), std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(mStore->readValueBlob(1).getResultCode(), common::kIntegrityError);
    // A file too short to be a blob.
    std::ofstream(BlobFile(4), std::ios::binary) << "SV";
    EXPECT_EQ(mStore->getValueBlobSize(4).getResultCode(), common::kIntegrityError);
    EXPECT_EQ(mStore->readValueBlob(4).getResultCode(), common::kIntegrityError);
}

TEST_F(SecvaultTest, StoresNeedAnInitialisedLibraryAndAPlainName) {
    auto provider = Init();
    auto manager = provider->createTrustStoreManager().getObject();
    EXPECT_EQ(manager->getTrustStore("SarvindStorage").getResultCode(), common::kNotFound);
    for (const char* bad : {"", "../x", "a/b", "a b", "."}) {
        EXPECT_EQ(manager->createTrustStore(bad).getResultCode(), common::kInvalidArgument) << bad;
    }
    mStore = manager->createTrustStore("SarvindStorage").getObject();
    Cleanup();
    EXPECT_EQ(mStore->storeValueBlob(0, TextBytes("x")), common::kNotInitialized);
    EXPECT_EQ(mStore->getValueBlobSize(0).getResultCode(), common::kNotInitialized);
    EXPECT_EQ(cleanupCryptoLib(), common::kNotInitialized);
}

TEST_F(SecvaultTest, InjectedFailuresAndEmptyObjectsHitOnlyTheNextCallsAndAreCounted) {
    mStore = OpenStore();
    testing::Reset();
    testing::FailNext(Operation::kStoreValueBlob, 2, 42);
    EXPECT_EQ(mStore->storeValueBlob(0, TextBytes("a")), 42);
    EXPECT_EQ(mStore->storeValueBlob(0, TextBytes("a")), 42);
    EXPECT_EQ(mStore->getValueBlobSize(0).getObject(), 0U);  // nothing was written
    EXPECT_EQ(mStore->storeValueBlob(0, TextBytes("a")), common::kSuccess);
    EXPECT_EQ(testing::CallCount(Operation::kStoreValueBlob), 3U);
    EXPECT_EQ(testing::CallCount(Operation::kGetValueBlobSize), 1U);

    testing::FailNext(Operation::kReadValueBlob, 1);
    auto failed = mStore->readValueBlob(0);
    EXPECT_TRUE(failed.failed());
    EXPECT_EQ(failed.getResultCode(), testing::kInjectedFailure);
    EXPECT_EQ(mStore->readValueBlob(0).getObject(), TextBytes("a"));

    testing::FailNext(Operation::kDeleteValueBlob, 1);
    EXPECT_NE(mStore->deleteValueBlob(0), common::kSuccess);
    EXPECT_EQ(mStore->getValueBlobSize(0).getObject(), 1U);

    testing::ReturnNullNext(Operation::kInitCryptoLib, 1);
    auto nullProvider = initCryptoLib();
    ++mInits;
    EXPECT_FALSE(nullProvider.failed());
    EXPECT_EQ(nullProvider.getObject(), nullptr);
    testing::ReturnNullNext(Operation::kCreateTrustStoreManager, 1);
    auto provider = Init();
    EXPECT_EQ(provider->createTrustStoreManager().getObject(), nullptr);
    auto manager = provider->createTrustStoreManager().getObject();
    ASSERT_NE(manager, nullptr);
    testing::ReturnNullNext(Operation::kGetTrustStore, 1);
    EXPECT_EQ(manager->getTrustStore("SarvindStorage").getObject(), nullptr);
    EXPECT_NE(manager->getTrustStore("SarvindStorage").getObject(), nullptr);
    testing::FailNext(Operation::kInitCryptoLib, 1, 7);
    EXPECT_EQ(initCryptoLib().getResultCode(), 7);
    EXPECT_EQ(testing::CallCount(Operation::kInitCryptoLib), 3U);
}

// A process killed in the middle of a write leaves the slot's earlier blob.
TEST_F(SecvaultTest, ProcessKilledMidWriteLeavesTheOldBlob) {
    mStore = OpenStore();
    ASSERT_EQ(mStore->storeValueBlob(5, TextBytes("old value")), common::kSuccess);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        testing::KillDuringNextStore();
        mStore->storeValueBlob(5, TextBytes(std::string(100000, 'n')));
        _exit(0);  // not reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(mStore->readValueBlob(5).getObject(), TextBytes("old value"));
    EXPECT_EQ(mStore->getValueBlobSize(5).getObject(), 9U);
}

// Whether a file under the directory gives the text away: in the clear, or
// decrypted with the directory's key by the cipher's counter part alone,
// which needs no tag. The counter of the first block of a 12-byte nonce
// is 2.
bool Recoverable(const std::string& directory, const std::string& text) {
    // The key file: "SVK2", the key, its check.
    const std::string key = FileText(fs::path(directory) / "vault.key").substr(4, 32);
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        const std::string content = FileText(entry.path());
        if (content.find(text) != std::string::npos) {
            return true;
        }
        constexpr std::size_t kHeader = 4 + 12;
        if (content.size() <= kHeader || content.compare(0, 4, "SVB1") != 0) {
            continue;
        }
        std::vector<std::uint8_t> counter(content.begin() + 4, content.begin() + kHeader);
        counter.insert(counter.end(), {0, 0, 0, 2});
        auto cipher = Botan::StreamCipher::create_or_throw("CTR(AES-256)");
        cipher->set_key(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
        cipher->set_iv(counter.data(), counter.size());
        std::string plain = content.substr(kHeader);
        cipher->cipher1(reinterpret_cast<std::uint8_t*>(&plain[0]), plain.size());
        if (plain.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

int LeftoverFiles(const std::string& directory) {
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        count += entry.path().filename().string().find(".tmp.") != std::string::npos ? 1 : 0;
    }
    return count;
}

// Writes killed after their new content lay complete in the temporary file,
// before the rename: a value blob's rewrite, a new slot's first blob, a
// trust-store entry's rewrite. The removal of a slot or entry takes the
// leftovers of its writes; the leftovers of a slot the removal of all does
// not concern (it holds no blob) go when the directory is opened again, as
// after the restart that follows a kill. Nothing of a removed value is left.
TEST_F(SecvaultTest, WritesKilledBeforeTheirRenameLeaveNothingReadableOnceRemoved) {
    mStore = OpenStore();
    const auto entry = mStore->makeCertId("entry").getObject();
    ASSERT_EQ(mStore->storeValueBlob(0, TextBytes("token-A-stored")), common::kSuccess);
    ASSERT_EQ(mStore->storeCertificate(*entry, TextBytes("entry-E1-stored")), common::kSuccess);
    const std::vector<std::function<void()>> killedWrites = {
        [this] { mStore->storeValueBlob(0, TextBytes("token-B-rewrite")); },
        [this] { mStore->storeValueBlob(1, TextBytes("token-C-new-slot")); },
        [this, &entry] { mStore->storeCertificate(*entry, TextBytes("entry-E2-rewrite")); },
    };
    for (const auto& write : killedWrites) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            testing::KillBeforeNextRename();
            write();
            _exit(0);  // not reached
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
    }
    // What the kills left: the new values, sealed, beside the old ones.
    EXPECT_EQ(LeftoverFiles(mDirectory), 3);
    for (const char* value : {"token-B-rewrite", "token-C-new-slot", "entry-E2-rewrite"}) {
        EXPECT_TRUE(Recoverable(mDirectory, value)) << value;
    }
    EXPECT_EQ(mStore->readValueBlob(0).getObject(), TextBytes("token-A-stored"));
    EXPECT_EQ(mStore->getValueBlobSize(1).getObject(), 0U);

    // The removal of the slot and of the entry.
    EXPECT_EQ(mStore->deleteValueBlob(0), common::kSuccess);
    EXPECT_EQ(mStore->removeCertificate(*entry), common::kSuccess);
    for (const char* value : {"token-A-stored", "token-B-rewrite", "entry-E1-stored", "entry-E2-rewrite"}) {
        EXPECT_FALSE(Recoverable(mDirectory, value)) << value;
    }

    // The removal of all, after a restart: every slot that holds a blob.
    mStore.reset();
    Cleanup();
    mStore = OpenStore();
    for (int slot = 0; slot < 256; ++slot) {
        if (mStore->getValueBlobSize(static_cast<std::uint8_t>(slot)).getObject() > 0) {
            EXPECT_EQ(mStore->deleteValueBlob(static_cast<std::uint8_t>(slot)), common::kSuccess);
        }
    }
    EXPECT_EQ(LeftoverFiles(mDirectory), 0);
    for (const char* value : {"token-A-stored", "token-B-rewrite", "token-C-new-slot", "entry-E1-stored",
                              "entry-E2-rewrite"}) {
        EXPECT_FALSE(Recoverable(mDirectory, value)) << value;
    }
}

// Clean-up takes only a dead writer's file: never the temporary file of a
// writer that lives in another process, whatever the timing, and nothing
// that is not a regular file, which is not even opened (a FIFO would hold
// the caller, and the library's lock with it, until a peer comes).
TEST_F(SecvaultTest, CleanUpTakesOnlyTheRegularFilesOfDeadWriters) {
    struct Case {
        std::string name;
        std::function<void()> run;
    };
    const std::vector<Case> cases = {
        {"a cleaner racing a live writer in another process",
         [this] {
             mStore = OpenStore();
             // Each process writes the same blob in turn with sweeping the
             // folder, so each is the other's cleaner at every step.
             const auto writeAndSweep = [this](int rounds, const std::string& value) {
                 int failures = 0;
                 for (int round = 0; round < rounds; ++round) {
                     failures += mStore->storeValueBlob(3, TextBytes(value)) == common::kSuccess ? 0 : 1;
                     auto provider = initCryptoLib().getObject();
                     failures += provider && !provider->createTrustStoreManager()
                                                  .getObject()
                                                  ->createTrustStore("SarvindStorage")
                                                  .failed()
                                     ? 0
                                     : 1;
                     cleanupCryptoLib();
                 }
                 return failures;
             };
             int parentFailures = 0;
             EXPECT_EQ(lumo_test::RunInChildWhile([&] { return std::min(writeAndSweep(1500, "child"), 100); }, 300,
                                                  [&] { parentFailures += writeAndSweep(1, "parent"); }),
                       0)
                 << "writes of the child that failed";
             EXPECT_EQ(parentFailures, 0);
             const auto blob = mStore->readValueBlob(3);
             ASSERT_FALSE(blob.failed());
             EXPECT_TRUE(blob.getObject() == TextBytes("child") || blob.getObject() == TextBytes("parent"));
             EXPECT_EQ(LeftoverFiles(mDirectory), 0);
         }},
        {"a FIFO named like a leftover",
         [this] {
             mStore = OpenStore();
             ASSERT_EQ(mStore->storeValueBlob(0, TextBytes("token-A")), common::kSuccess);
             const fs::path fifo = BlobFile(0).string() + ".tmp.999";
             ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
             // The write, the removal and the openings that sweep, each of
             // which meets the FIFO, all return.
             EXPECT_EQ(lumo_test::RunInChild(
                           [this] {
                               const bool done = mStore->storeValueBlob(0, TextBytes("token-B")) == common::kSuccess &&
                                                 mStore->readValueBlob(0).getObject() == TextBytes("token-B") &&
                                                 mStore->deleteValueBlob(0) == common::kSuccess;
                               // The next initialisation sweeps the whole folder.
                               mStore.reset();
                               Cleanup();
                               return done && !OpenStore()->getValueBlobSize(0).failed() ? 0 : 1;
                           },
                           30),
                       0)
                 << "0: every call returned and succeeded; 142: held by the FIFO";
             EXPECT_TRUE(fs::is_fifo(fifo));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
        mStore.reset();
        while (mInits > 0) {
            Cleanup();
        }
        fs::remove_all(mDirectory + "/stores");
    }
}

// Programs that start together on an empty vault each find no key: they
// all use the one key that the first of them made, so every blob any of
// them was told is stored reads back after a restart.
TEST_F(SecvaultTest, ProgramsMakingTheVaultKeyAtOnceAllUseTheFirstOnesKey) {
    constexpr int kRounds = 12;
    constexpr int kPrograms = 6;
    int lost = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string directory = mDirectory + "/round-" + std::to_string(round);
        StartTogether(directory, kPrograms, lost);
        EXPECT_EQ(LeftoverFiles(directory), 0) << "round " << round;
    }
    EXPECT_EQ(lost, 0) << "blobs reported stored that did not read back, in " << kRounds << " rounds of "
                       << kPrograms << " programs";
}

// Programs that start together on a damaged key all find the damage: one
// of them sets it aside and makes the new key, which all of them use, so
// every blob any of them was told is stored reads back after a restart,
// and the damaged key is kept aside once, byte for byte.
TEST_F(SecvaultTest, ProgramsFindingADamagedVaultKeyAtOnceAllUseOneNewKey) {
    constexpr int kRounds = 6;
    constexpr int kPrograms = 8;
    int lost = 0;
    for (int round = 0; round < kRounds; ++round) {
        const fs::path directory = fs::path(mDirectory) / ("round-" + std::to_string(round));
        fs::create_directories(directory);
        const std::string damaged = "SVK2 a key cut short, round " + std::to_string(round);
        std::ofstream(directory / "vault.key", std::ios::binary) << damaged;
        StartTogether(directory.string(), kPrograms, lost);
        EXPECT_EQ(FileText(directory / "vault.key.damaged-1"), damaged) << "round " << round;
        EXPECT_FALSE(fs::exists(directory / "vault.key.damaged-2")) << "round " << round;
        EXPECT_EQ(FileText(directory / "vault.key").size(), 52U) << "round " << round;
    }
    EXPECT_EQ(lost, 0) << "blobs reported stored that did not read back, in " << kRounds << " rounds of "
                       << kPrograms << " programs";
}

// A copy of the vault key that is not what was written (a flipped bit, a
// cut, a byte more) is never taken: the damage is said as an error first,
// the copy kept aside byte for byte and written again from the other, so
// nothing sealed is lost. The layouts written before still read and get
// the checked one. A key copy kept aside before is never overwritten, nor
// kept twice when a program was killed between its link and its rename.
TEST_F(SecvaultTest, OneDamagedKeyCopyIsSaidKeptAsideAndWrittenAgainFromTheOtherLosingNothing) {
    mStore = OpenStore();
    ASSERT_EQ(mStore->storeValueBlob(1, TextBytes("sealed")), common::kSuccess);
    mStore.reset();
    Cleanup();
    const fs::path mainFile = fs::path(mDirectory) / "vault.key";
    const fs::path copyFile = fs::path(mDirectory) / "vault.key.copy";
    const std::string whole = FileText(mainFile);
    ASSERT_EQ(whole.size(), 52U);
    ASSERT_EQ(FileText(copyFile), whole);
    const auto sealedReads = [this] {
        mStore = OpenStore();
        const bool reads = mStore != nullptr && mStore->readValueBlob(1).getObject() == TextBytes("sealed");
        mStore.reset();
        Cleanup();
        return reads;
    };
    const auto outcome = [&](const fs::path& keyFile, const std::string& content) {
        const fs::path aside = keyFile.string() + ".damaged-1";
        fs::remove(aside);
        std::ofstream(keyFile, std::ios::binary | std::ios::trunc) << content;
        ara::log::capture::Start();
        auto result = initCryptoLib();
        const auto lines = ara::log::capture::Stop();
        if (result.failed()) {
            return std::string("refused: ") + result.getErrorInfo();
        }
        EXPECT_EQ(cleanupCryptoLib(), common::kSuccess);
        if (FileText(keyFile) == content) {
            return std::string("taken");
        }
        if (FileText(aside) != content) {
            return std::string("replaced without keeping it aside");
        }
        if (FileText(mainFile) != whole || FileText(copyFile) != whole) {
            return std::string("not written again from the other copy");
        }
        const bool saidFirst = !lines.empty() && lines[0].level == ara::log::LogLevel::kError &&
                               lines[0].text.find(keyFile.string() + " is damaged") != std::string::npos;
        const bool saidWritten = std::any_of(lines.begin(), lines.end(), [](const ara::log::capture::Line& line) {
            return line.text.find("written again from the intact copy") != std::string::npos;
        });
        return std::string(saidFirst && saidWritten ? "repaired" : "repaired without a word first");
    };
    for (const fs::path& keyFile : {mainFile, copyFile}) {
        SCOPED_TRACE(keyFile.string());
        for (std::size_t at = 0; at < whole.size(); ++at) {
            for (int bit = 0; bit < 8; ++bit) {
                std::string flipped = whole;
                flipped[at] = static_cast<char>(flipped[at] ^ (1 << bit));
                EXPECT_EQ(outcome(keyFile, flipped), "repaired") << "bit " << bit << " of byte " << at;
            }
        }
        for (std::size_t cut = 0; cut < whole.size(); ++cut) {
            EXPECT_EQ(outcome(keyFile, whole.substr(0, cut)), "repaired") << "cut at " << cut;
        }
        EXPECT_EQ(outcome(keyFile, whole + "x"), "repaired");
        // The key alone is the earlier layout only in the main file.
        if (keyFile == copyFile) {
            EXPECT_EQ(outcome(keyFile, whole.substr(4, 32)), "repaired");
        }
        EXPECT_TRUE(sealedReads());
    }

    // Damaged again: kept beside the first, which stays; and a damaged
    // copy already linked aside by a program killed before its rename is
    // not kept a second time.
    const fs::path aside = mainFile.string() + ".damaged-1";
    ASSERT_EQ(FileText(aside), whole + "x");
    std::ofstream(mainFile, std::ios::binary | std::ios::trunc) << "damaged again";
    ASSERT_EQ(link(mainFile.c_str(), (mainFile.string() + ".damaged-2").c_str()), 0);
    EXPECT_TRUE(sealedReads());
    EXPECT_EQ(FileText(aside), whole + "x");
    EXPECT_EQ(FileText(mainFile.string() + ".damaged-2"), "damaged again");
    EXPECT_FALSE(fs::exists(mainFile.string() + ".damaged-3"));
    EXPECT_EQ(FileText(mainFile), whole);

    // The layouts written before: one checked key file, and the key alone.
    // Both read, and get the checked copies.
    for (const std::string& earlier : {whole, whole.substr(4, 32)}) {
        fs::remove(copyFile);
        std::ofstream(mainFile, std::ios::binary | std::ios::trunc) << earlier;
        EXPECT_TRUE(sealedReads()) << earlier.size() << " bytes";
        EXPECT_EQ(FileText(mainFile), whole);
        EXPECT_EQ(FileText(copyFile), whole);
    }
}

// With no intact copy anywhere (both damaged, or deleted, and no program
// running that holds the key) a new key is made, said as an error first;
// the damaged copies are kept aside, and what was sealed before no longer
// reads, while what is sealed now does.
TEST_F(SecvaultTest, NoIntactKeyCopyAnywhereIsSaidBeforeANewKeyIsMade) {
    ara::log::capture::Start();
    mStore = OpenStore();
    auto lines = ara::log::capture::Stop();
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const ara::log::capture::Line& line) {
        return line.level == ara::log::LogLevel::kError;
    })) << "an error for the first key of an empty vault";
    ASSERT_EQ(mStore->storeValueBlob(1, TextBytes("sealed")), common::kSuccess);
    mStore.reset();
    Cleanup();
    const fs::path mainFile = fs::path(mDirectory) / "vault.key";
    const fs::path copyFile = fs::path(mDirectory) / "vault.key.copy";
    struct Row {
        const char* name;
        bool keptAside;
        const char* said;
    };
    const std::vector<Row> rows = {{"damaged", true, "no intact copy of the vault key"},
                                   {"deleted", false, "no vault key"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string before = FileText(mainFile);
        for (const fs::path& keyFile : {mainFile, copyFile}) {
            fs::remove(keyFile.string() + ".damaged-1");
            if (row.keptAside) {
                std::ofstream(keyFile, std::ios::binary | std::ios::trunc) << "damaged " << keyFile.filename();
            } else {
                fs::remove(keyFile);
            }
        }
        ara::log::capture::Start();
        mStore = OpenStore();
        lines = ara::log::capture::Stop();
        ASSERT_NE(mStore, nullptr);
        const auto said = std::find_if(lines.begin(), lines.end(), [&row](const ara::log::capture::Line& line) {
            return line.text.find(row.said) != std::string::npos;
        });
        ASSERT_NE(said, lines.end());
        EXPECT_EQ(said->level, ara::log::LogLevel::kError);
        EXPECT_TRUE(std::all_of(lines.begin(), said, [](const ara::log::capture::Line& line) {
            return line.text.find("is damaged") != std::string::npos;
        })) << "said only after something else";
        for (const fs::path& keyFile : {mainFile, copyFile}) {
            EXPECT_EQ(fs::exists(keyFile.string() + ".damaged-1"), row.keptAside) << keyFile;
        }
        EXPECT_NE(FileText(mainFile), before);
        EXPECT_EQ(FileText(copyFile), FileText(mainFile));
        EXPECT_EQ(mStore->readValueBlob(1).getResultCode(), common::kIntegrityError);
        ASSERT_EQ(mStore->storeValueBlob(2, TextBytes("under the new key")), common::kSuccess);
        ASSERT_EQ(mStore->storeValueBlob(1, TextBytes("sealed")), common::kSuccess);
        mStore.reset();
        Cleanup();
        mStore = OpenStore();
        EXPECT_EQ(mStore->readValueBlob(2).getObject(), TextBytes("under the new key"));
        mStore.reset();
        Cleanup();
    }
}

// A FIFO in the place of the vault key, of a blob or of a stored item is
// refused at once, instead of holding the caller (and the library's lock)
// until a writer opens it. A symbolic link there is not followed, even to
// the very file it replaced.
TEST_F(SecvaultTest, FifoOrLinkInAStoredFilesPlaceIsRefusedAtOnce) {
    mStore = OpenStore();
    const auto entry = mStore->makeCertId("entry").getObject();
    ASSERT_EQ(mStore->storeValueBlob(2, TextBytes("blob")), common::kSuccess);
    ASSERT_EQ(mStore->storeCertificate(*entry, TextBytes("certificate")), common::kSuccess);
    struct Row {
        const char* name;
        fs::path file;
        std::function<bool()> refused;
    };
    const std::vector<Row> rows = {
        // With the other copy intact, its key is used and the unreadable
        // one left as it is; with neither, the initialisation is refused.
        {"vault key", fs::path(mDirectory) / "vault.key",
         [this] {
             mStore.reset();
             Cleanup();
             const fs::path path = fs::path(mDirectory) / "vault.key";
             const bool used = OpenStore()->readValueBlob(2).getObject() == TextBytes("blob") &&
                               fs::symlink_status(path).type() != fs::file_type::regular;
             Cleanup();
             fs::rename(fs::path(mDirectory) / "vault.key.copy", fs::path(mDirectory) / "copy.saved");
             const bool refused = initCryptoLib().getResultCode() == common::kStorageError;
             fs::rename(fs::path(mDirectory) / "copy.saved", fs::path(mDirectory) / "vault.key.copy");
             return used && refused;
         }},
        {"blob", BlobFile(2), [this] { return mStore->readValueBlob(2).getResultCode() == common::kStorageError; }},
        {"certificate", fs::path(mDirectory) / "stores" / "SarvindStorage" / "certs" / "entry.crt",
         [this, &entry] { return mStore->loadCertificate(*entry).getResultCode() == common::kStorageError; }},
    };
    for (const bool link : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(link ? "link at " : "FIFO at ") + row.name);
            const fs::path saved = row.file.string() + ".saved";
            fs::rename(row.file, saved);
            if (link) {
                fs::create_symlink(saved, row.file);
            } else {
                ASSERT_EQ(mkfifo(row.file.c_str(), 0600), 0);
            }
            EXPECT_EQ(lumo_test::RunInChild([&row] { return row.refused() ? 0 : 1; }, 20), 0);
            fs::remove(row.file);
            fs::rename(saved, row.file);
        }
    }
    EXPECT_EQ(mStore->readValueBlob(2).getObject(), TextBytes("blob"));
}

// A stalled call says so on stderr and holds the process there: the calls
// before it are done, the stalled one and what follows are not.
TEST_F(SecvaultTest, StalledCallHoldsTheProcessUntilItIsKilled) {
    mStore = OpenStore();
    const auto child = testing::RunUntilStalled(Operation::kStoreValueBlob, 1, [this] {
        mStore->storeValueBlob(1, TextBytes("first"));
        mStore->storeValueBlob(2, TextBytes("second"));
    });
    ASSERT_GT(child.pid, 0);
    EXPECT_TRUE(child.stalled) << child.said;
    EXPECT_EQ(waitpid(child.pid, nullptr, WNOHANG), 0);
    ASSERT_EQ(kill(child.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(mStore->readValueBlob(1).getObject(), TextBytes("first"));
    EXPECT_TRUE(mStore->readValueBlob(2).failed());
}

}  // namespace
}  // namespace crypto
}  // namespace sec
}  // namespace trelk
