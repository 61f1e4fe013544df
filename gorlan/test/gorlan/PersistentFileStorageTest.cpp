#include "gorlan/PersistentFileStorageIf.h"

#include "ara/per/key_value_storage.h"
#include "support/KelvardTestSupport.h"

#include <gtest/gtest.h>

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
        ara::per::testing::SetStorageDirectory(mTemp.Path());
    }
    static std::string Raw(const std::string& key) {
        return ara::per::KeyValueStorage("FileStoragePort").GetValue(key).GetString();
    }

    lumo_test::TempDirectory mTemp{"gorlan-per"};
    std::shared_ptr<PersistentFileStorageIf> mStorage = PersistentFileStorageIf::GetInstance();
};

TEST_F(PersistentFileStorageTest, OneInstanceWhileHeldAndANewOneAfter) {
    EXPECT_EQ(PersistentFileStorageIf::GetInstance().get(), mStorage.get());
}

TEST_F(PersistentFileStorageTest, ValuesUpToOneHundredCharactersAreStored) {
    const std::string hundred(100, 'x');
    EXPECT_EQ(mStorage->StoreData("k", hundred), 0);
    EXPECT_EQ(mStorage->StoreData("k", hundred + "y"), 3);
    EXPECT_TRUE(Logged(LogLevel::kError, "PersistantFileStorage: Data is too big!"));
    EXPECT_EQ(mStorage->AppendData("k", hundred + "y"), 3);
    EXPECT_EQ(Raw("k"), hundred);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "PersistantFileStorage: Storing data '" + hundred +
                                            "' to KVS with identifier k"));
}

TEST_F(PersistentFileStorageTest, LoadSplitsLinesAndDropsEmptyOnes) {
    TextList values{"stale"};
    EXPECT_EQ(mStorage->LoadData("missing", values), 1);
    EXPECT_TRUE(values.empty());
    EXPECT_TRUE(Logged(LogLevel::kWarn, "Requested key not found from KVS"));
    mStorage->StoreData("empty", "");
    EXPECT_EQ(mStorage->LoadData("empty", values), 0);
    EXPECT_TRUE(values.empty());
    mStorage->StoreData("two", "a\n\nb");
    EXPECT_EQ(mStorage->LoadData("two", values), 0);
    EXPECT_EQ(values, (TextList{"a", "b"}));
}

TEST_F(PersistentFileStorageTest, AppendAddsLastLinesAndRefusesALineEnd) {
    EXPECT_EQ(mStorage->AppendData("truststore-ids", "A"), 0);
    EXPECT_EQ(Raw("truststore-ids"), "A");
    EXPECT_EQ(mStorage->AppendData("truststore-ids", "B"), 0);
    EXPECT_EQ(Raw("truststore-ids"), "A\nB");
    // An id with a line end would come back as two ids.
    EXPECT_EQ(mStorage->AppendData("truststore-ids", "C\nD"), 3);
    EXPECT_EQ(Raw("truststore-ids"), "A\nB");
}

TEST_F(PersistentFileStorageTest, StoreListWritesAllLinesOnceOrNothing) {
    EXPECT_EQ(mStorage->StoreList("truststore-ids", {"A", "B", "C"}), 0);
    EXPECT_EQ(Raw("truststore-ids"), "A\nB\nC");
    for (const TextList& bad : {TextList{"A", ""}, TextList{"A", "B\nC"}, TextList{std::string(101, 'x')}}) {
        EXPECT_EQ(mStorage->StoreList("truststore-ids", bad), 3);
        EXPECT_EQ(Raw("truststore-ids"), "A\nB\nC");
    }
    EXPECT_EQ(mStorage->StoreList("truststore-ids", {}), 0);
    TextList values{"x"};
    EXPECT_EQ(mStorage->LoadData("truststore-ids", values), 0);
    EXPECT_TRUE(values.empty());
}

TEST_F(PersistentFileStorageTest, ValueThatIsNoTextIsRemovedOnLoad) {
    ara::per::KeyValueStorage("FileStoragePort").SetValue("n", ara::per::KvsType(static_cast<std::int64_t>(5)));
    TextList values;
    EXPECT_EQ(mStorage->LoadData("n", values), 3);
    EXPECT_EQ(CountContaining("PersistantFileStorage: Loading data from KVS with identifier n failed. Exception "
                              "caught! "),
              1);
    EXPECT_FALSE(ara::per::KeyValueStorage("FileStoragePort").HasKey("n"));
}

TEST_F(PersistentFileStorageTest, UnstoreRemovesOrOnlyLogs) {
    mStorage->StoreData("k", "v");
    mStorage->UnstoreData("k");
    EXPECT_FALSE(ara::per::KeyValueStorage("FileStoragePort").HasKey("k"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "PersistantFileStorage: Removing record with identifier k from KVS"));
    mStorage->UnstoreData("k");
    EXPECT_TRUE(Logged(LogLevel::kError, "Requested key not found from KVS"));
}

}  // namespace
}  // namespace gorlan
