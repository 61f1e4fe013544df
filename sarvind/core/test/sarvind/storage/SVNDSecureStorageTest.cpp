#include "sarvind/storage/StorageTestSupport.h"

#include "ini_file_reader/IniFileReader.h"
#include "sarvind/SVNDConfigurationManagerIf.h"

#include "trelk/sec/crypto/testing.h"

#include "lumo_test/SimProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace sarvind {
namespace storage {
namespace test {
namespace {

using ara::log::LogLevel;
using trelk::sec::crypto::testing::CallCount;
using trelk::sec::crypto::testing::FailNext;
using trelk::sec::crypto::testing::Operation;
using namespace std::chrono_literals;

class SVNDSecureStorageTest : public StorageTest {
protected:
    // The stored form, from a storage that is never started.
    std::string Serialized(const RefreshTokenObject& token, const SVNDSecureStorage::WriteOrder& order = {}) {
        const SVNDSecureStorage codec(nullptr, nullptr);
        std::string bytes;
        EXPECT_TRUE(codec.Serialize(token, order, bytes));
        return bytes;
    }
    // The record of a stored form.
    RefreshTokenObject Decoded(const std::string& bytes) {
        const SVNDSecureStorage codec(nullptr, nullptr);
        RefreshTokenObject token;
        EXPECT_TRUE(codec.Deserialize(token, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
        return token;
    }
    // Starts a storage that cannot read slot 0 (its only record), neither at
    // start nor when the token comes, and writes the token: it takes slot 1.
    void StartWritingWhileSlotZeroIsUnread(const RefreshTokenObject& token) {
        FailStartReadOfSlotZero();
        StartStorage(64, 3, 1);
        EXPECT_TRUE(mReceiver->Delivery().empty());
        // The add's read of it and the flush's.
        FailNext(Operation::kGetValueBlobSize, 6);
        mStorage->AddRefreshToken(token);
        Flush();
        EXPECT_EQ(BlobSlots(), (std::vector<int>{0, 1}));
    }
    // Every try (of 3) at the size of slot 0 fails at the start, in both of
    // its passes: the start reads from the highest slot down, one size call
    // for each before it, then reads slot 0 once more.
    static void FailStartReadOfSlotZero() {
        trelk::sec::crypto::testing::FailLater(Operation::kGetValueBlobSize,
                                               SVNDSecureStorage::kSlotsThatMayHoldRecords - 1, 6);
    }
    std::vector<RefreshTokenObject> Users(int first, int last, const std::string& version = "a") {
        std::vector<RefreshTokenObject> tokens;
        for (int user = first; user <= last; ++user) {
            tokens.push_back(Token(user, version));
        }
        return tokens;
    }
};

TEST_F(SVNDSecureStorageTest, SixtyFourTokensSurviveTheStorageBeingDestroyedAndCreatedAgain) {
    StartStorage();
    EXPECT_TRUE(mReceiver->Delivery().empty());
    for (const auto& token : Users(0, 63)) {
        mStorage->GetSecureStorageUpdateIf()->AddRefreshToken(token);
    }
    Flush();
    EXPECT_EQ(BlobSlots().size(), 64U);
    EXPECT_EQ(Restart(), Users(0, 63));
}

TEST_F(SVNDSecureStorageTest, ATokenForAKnownUserReplacesItsSlotAndAFullStorageRefusesNewUsers) {
    StartStorage(4);
    mReceiver->Delivery();
    for (const auto& token : Users(0, 3)) {
        mStorage->AddRefreshToken(token);
    }
    mStorage->AddRefreshToken(Token(4));
    mStorage->AddRefreshToken(Token(2, "b"));
    Flush();
    EXPECT_TRUE(Logged(LogLevel::kError, "SVNDSecureStorage: All slots occupied, records: 4, unknown slots: none"));
    EXPECT_EQ(Restart(4), (std::vector<RefreshTokenObject>{Token(0), Token(1), Token(2, "b"), Token(3)}));
}

TEST_F(SVNDSecureStorageTest, RemovedUsersFreeTheirSlotsForTheNextNewUser) {
    StartStorage();
    mReceiver->Delivery();
    for (const auto& token : Users(0, 3)) {
        mStorage->AddRefreshToken(token);
    }
    mStorage->RemoveRefreshTokens({"user-1", "user-9", "user-2"});
    mStorage->AddRefreshToken(Token(7));
    Flush();
    EXPECT_TRUE(Logged(LogLevel::kDebug, "SVNDSecureStorage: RemoveRefreshTokens size: 3"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDSecureStorage: failed to find slot ID for SSOID: user-9"));
    EXPECT_EQ(BlobSlots(), (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(Restart(), (std::vector<RefreshTokenObject>{Token(0), Token(7), Token(3)}));
}

// Of several records of one user that carry no order, or the same one,
// only the newest (by expiry instant) is delivered, wherever it lies; the
// others are erased. Where nothing tells them apart, the choice does not
// hang on the slots either.
TEST_F(SVNDSecureStorageTest, OfSeveralSlotsOfOneUserTheNewestRecordIsKeptAndTheOthersErased) {
    RefreshTokenObject older = Token(1, "older");
    older.expiryDate = "2990-01-01T00:00:00Z";
    const RefreshTokenObject newer = Token(1, "newer");  // 2999-01-01T00:00:00Z
    RefreshTokenObject zoned = Token(1, "zoned");  // an hour before `newer`, although its text sorts after it
    zoned.expiryDate = "2999-01-01T01:00:00+02:00";
    using Order = SVNDSecureStorage::WriteOrder;
    struct Case {
        RefreshTokenObject inSlot2;
        RefreshTokenObject inSlot5;
        int kept;
        Order order = {};  // of both records
    };
    const Order equal{0, 1765000000000000};  // as an earlier version numbered
    const Order saturated{0, UINT64_MAX};     // where an earlier version's numbers ran out
    const Order ofTheSameRun{1, 1};
    for (const Case& c : std::vector<Case>{{older, newer, 5},
                                           {newer, older, 2},
                                           {newer, zoned, 2},
                                           {zoned, newer, 5},
                                           {older, newer, 5, equal},
                                           {newer, older, 2, equal},
                                           {older, newer, 5, saturated},
                                           {newer, older, 2, saturated},
                                           {older, newer, 5, ofTheSameRun}}) {
        SCOPED_TRACE(c.inSlot2.refreshToken + " / " + c.inSlot5.refreshToken + " numbered " +
                     std::to_string(c.order.run) + "." + std::to_string(c.order.number));
        StopStorage();
        WipeStores();
        PutBlob(2, Serialized(c.inSlot2, c.order));
        PutBlob(3, Serialized(Token(2)));
        PutBlob(5, Serialized(c.inSlot5, c.order));
        StartStorage();
        const RefreshTokenObject& kept = c.kept == 2 ? c.inSlot2 : c.inSlot5;
        EXPECT_EQ(mReceiver->Delivery(), c.kept == 2 ? (std::vector<RefreshTokenObject>{kept, Token(2)})
                                                     : (std::vector<RefreshTokenObject>{Token(2), kept}));
        Flush();
        EXPECT_EQ(BlobSlots(), (std::vector<int>{std::min(c.kept, 3), std::max(c.kept, 3)}));
        // The user's next token takes the lowest free slot; the record it
        // supersedes goes.
        mStorage->AddRefreshToken(Token(1, "b"));
        Flush();
        EXPECT_EQ(BlobSlots(), (std::vector<int>{0, 3}));
        StopStorage();
        EXPECT_EQ(Decoded(Blobs()[0]), Token(1, "b"));
    }
}

TEST_F(SVNDSecureStorageTest, OfTwoRecordsThatNothingTellsApartTheSameIsDeliveredWhereverEachLies) {
    std::vector<std::vector<RefreshTokenObject>> delivered;
    for (const bool swapped : {false, true}) {
        StopStorage();
        WipeStores();
        PutBlob(2, Serialized(Token(1, swapped ? "y" : "x")));
        PutBlob(5, Serialized(Token(1, swapped ? "x" : "y")));
        StartStorage();
        delivered.push_back(mReceiver->Delivery());
        ASSERT_EQ(delivered.back().size(), 1U);
    }
    EXPECT_EQ(delivered.front(), delivered.back());
}

// A user's token written to one of its slots erases the others: here the
// older record whose erase at start failed.
TEST_F(SVNDSecureStorageTest, AWriteOfAUsersTokenErasesItsOtherSlots) {
    RefreshTokenObject older = Token(1, "older");
    older.expiryDate = "2990-01-01T00:00:00Z";
    PutBlob(0, Serialized(older));
    PutBlob(3, Serialized(Token(1)));
    // The start's erase and the flush's.
    FailNext(Operation::kDeleteValueBlob, 6);
    StartStorage(64, 3, 1);
    EXPECT_EQ(mReceiver->Delivery(), (std::vector<RefreshTokenObject>{Token(1)}));
    Flush();
    EXPECT_EQ(BlobSlots(), (std::vector<int>{0, 3}));
    mStorage->AddRefreshToken(Token(1, "b"));
    Flush();
    EXPECT_EQ(BlobSlots().size(), 1U);
    EXPECT_EQ(Restart(), (std::vector<RefreshTokenObject>{Token(1, "b")}));
}

TEST_F(SVNDSecureStorageTest, UndecodableSlotIsSkippedAndNeverOfferedAsEmpty) {
    PutBlob(0, "\x0a\x50not a record");
    PutBlob(1, std::string("\x0a\x02\xff\xfe", 4));  // a text that is not UTF-8
    StartStorage();
    EXPECT_TRUE(mReceiver->Delivery().empty());
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDSecureStorage: failed to de-serialize slot: 0"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDSecureStorage: failed to de-serialize slot: 1"));
    mStorage->AddRefreshToken(Token(3));
    Flush();
    EXPECT_EQ(BlobSlots(), (std::vector<int>{0, 1, 2}));
}

// A factory reset leaves no refresh token behind, also in slots the storage
// could not attribute to a user.
TEST_F(SVNDSecureStorageTest, RemovingAllErasesEverySlotThatMayHoldAToken) {
    StartStorage();
    mReceiver->Delivery();
    const std::string duplicate = Serialized(Token(1, "dup"));
    StopStorage();
    PutBlob(0, "\x0a\x50not a record");
    PutBlob(3, Serialized(Token(1)));
    PutBlob(4, duplicate);
    PutBlob(6, Serialized(Token(2)));
    StartStorage();
    mReceiver->Delivery();
    mStorage->RemoveAllRefreshTokens();
    Flush();
    EXPECT_TRUE(BlobSlots().empty());
    mStorage->AddRefreshToken(Token(5));
    Flush();
    EXPECT_EQ(BlobSlots(), (std::vector<int>{0}));
    EXPECT_EQ(Restart(), (std::vector<RefreshTokenObject>{Token(5)}));
}

// A slot count lowered since tokens were stored bounds only the slots new
// users take: every stored token is read, a known user's token is replaced
// where it lies, and a factory reset leaves none, also past the count.
TEST_F(SVNDSecureStorageTest, ALoweredSlotCountNeitherHidesStoredTokensNorKeepsThemThroughAReset) {
    StartStorage(64);
    mReceiver->Delivery();
    for (const auto& token : Users(0, 9)) {
        mStorage->AddRefreshToken(token);
    }
    Flush();
    EXPECT_EQ(Restart(4), Users(0, 9));
    mStorage->AddRefreshToken(Token(7, "b"));
    mStorage->AddRefreshToken(Token(20));
    Flush();
    EXPECT_TRUE(Logged(LogLevel::kError, "SVNDSecureStorage: All slots occupied, records: 10, unknown slots: none"));
    EXPECT_EQ(BlobSlots(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    std::vector<RefreshTokenObject> expected = Users(0, 9);
    expected[7] = Token(7, "b");
    EXPECT_EQ(Restart(4), expected);

    mStorage->RemoveAllRefreshTokens();
    Flush();
    EXPECT_TRUE(BlobSlots().empty());
    EXPECT_TRUE(Restart(64).empty());
    // A record in the highest slot any count can give is read as well.
    StopStorage();
    PutBlob(254, Serialized(Token(3)));
    EXPECT_EQ(Restart(1), (std::vector<RefreshTokenObject>{Token(3)}));
}

// Reads a test's file wherever it is asked to.
class FileAtHand : public ini_file_reader::IniFileReaderIf {
public:
    explicit FileAtHand(std::string file) : mFile(std::move(file)) {}
    std::int64_t ReadIniFile(std::string, std::shared_ptr<Settings> settings) override {
        return ini_file_reader::IniFileReader().ReadIniFile(mFile, settings);
    }
    std::int64_t ReadIniFile(std::string, std::shared_ptr<Settings> settings, bool removeWhitespace) override {
        return ini_file_reader::IniFileReader().ReadIniFile(mFile, settings, removeWhitespace);
    }

private:
    std::string mFile;
};

// A configured slot count of 0 would leave no slot: it is refused, and the
// storage started with what the configuration gives keeps a token added.
TEST_F(SVNDSecureStorageTest, ASlotCountOfZeroIsRefusedAndATokenAddedSurvivesARestart) {
    const std::string file = mTemp.Path() + "/sarvind.ini";
    std::ofstream(file) << "backend-socks-oid=O\nconnection-state-tid=T\nsec-storage-slot-count=0\n";
    const auto configuration = SVNDConfigurationManagerIf::Create(std::make_shared<FileAtHand>(file));
    ASSERT_TRUE(configuration->LoadConfiguration());
    EXPECT_TRUE(Logged(LogLevel::kWarn, "SVNDConfigurationManager: Configuration parameter \"sec-storage-slot-count\" "
                                        "of /var/run/lumo/config/sarvind/sarvind.ini out of range: 0. "
                                        "Using default: 64"));
    StartStorage(configuration->GetSecStorageSlotCount());
    mReceiver->Delivery();
    mStorage->AddRefreshToken(Token(1));
    Flush();
    EXPECT_EQ(Restart(configuration->GetSecStorageSlotCount()), (std::vector<RefreshTokenObject>{Token(1)}));
}

// A slot whose size cannot be read at start may hold a user's token: a new
// user's token must not be written over it.
TEST_F(SVNDSecureStorageTest, SlotOfUnknownSizeIsNotOverwritten) {
    StartStorage();
    mReceiver->Delivery();
    mStorage->AddRefreshToken(Token(1));
    Flush();
    StopStorage();
    FailStartReadOfSlotZero();
    StartStorage(64, 3, 1);
    EXPECT_TRUE(mReceiver->Delivery().empty());
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDSecureStorage: failed to get size of slot: 0"));
    mStorage->AddRefreshToken(Token(2));
    Flush();
    EXPECT_EQ(Restart(), (std::vector<RefreshTokenObject>{Token(1), Token(2)}));
}

// A user's record that cannot be read, at start nor when the user's next
// token comes, makes that token take a second slot. The token written last
// is the one kept, although it expires first: at the next start, and at
// once when the older record is read again in the same run, whatever number
// the older record carries: one written with the clock an hour ahead of
// today's, as an earlier version numbered, or one that no run can reach
// (which is logged as damage).
TEST_F(SVNDSecureStorageTest, ATokenWrittenWhileTheUsersRecordCouldNotBeReadIsKeptOverThatRecord) {
    using Order = SVNDSecureStorage::WriteOrder;
    enum class Earlier {
        kOfAnEarlierVersion,
        kWrittenByTheStorage,
        kNumberedAheadOfTheClock,
        kHoldingTheHighestNumber,
        kOfARunNotBegun,
    };
    struct Case {
        Earlier earlier;
        bool readAgainInTheRun;  // a new user's token comes, for which slot 0 is read again
    };
    const auto hourAhead = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(
            (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
            .count());
    const std::map<Earlier, Order> orders = {
        {Earlier::kOfAnEarlierVersion, {}},
        {Earlier::kNumberedAheadOfTheClock, {0, hourAhead}},
        {Earlier::kHoldingTheHighestNumber, {0, UINT64_MAX}},
        {Earlier::kOfARunNotBegun, {UINT64_MAX, 1}},
    };
    const std::string damage = "SVNDSecureStorage: write number beyond reach, taken as damage, slot: 0";
    RefreshTokenObject first = Token(1, "a");
    first.refreshTokenLifetime = 7200;
    RefreshTokenObject second = Token(1, "b");
    second.expiryDate = "2990-01-01T00:00:00Z";  // a shorter lifetime
    for (const Case& c : std::vector<Case>{{Earlier::kOfAnEarlierVersion, false},
                                           {Earlier::kWrittenByTheStorage, false},
                                           {Earlier::kNumberedAheadOfTheClock, false},
                                           {Earlier::kHoldingTheHighestNumber, false},
                                           {Earlier::kOfARunNotBegun, false},
                                           {Earlier::kOfAnEarlierVersion, true},
                                           {Earlier::kNumberedAheadOfTheClock, true},
                                           {Earlier::kHoldingTheHighestNumber, true}}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.earlier)) + (c.readAgainInTheRun ? ", read again" : ""));
        StopStorage();
        WipeStores();
        const int damageLogged = CountContaining(damage);
        if (c.earlier == Earlier::kWrittenByTheStorage) {
            StartStorage();
            mReceiver->Delivery();
            mStorage->AddRefreshToken(first);
            Flush();
            StopStorage();
        } else {
            PutBlob(0, Serialized(first, orders.at(c.earlier)));
        }
        StartWritingWhileSlotZeroIsUnread(second);
        std::vector<RefreshTokenObject> expected = {second};
        if (c.readAgainInTheRun) {
            mStorage->AddRefreshToken(Token(2));
            Flush();
            // The earlier record is gone: the new user took its slot.
            EXPECT_EQ(BlobSlots(), (std::vector<int>{0, 1}));
            expected = {Token(2), second};
        }
        EXPECT_EQ(Restart(), expected);
        Flush();
        EXPECT_EQ(Blobs().size(), expected.size());
        const bool damaged = c.earlier == Earlier::kHoldingTheHighestNumber || c.earlier == Earlier::kOfARunNotBegun;
        EXPECT_EQ(CountContaining(damage) > damageLogged, damaged);
    }
}

// The run's number cannot be stored while its blob is damaged, or cannot be
// read or written: a damaged or unreadable one is logged and replaced by one
// above every run read; while none can be written, a write is still ordered
// after every record read (here the user's two records, whose erases
// failed).
TEST_F(SVNDSecureStorageTest, WithoutAStoredRunNumberAWriteIsStillOrderedAfterEveryRecordRead) {
    using Order = SVNDSecureStorage::WriteOrder;
    struct Case {
        std::string name;
        std::string runBlob;
        unsigned unreadableRunBlobReads;
        unsigned failedRunBlobWrites;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"damaged blob", "abc", 0, 0, "SVNDSecureStorage: run number damaged"},
        {"number beyond reach", std::string(8, '\xff'), 0, 0, "SVNDSecureStorage: run number damaged"},
        {"number with no next", "\x7f" + std::string(7, '\xff'), 0, 0, "SVNDSecureStorage: run number damaged"},
        // 3 tries at reading at start, 3 again before the write.
        {"blob unreadable", std::string("\0\0\0\0\0\0\0\5", 8), 3, 0,
         "SVNDSecureStorage: run number unreadable, taken from the records read"},
        // 3 tries at reading, at start only; 3 tries at writing at start,
        // and 3 before the write.
        {"blob unreadable and unwritable for the whole run", std::string("\0\0\0\0\0\0\0\5", 8), 3, 6,
         "SVNDSecureStorage: run number not stored, the write is ordered after the records read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopStorage();
        WipeStores();
        trelk::sec::crypto::testing::Reset();
        ClearLog();
        PutBlob(0, Serialized(Token(1, "a"), Order{5, 1}));
        PutBlob(3, Serialized(Token(1, "b"), Order{5, 2}));
        PutBlob(SVNDSecureStorage::kRunBlob, c.runBlob);
        trelk::sec::crypto::testing::FailLater(Operation::kGetValueBlobSize, SVNDSecureStorage::kSlotsThatMayHoldRecords,
                                                   c.unreadableRunBlobReads);
        FailNext(Operation::kStoreValueBlob, c.failedRunBlobWrites);
        FailNext(Operation::kDeleteValueBlob, 6);  // the erase of slot 0 at start, of slot 3 at the write
        StartStorage(64, 3, 1);
        EXPECT_EQ(mReceiver->Delivery(), (std::vector<RefreshTokenObject>{Token(1, "b")}));
        // Its content would win a tie against "b".
        mStorage->AddRefreshToken(Token(1, "a2"));
        Flush();
        EXPECT_TRUE(Logged(LogLevel::kError, c.log));
        ClearLog();
        EXPECT_EQ(Restart(), (std::vector<RefreshTokenObject>{Token(1, "a2")}));
        Flush();
        EXPECT_EQ(BlobSlots().size(), 1U);
        EXPECT_EQ(CountContaining("SVNDSecureStorage: run number"), 0);
        // A sound number above the records' run was stored again.
        std::string runBlob;
        ASSERT_TRUE(ReadBlob(SVNDSecureStorage::kRunBlob, runBlob));
        ASSERT_EQ(runBlob.size(), 8U);
        std::uint64_t run = 0;
        for (const char byte : runBlob) {
            run = (run << 8) | static_cast<unsigned char>(byte);
        }
        EXPECT_GT(run, 5U);
        EXPECT_LT(run, SVNDSecureStorage::kNumberLimit - 1);
    }
}

// The run number's blob removed between two runs, or failing the crypto
// service's authentication until it is written again: the fault is logged,
// the run number is taken from the records read and stored again at once,
// and the token written last stays the one delivered, at the next start and
// the one after. The user's earlier token "a" (of this version, or of an
// earlier one numbered by the clock) lies in a slot that one run could not
// read, so that run wrote "b" to a second slot; "a" expires later and its
// text sorts first, so neither expiry nor content can pick "b".
TEST_F(SVNDSecureStorageTest, TheTokenWrittenLastIsDeliveredAfterTheRunNumberWasLostOrDamaged) {
    using Order = SVNDSecureStorage::WriteOrder;
    enum class Fault { kRemoved, kFailsAuthentication };
    // When the blob meets its fault: after the run that could not read slot
    // 0 wrote "b"; before that run, with a start between; or at the start
    // of that run, which then reads no record that tells the lost number.
    enum class When { kAfterTheSecondRecord, kBeforeTheUnreadRun, kAtTheUnreadRun };
    struct Case {
        Fault fault;
        When when;
        bool earlierVersion;
    };
    const auto clockNumber = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    RefreshTokenObject first = Token(1, "a");
    first.refreshTokenLifetime = 7200;
    RefreshTokenObject second = Token(1, "b");
    second.expiryDate = "2990-01-01T00:00:00Z";
    const std::string runBlobFile = mDirectory + "/stores/SarvindStorage/255.blob";
    const auto applyFault = [&](Fault fault) {
        if (fault == Fault::kRemoved) {
            ASSERT_EQ(std::remove(runBlobFile.c_str()), 0);
            return;
        }
        std::string file = BlobFile(SVNDSecureStorage::kRunBlob);
        ASSERT_FALSE(file.empty());
        file.back() = static_cast<char>(file.back() ^ 0x01);  // in the authentication tag
        std::ofstream(runBlobFile, std::ios::binary | std::ios::trunc) << file;
        std::string bytes;
        ASSERT_FALSE(ReadBlob(SVNDSecureStorage::kRunBlob, bytes));
    };
    std::vector<Case> cases;
    for (const Fault fault : {Fault::kRemoved, Fault::kFailsAuthentication}) {
        for (const When when : {When::kAfterTheSecondRecord, When::kBeforeTheUnreadRun, When::kAtTheUnreadRun}) {
            for (const bool earlierVersion : {false, true}) {
                cases.push_back(Case{fault, when, earlierVersion});
            }
        }
    }
    const std::map<When, std::string> whenNames = {{When::kAfterTheSecondRecord, " after the second record"},
                                                   {When::kBeforeTheUnreadRun, " before the unread run"},
                                                   {When::kAtTheUnreadRun, " at the unread run"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault == Fault::kRemoved ? "run blob lost" : "run blob damaged") +
                     whenNames.at(c.when) +
                     (c.earlierVersion ? ", earlier version's record" : ", this version's record"));
        StopStorage();
        WipeStores();
        trelk::sec::crypto::testing::Reset();
        ClearLog();
        // A few runs first, so that the lost number is well above 1.
        if (c.earlierVersion) {
            PutBlob(0, Serialized(first, Order{0, clockNumber}));
        }
        for (int run = 0; run < 3; ++run) {
            StartStorage();
            mReceiver->Delivery();
            if (!c.earlierVersion) {
                mStorage->AddRefreshToken(first);
            }
            StopStorage();
        }
        if (c.when == When::kBeforeTheUnreadRun) {
            ASSERT_NO_FATAL_FAILURE(applyFault(c.fault));
            StartStorage();
            EXPECT_EQ(mReceiver->Delivery(), (std::vector<RefreshTokenObject>{first}));
            StopStorage();
        }
        if (c.when == When::kAtTheUnreadRun) {
            ASSERT_NO_FATAL_FAILURE(applyFault(c.fault));
        }
        StartWritingWhileSlotZeroIsUnread(second);
        StopStorage();
        if (c.when == When::kAfterTheSecondRecord) {
            ASSERT_NO_FATAL_FAILURE(applyFault(c.fault));
        }
        EXPECT_EQ(Restart(), (std::vector<RefreshTokenObject>{second}));
        Flush();
        EXPECT_EQ(BlobSlots(), (std::vector<int>{1}));
        // Logged at the first start that met it. A removed blob is a loss
        // only when that start read a record of a run; else it may be the
        // first run.
        const bool runRead = c.when == When::kAfterTheSecondRecord ||
                             (c.when == When::kBeforeTheUnreadRun && !c.earlierVersion);
        const bool logged =
            Logged(LogLevel::kError, c.fault == Fault::kRemoved
                                         ? "SVNDSecureStorage: run number lost, taken from the records read"
                                         : "SVNDSecureStorage: run number unreadable, taken from the records read");
        EXPECT_EQ(logged, c.fault == Fault::kFailsAuthentication || runRead);
        ClearLog();
        EXPECT_EQ(Restart(), (std::vector<RefreshTokenObject>{second}));
        // The run number was sound again at that start.
        EXPECT_EQ(CountContaining("SVNDSecureStorage: run number"), 0);
        std::string runBlob;
        EXPECT_TRUE(ReadBlob(SVNDSecureStorage::kRunBlob, runBlob));
        EXPECT_EQ(runBlob.size(), 8U);
    }
}

// Failures of each crypto-service operation: fewer than the tries are
// retried away and nothing is lost; as many as the tries give up with the
// log and leave what was stored before, except what a removal voided: its
// record stands where the erase failed, and no start brings the token back.
TEST_F(SVNDSecureStorageTest, CryptoFailuresAreRetriedAndLoseNothingStoredBefore) {
    struct Case {
        Operation operation;
        std::function<void(SVNDSecureStorage&)> act;  // after the failures are set
        std::vector<RefreshTokenObject> afterRetriedAway;
        std::vector<RefreshTokenObject> afterGivingUp;
        std::string giveUpLog;
    };
    const std::vector<Case> cases = {
        // The token goes to the lowest free slot, and to the next one when
        // that refuses it.
        {Operation::kStoreValueBlob, [](SVNDSecureStorage& storage) { storage.AddRefreshToken(Token(1, "b")); },
         {Token(2), Token(1, "b")}, {Token(2), Token(1, "b")}, "SVNDSecureStorage: failed to write data to slot: 2"},
        {Operation::kDeleteValueBlob, [](SVNDSecureStorage& storage) { storage.RemoveRefreshTokens({"user-1"}); },
         {Token(2)}, {Token(2)}, "SVNDSecureStorageIoImpl: deleteValueBlob: CryptoResultCode: 99"},
        {Operation::kDeleteValueBlob, [](SVNDSecureStorage& storage) { storage.RemoveAllRefreshTokens(); },
         {}, {}, "SVNDSecureStorage: failed to write data to slot: 0"},
    };
    for (const Case& c : cases) {
        for (const unsigned failures : {2U, 3U}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(c.operation)) + " failures " + std::to_string(failures));
            StopStorage();
            WipeStores();
            StartStorage(64, 3, 1);
            mReceiver->Delivery();
            mStorage->AddRefreshToken(Token(1));
            mStorage->AddRefreshToken(Token(2));
            Flush();
            ClearLog();
            FailNext(c.operation, failures);
            c.act(*mStorage);
            Flush();
            EXPECT_EQ(Logged(LogLevel::kError, c.giveUpLog) || Logged(LogLevel::kInfo, c.giveUpLog), true);
            EXPECT_EQ(Restart(), failures < 3 ? c.afterRetriedAway : c.afterGivingUp);
        }
    }
}

TEST_F(SVNDSecureStorageTest, StartReadIsRetriedAndAFailedReadLeavesTheSlotAlone) {
    StartStorage();
    mReceiver->Delivery();
    mStorage->AddRefreshToken(Token(1));
    mStorage->AddRefreshToken(Token(2));
    Flush();
    StopStorage();
    FailNext(Operation::kReadValueBlob, 2);
    StartStorage(64, 3, 1);
    EXPECT_EQ(mReceiver->Delivery(), (std::vector<RefreshTokenObject>{Token(1), Token(2)}));
    StopStorage();
    // Slot 1 is read first, then every try at slot 0 fails, in the start's
    // first pass and in its second.
    trelk::sec::crypto::testing::FailLater(Operation::kReadValueBlob, 1, 6);
    StartStorage(64, 3, 1);
    EXPECT_EQ(mReceiver->Delivery(), (std::vector<RefreshTokenObject>{Token(2)}));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDSecureStorage: failed to read slot: 0"));
    mStorage->AddRefreshToken(Token(3));
    Flush();
    EXPECT_EQ(Restart(), (std::vector<RefreshTokenObject>{Token(1), Token(2), Token(3)}));
}

TEST_F(SVNDSecureStorageTest, FailedInitialisationIsRetriedThenEveryCommandIsRefused) {
    struct Case {
        Operation operation;
        unsigned failures;
        bool initialised;
    };
    for (const Case& c : std::vector<Case>{{Operation::kInitCryptoLib, 2, true},
                                           {Operation::kInitCryptoLib, 3, false},
                                           {Operation::kCreateTrustStoreManager, 3, false},
                                           {Operation::kCreateTrustStore, 3, false}}) {
        SCOPED_TRACE(static_cast<int>(c.operation));
        StopStorage();
        ClearLog();
        trelk::sec::crypto::testing::Reset();
        FailNext(c.operation, c.failures);
        if (c.operation == Operation::kCreateTrustStore) {
            FailNext(Operation::kGetTrustStore, c.failures);
        }
        StartStorage(64, 3, 1);
        if (c.initialised) {
            mReceiver->Delivery();
            continue;
        }
        mStorage->AddRefreshToken(Token(1));
        mStorage->RemoveRefreshTokens({"user-2"});
        Flush();
        EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDSecureStorage: failed to initialize SecureStorage"));
        EXPECT_TRUE(Logged(LogLevel::kError, "SVNDSecureStorage: not initialized"));
        // Each refused command is named, as every dropped command is.
        EXPECT_TRUE(Logged(LogLevel::kError,
                           "SVNDSecureStorage: not initialized, command dropped: token of SSO ID: user-1"));
        EXPECT_TRUE(Logged(LogLevel::kError,
                           "SVNDSecureStorage: not initialized, command dropped: removal of SSO ID: user-2"));
        EXPECT_EQ(mReceiver->Deliveries(), 0);
        EXPECT_EQ(CallCount(Operation::kInitCryptoLib), 3U);
        // Every failed initialisation was undone.
        EXPECT_EQ(CallCount(Operation::kCleanupCryptoLib), c.operation == Operation::kInitCryptoLib ? 0U : 3U);
    }
}

TEST_F(SVNDSecureStorageTest, EmptyProviderManagerOrStoreFailTheInitialisation) {
    struct Case {
        Operation operation;
        std::string log;
    };
    for (const Case& c : std::vector<Case>{
             {Operation::kInitCryptoLib, "SVNDSecureStorageIoImpl: ICryptoServiceProvider nullptr"},
             {Operation::kCreateTrustStoreManager, "SVNDSecureStorageIoImpl: TrustStoreManager nullptr"},
             {Operation::kGetTrustStore, "SVNDSecureStorageIoImpl: ITrustStore nullptr"}}) {
        SCOPED_TRACE(c.log);
        StopStorage();
        ClearLog();
        trelk::sec::crypto::testing::Reset();
        trelk::sec::crypto::testing::ReturnNullNext(c.operation, 1);
        StartStorage(64, 1, 1);
        mStorage->AddRefreshToken(Token(1));
        Flush();
        EXPECT_TRUE(Logged(LogLevel::kError, c.log));
        EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDSecureStorage: failed to initialize SecureStorage"));
        EXPECT_EQ(CallCount(Operation::kCleanupCryptoLib), 1U);
    }
}

TEST_F(SVNDSecureStorageTest, RetryCountZeroMakesNoAttempt) {
    StartStorage(64, 0, 1);
    mStorage->AddRefreshToken(Token(1));
    Flush();
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDSecureStorage: failed to initialize SecureStorage"));
    EXPECT_EQ(CallCount(Operation::kInitCryptoLib), 0U);
}

TEST_F(SVNDSecureStorageTest, StopDuringARetryWaitEndsItAtOnce) {
    StartStorage(64, 5, 60000);
    mReceiver->Delivery();
    // The start stored the run's number.
    const unsigned before = CallCount(Operation::kStoreValueBlob);
    FailNext(Operation::kStoreValueBlob, 5);
    mStorage->AddRefreshToken(Token(1));
    ASSERT_TRUE(lumo_test::WaitFor([&] { return CallCount(Operation::kStoreValueBlob) >= before + 1; }, 30s));
    const auto start = std::chrono::steady_clock::now();
    StopStorage();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // The refused slot once, then each further free slot once: four more
    // refused, the sixth takes the token.
    EXPECT_EQ(CallCount(Operation::kStoreValueBlob), before + 6);
}

// Updates queued before a stop are written before the worker ends.
TEST_F(SVNDSecureStorageTest, StopWritesWhatWasQueuedBeforeIt) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    StartStorage(64, 3, 1, [&] {
        holding = true;
        released.wait();
    });
    ASSERT_TRUE(lumo_test::WaitFor([&] { return holding.load(); }, 30s));
    // The worker is busy handing over the start-up read; these wait in the queue.
    for (const auto& token : Users(0, 9)) {
        mStorage->AddRefreshToken(token);
    }
    mStorage->Stop();
    release.set_value();
    StopStorage();
    EXPECT_EQ(Restart(), Users(0, 9));
}

// Tokens that arrive while the service prepares for shutdown are stored,
// and each preparation's ready function runs once what came before is done.
TEST_F(SVNDSecureStorageTest, UpdatesWhilePreparingForShutdownAreStoredAndReadyFollowsTheQueue) {
    StartStorage();
    mReceiver->Delivery();
    mStorage->AddRefreshToken(Token(1));
    std::promise<std::vector<int>> atReady;
    mStorage->PrepareForShutdown([&] { atReady.set_value(BlobSlots()); });
    mStorage->AddRefreshToken(Token(2));
    EXPECT_TRUE(Logged(LogLevel::kDebug, "SVNDSecureStorage: Preparing for shutdown"));
    auto ready = atReady.get_future();
    ASSERT_EQ(ready.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(ready.get(), (std::vector<int>{0}));
    Flush();
    mStorage->ReturnToRunning();
    EXPECT_EQ(Restart(), (std::vector<RefreshTokenObject>{Token(1), Token(2)}));
}

// A factory reset is the exception: it waits for the start, which answers
// it (see DurableRemovalTest).
TEST_F(SVNDSecureStorageTest, RequestsBeforeStartOrAfterStopAreDroppedButAResetWaitsForTheStart) {
    mThreadHandler = std::make_shared<thread_handler::ThreadHandler>();
    mStorage = std::make_shared<SVNDSecureStorage>(mThreadHandler, SVNDSecureStorageIoIf::Create());
    mStorage->AddRefreshToken(Token(1));
    mStorage->RemoveAllRefreshTokens();
    bool ran = false;
    mStorage->PrepareForShutdown([&] { ran = true; });
    EXPECT_EQ(CountContaining("SVNDSecureStorage: Thread not started"), 2);
    EXPECT_EQ(CountContaining("SVNDSecureStorage: factory reset kept until the storage starts"), 1);
    mReceiver = std::make_unique<TokenReceiver>();
    mStorage->Start(64, 3, 1, *mReceiver);
    mReceiver->Delivery();
    bool removed = false;
    EXPECT_TRUE(mReceiver->Removed(removed));
    EXPECT_TRUE(removed);
    mStorage->Stop();
    mStorage->AddRefreshToken(Token(2));
    EXPECT_EQ(CountContaining("SVNDSecureStorage: Thread not started"), 3);
    StopStorage();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(BlobSlots().empty());
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDSecureStorage: Shutdown command received. Thread stopped"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SVNDSecureStorage: SecureStorage deinitialized"));
}

TEST_F(SVNDSecureStorageTest, DestroyingAStoppedStorageWaitsForItsWorker) {
    StartStorage();
    mReceiver->Delivery();
    mStorage->AddRefreshToken(Token(1));
    mStorage->Stop();
    mStorage.reset();  // returns once the worker has written and ended
    EXPECT_EQ(BlobSlots(), (std::vector<int>{0}));
    mThreadHandler->Stop();
    mThreadHandler.reset();
}

}  // namespace
}  // namespace test
}  // namespace storage
}  // namespace sarvind
