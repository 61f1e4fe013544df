#include "trelk/sec/crypto/crypto.h"
#include "trelk/sec/crypto/testing.h"

#include "ara/log/capture.h"
#include "lumo_test/ChildProcess.h"
#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace trelk {
namespace sec {
namespace crypto {
namespace vaultkeytest {
namespace {

namespace fs = std::filesystem;
using common::ByteVector;

ByteVector Blob(int slot) {
    const std::string text = "blob-" + std::to_string(slot);
    return ByteVector(text.begin(), text.end());
}

std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Flips one bit of a file in place, as a failing medium does.
void FlipBit(const fs::path& path) {
    std::string content = FileText(path);
    ASSERT_GT(content.size(), 10U) << path;
    content[10] = static_cast<char>(content[10] ^ 0x08);
    std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << content;
}

// A program of its own that uses the vault: a forked process answering
// commands with the result code of each ('i' initialise, 's' store slot's
// blob, 'r' read it back (100: other bytes), 'c' clean up, 'F' / 'E' make
// every key write of this program fail as on a full disk / end that, 'q'
// quit; 101: no store to store in or read from, the start failed).
class Program {
public:
    explicit Program(const std::string& directory) {
        int commands[2];
        int answers[2];
        if (pipe(commands) != 0 || pipe(answers) != 0) {
            return;
        }
        mPid = fork();
        if (mPid == 0) {
            close(commands[1]);
            close(answers[0]);
            alarm(120);
            testing::SetStorageDirectory(directory);
            Serve(commands[0], answers[1]);
            _exit(0);
        }
        close(commands[0]);
        close(answers[1]);
        mCommands = commands[1];
        mAnswers = answers[0];
    }
    ~Program() {
        if (mPid > 0) {
            Do('q');
            int status = 0;
            waitpid(mPid, &status, 0);
        }
        close(mCommands);
        close(mAnswers);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The command's answer, or -1 when the program gave none.
    int Do(char command, int slot = 0) {
        const char request[2] = {command, static_cast<char>(slot)};
        if (write(mCommands, request, sizeof request) != static_cast<ssize_t>(sizeof request)) {
            return -1;
        }
        std::uint8_t answer = 0;
        return read(mAnswers, &answer, 1) == 1 ? answer : -1;
    }

private:
    static void Serve(int commands, int answers) {
        std::shared_ptr<store::ITrustStore> store;
        char request[2];
        while (read(commands, request, sizeof request) == static_cast<ssize_t>(sizeof request)) {
            const auto slot = static_cast<std::uint8_t>(request[1]);
            std::uint8_t answer = 0;
            if (!store && (request[0] == 's' || request[0] == 'r')) {
                answer = kNoStore;
                request[0] = 'n';
            }
            switch (request[0]) {
            case 'i': {
                auto provider = initCryptoLib();
                answer = provider.getResultCode();
                if (!provider.failed()) {
                    store = provider.getObject()->createTrustStoreManager().getObject()->createTrustStore(
                        "SarvindStorage").getObject();
                }
                break;
            }
            case 's':
                answer = store->storeValueBlob(slot, Blob(slot));
                break;
            case 'r': {
                const auto read = store->readValueBlob(slot);
                answer = read.failed() ? read.getResultCode() : read.getObject() == Blob(slot) ? 0 : 100;
                break;
            }
            case 'n':
                break;
            case 'F':
            case 'E':
                testing::FailKeyWrites(request[0] == 'F');
                break;
            case 'c':
                store.reset();
                answer = cleanupCryptoLib();
                break;
            default:
                return;
            }
            if (write(answers, &answer, 1) != 1) {
                return;
            }
        }
    }

    static constexpr std::uint8_t kNoStore = 101;  // not initialised
    pid_t mPid = -1;
    int mCommands = -1;
    int mAnswers = -1;
};

class VaultKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::SetStorageDirectory(mDirectory);
        testing::Reset();
    }
    void TearDown() override { testing::Reset(); }

    // The restart: every slot given reads back in a program of its own.
    void ExpectAllRead(const std::vector<int>& slots) {
        Program restarted(mDirectory);
        ASSERT_EQ(restarted.Do('i'), common::kSuccess);
        for (const int slot : slots) {
            EXPECT_EQ(restarted.Do('r', slot), common::kSuccess) << "slot " << slot << " after the restart";
        }
        EXPECT_EQ(restarted.Do('c'), common::kSuccess);
    }

    lumo_test::TempDirectory mTemp{"vault-key-test"};
    std::string mDirectory = mTemp.Path();
    fs::path mMain = fs::path(mDirectory) / "vault.key";
    fs::path mCopy = fs::path(mDirectory) / "vault.key.copy";
};

// Program A holds the key; a bit of a key file flips on disk; program B
// starts. B never makes a key of its own while an intact copy exists on
// disk or in A: A's blobs all read after its restart, and A and B read
// each other's. With both copies damaged B refuses to start until A has
// written its key back, which A does at its next call.
TEST_F(VaultKeyTest, ASecondProgramStartingOnADamagedKeyCopyUsesTheKeyTheFirstHolds) {
    struct Row {
        const char* name;
        std::vector<const char*> damaged;
    };
    const std::vector<Row> rows = {
        {"main copy", {"vault.key"}},
        {"second copy", {"vault.key.copy"}},
        {"both copies", {"vault.key", "vault.key.copy"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(mDirectory);
        fs::create_directories(mDirectory);
        Program a(mDirectory);
        ASSERT_EQ(a.Do('i'), common::kSuccess);
        for (int slot = 1; slot <= 3; ++slot) {
            ASSERT_EQ(a.Do('s', slot), common::kSuccess);
        }
        const std::string whole = FileText(mMain);
        for (const char* name : row.damaged) {
            FlipBit(fs::path(mDirectory) / name);
        }
        Program b(mDirectory);
        const int started = b.Do('i');
        if (row.damaged.size() == 2) {
            EXPECT_EQ(started, common::kStorageError) << "B made a key while A holds one";
            EXPECT_EQ(a.Do('s', 4), common::kSuccess);
            EXPECT_EQ(b.Do('i'), common::kSuccess);
        } else {
            EXPECT_EQ(started, common::kSuccess);
            EXPECT_EQ(a.Do('s', 4), common::kSuccess);
        }
        EXPECT_EQ(b.Do('s', 10), common::kSuccess);
        EXPECT_EQ(a.Do('s', 5), common::kSuccess);
        EXPECT_EQ(a.Do('r', 10), common::kSuccess) << "A reads what B stored";
        for (int slot = 1; slot <= 5; ++slot) {
            EXPECT_EQ(b.Do('r', slot), common::kSuccess) << "B reads what A stored in slot " << slot;
        }
        EXPECT_EQ(a.Do('c'), common::kSuccess);
        EXPECT_EQ(b.Do('c'), common::kSuccess);
        ExpectAllRead({1, 2, 3, 4, 5, 10});
        EXPECT_EQ(FileText(mMain), whole) << "the key files are not the key A held";
        EXPECT_EQ(FileText(mCopy), whole);
        for (const char* name : row.damaged) {
            EXPECT_TRUE(fs::exists(fs::path(mDirectory) / (std::string(name) + ".damaged-1"))) << name;
        }
    }
}

// The last program holding the key cleans up while both key files are
// damaged: it writes its key back before it drops it, so the next program
// to start uses that key and what was sealed under it reads.
TEST_F(VaultKeyTest, TheLastProgramHoldingTheKeyWritesItBackBeforeItCleansUp) {
    Program a(mDirectory);
    ASSERT_EQ(a.Do('i'), common::kSuccess);
    ASSERT_EQ(a.Do('s', 1), common::kSuccess);
    const std::string whole = FileText(mMain);
    FlipBit(mMain);
    FlipBit(mCopy);
    EXPECT_EQ(a.Do('c'), common::kSuccess);
    ExpectAllRead({1});
    EXPECT_EQ(FileText(mMain), whole) << "the key files are not the key the program held";
    EXPECT_EQ(FileText(mCopy), whole);
}

// A program killed at any step of writing the key files (a copy linked
// aside, the new file half written, before and after its rename) leaves
// each name with its old file or the key: the next start uses the key
// that was there, so what was sealed reads, keeps each damaged copy aside
// once, and leaves no temporary file.
TEST_F(VaultKeyTest, AKillAtAnyStepOfWritingTheKeyLosesNothingAndKeepsNothingTwice) {
    const fs::path model = fs::path(mTemp.Path() + "-model");
    {
        testing::SetStorageDirectory(model.string());
        Program maker(model.string());
        ASSERT_EQ(maker.Do('i'), common::kSuccess);
        ASSERT_EQ(maker.Do('s', 1), common::kSuccess);
        ASSERT_EQ(maker.Do('c'), common::kSuccess);
    }
    const std::string whole = FileText(model / "vault.key");
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        bool sealedBefore;
        int damaged;  // copies to keep aside
    };
    const std::vector<Row> rows = {
        {"main copy repaired", [](const fs::path& d) { FlipBit(d / "vault.key"); }, true, 1},
        {"second copy repaired", [](const fs::path& d) { FlipBit(d / "vault.key.copy"); }, true, 1},
        {"earlier layout rewritten",
         [&whole](const fs::path& d) {
             fs::remove(d / "vault.key.copy");
             std::ofstream(d / "vault.key", std::ios::binary | std::ios::trunc) << whole.substr(4, 32);
         },
         true, 0},
        {"first key of an empty vault", [](const fs::path& d) { fs::remove_all(d); }, false, 0},
    };
    testing::SetStorageDirectory(mDirectory);
    for (const auto& row : rows) {
        for (unsigned step = 0; step < 2 * testing::kKeyWriteSteps; ++step) {
            SCOPED_TRACE(std::string(row.name) + ", killed at step " + std::to_string(step));
            fs::remove_all(mDirectory);
            fs::copy(model, mDirectory, fs::copy_options::recursive);
            row.prepare(mDirectory);
            const int killed = lumo_test::RunInChild(
                [step] {
                    testing::KillAtKeyWriteStep(step);
                    return initCryptoLib().failed() ? 1 : 0;
                },
                60);
            EXPECT_TRUE(killed == 0 || killed == 128 + SIGKILL) << killed;
            auto provider = initCryptoLib();
            ASSERT_FALSE(provider.failed()) << provider.getErrorInfo();
            auto store =
                provider.getObject()->createTrustStoreManager().getObject()->createTrustStore("SarvindStorage");
            if (row.sealedBefore) {
                EXPECT_EQ(store.getObject()->readValueBlob(1).getObject(), Blob(1));
                EXPECT_EQ(FileText(mMain), whole);
            }
            store.getObject().reset();
            EXPECT_EQ(cleanupCryptoLib(), common::kSuccess);
            EXPECT_EQ(FileText(mMain).size(), 52U);
            EXPECT_EQ(FileText(mCopy), FileText(mMain));
            int aside = 0;
            int temporary = 0;
            for (const auto& entry : fs::directory_iterator(mDirectory)) {
                const std::string name = entry.path().filename().string();
                aside += name.find(".damaged-") != std::string::npos ? 1 : 0;
                temporary += name.find(".tmp.") != std::string::npos ? 1 : 0;
            }
            EXPECT_EQ(aside, row.damaged);
            EXPECT_EQ(temporary, 0);
        }
    }
    fs::remove_all(model);
}

// A process that holds the key lock and never lets go (stopped).
class StoppedLockHolder {
public:
    explicit StoppedLockHolder(const fs::path& lock) {
        int ready[2];
        if (pipe(ready) != 0) {
            return;
        }
        mPid = fork();
        if (mPid == 0) {
            // Only the lock: a lock of the parent's it shared would make
            // it a holder of the key as well.
            for (int fd = 3; fd < 1024; ++fd) {
                if (fd != ready[1]) {
                    close(fd);
                }
            }
            const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            const char taken = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 1 : 0;
            (void)!write(ready[1], &taken, 1);
            raise(SIGSTOP);
            _exit(0);
        }
        close(ready[1]);
        char taken = 0;
        mHolds = mPid > 0 && read(ready[0], &taken, 1) == 1 && taken == 1;
        close(ready[0]);
        int status = 0;
        mHolds = mHolds && waitpid(mPid, &status, WUNTRACED) == mPid && WIFSTOPPED(status);
    }
    ~StoppedLockHolder() {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }
    StoppedLockHolder(const StoppedLockHolder&) = delete;
    StoppedLockHolder& operator=(const StoppedLockHolder&) = delete;
    bool Holds() const { return mHolds; }

private:
    pid_t mPid = -1;
    bool mHolds = false;
};

bool SaysLockHeld(const std::vector<ara::log::capture::Line>& lines) {
    return std::any_of(lines.begin(), lines.end(), [](const ara::log::capture::Line& line) {
        return line.level == ara::log::LogLevel::kError && line.text.find("vault.key.lock") != std::string::npos &&
               line.text.find("held by another program") != std::string::npos;
    });
}

// A program stopped while it holds the key lock: a call that must write a
// key file before it can seal (here: both copies damaged, the key written
// back from memory) fails within the bound with a line naming the lock,
// while the program's other calls are answered; once the holder is gone
// the key is written back and nothing is lost. A program that starts with
// one copy intact does not wait at all, and one that would have to make a
// key fails within the bound.
TEST_F(VaultKeyTest, AStoppedLockHolderFailsOnlyCallsThatMustWriteAKeyAndThoseWithinTheBound) {
    using Clock = std::chrono::steady_clock;
    auto provider = initCryptoLib();
    ASSERT_FALSE(provider.failed()) << provider.getErrorInfo();
    auto store = provider.getObject()->createTrustStoreManager().getObject()->createTrustStore("SarvindStorage");
    ASSERT_FALSE(store.failed());
    const auto trustStore = store.getObject();
    ASSERT_EQ(trustStore->storeValueBlob(1, Blob(1)), common::kSuccess);
    auto holder = std::make_unique<StoppedLockHolder>(fs::path(mDirectory) / "vault.key.lock");
    ASSERT_TRUE(holder->Holds());
    const std::string whole = FileText(mMain);
    FlipBit(mMain);
    FlipBit(mCopy);

    ara::log::capture::Start();
    std::atomic<bool> inCall{false};
    std::atomic<bool> done{false};
    Clock::time_point began;
    Clock::time_point ended;
    common::CryptoResultCode stored = common::kSuccess;
    std::thread sealing([&] {
        began = Clock::now();
        inCall = true;
        stored = trustStore->storeValueBlob(2, Blob(2));
        ended = Clock::now();
        done = true;
    });
    // Other calls, made once the sealing call has been under way for a
    // second (waiting for the lock): answered before it ends.
    int answeredMeanwhile = 0;
    while (!done) {
        const bool late = inCall && Clock::now() - began > std::chrono::seconds(1);
        const auto size = trustStore->getValueBlobSize(1);
        EXPECT_FALSE(size.failed());
        answeredMeanwhile += late && !done ? 1 : 0;
    }
    sealing.join();
    auto lines = ara::log::capture::Stop();
    EXPECT_EQ(stored, common::kStorageError);
    EXPECT_TRUE(SaysLockHeld(lines)) << "no line names the lock";
    EXPECT_LT(ended - began, std::chrono::seconds(30));
    EXPECT_GT(answeredMeanwhile, 0) << "the program's other calls waited for the sealing call";

    // Holder gone: the key is written back from memory at the next call.
    holder.reset();
    EXPECT_EQ(trustStore->storeValueBlob(2, Blob(2)), common::kSuccess);
    EXPECT_EQ(trustStore->readValueBlob(1).getObject(), Blob(1));
    EXPECT_EQ(FileText(mMain), whole);
    EXPECT_EQ(FileText(mCopy), whole);
    EXPECT_EQ(cleanupCryptoLib(), common::kSuccess);

    // One copy damaged: a starting program uses the intact one at once.
    holder = std::make_unique<StoppedLockHolder>(fs::path(mDirectory) / "vault.key.lock");
    ASSERT_TRUE(holder->Holds());
    FlipBit(mMain);
    {
        Program b(mDirectory);
        EXPECT_EQ(b.Do('i'), common::kSuccess);
        EXPECT_EQ(b.Do('r', 1), common::kSuccess);
        EXPECT_EQ(b.Do('r', 2), common::kSuccess);
        EXPECT_EQ(b.Do('c'), common::kSuccess);
    }

    // Both damaged and nobody holding the key: the new key would need the
    // lock, so the start fails within the bound with its line.
    FlipBit(mCopy);
    ara::log::capture::Start();
    const auto start = Clock::now();
    const auto refused = initCryptoLib();
    lines = ara::log::capture::Stop();
    EXPECT_EQ(refused.getResultCode(), common::kStorageError);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(SaysLockHeld(lines)) << "no line names the lock";
}

// A copy that cannot be repaired (every key write fails as on a full
// disk) leaves the intact one in use, at a start and in a running program:
// each call works on the intact copy's key with an error line, the damage
// stays where it was, and the first call after room returns repairs it.
TEST_F(VaultKeyTest, ACopyThatCannotBeRepairedLeavesTheIntactOneInUse) {
    struct Row {
        const char* name;
        const char* damaged;
        bool atStart;  // damaged while no program holds the key
    };
    const std::vector<Row> rows = {
        {"main copy, at a start", "vault.key", true},
        {"second copy, at a start", "vault.key.copy", true},
        {"main copy, in a running program", "vault.key", false},
        {"second copy, in a running program", "vault.key.copy", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(mDirectory);
        auto provider = initCryptoLib();
        ASSERT_FALSE(provider.failed()) << provider.getErrorInfo();
        auto store = provider.getObject()->createTrustStoreManager().getObject()->createTrustStore("SarvindStorage");
        ASSERT_EQ(store.getObject()->storeValueBlob(1, Blob(1)), common::kSuccess);
        const std::string whole = FileText(mMain);
        const fs::path damaged = fs::path(mDirectory) / row.damaged;
        if (row.atStart) {
            store.getObject().reset();
            ASSERT_EQ(cleanupCryptoLib(), common::kSuccess);
        }
        FlipBit(damaged);
        const std::string damage = FileText(damaged);
        testing::FailKeyWrites(true);
        ara::log::capture::Start();
        if (row.atStart) {
            provider = initCryptoLib();
            if (provider.failed()) {
                ADD_FAILURE() << "a start failed on a repair that could not be written";
                ara::log::capture::Stop();
                testing::FailKeyWrites(false);
                continue;
            }
            store = provider.getObject()->createTrustStoreManager().getObject()->createTrustStore("SarvindStorage");
        }
        EXPECT_EQ(store.getObject()->storeValueBlob(2, Blob(2)), common::kSuccess);
        EXPECT_EQ(store.getObject()->readValueBlob(1).getObject(), Blob(1));
        const auto lines = ara::log::capture::Stop();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [](const ara::log::capture::Line& line) {
                                    return line.level == ara::log::LogLevel::kError &&
                                           line.text.find("not repaired") != std::string::npos;
                                }))
            << "no error line says the repair was not written";
        EXPECT_EQ(FileText(damaged), damage) << "the damaged copy changed though no write could be made";
        testing::FailKeyWrites(false);
        EXPECT_EQ(store.getObject()->storeValueBlob(3, Blob(3)), common::kSuccess);
        EXPECT_EQ(FileText(mMain), whole) << "not repaired once room returned";
        EXPECT_EQ(FileText(mCopy), whole);
        EXPECT_EQ(FileText(damaged.string() + ".damaged-1"), damage);
        store.getObject().reset();
        EXPECT_EQ(cleanupCryptoLib(), common::kSuccess);
        ExpectAllRead({1, 2, 3});
    }
}

// The last cleanup that cannot write the key back (both copies damaged,
// and every key write failing or the key lock held by a stopped program)
// fails and drops nothing: a retried cleanup, once it can, writes the key
// back, and what was sealed under it reads after a restart.
TEST_F(VaultKeyTest, ALastCleanupThatCannotWriteTheKeyBackFailsAndKeepsItForARetry) {
    struct Row {
        const char* name;
        std::function<std::function<void()>(const fs::path&)> fault;  // puts it in, returns how to take it out
    };
    const std::vector<Row> rows = {
        {"full disk",
         [](const fs::path&) {
             testing::FailKeyWrites(true);
             return std::function<void()>([] { testing::FailKeyWrites(false); });
         }},
        {"key lock held by a stopped program",
         [](const fs::path& directory) {
             auto holder = std::make_shared<StoppedLockHolder>(directory / "vault.key.lock");
             EXPECT_TRUE(holder->Holds());
             return std::function<void()>([holder]() mutable { holder.reset(); });
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(mDirectory);
        auto provider = initCryptoLib();
        ASSERT_FALSE(provider.failed()) << provider.getErrorInfo();
        auto store = provider.getObject()->createTrustStoreManager().getObject()->createTrustStore("SarvindStorage");
        ASSERT_EQ(store.getObject()->storeValueBlob(1, Blob(1)), common::kSuccess);
        store.getObject().reset();
        const std::string whole = FileText(mMain);
        FlipBit(mMain);
        FlipBit(mCopy);
        std::function<void()> takeOut = row.fault(mDirectory);
        ara::log::capture::Start();
        EXPECT_EQ(cleanupCryptoLib(), common::kStorageError) << "a cleanup that dropped the only key said success";
        const auto lines = ara::log::capture::Stop();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const ara::log::capture::Line& line) {
            return line.level == ara::log::LogLevel::kError && line.text.find("cleanupCryptoLib") != std::string::npos;
        }));
        takeOut();
        EXPECT_EQ(cleanupCryptoLib(), common::kSuccess) << "the retried cleanup found nothing to clean up";
        EXPECT_EQ(cleanupCryptoLib(), common::kNotInitialized) << "the failed cleanup did not keep the count";
        EXPECT_EQ(FileText(mMain), whole) << "the retried cleanup did not write the key back";
        EXPECT_EQ(FileText(mCopy), whole);
        ExpectAllRead({1});
    }
}

// vault.key replaced by an intact key file of another key (one file put
// back from elsewhere) while program A runs on the key in vault.key.copy,
// and the repair cannot be written: a program starting then would take
// vault.key's key and A keeps its own, so neither uses its copy unrepaired;
// both calls fail until the repair is written, then both work on A's key,
// and every blob reported stored reads after a restart.
TEST_F(VaultKeyTest, TwoIntactCopiesHoldingDifferentKeysAreNeverUsedApartWhileTheRepairCannotBeWritten) {
    struct Row {
        const char* name;
        // puts the fault in for both programs, returns how to take it out
        std::function<std::function<void()>(const fs::path&, Program&, Program&)> fault;
    };
    const std::vector<Row> rows = {
        {"full disk",
         [](const fs::path&, Program& a, Program& b) {
             EXPECT_EQ(a.Do('F'), 0);
             EXPECT_EQ(b.Do('F'), 0);
             return std::function<void()>([&a, &b] {
                 EXPECT_EQ(a.Do('E'), 0);
                 EXPECT_EQ(b.Do('E'), 0);
             });
         }},
        {"key lock held by a stopped program",
         [](const fs::path& directory, Program&, Program&) {
             auto holder = std::make_shared<StoppedLockHolder>(directory / "vault.key.lock");
             EXPECT_TRUE(holder->Holds());
             return std::function<void()>([holder]() mutable { holder.reset(); });
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(mDirectory);
        {
            Program elsewhere(mDirectory);
            ASSERT_EQ(elsewhere.Do('i'), common::kSuccess);
            ASSERT_EQ(elsewhere.Do('c'), common::kSuccess);
        }
        const std::string otherKey = FileText(mMain);
        fs::remove_all(mDirectory);
        Program a(mDirectory);
        Program b(mDirectory);
        ASSERT_EQ(a.Do('i'), common::kSuccess);
        ASSERT_EQ(a.Do('s', 1), common::kSuccess);
        const std::string aKey = FileText(mMain);
        ASSERT_NE(aKey, otherKey);
        std::ofstream(mMain, std::ios::binary | std::ios::trunc) << otherKey;
        std::vector<int> stored = {1};

        std::function<void()> takeOut = row.fault(mDirectory, a, b);
        const int aStored = a.Do('s', 2);
        const int bStarted = b.Do('i');
        if (aStored == common::kSuccess) {
            stored.push_back(2);
        }
        if (bStarted == common::kSuccess) {
            EXPECT_EQ(b.Do('r', 1), common::kSuccess) << "B started under another key than A's";
            if (b.Do('s', 3) == common::kSuccess) {
                stored.push_back(3);
            }
        }
        EXPECT_EQ(aStored, common::kStorageError) << "A used its copy while vault.key holds another intact key";
        EXPECT_EQ(bStarted, common::kStorageError) << "B started on vault.key's key while A uses the copy's";
        takeOut();

        EXPECT_EQ(a.Do('s', 4), common::kSuccess);
        stored.push_back(4);
        EXPECT_EQ(FileText(mMain), aKey) << "not repaired to A's key once it could be";
        EXPECT_EQ(FileText(mCopy), aKey);
        if (bStarted != common::kSuccess) {
            EXPECT_EQ(b.Do('i'), common::kSuccess);
        }
        EXPECT_EQ(b.Do('r', 1), common::kSuccess);
        EXPECT_EQ(b.Do('r', 4), common::kSuccess);
        EXPECT_EQ(b.Do('c'), common::kSuccess);
        EXPECT_EQ(a.Do('c'), common::kSuccess);
        ExpectAllRead(stored);
    }
}

// vault.key damaged into 32 bytes that do not begin with "SVK2" (a flipped
// head byte, then a cut) beside an intact vault.key.copy is damage, not a
// key of the earlier layout: a program starting then, with or without
// another running, uses the intact copy's key and repairs vault.key, and
// every blob reads in both.
TEST_F(VaultKeyTest, AMainCopyDamagedIntoTheEarlierLayoutsSizeNeverBeatsTheIntactCopy) {
    for (const bool running : {false, true}) {
        SCOPED_TRACE(running ? "beside a running holder" : "at a fresh start");
        fs::remove_all(mDirectory);
        fs::create_directories(mDirectory);
        auto a = std::make_unique<Program>(mDirectory);
        ASSERT_EQ(a->Do('i'), common::kSuccess);
        ASSERT_EQ(a->Do('s', 1), common::kSuccess);
        if (!running) {
            ASSERT_EQ(a->Do('c'), common::kSuccess);
            a.reset();
        }
        const std::string whole = FileText(mMain);
        std::string damage = whole;
        damage[0] = static_cast<char>(damage[0] ^ 0x01);
        damage.resize(32);
        std::ofstream(mMain, std::ios::binary | std::ios::trunc) << damage;
        Program b(mDirectory);
        ASSERT_EQ(b.Do('i'), common::kSuccess);
        EXPECT_EQ(b.Do('r', 1), common::kSuccess) << "the damaged vault.key was taken for the key";
        EXPECT_EQ(b.Do('s', 2), common::kSuccess);
        if (a) {
            EXPECT_EQ(a->Do('s', 3), common::kSuccess);
            EXPECT_EQ(a->Do('r', 2), common::kSuccess) << "the running holder does not read what B stored";
            EXPECT_EQ(b.Do('r', 3), common::kSuccess);
            EXPECT_EQ(a->Do('c'), common::kSuccess);
        }
        EXPECT_EQ(b.Do('c'), common::kSuccess);
        EXPECT_EQ(FileText(mMain), whole);
        EXPECT_EQ(FileText(mCopy), whole) << "the intact copy was overwritten";
        EXPECT_EQ(FileText(fs::path(mMain.string() + ".damaged-1")), damage);
        ExpectAllRead(running ? std::vector<int>{1, 2, 3} : std::vector<int>{1, 2});
    }
}

// Something outside removes the holders file, alone or with the whole
// vault directory (the blobs with it), under a running holder: its next
// call writes the key back where it is missing and locks the new holders
// file, so that a program starting on two damaged copies then is refused
// instead of making a new key, and the key files end as the key it held.
TEST_F(VaultKeyTest, AHolderWhoseHoldersFileWasRemovedIsCountedAgainFromItsNextCall) {
    struct Row {
        const char* name;
        const char* removed;  // below the vault directory; empty: the directory
        char call;            // A's next call, and its answer
        int answer;
    };
    const std::vector<Row> rows = {
        {"holders file", "vault.key.holders", 's', common::kSuccess},
        {"vault directory", "", 'r', common::kNotFound},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(mDirectory);
        fs::create_directories(mDirectory);
        Program a(mDirectory);
        ASSERT_EQ(a.Do('i'), common::kSuccess);
        ASSERT_EQ(a.Do('s', 1), common::kSuccess);
        const std::string whole = FileText(mMain);
        fs::remove_all(fs::path(mDirectory) / row.removed);
        ASSERT_EQ(a.Do(row.call, 1), row.answer);
        FlipBit(mMain);
        FlipBit(mCopy);
        Program b(mDirectory);
        EXPECT_EQ(b.Do('i'), common::kStorageError) << "B made a key while A holds one";
        a.Do('r', 1);
        EXPECT_EQ(b.Do('i'), common::kSuccess);
        EXPECT_EQ(b.Do('c'), common::kSuccess);
        EXPECT_EQ(a.Do('c'), common::kSuccess);
        EXPECT_EQ(FileText(mMain), whole) << "the key files are not the key A held";
        EXPECT_EQ(FileText(mCopy), whole);
        if (row.answer == common::kSuccess) {
            ExpectAllRead({1});
        }
    }
}

}  // namespace
}  // namespace vaultkeytest
}  // namespace crypto
}  // namespace sec
}  // namespace trelk
