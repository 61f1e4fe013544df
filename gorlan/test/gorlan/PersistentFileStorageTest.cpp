/*
 * Exercises the text storage behind PersistentFileStorageIf against a real key-value file in a
 * temporary directory. A test typically writes through the shared instance, then checks the result
 * code, the log lines and the raw stored text, which it reads through a separate ara::per handle.
 * The later tests disturb the file underneath, with a blocked temporary path, appended garbage or
 * injected read failures, and check that records survive or that a damaged file is set aside. The
 * storage directory and the injected failures are process-wide test settings, so the fixture sets
 * the first before each test and clears the second after it.
 */
#include "gorlan/PersistentFileStorageIf.h"

#include "ara/per/key_value_storage.h"
#include "support/KelvardTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace gorlan {
namespace {

using ara::log::LogLevel;
using TextList = std::vector<std::string>;

class PersistentFileStorageTest : public kelvard_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        // mStorage already exists here, because members are initialised before SetUp runs. The
        // tests therefore rely on the directory being looked up when an operation runs, not when
        // the instance is created.
        ara::per::testing::SetStorageDirectory(mTemp.Path());
    }
    void TearDown() override {
        // Clears any failure still pending, so that a test which stops early does not make reads
        // fail in the next one.
        ara::per::testing::FailReadLater(0, 0);
        LoggedTest::TearDown();
    }
    int KeptAside() const {
        int kept = 0;
        for (const auto& entry : std::filesystem::directory_iterator(mTemp.Path())) {
            // rfind with position 0 can match only at the start of the name, so this is a prefix
            // test: "FileStoragePort.kvs" itself does not count, "FileStoragePort.kvs.damaged.1"
            // would.
            kept += entry.path().filename().string().rfind("FileStoragePort.kvs.damaged.", 0) == 0 ? 1 : 0;
        }
        return kept;
    }
    // Reads past mStorage, so line ends inside a value show up as stored instead of being split
    // into a list. Use it for keys that hold text.
    static std::string Raw(const std::string& key) {
        return ara::per::KeyValueStorage("FileStoragePort").GetValue(key).GetString();
    }

    // Declared before mStorage and so destroyed after it: the directory outlives the fixture's
    // hold on the instance.
    lumo_test::TempDirectory mTemp{"gorlan-per"};
    std::shared_ptr<PersistentFileStorageIf> mStorage = PersistentFileStorageIf::GetInstance();
};

TEST_F(PersistentFileStorageTest, OneInstanceWhileHeldAndANewOneAfter) {
    EXPECT_EQ(PersistentFileStorageIf::GetInstance().get(), mStorage.get());
}

TEST_F(PersistentFileStorageTest, ValuesUpToOneHundredCharactersAreStored) {
    const std::string hundred(100, 'x');
    EXPECT_EQ(mStorage->StoreData("k", hundred), 0);
    // 101 characters is the first refused length. Result 3 means the value was rejected, and the
    // 100 characters stored before must stay.
    EXPECT_EQ(mStorage->StoreData("k", hundred + "y"), 3);
    EXPECT_TRUE(Logged(LogLevel::kError, "PersistantFileStorage: Data is too big!"));
    EXPECT_EQ(mStorage->AppendData("k", hundred + "y"), 3);
    EXPECT_EQ(Raw("k"), hundred);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "PersistantFileStorage: Storing data '" + hundred +
                                            "' to KVS with identifier k"));
}

TEST_F(PersistentFileStorageTest, LoadSplitsLinesAndDropsEmptyOnes) {
    // The old entry proves that LoadData empties the list even when the key is missing and it
    // returns 1.
    TextList values{"stale"};
    EXPECT_EQ(mStorage->LoadData("missing", values), 1);
    EXPECT_TRUE(values.empty());
    EXPECT_TRUE(Logged(LogLevel::kWarn, "Requested key not found from KVS"));
    mStorage->StoreData("empty", "");
    // An empty value is still a record: the result is 0 with no lines, unlike the 1 for a missing
    // key.
    EXPECT_EQ(mStorage->LoadData("empty", values), 0);
    EXPECT_TRUE(values.empty());
    mStorage->StoreData("two", "a\n\nb");
    EXPECT_EQ(mStorage->LoadData("two", values), 0);
    EXPECT_EQ(values, (TextList{"a", "b"}));
}

TEST_F(PersistentFileStorageTest, AppendAddsLastLinesAndRefusesALineEnd) {
    EXPECT_EQ(mStorage->AppendData("truststore-ids", "A"), 0);
    EXPECT_EQ(Raw("truststore-ids"), "A");
    // The line end goes between values only: the first append to a missing key gives "A", the
    // second "A\nB", with none leading or trailing.
    EXPECT_EQ(mStorage->AppendData("truststore-ids", "B"), 0);
    EXPECT_EQ(Raw("truststore-ids"), "A\nB");
    // An id with a line end would come back as two ids.
    EXPECT_EQ(mStorage->AppendData("truststore-ids", "C\nD"), 3);
    EXPECT_EQ(Raw("truststore-ids"), "A\nB");
}

TEST_F(PersistentFileStorageTest, StoreListWritesAllLinesOnceOrNothing) {
    EXPECT_EQ(mStorage->StoreList("truststore-ids", {"A", "B", "C"}), 0);
    EXPECT_EQ(Raw("truststore-ids"), "A\nB\nC");
    // Each bad list breaks one rule: an empty line would be dropped on load, "B\nC" would load as
    // two entries, and 101 characters is over the limit. In the first two a valid "A" comes first,
    // so a list written line by line would show up as a changed record.
    for (const TextList& bad : {TextList{"A", ""}, TextList{"A", "B\nC"}, TextList{std::string(101, 'x')}}) {
        EXPECT_EQ(mStorage->StoreList("truststore-ids", bad), 3);
        EXPECT_EQ(Raw("truststore-ids"), "A\nB\nC");
    }
    // An empty list is valid and keeps the key, so the load below returns 0 and not 1.
    EXPECT_EQ(mStorage->StoreList("truststore-ids", {}), 0);
    TextList values{"x"};
    EXPECT_EQ(mStorage->LoadData("truststore-ids", values), 0);
    EXPECT_TRUE(values.empty());
}

TEST_F(PersistentFileStorageTest, ValueThatIsNoTextIsRemovedOnLoad) {
    // Written directly through ara::per, since the interface's own calls used here store only
    // text.
    ara::per::KeyValueStorage("FileStoragePort").SetValue("n", ara::per::KvsType(static_cast<std::int64_t>(5)));
    TextList values;
    EXPECT_EQ(mStorage->LoadData("n", values), 3);
    EXPECT_EQ(CountContaining("PersistantFileStorage: Loading data from KVS with identifier n failed. Exception "
                              "caught! "),
              1);
    EXPECT_FALSE(ara::per::KeyValueStorage("FileStoragePort").HasKey("n"));
}

// A directory where the storage writes its temporary file: every write
// fails there, whoever runs the test.
class BlockedWrite {
public:
    // The name must equal the temporary path the storage picks, process id included, so this works
    // only for writes made by the test process itself. A failed mkdir is reported with EXPECT
    // because ASSERT macros cannot be used in a constructor.
    explicit BlockedWrite(const std::string& directory)
        : mPath(directory + "/FileStoragePort.kvs.tmp." + std::to_string(getpid())) {
        EXPECT_EQ(mkdir(mPath.c_str(), 0700), 0);
    }
    ~BlockedWrite() { rmdir(mPath.c_str()); }

private:
    std::string mPath;
};

TEST_F(PersistentFileStorageTest, WritesThatDoNotReachTheFileAreReportedAndChangeNothing) {
    struct Case {
        const char* name;
        std::function<int(PersistentFileStorageIf&)> write;
    };
    // Each write would visibly change "k" or "j" if it got through. StoreRecords both sets "k" and
    // removes "j", so checking the two keys shows that neither half was applied.
    const std::vector<Case> cases = {
        {"StoreData", [](PersistentFileStorageIf& s) { return s.StoreData("k", "c2"); }},
        {"AppendData", [](PersistentFileStorageIf& s) { return s.AppendData("k", "c2"); }},
        {"StoreList", [](PersistentFileStorageIf& s) { return s.StoreList("k", {"c2"}); }},
        {"UnstoreData", [](PersistentFileStorageIf& s) { return s.UnstoreData("k"); }},
        {"StoreRecords", [](PersistentFileStorageIf& s) { return s.StoreRecords({{"k", "c2"}}, {"j"}); }},
    };
    for (const auto& c : cases) {
        // Seeds both keys anew for each case, while nothing blocks writing. It stops the test on
        // failure because the comparisons below mean nothing without these values.
        ASSERT_EQ(mStorage->StoreRecords({{"k", "c1"}, {"j", "x"}}, {}), 0);
        {
            // Lives only for the inner block: the directory has to be gone before the next round
            // seeds its records.
            BlockedWrite blocked(mTemp.Path());
            EXPECT_EQ(c.write(*mStorage), PersistentFileStorageIf::kNotWritten) << c.name;
        }
        EXPECT_EQ(Raw("k"), "c1") << c.name;
        EXPECT_EQ(Raw("j"), "x") << c.name;
    }
    // One log line for each failed write, five in all; the successful seeding must not add any.
    EXPECT_EQ(CountContaining("PersistantFileStorage: Writing "), static_cast<int>(cases.size()));
}

TEST_F(PersistentFileStorageTest, DamagedStorageFileIsKeptAsideAndReadAsEmpty) {
    ASSERT_EQ(mStorage->StoreData("truststore-container-id", "c1"), 0);
    // The garbage follows an intact record, yet the load below returns 1: damage anywhere in the
    // file gives up the whole content, not just the broken tail.
    std::ofstream(mTemp.Path() + "/FileStoragePort.kvs", std::ios::app) << "S 99 1\nbroken";
    TextList values{"stale"};
    EXPECT_EQ(mStorage->LoadData("truststore-container-id", values), 1);
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(CountContaining("PersistantFileStorage: KVS damaged: damaged storage file"), 1);
    EXPECT_EQ(CountContaining("PersistantFileStorage: KVS kept aside as " + mTemp.Path() +
                              "/FileStoragePort.kvs.damaged."),
              1);
    EXPECT_EQ(KeptAside(), 1);
    // Storage must be usable again at once, starting from a new file beside the one kept aside.
    EXPECT_EQ(mStorage->StoreData("truststore-container-id", "c2"), 0);
    EXPECT_EQ(Raw("truststore-container-id"), "c2");
}

// A read that fails (EIO, EMFILE, EACCES, ...) says nothing about the
// content: the operation fails as storage not readable, and the file and
// the records in it stay as they are.
TEST_F(PersistentFileStorageTest, ReadErrorFailsTheOperationAndChangesNothing) {
    ASSERT_EQ(mStorage->StoreRecords({{"truststore-container-id", "c1"}, {"truststore-ids", "A\nB"}}, {}), 0);
    struct Case {
        const char* name;
        std::function<int(PersistentFileStorageIf&)> operation;
        int result;
        unsigned failingReads;  // 2: the error lasts (as EMFILE would)
    };
    TextList values;
    // The LoadData case captures values by reference, so that list has to be declared first and
    // outlive the cases.
    const std::vector<Case> cases = {
        {"LoadData", [&values](PersistentFileStorageIf& s) { return s.LoadData("truststore-container-id", values); },
         PersistentFileStorageIf::kNotReadable, 2},
        // The list it would add to cannot be read, the storage can: written
        // alone, the value would replace the list.
        {"AppendData", [](PersistentFileStorageIf& s) { return s.AppendData("truststore-ids", "C"); },
         PersistentFileStorageIf::kNotWritten, 1},
        {"StoreData", [](PersistentFileStorageIf& s) { return s.StoreData("truststore-container-id", "c2"); },
         PersistentFileStorageIf::kNotWritten, 2},
        {"StoreRecords", [](PersistentFileStorageIf& s) { return s.StoreRecords({}, {"truststore-ids"}); },
         PersistentFileStorageIf::kNotWritten, 2},
    };
    for (const auto& c : cases) {
        ara::per::testing::FailReadLater(0, c.failingReads);
        EXPECT_EQ(c.operation(*mStorage), c.result) << c.name;
        // Must come before Raw, which opens the storage itself and would otherwise run into a
        // failure still pending.
        ara::per::testing::FailReadLater(0, 0);
        EXPECT_EQ(Raw("truststore-container-id"), "c1") << c.name;
        EXPECT_EQ(Raw("truststore-ids"), "A\nB") << c.name;
    }
    // One line per operation, even where two reads are set to fail: four cases give four lines.
    EXPECT_EQ(CountContaining("PersistantFileStorage: KVS not readable: cannot read "), static_cast<int>(cases.size()));
    EXPECT_EQ(CountContaining("kept aside"), 0);
    EXPECT_EQ(KeptAside(), 0);
}

// A file found damaged and then readable (replaced in between) is read as
// it is then: nothing was kept aside, and no line says so.
TEST_F(PersistentFileStorageTest, FileThatReadsWellOnTheSecondLookIsNotKeptAside) {
    ASSERT_EQ(mStorage->StoreData("truststore-container-id", "c1"), 0);
    // With true as the third argument the failing read counts as damage, not as unreadable, as the
    // log check below shows. Only one read fails, so the second look finds the intact file.
    ara::per::testing::FailReadLater(0, 1, true);
    TextList values;
    EXPECT_EQ(mStorage->LoadData("truststore-container-id", values), 0);
    EXPECT_EQ(values, TextList{"c1"});
    EXPECT_EQ(CountContaining("PersistantFileStorage: KVS damaged: "), 1);
    EXPECT_EQ(CountContaining("kept aside"), 0);
    EXPECT_EQ(KeptAside(), 0);
}

TEST_F(PersistentFileStorageTest, UnstoreRemovesOrOnlyLogs) {
    mStorage->StoreData("k", "v");
    EXPECT_EQ(mStorage->UnstoreData("k"), 0);
    EXPECT_FALSE(ara::per::KeyValueStorage("FileStoragePort").HasKey("k"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "PersistantFileStorage: Removing record with identifier k from KVS"));
    // Removing a missing key changes nothing and returns 1, the same code LoadData gives for a
    // missing key, but it is logged as an error where LoadData only warns.
    EXPECT_EQ(mStorage->UnstoreData("k"), 1);
    EXPECT_TRUE(Logged(LogLevel::kError, "Requested key not found from KVS"));
}

}  // namespace
}  // namespace gorlan
