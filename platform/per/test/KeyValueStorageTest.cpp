#include "ara/per/key_value_storage.h"

#include "ara/log/capture.h"
#include "lumo_test/ChildProcess.h"
#include "lumo_test/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace ara {
namespace per {
namespace {

class KeyValueStorageTest : public ::testing::Test {
protected:
    void SetUp() override { testing::SetStorageDirectory(mTemp.Path() + "/per"); }

    lumo_test::TempDirectory mTemp{"ara-per"};
};

TEST_F(KeyValueStorageTest, ValuesSurviveTheObjectAndKeepAnyOctets) {
    const std::string awkward = std::string("a\nS 1 2\n\0b", 10);
    {
        KeyValueStorage storage("FileStoragePort");
        EXPECT_FALSE(storage.HasKey("k"));
        storage.SetValue("k", KvsType(awkward));
        storage.SetValue("n", KvsType(static_cast<std::int64_t>(-42)));
        storage.SetValue("gone", KvsType(std::string("x")));
        storage.RemoveKey("gone");
    }
    KeyValueStorage storage("FileStoragePort");
    EXPECT_EQ(storage.GetValue("k").GetString(), awkward);
    EXPECT_EQ(storage.GetValue("n").GetSInt64(), -42);
    EXPECT_FALSE(storage.HasKey("gone"));
    EXPECT_EQ(storage.GetValue("gone").GetType(), KvsType::Type::kNotSupported);
    // Instances are apart.
    EXPECT_FALSE(KeyValueStorage("Other").HasKey("k"));
}

TEST_F(KeyValueStorageTest, ReadingAValueAsAnotherTypeThrowsLogicError) {
    KeyValueStorage storage("FileStoragePort");
    storage.SetValue("n", KvsType(static_cast<std::int64_t>(1)));
    EXPECT_THROW(storage.GetValue("n").GetString(), ExceptionLogicError);
    EXPECT_THROW(storage.GetValue("missing").GetString(), ExceptionLogicError);
}

TEST_F(KeyValueStorageTest, DamagedFileIsRefusedNotMisread) {
    { KeyValueStorage("FileStoragePort").SetValue("k", KvsType(std::string("v"))); }
    std::ofstream(mTemp.Path() + "/per/FileStoragePort.kvs", std::ios::app) << "S 9 9\nshort";
    EXPECT_THROW(KeyValueStorage("FileStoragePort"), ExceptionIntegrityCorrupted);
}

// A file cut short exactly where a record ends is as damaged as one cut
// inside a record: it must not read as a valid smaller storage (an id kept
// without the time stamp written with it). A file of the earlier layout,
// which could not tell, still reads.
TEST_F(KeyValueStorageTest, FileCutAtARecordBoundaryIsRefusedAndAnEarlierFileStillReads) {
    const std::string path = mTemp.Path() + "/per/FileStoragePort.kvs";
    {
        KeyValueStorage storage("FileStoragePort");
        storage.SetValue("a", KvsType(std::string("id-1")));
        storage.SetValue("b", KvsType(static_cast<std::int64_t>(1700000000)));
        storage.SetValue("c", KvsType(std::string("")));
    }
    std::string whole;
    {
        std::ifstream in(path, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_FALSE(whole.empty());
    // Every cut after the first byte, at record ends and everywhere else.
    for (std::size_t cut = 1; cut < whole.size(); ++cut) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << whole.substr(0, cut);
        EXPECT_THROW(KeyValueStorage("FileStoragePort"), ExceptionIntegrityCorrupted) << "cut at " << cut;
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << whole;
    EXPECT_EQ(KeyValueStorage("FileStoragePort").GetValue("a").GetString(), "id-1");
    // Written by the earlier code: records alone, then with a count line.
    // Each is written in the current layout at its next write.
    for (const std::string earlierFile : {"S 1 4\naid-1\nI 1 10\nb1700000000\n", "N 2\nS 1 4\naid-1\nI 1 10\nb1700000000\n"}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << earlierFile;
        {
            KeyValueStorage earlier("FileStoragePort");
            EXPECT_EQ(earlier.GetValue("a").GetString(), "id-1") << earlierFile;
            EXPECT_EQ(earlier.GetValue("b").GetSInt64(), 1700000000) << earlierFile;
            earlier.SetValue("c", KvsType(std::string("x")));
        }
        std::ifstream in(path, std::ios::binary);
        const std::string rewritten{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(rewritten.rfind("V3 3\n", 0), 0U) << rewritten;
        EXPECT_EQ(KeyValueStorage("FileStoragePort").GetValue("b").GetSInt64(), 1700000000);
    }
}

// A file of no byte is a file cut to nothing: it is refused as damaged and
// kept aside, never read as an empty storage and then written over. (Only
// the very first layout wrote an empty storage so; keeping it aside leaves
// the storage empty, as it was.)
TEST_F(KeyValueStorageTest, FileOfNoByteIsDamageAndIsKeptAside) {
    const std::string path = mTemp.Path() + "/per/FileStoragePort.kvs";
    { KeyValueStorage("FileStoragePort").SetValue("a", KvsType(std::string("id-1"))); }
    std::ofstream(path, std::ios::binary | std::ios::trunc).flush();
    ASSERT_EQ(std::filesystem::file_size(path), 0U);
    ara::log::capture::Start();
    EXPECT_THROW(KeyValueStorage("FileStoragePort"), ExceptionIntegrityCorrupted);
    const auto lines = ara::log::capture::Stop();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, ara::log::LogLevel::kError);
    EXPECT_EQ(lines[0].text, "damaged storage file " + path + ": the file is empty");
    const std::string aside = RecoverKeyValueStorage("FileStoragePort");
    ASSERT_NE(aside, "");
    EXPECT_EQ(std::filesystem::file_size(aside), 0U);
    {
        KeyValueStorage storage("FileStoragePort");
        EXPECT_FALSE(storage.HasKey("a"));
        storage.SetValue("a", KvsType(std::string("id-2")));
    }
    EXPECT_EQ(KeyValueStorage("FileStoragePort").GetValue("a").GetString(), "id-2");
}

// Every single flipped bit and every cut of a storage file is refused as
// damaged, or (a flip that the format cannot tell, none in this layout)
// read as exactly what was written: never as other data, and never with
// another exception.
TEST_F(KeyValueStorageTest, EveryFlippedBitAndEveryCutIsRefusedOrReadAsWritten) {
    const std::string path = mTemp.Path() + "/per/FileStoragePort.kvs";
    const std::map<std::string, KvsType> written = {
        {"ids", KvsType(std::string("trust-a\ntrust-b"))},
        {"time", KvsType(static_cast<std::int64_t>(1700000000))},
        {"n", KvsType(static_cast<std::int64_t>(-42))},
        {"e", KvsType(std::string())},
    };
    {
        KeyValueStorage storage("FileStoragePort");
        for (const auto& entry : written) {
            storage.SetValue(entry.first, entry.second);
        }
    }
    std::string whole;
    {
        std::ifstream in(path, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_FALSE(whole.empty());
    // What the file reads as: "refused", "as written", or what else it was.
    const auto outcome = [&](const std::string& content) -> std::string {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        try {
            KeyValueStorage storage("FileStoragePort");
            for (const auto& entry : written) {
                const KvsType value = storage.GetValue(entry.first);
                if (value.GetType() != entry.second.GetType() ||
                    (value.GetType() == KvsType::Type::kString ? value.GetString() != entry.second.GetString()
                                                               : value.GetSInt64() != entry.second.GetSInt64())) {
                    return "read as other data (" + entry.first + ")";
                }
            }
            return "as written";
        } catch (const ExceptionIntegrityCorrupted&) {
            return "refused";
        } catch (const std::exception& e) {
            return std::string("threw ") + e.what();
        }
    };
    ara::log::capture::Start();
    std::size_t misread = 0;
    std::size_t refused = 0;
    for (std::size_t at = 0; at < whole.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string flipped = whole;
            flipped[at] = static_cast<char>(flipped[at] ^ (1 << bit));
            const std::string result = outcome(flipped);
            refused += result == "refused" ? 1U : 0U;
            if (result != "refused" && result != "as written") {
                ++misread;
                ADD_FAILURE() << "bit " << bit << " of byte " << at << ": " << result;
            }
        }
    }
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        const std::string result = outcome(whole.substr(0, cut));
        refused += result == "refused" ? 1U : 0U;
        EXPECT_EQ(result, "refused") << "cut at " << cut;
    }
    // Each refusal said so in the log.
    EXPECT_EQ(ara::log::capture::Stop().size(), refused);
    EXPECT_EQ(misread, 0U) << "of " << whole.size() * 8 << " flips";
    EXPECT_EQ(outcome(whole), "as written");
}

// Lengths, counts and integers that overflow, or hold a sign or other text
// where digits belong, are damage in every layout: refused as such (so
// that the caller can keep the file aside), never another exception.
TEST_F(KeyValueStorageTest, LengthsAndNumbersThatOverflowAreRefusedAsDamage) {
    const std::string path = mTemp.Path() + "/per/FileStoragePort.kvs";
    std::filesystem::create_directories(mTemp.Path() + "/per");
    const std::vector<std::string> rows = {
        "S 5 18446744073709551610\nhello\n",
        "S 5 18446744073709551610\nab\n",
        "S 3 -1\nab\n",
        "N 1\nS 5 18446744073709551610\nhello\n",
        "S 18446744073709551615 2\nab\n",
        "S 1 -1\nab\n",
        "S -1 1\nab\n",
        "S 99999999999999999999 1\nab\n",
        "S 1 +1\nab\n",
        "S 1  1\nab\n",
        "I 1 3\nn1x\n",
        "I 1 3\nn 12\n",
        "I 1 20\nn99999999999999999999\n",
        "I 1 0\nn\n",
        "N 1\nI 1 2\nn+1\n",
    };
    for (const auto& row : rows) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << row;
        try {
            KeyValueStorage storage("FileStoragePort");
            ADD_FAILURE() << "read: " << row;
        } catch (const ExceptionIntegrityCorrupted&) {
        } catch (const std::exception& e) {
            ADD_FAILURE() << "threw " << e.what() << ": " << row;
        }
    }
    // The caller can keep it aside and go on.
    EXPECT_NE(RecoverKeyValueStorage("FileStoragePort"), "");
    EXPECT_FALSE(KeyValueStorage("FileStoragePort").HasKey("n"));
}

// A FIFO at the storage file's path is refused at once as a read error
// (not damage: nothing is kept aside), instead of holding the reader until
// some writer opens it.
TEST_F(KeyValueStorageTest, FifoAtTheFilesPathIsRefusedAtOnce) {
    const std::string path = mTemp.Path() + "/per/FileStoragePort.kvs";
    std::filesystem::create_directories(mTemp.Path() + "/per");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const int code = lumo_test::RunInChild(
        [] {
            try {
                KeyValueStorage storage("FileStoragePort");
            } catch (const ExceptionIntegrityCorrupted&) {
                return 2;
            } catch (const ExceptionStorage& e) {
                return std::string(e.what()).find("not a regular file") == std::string::npos ? 3 : 0;
            }
            return 1;
        },
        20);
    EXPECT_EQ(code, 0);
    EXPECT_THROW(RecoverKeyValueStorage("FileStoragePort"), ExceptionStorage);
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// Count lines that lie, in both directions, and ones with a sign, spaces
// or a number too large.
TEST_F(KeyValueStorageTest, CountLineThatLiesIsRefused) {
    const std::string path = mTemp.Path() + "/per/FileStoragePort.kvs";
    const std::string records = "S 1 4\naid-1\nI 1 10\nb1700000000\n";
    std::filesystem::create_directories(mTemp.Path() + "/per");
    for (const std::string count : {"N 1\n", "N 3\n", "N -2\n", "N  2\n", "N 2 \n", "N 18446744073709551618\n"}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << count << records;
        EXPECT_THROW(KeyValueStorage("FileStoragePort"), ExceptionIntegrityCorrupted) << count;
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "N 2\n" << records;
    EXPECT_EQ(KeyValueStorage("FileStoragePort").GetValue("a").GetString(), "id-1");
}

// A read that fails (no descriptor left, or no file where the storage file
// should be) says nothing about the content: it is no damaged file, it is
// not kept aside, and the content is there once it can be read again.
TEST_F(KeyValueStorageTest, ReadErrorIsNoDamagedFileAndNothingIsKeptAside) {
    const std::string path = mTemp.Path() + "/per/FileStoragePort.kvs";
    struct Case {
        const char* name;
        std::function<void(const std::function<void()>&)> whileUnreadable;
    };
    const std::vector<Case> cases = {
        {"no descriptor left",
         [](const std::function<void()>& check) {
             lumo_test::DescriptorsUsedUp used;
             check();
         }},
        {"a directory at the file's path",
         [&path](const std::function<void()>& check) {
             ASSERT_EQ(rename(path.c_str(), (path + ".saved").c_str()), 0);
             ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
             check();
             ASSERT_EQ(rmdir(path.c_str()), 0);
             ASSERT_EQ(rename((path + ".saved").c_str(), path.c_str()), 0);
         }},
    };
    { KeyValueStorage("FileStoragePort").SetValue("k", KvsType(std::string("v"))); }
    for (const auto& c : cases) {
        bool readError = false;
        bool damaged = false;
        bool recovered = false;
        c.whileUnreadable([&] {
            try {
                KeyValueStorage storage("FileStoragePort");
            } catch (const ExceptionIntegrityCorrupted&) {
                damaged = true;
            } catch (const ExceptionStorage&) {
                readError = true;
            }
            try {
                RecoverKeyValueStorage("FileStoragePort");
                recovered = true;
            } catch (const ExceptionStorage&) {
            }
        });
        EXPECT_TRUE(readError) << c.name;
        EXPECT_FALSE(damaged) << c.name;
        EXPECT_FALSE(recovered) << c.name;
        for (const auto& entry : std::filesystem::directory_iterator(mTemp.Path() + "/per")) {
            EXPECT_EQ(entry.path().filename().string().find(".damaged."), std::string::npos) << c.name;
        }
        EXPECT_EQ(KeyValueStorage("FileStoragePort").GetValue("k").GetString(), "v") << c.name;
    }
}

TEST_F(KeyValueStorageTest, DamagedFileIsKeptAsideAndTheInstanceStartsEmpty) {
    EXPECT_EQ(RecoverKeyValueStorage("FileStoragePort"), "");
    { KeyValueStorage("FileStoragePort").SetValue("k", KvsType(std::string("v"))); }
    EXPECT_EQ(RecoverKeyValueStorage("FileStoragePort"), "");
    const std::string path = mTemp.Path() + "/per/FileStoragePort.kvs";
    std::ofstream(path, std::ios::app) << "garbage";
    const std::string aside = RecoverKeyValueStorage("FileStoragePort");
    ASSERT_NE(aside, "");
    EXPECT_EQ(aside.rfind(path + ".damaged.", 0), 0U) << aside;
    std::ifstream kept(aside);
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(kept), {}).find("garbage"), std::string::npos);
    EXPECT_FALSE(KeyValueStorage("FileStoragePort").HasKey("k"));
}

// A write that cannot reach the file is reported, and the object does not
// write it later behind the caller's back.
TEST_F(KeyValueStorageTest, FailedWriteIsReportedAndDiscardedChangesAreNeverWritten) {
    { KeyValueStorage("FileStoragePort").SetValue("k", KvsType(std::string("old"))); }
    const std::string temporary = mTemp.Path() + "/per/FileStoragePort.kvs.tmp." + std::to_string(getpid());
    ASSERT_EQ(mkdir(temporary.c_str(), 0700), 0);
    {
        KeyValueStorage storage("FileStoragePort");
        storage.SetValue("k", KvsType(std::string("new")));
        EXPECT_THROW(storage.SyncToStorage(), ExceptionStorage);
        storage.DiscardPendingChanges();
        EXPECT_EQ(storage.GetValue("k").GetString(), "old");
        ASSERT_EQ(rmdir(temporary.c_str()), 0);
    }
    EXPECT_EQ(KeyValueStorage("FileStoragePort").GetValue("k").GetString(), "old");
}

// Changes that a destroyed object cannot write are reported through the
// platform log, as one error line (no write of its own to stderr, which a
// stalled reader could hold for ever).
TEST_F(KeyValueStorageTest, ChangesThatCannotBeWrittenAtDestructionAreLoggedAsLost) {
    ara::log::capture::Start();
    {
        KeyValueStorage storage("FileStoragePort");
        storage.SetValue("k", KvsType(std::string("new")));
        testing::FailWriteLater(0);
    }
    const auto lines = ara::log::capture::Stop();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, ara::log::LogLevel::kError);
    EXPECT_EQ(lines[0].context, "PER");
    EXPECT_EQ(lines[0].text.rfind("changes lost: ", 0), 0U) << lines[0].text;
}

// The rename reaches the disk only with its directory: a directory that
// cannot be synced fails the write, and the changes stay pending so that
// the next sync writes them again.
TEST_F(KeyValueStorageTest, DirectorySyncThatFailsAfterTheRenameFailsTheWrite) {
    { KeyValueStorage("FileStoragePort").SetValue("k", KvsType(std::string("old"))); }
    testing::FailDirectorySyncLater(1);
    KeyValueStorage storage("FileStoragePort");
    storage.SetValue("k", KvsType(std::string("first")));
    EXPECT_NO_THROW(storage.SyncToStorage());
    storage.SetValue("k", KvsType(std::string("second")));
    try {
        storage.SyncToStorage();
        ADD_FAILURE() << "the write counted as done";
    } catch (const ExceptionStorage& e) {
        EXPECT_NE(std::string(e.what()).find("cannot sync the directory of "), std::string::npos) << e.what();
    }
    // In place, though not known to survive a power cut.
    EXPECT_EQ(KeyValueStorage("FileStoragePort").GetValue("k").GetString(), "second");
    EXPECT_NO_THROW(storage.SyncToStorage());
}

std::size_t OpenDescriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

// A sync error that lasts: every write fails, the old content stays, and no
// failed write keeps its file open, so reads keep working.
TEST_F(KeyValueStorageTest, FileSyncThatFailsClosesTheFileAndKeepsTheOldContent) {
    { KeyValueStorage("FileStoragePort").SetValue("k", KvsType(std::string("old"))); }
    KeyValueStorage storage("FileStoragePort");
    const std::size_t before = OpenDescriptors();
    for (int i = 0; i < 100; ++i) {
        testing::FailFileSyncLater(0);
        storage.SetValue("k", KvsType("new " + std::to_string(i)));
        try {
            storage.SyncToStorage();
            ADD_FAILURE() << "the write counted as done";
        } catch (const ExceptionStorage& e) {
            EXPECT_NE(std::string(e.what()).find("cannot replace "), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(KeyValueStorage("FileStoragePort").GetValue("k").GetString(), "old");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(mTemp.Path() + "/per")) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"FileStoragePort.kvs"});
    EXPECT_NO_THROW(storage.SyncToStorage());
    EXPECT_EQ(KeyValueStorage("FileStoragePort").GetValue("k").GetString(), "new 99");
}

TEST_F(KeyValueStorageTest, KilledWriterLeavesTheOldOrTheNewContent) {
    { KeyValueStorage("FileStoragePort").SetValue("k", KvsType(std::string(4000, '0'))); }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int round = 1;; ++round) {
            KeyValueStorage storage("FileStoragePort");
            storage.SetValue("k", KvsType(std::string(4000, static_cast<char>('0' + round % 10))));
        }
    }
    // Let the writer get going, then kill it wherever it is.
    const auto path = mTemp.Path() + "/per/FileStoragePort.kvs";
    for (int i = 0; i < 200; ++i) {
        KeyValueStorage storage("FileStoragePort");
        ASSERT_EQ(storage.GetValue("k").GetString().size(), 4000U);
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    KeyValueStorage storage("FileStoragePort");
    const auto value = storage.GetValue("k").GetString();
    ASSERT_EQ(value.size(), 4000U);
    EXPECT_EQ(value, std::string(4000, value[0]));
}

// A writer killed before its rename leaves "<file>.tmp.<pid>" with the new
// content. Opening the instance, and its next write, remove such leftovers;
// a temporary file another live writer holds locked stays.
TEST_F(KeyValueStorageTest, LeftoversOfKilledWritersGoWhenTheFileIsOpenedOrWritten) {
    { KeyValueStorage("FileStoragePort").SetValue("k", KvsType(std::string("v"))); }
    const std::string path = mTemp.Path() + "/per/FileStoragePort.kvs";
    const auto leave = [](const std::string& file) { std::ofstream(file, std::ios::binary) << "S 1 4\nkleft\n"; };
    const std::string killed = path + ".tmp.4194000";
    const std::string live = path + ".tmp.4194001";
    const std::string otherFile = mTemp.Path() + "/per/Other.kvs.tmp.4194002";
    leave(killed);
    leave(live);
    leave(otherFile);
    const int held = open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    KeyValueStorage storage("FileStoragePort");
    EXPECT_EQ(storage.GetValue("k").GetString(), "v");
    EXPECT_FALSE(std::filesystem::exists(killed));
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_TRUE(std::filesystem::exists(otherFile));  // another instance's

    leave(killed);
    storage.SetValue("k", KvsType(std::string("w")));
    storage.SyncToStorage();
    EXPECT_FALSE(std::filesystem::exists(killed));
    EXPECT_TRUE(std::filesystem::exists(live));
    close(held);
    { KeyValueStorage again("FileStoragePort"); }
    EXPECT_FALSE(std::filesystem::exists(live));
    { KeyValueStorage other("Other"); }
    EXPECT_FALSE(std::filesystem::exists(otherFile));
}

// Clean-up takes only a dead writer's file: never the temporary file of a
// writer that lives in another process, whatever the timing, and nothing
// that is not a regular file, which is not even opened (a FIFO would hold
// the opening or the write until a peer comes).
TEST_F(KeyValueStorageTest, CleanUpTakesOnlyTheRegularFilesOfDeadWriters) {
    const std::string path = mTemp.Path() + "/per/FileStoragePort.kvs";
    // Opening sweeps the file's leftovers, and so does each write.
    const auto openAndWrite = [](int rounds, const std::string& value) {
        int failures = 0;
        for (int round = 0; round < rounds; ++round) {
            try {
                KeyValueStorage storage("FileStoragePort");
                storage.SetValue("k", KvsType(value));
                storage.SyncToStorage();
            } catch (const std::exception& e) {
                std::cerr << e.what() << std::endl;
                ++failures;
            }
        }
        return failures;
    };
    struct Case {
        std::string name;
        std::function<void()> run;
    };
    const std::vector<Case> cases = {
        {"a cleaner racing a live writer in another process",
         [&] {
             int parentFailures = 0;
             EXPECT_EQ(lumo_test::RunInChildWhile([&] { return std::min(openAndWrite(1500, "child"), 100); }, 300,
                                                  [&] { parentFailures += openAndWrite(1, "parent"); }),
                       0)
                 << "writes of the child that failed";
             EXPECT_EQ(parentFailures, 0);
             const std::string value = KeyValueStorage("FileStoragePort").GetValue("k").GetString();
             EXPECT_TRUE(value == "child" || value == "parent") << value;
         }},
        {"a FIFO named like a leftover",
         [&] {
             const std::string fifo = path + ".tmp.999";
             ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
             EXPECT_EQ(lumo_test::RunInChild(
                           [&] {
                               const int failures = openAndWrite(2, "v");
                               return failures == 0 && KeyValueStorage("FileStoragePort").GetValue("k").GetString() == "v"
                                          ? 0
                                          : 1;
                           },
                           30),
                       0)
                 << "0: every call returned and succeeded; 142: held by the FIFO";
             EXPECT_TRUE(std::filesystem::is_fifo(fifo));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(mTemp.Path() + "/per");
        c.run();
        std::filesystem::remove_all(mTemp.Path() + "/per");
    }
}

}  // namespace
}  // namespace per
}  // namespace ara
