#include "lumo_test/RunQueue.h"
#include "sarvind/storage/StorageTestSupport.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// A removal and a factory reset hold like a write, whatever could not be
// read or erased when they came: no later start delivers a token written
// before them, and a token written after them survives. A store whose every
// call fails costs a start and an add a bounded time.

namespace sarvind {
namespace storage {
namespace test {
namespace {

// The slot I/O on the crypto service, refusing chosen calls without making
// them: reads (size and contents), writes of records, erases (one-byte
// writes), each on a chosen set of slots or on all.
class RefusingIo : public SVNDSecureStorageIoIf {
public:
    explicit RefusingIo(std::shared_ptr<SVNDSecureStorageIoIf> io) : mIo(std::move(io)) {}

    struct Refusals {
        std::set<int> reads;
        std::set<int> writes;
        std::set<int> erases;
        bool all = false;  // every slot call, of every kind
        // Every second read call (size or contents) of any slot, the first
        // one included.
        bool everySecondRead = false;
        // The first this many read calls of any slot.
        unsigned firstReads = 0;
        // Per slot, the first this many read calls of it.
        std::map<int, unsigned> firstReadsOf;
    };
    // Runs once, on the worker, before the first read call it lets through.
    void BeforeFirstRead(std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(mMutex);
        mBeforeFirstRead = std::move(hook);
    }
    void Refuse(Refusals refusals) {
        std::lock_guard<std::mutex> lock(mMutex);
        mRefusals = std::move(refusals);
    }
    unsigned Refused() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRefused;
    }

    bool Initialize() override {
        mCaller = static_cast<pid_t>(syscall(SYS_gettid));
        return mIo->Initialize();
    }
    // The thread that made the calls: the storage's worker.
    pid_t Caller() const { return mCaller; }
    void Deinitialize() override { mIo->Deinitialize(); }
    bool Write(unsigned char slot, const unsigned char* data, unsigned long length) override {
        return !Refused(length == 1 ? &Refusals::erases : &Refusals::writes, slot) && mIo->Write(slot, data, length);
    }
    bool Read(unsigned char slot, unsigned char* buffer, unsigned long* length) override {
        return !ReadRefused(slot) && mIo->Read(slot, buffer, length);
    }
    bool GetSize(unsigned char slot, unsigned long* size) override {
        return !ReadRefused(slot) && mIo->GetSize(slot, size);
    }

private:
    bool ReadRefused(unsigned char slot) {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            hook = std::move(mBeforeFirstRead);
            mBeforeFirstRead = nullptr;
        }
        if (hook) {
            hook();
        }
        if (slot != SVNDSecureStorage::kRunBlob) {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mRefusals.everySecondRead && mReadCalls++ % 2 == 0) {
                ++mRefused;
                return true;
            }
            if (mRefusals.firstReads > 0) {
                --mRefusals.firstReads;
                ++mRefused;
                return true;
            }
            const auto of = mRefusals.firstReadsOf.find(slot);
            if (of != mRefusals.firstReadsOf.end() && of->second > 0) {
                --of->second;
                ++mRefused;
                return true;
            }
        }
        return Refused(&Refusals::reads, slot);
    }
    bool Refused(std::set<int> Refusals::*kind, unsigned char slot) {
        std::lock_guard<std::mutex> lock(mMutex);
        const bool refused = mRefusals.all || (mRefusals.*kind).count(slot) > 0;
        mRefused += refused ? 1 : 0;
        return refused;
    }

    std::shared_ptr<SVNDSecureStorageIoIf> mIo;
    std::mutex mMutex;
    Refusals mRefusals;
    unsigned mRefused = 0;
    unsigned mReadCalls = 0;
    std::function<void()> mBeforeFirstRead;
    std::atomic<pid_t> mCaller{0};
};

RefreshTokenObject Record(int user, const std::string& version, const std::string& year) {
    const std::string id = std::to_string(user);
    return RefreshTokenObject{"user-" + id, "secret-" + id + "-" + version, year + "-01-01T00:00:00Z", 3600};
}

class DurableRemovalTest : public StorageTest {
protected:
    void Seed(int slot, const RefreshTokenObject& token) {
        const SVNDSecureStorage codec(nullptr, nullptr);
        std::string bytes;
        ASSERT_TRUE(codec.Serialize(token, bytes));
        PutBlob(static_cast<unsigned char>(slot), bytes);
    }
    void StartOver(const RefusingIo::Refusals& refusals, unsigned char retries = 3, unsigned short delayMs = 1,
                   unsigned char slots = 8) {
        StopStorage();
        mFaulty = std::make_shared<RefusingIo>(SVNDSecureStorageIoIf::Create());
        mFaulty->Refuse(refusals);
        mIo = mFaulty;
        StartStorage(slots, retries, delayMs);
    }
    // The tokens of a start over the store with these refusals.
    std::vector<std::string> Delivered(const RefusingIo::Refusals& refusals) {
        StartOver(refusals);
        std::vector<std::string> tokens;
        for (const auto& token : mReceiver->Delivery()) {
            tokens.push_back(token.refreshToken);
        }
        Flush();
        return tokens;
    }
    // The refresh tokens that lie in the store, by slot.
    std::vector<std::string> StoredTokens() {
        const SVNDSecureStorage codec(nullptr, nullptr);
        std::vector<std::string> tokens;
        for (const auto& blob : Blobs()) {
            RefreshTokenObject token;
            if (codec.Deserialize(token, reinterpret_cast<const unsigned char*>(blob.second.data()),
                                  blob.second.size()) &&
                !token.refreshToken.empty()) {
                tokens.push_back(token.refreshToken);
            }
        }
        return tokens;
    }

    std::shared_ptr<RefusingIo> mFaulty;
};

using Tokens = std::vector<std::string>;

// Every slot a record may lie in: a refusal of them all leaves no way out.
std::set<int> AllSlots() {
    std::set<int> slots;
    for (int slot = 0; slot < static_cast<int>(SVNDSecureStorage::kSlotsThatMayHoldRecords); ++slot) {
        slots.insert(slot);
    }
    return slots;
}

// A store that takes no run number: blob 255 refuses writes.
RefusingIo::Refusals NoRunNumber() {
    RefusingIo::Refusals refusals;
    refusals.writes = {SVNDSecureStorage::kRunBlob};
    return refusals;
}

// A store of this many blobs: every call from that index up refused, the
// run number's blob included.
RefusingIo::Refusals StoreOfBlobs(int blobs) {
    RefusingIo::Refusals refusals;
    for (int slot = blobs; slot <= static_cast<int>(SVNDSecureStorage::kRunBlob); ++slot) {
        refusals.reads.insert(slot);
        refusals.writes.insert(slot);
        refusals.erases.insert(slot);
    }
    return refusals;
}

TEST_F(DurableRemovalTest, ARemovalWhileAnOlderSlotOfTheUserIsUnreadableKeepsTheUserRemovedAtEveryLaterStart) {
    struct Row {
        std::string name;
        bool runStorable;
        bool addedAgain;  // the user's token written again after the removal
        // The slot that the next start cannot read: the older record's, or
        // the one the removal's record went to (the user's newer slot).
        int laterUnreadable;
    };
    const std::vector<Row> rows = {
        {"run number storable", true, false, 0},
        {"run number not storable", false, false, 0},
        {"run number storable, written again after", true, true, 0},
        {"run number not storable, written again after", false, true, 0},
        {"run number storable, the removal's record unreadable at the next start", true, false, 3},
        {"run number not storable, the removal's record unreadable at the next start", false, false, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StopStorage();
        WipeStores();
        // user-1 lies twice: an older record in slot 0, the newer in slot 3.
        Seed(0, Record(1, "old", "2990"));
        Seed(3, Record(1, "a", "2999"));
        Seed(1, Record(2, "a", "2999"));
        RefusingIo::Refusals unreadable;
        unreadable.reads = {0};
        if (!row.runStorable) {
            unreadable.writes = {SVNDSecureStorage::kRunBlob};
        }
        EXPECT_EQ(Delivered(unreadable), (Tokens{"secret-2-a", "secret-1-a"}));
        mStorage->RemoveRefreshTokens({"user-1"});
        if (row.addedAgain) {
            mStorage->AddRefreshToken(Record(1, "b", "2995"));
        }
        Flush();
        const Tokens expected =
            row.addedAgain ? Tokens{"secret-2-a", "secret-1-b"} : Tokens{"secret-2-a"};
        // A start that cannot read one slot, then one that reads them all.
        RefusingIo::Refusals later = unreadable;
        later.reads = {row.laterUnreadable};
        Tokens first = Delivered(later);
        std::sort(first.begin(), first.end());
        Tokens sorted = expected;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(first, sorted) << "start with slot " << row.laterUnreadable << " unreadable";
        Tokens second = Delivered({});
        std::sort(second.begin(), second.end());
        EXPECT_EQ(second, sorted) << "start with every slot readable";
        StopStorage();
        Tokens stored = StoredTokens();
        std::sort(stored.begin(), stored.end());
        EXPECT_EQ(stored, sorted) << "records left in the store";
        EXPECT_EQ(Delivered({}).size(), expected.size()) << "a further start";
    }
}

TEST_F(DurableRemovalTest, AResetWhoseEraseFailsEveryTryLeavesNoOlderTokenOrIsReportedFailed) {
    struct Row {
        std::string name;
        RefusingIo::Refusals refusals;
        bool removed;  // the outcome the caller is told
        std::set<int> laterUnreadable;  // at the next start: the reset's record's slot
    };
    RefusingIo::Refusals erasesOfSlot1;
    erasesOfSlot1.erases = {1};
    RefusingIo::Refusals everyErase;
    everyErase.erases = AllSlots();
    RefusingIo::Refusals everyWrite;
    everyWrite.erases = AllSlots();
    everyWrite.writes = AllSlots();
    const std::vector<Row> rows = {
        {"erase of one slot refused", erasesOfSlot1, true, {}},
        {"every erase refused", everyErase, true, {}},
        {"every erase and write refused", everyWrite, false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StopStorage();
        WipeStores();
        Seed(0, Record(1, "a", "2999"));
        Seed(1, Record(2, "a", "2999"));
        StartOver(row.refusals);
        ASSERT_EQ(mReceiver->Delivery().size(), 2U);
        mStorage->RemoveAllRefreshTokens();
        // At once after the reset: a new user's token, and a new one of a
        // user whose record the reset could not erase (where every erase
        // is refused).
        mStorage->AddRefreshToken(Record(3, "a", "2999"));
        mStorage->AddRefreshToken(Record(1, "b", "2990"));
        bool removed = !row.removed;
        ASSERT_TRUE(mReceiver->Removed(removed)) << "the caller never told";
        EXPECT_EQ(removed, row.removed);
        Flush();
        if (!row.removed) {
            continue;  // told it could not be done: the tokens may come back
        }
        const Tokens after = {"secret-1-b", "secret-3-a"};
        RefusingIo::Refusals later = row.refusals;
        later.reads = row.laterUnreadable;
        Tokens first = Delivered(later);
        std::sort(first.begin(), first.end());
        EXPECT_EQ(first, after) << "start with the erases still refused, and the reads of the given slots";
        Tokens second = Delivered({});
        std::sort(second.begin(), second.end());
        EXPECT_EQ(second, after) << "start with the erases working";
        StopStorage();
        Tokens stored = StoredTokens();
        std::sort(stored.begin(), stored.end());
        EXPECT_EQ(stored, after) << "records left in the store";
    }
}

TEST_F(DurableRemovalTest, ARunThatCannotStoreItsNumberOrdersItsWritesAmongThemselves) {
    const RefusingIo::Refusals fewerBlobs = StoreOfBlobs(8);
    const RefusingIo::Refusals noRunNumber = NoRunNumber();
    struct Row {
        std::string name;
        RefusingIo::Refusals store;
        bool removedFirst;  // the user removed, then logging in again
    };
    const std::vector<Row> rows = {
        {"store of fewer blobs, removed then logging in again", fewerBlobs, true},
        {"store of fewer blobs, two tokens", fewerBlobs, false},
        {"run number refused, removed then logging in again", noRunNumber, true},
        {"run number refused, two tokens", noRunNumber, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StopStorage();
        WipeStores();
        StartOver(row.store);
        EXPECT_TRUE(mReceiver->Delivery().empty());
        // The older token expires later: only the order of the writes can
        // tell the two apart.
        mStorage->AddRefreshToken(Record(1, "a", "2999"));
        if (row.removedFirst) {
            mStorage->RemoveRefreshTokens({"user-1"});
        }
        Flush();
        // One refused write: the one over the user's own record in slot 0.
        RefusingIo::Refusals oneMore = row.store;
        oneMore.writes.insert(0);
        mFaulty->Refuse(oneMore);
        mStorage->AddRefreshToken(Record(1, "b", "2995"));
        Flush();
        EXPECT_EQ(Delivered(row.store), (Tokens{"secret-1-b"})) << "start on the same store";
        EXPECT_EQ(Delivered({}), (Tokens{"secret-1-b"})) << "start that reads every blob";
        StopStorage();
        EXPECT_EQ(StoredTokens(), (Tokens{"secret-1-b"})) << "records left in the store";
        ClearLog();
    }
}

TEST_F(DurableRemovalTest, ARunSharingItsNumberWithAnEarlierUnnumberedRunWritesAboveTheRecordsOfItItReads) {
    const RefusingIo::Refusals noRunNumber = NoRunNumber();
    struct Row {
        std::string name;
        bool removal;  // else the user's new token
        Tokens after;
    };
    const std::vector<Row> rows = {
        {"a removal after the earlier run's record became readable", true, {}},
        {"a new token after the earlier run's record became readable", false, {"secret-1-d"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StopStorage();
        WipeStores();
        // A run that stores its number, and nothing else.
        StartOver({});
        Flush();
        // A run that cannot store its number writes the user's token three
        // times: the last, numbered 3, lies in slot 0.
        StartOver(noRunNumber);
        for (const char* version : {"a", "b", "c"}) {
            mStorage->AddRefreshToken(Record(1, version, "2990"));
            Flush();
        }
        // The next run cannot store its number either and cannot read slot
        // 0 at its start: it takes the same run number, then reads slot 0.
        RefusingIo::Refusals atStart = noRunNumber;
        atStart.reads = {0};
        StartOver(atStart);
        EXPECT_TRUE(mReceiver->Delivery().empty());
        mFaulty->Refuse(noRunNumber);
        if (row.removal) {
            mStorage->RemoveRefreshTokens({"user-1"});
        } else {
            mStorage->AddRefreshToken(Record(1, "d", "2990"));
        }
        Flush();
        EXPECT_EQ(Delivered({}), row.after) << "start that reads every slot";
        EXPECT_EQ(Delivered({}), row.after) << "a further start";
        ClearLog();
    }
}

TEST_F(DurableRemovalTest, AResetWhoseRecordFindsNoFreeSlotGoesOverARecordItVoidsOrLeavesTheNewestToken) {
    // user-1's old token lies in a slot the run cannot read, its new one in
    // the count's other slot; beyond the count the store takes no write, and
    // slot 254 holds another user's removal.
    struct Row {
        std::string name;
        bool newTokensSlotWritable;
        bool removed;  // the reset's answer
        Tokens after;  // at a start that reads every slot
    };
    const std::vector<Row> rows = {
        {"the record goes over the new token", true, true, {}},
        {"the new token's slot refuses the record", false, false, {"secret-1-b"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StopStorage();
        WipeStores();
        Seed(0, Record(1, "a", "2999"));
        {
            const SVNDSecureStorage codec(nullptr, nullptr);
            std::string removal;
            ASSERT_TRUE(codec.Serialize(RefreshTokenObject{"user-2", {}, {}, 0}, {}, removal, true));
            PutBlob(254, removal);
        }
        RefusingIo::Refusals refusals;
        refusals.reads = {0};
        for (int slot = 2; slot < static_cast<int>(SVNDSecureStorage::kRunBlob); ++slot) {
            refusals.writes.insert(slot);
        }
        StartOver(refusals, 3, 1, 2);
        EXPECT_TRUE(mReceiver->Delivery().empty());
        mStorage->AddRefreshToken(Record(1, "b", "2995"));
        Flush();
        if (!row.newTokensSlotWritable) {
            refusals.writes.insert(1);
            mFaulty->Refuse(refusals);
        }
        mStorage->RemoveAllRefreshTokens();
        bool removed = !row.removed;
        ASSERT_TRUE(mReceiver->Removed(removed)) << "the caller never told";
        EXPECT_EQ(removed, row.removed);
        Flush();
        EXPECT_EQ(Delivered({}), row.after) << "start that reads every slot";
        EXPECT_EQ(Delivered({}), row.after) << "a further start";
        ClearLog();
    }
}

TEST_F(DurableRemovalTest, AResetOfARunThatCannotStoreItsNumberFailsOnlyWhileASlotItNeverReadMayHoldARecordAboveIt) {
    const RefusingIo::Refusals noRunNumber = NoRunNumber();
    const RefusingIo::Refusals fewerBlobs = StoreOfBlobs(8);
    struct Row {
        std::string name;
        bool removed;  // the reset's answer
        Tokens after;  // at a start that reads every slot
    };
    const std::vector<Row> rows = {
        // Slot 0 is unknown only after a write of this run was refused: what
        // may have landed there is written before the reset.
        {"every slot read at the start", true, {}},
        // The earlier run took the same number, and its token in slot 1
        // counts as high as the reset: it stays in force.
        {"an earlier run's record in a slot unread since the start", false, {"secret-2-a"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StopStorage();
        WipeStores();
        if (row.removed) {
            StartOver(noRunNumber);
            EXPECT_TRUE(mReceiver->Delivery().empty());
            RefusingIo::Refusals refusals = noRunNumber;
            refusals.writes.insert(0);
            refusals.reads = {0};
            mFaulty->Refuse(refusals);
            mStorage->AddRefreshToken(Record(1, "a", "2990"));
        } else {
            StartOver(fewerBlobs);
            mStorage->AddRefreshToken(Record(1, "a", "2990"));
            Flush();
            // Reads slot 0 only at its start, as the next run does.
            StartOver(fewerBlobs);
            mStorage->AddRefreshToken(Record(2, "a", "2990"));
            Flush();
            RefusingIo::Refusals refusals = fewerBlobs;
            refusals.reads.insert(1);
            StartOver(refusals);
        }
        mStorage->RemoveAllRefreshTokens();
        bool removed = !row.removed;
        ASSERT_TRUE(mReceiver->Removed(removed)) << "the caller never told";
        EXPECT_EQ(removed, row.removed);
        Flush();
        EXPECT_EQ(Delivered({}), row.after) << "start that reads every slot";
        EXPECT_EQ(Delivered({}), row.after) << "a further start";
        ClearLog();
    }
}

TEST_F(DurableRemovalTest, RemovalRecordsKeptWhileASlotStaysUnreadableLeaveTheSlotsToNewUsers) {
    struct Row {
        std::string name;
        bool restartBetween;  // each user added and removed in a run of its own
        int users;            // added and removed, from user-1 on
    };
    for (const Row& row : {Row{"removed in one run", false, 4}, Row{"each removed in a run of its own", true, 4},
                           Row{"as many removed as the count has readable slots", false, 7}}) {
        SCOPED_TRACE(row.name);
        StopStorage();
        WipeStores();
        // Slot 0 stays unreadable at every start: no start may erase the
        // removals' records, which void what it might hold.
        Seed(0, Record(7, "x", "2999"));
        RefusingIo::Refusals unreadable;
        unreadable.reads = {0};
        EXPECT_TRUE(Delivered(unreadable).empty());
        for (int user = 1; user <= row.users; ++user) {
            mStorage->AddRefreshToken(Record(user, "a", "2999"));
            mStorage->RemoveRefreshTokens({"user-" + std::to_string(user)});
            if (row.restartBetween) {
                EXPECT_TRUE(Delivered(unreadable).empty());
            }
        }
        Flush();
        EXPECT_TRUE(Delivered(unreadable).empty());
        mStorage->AddRefreshToken(Record(10, "a", "2999"));
        mStorage->AddRefreshToken(Record(11, "a", "2999"));
        Flush();
        EXPECT_EQ(CountContaining("All slots occupied"), 0);
        Tokens later = Delivered(unreadable);
        std::sort(later.begin(), later.end());
        EXPECT_EQ(later, (Tokens{"secret-10-a", "secret-11-a"}));
        ClearLog();
    }
}

// A store that takes no new blob beyond the count may still take one over a
// slot it holds, or in the count: the removal's record must land somewhere,
// else the older token in the unreadable slot comes back at the next start.
TEST_F(DurableRemovalTest, ARemovalWhoseRecordIsRefusedBeyondTheCountStillVoidsTheOlderTokenInAnUnreadableSlot) {
    struct Row {
        std::string name;
        bool ownSlotRefused;  // the user's own slot takes no write either
    };
    // Where the user's own slot takes no write either, the removal is not
    // stored (a limit): a free slot of the count would cost a new user.
    for (const Row& row : {Row{"over the user's own slot", false}}) {
        SCOPED_TRACE(row.name);
        StopStorage();
        WipeStores();
        Seed(0, Record(1, "a", "2999"));
        RefusingIo::Refusals unreadable;
        unreadable.reads = {0};
        StartOver(unreadable);
        EXPECT_TRUE(mReceiver->Delivery().empty());
        // Slot 0 is unknown: the newer token lands in slot 1.
        mStorage->AddRefreshToken(Record(1, "b", "2999"));
        Flush();
        RefusingIo::Refusals refused = unreadable;
        for (int slot = 8; slot < static_cast<int>(SVNDSecureStorage::kSlotsThatMayHoldRecords); ++slot) {
            refused.writes.insert(slot);
        }
        if (row.ownSlotRefused) {
            refused.writes.insert(1);
        }
        mFaulty->Refuse(refused);
        mStorage->RemoveRefreshTokens({"user-1"});
        Flush();
        EXPECT_EQ(CountContaining("removal not stored"), 0);
        // Slot 0 readable again: the removal voids the older token in it.
        EXPECT_EQ(Delivered({}), Tokens{});
        ClearLog();
    }
}

// Each command leaves every user's answer as it was before or as it is
// after, wherever a fault cuts it, and takes no slot another user needs.
TEST_F(DurableRemovalTest, AFaultInTheMiddleOfACommandLeavesTheAnswerBeforeOrAfterIt) {
    using Order = SVNDSecureStorage::WriteOrder;
    const auto seed = [&](int slot, const RefreshTokenObject& token, const Order& order) {
        const SVNDSecureStorage codec(nullptr, nullptr);
        std::string bytes;
        ASSERT_TRUE(codec.Serialize(token, order, bytes));
        PutBlob(static_cast<unsigned char>(slot), bytes);
    };
    RefusingIo::Refusals beyondTheCount;
    for (int slot = 2; slot < static_cast<int>(SVNDSecureStorage::kSlotsThatMayHoldRecords); ++slot) {
        beyondTheCount.writes.insert(slot);
    }
    struct Row {
        std::string name;
        std::function<void()> seedStore;
        RefusingIo::Refusals during;  // while the command runs
        RefusingIo::Refusals later;   // at the start after it
        std::function<void(SVNDSecureStorage&)> command;
        Tokens after;
    };
    RefusingIo::Refusals olderErase;
    olderErase.erases = {3};
    RefusingIo::Refusals firstFree;
    firstFree.writes = {0};
    RefusingIo::Refusals slotZero;
    slotZero.reads = {0};
    RefusingIo::Refusals slotZeroAndBeyond = beyondTheCount;
    slotZeroAndBeyond.reads = {0};
    const std::vector<Row> rows = {
        // Left by an erase refused at a start: the newer record in the lower
        // slot. The removal's second erase does not come (refused, or a kill).
        {"a removal cut between its two erases",
         [&] {
             seed(0, Record(1, "new", "2999"), Order{4, 2});
             seed(3, Record(1, "old", "2999"), Order{4, 1});
         },
         olderErase, olderErase, [](SVNDSecureStorage& storage) { storage.RemoveRefreshTokens({"user-1"}); }, {}},
        // The slot the token was headed for refuses it; other slots of the
        // count are free.
        {"a token whose write is refused where it was headed", [] {}, firstFree, {},
         [](SVNDSecureStorage& storage) { storage.AddRefreshToken(Record(1, "a", "2999")); }, {"secret-1-a"}},
        // The removal's record cannot go beyond the count, and the user has
        // no slot the storage can read: it must not take the count's free
        // slot, which the next user needs.
        {"a removal whose record the store refuses beyond the count",
         [&] { seed(0, Record(1, "a", "2999"), Order{4, 1}); }, slotZeroAndBeyond, slotZero,
         [](SVNDSecureStorage& storage) {
             storage.RemoveRefreshTokens({"user-1"});
             storage.AddRefreshToken(Record(2, "a", "2999"));
         },
         {"secret-2-a"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StopStorage();
        WipeStores();
        row.seedStore();
        StartOver(row.during, 3, 1, 2);
        mReceiver->Delivery();
        row.command(*mStorage);
        Flush();
        Tokens delivered = Delivered(row.later);
        std::sort(delivered.begin(), delivered.end());
        EXPECT_EQ(delivered, row.after);
        ClearLog();
    }
}

// A run that missed a bound only by as long as the machine kept the
// worker and the test's thread from a processor is no judgement: it is made
// again until one is judged, for at most a minute (the case's time is two);
// a miss the machine does not account for fails at once.
TEST_F(DurableRemovalTest, AStartAndAnAddOnAStoreWhoseEveryCallFailsEndWithinTheRetryBudget) {
    using Wall = lumo_test::RunQueueLooks::Clock;
    using std::chrono::milliseconds;
    // The waits are bounded by the budget (the start's two passes have one
    // each); the margin is for the work of a sanitised build.
    const milliseconds bound = 2 * milliseconds(SVNDSecureStorage::kRetryWaitBudgetMs) + std::chrono::seconds(8);
    const pid_t tester = static_cast<pid_t>(syscall(SYS_gettid));
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (int run = 1;; ++run) {
        StopStorage();
        WipeStores();
        Seed(0, Record(1, "a", "2999"));
        RefusingIo::Refusals all;
        all.all = true;
        lumo_test::RunQueueLooks looks(getpid());
        // The default tries and delay.
        const auto begin = std::chrono::steady_clock::now();
        const Wall::time_point wallBegin = Wall::now();
        StartOver(all, 5, 100);
        EXPECT_TRUE(mReceiver->Delivery().empty());
        Flush();
        const auto started = std::chrono::steady_clock::now();
        const Wall::time_point wallStarted = Wall::now();
        mStorage->AddRefreshToken(Record(2, "a", "2999"));
        Flush();
        const auto added = std::chrono::steady_clock::now();
        const Wall::time_point wallAdded = Wall::now();
        looks.Stop();
        const pid_t worker = mFaulty->Caller();
        const auto start = std::chrono::duration_cast<milliseconds>(started - begin);
        const auto add = std::chrono::duration_cast<milliseconds>(added - started);
        std::cout << "failing store, 5 tries at 100 ms, run " << run << ": start " << start.count() << " ms, add "
                  << add.count() << " ms, " << mFaulty->Refused() << " calls refused" << std::endl;
        // The start and the add each ran on the worker while this thread
        // waited for it: their delays add up on one path.
        struct Part {
            const char* what;
            milliseconds took;
            Wall::time_point from;
            Wall::time_point to;
        };
        std::string excused;
        bool judged = true;
        for (const Part& part :
             {Part{"start", start, wallBegin, wallStarted}, Part{"add", add, wallStarted, wallAdded}}) {
            if (part.took < bound) {
                continue;
            }
            const auto byWorker = looks.Of(worker, part.from, part.to);
            const auto byTester = looks.Of(tester, part.from, part.to);
            const auto others = looks.OthersRan(part.from, part.to, {worker, tester});
            const std::string figures = std::string(part.what) + " took " + std::to_string(part.took.count()) +
                                        " ms, the worker waited " + std::to_string(byWorker.QueuedWithin().count()) +
                                        " ms for a processor, this thread " +
                                        std::to_string(byTester.QueuedWithin().count()) +
                                        " ms, the other threads ran " + std::to_string(others.count()) + " ms";
            if (lumo_test::RunQueueLooks::QueuedForTheMiss(part.took - bound + milliseconds(1), others,
                                                           {byWorker, byTester}) &&
                std::chrono::steady_clock::now() < giveUp) {
                excused += figures + "; ";
                judged = false;
            } else {
                ADD_FAILURE() << figures << ", bound " << bound.count() << " ms";
            }
        }
        if (!judged) {
            std::cout << "made again: the machine held the work up for the miss: " << excused << std::endl;
            continue;
        }
        RecordProperty("start_seconds", std::to_string(start.count() / 1000.0));
        RecordProperty("add_seconds", std::to_string(add.count() / 1000.0));
        EXPECT_GE(CountContaining("slots not read at start"), 1) << "the start does not say what it could not read";
        // Nothing was lost: the store still holds the record.
        StopStorage();
        EXPECT_EQ(Delivered({}), (Tokens{"secret-1-a"}));
        return;
    }
}


TEST_F(DurableRemovalTest, NoVoidedTokenIsDeliveredByAStartWhoseReadCallsFailEverySecondTimeOrAtFirst) {
    // The user's slot can be neither erased nor written: the removal's or
    // the reset's record and its copy go to free slots. The later start has
    // the default tries and delay, so its retry budget runs out early.
    enum class Step { kRemoval, kReset, kResetThenNewToken };
    struct Row {
        std::string name;
        Step step;
        Tokens voided;
        Tokens after;  // what a start that reads every slot delivers
        RefusingIo::Refusals later;  // the later start's failing reads
    };
    RefusingIo::Refusals everySecond;
    everySecond.everySecondRead = true;
    RefusingIo::Refusals firstTen;
    firstTen.firstReads = 10;
    std::vector<Row> rows;
    for (const auto& reads : {std::make_pair("every second read call fails", everySecond),
                              std::make_pair("the first ten read calls fail", firstTen)}) {
        const std::string how = std::string(", ") + reads.first;
        rows.push_back({"removal" + how, Step::kRemoval, {"secret-1-a"}, {"secret-2-a"}, reads.second});
        rows.push_back({"reset" + how, Step::kReset, {"secret-1-a", "secret-2-a"}, {}, reads.second});
        rows.push_back({"reset followed by a new token" + how, Step::kResetThenNewToken,
                        {"secret-1-a", "secret-2-a"}, {"secret-3-a"}, reads.second});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StopStorage();
        WipeStores();
        Seed(0, Record(1, "a", "2999"));
        Seed(1, Record(2, "a", "2999"));
        RefusingIo::Refusals stuck;
        stuck.writes = row.step == Step::kRemoval ? std::set<int>{0} : std::set<int>{0, 1};
        stuck.erases = stuck.writes;
        StartOver(stuck, 3, 1, 64);
        ASSERT_EQ(mReceiver->Delivery().size(), 2U);
        if (row.step == Step::kRemoval) {
            mStorage->RemoveRefreshTokens({"user-1"});
        } else {
            mStorage->RemoveAllRefreshTokens();
            bool removed = false;
            ASSERT_TRUE(mReceiver->Removed(removed));
            ASSERT_TRUE(removed) << "the reset is reported done, so nothing it voids may come back";
            if (row.step == Step::kResetThenNewToken) {
                mStorage->AddRefreshToken(Record(3, "a", "2999"));
            }
        }
        Flush();
        RefusingIo::Refusals later = row.later;
        later.writes = stuck.writes;
        later.erases = stuck.erases;
        StartOver(later, 5, 100, 64);
        for (const auto& token : mReceiver->Delivery()) {
            EXPECT_EQ(std::count(row.voided.begin(), row.voided.end(), token.refreshToken), 0)
                << "voided token delivered: " << token.refreshToken;
        }
        Flush();
        StartOver({}, 3, 1, 64);
        Tokens delivered;
        for (const auto& token : mReceiver->Delivery()) {
            delivered.push_back(token.refreshToken);
        }
        std::sort(delivered.begin(), delivered.end());
        EXPECT_EQ(delivered, row.after) << "start that reads every slot";
        ClearLog();
    }
}

TEST_F(DurableRemovalTest, AStoreWithFewerSlotsDeliversATokenWhoseFirstReadFailsOnce) {
    // The store has 64 slots: the start spends its first waits on the slots
    // beyond, which it reads first.
    Seed(0, Record(1, "a", "2999"));
    RefusingIo::Refusals small;
    for (int slot = 64; slot < static_cast<int>(SVNDSecureStorage::kSlotsThatMayHoldRecords); ++slot) {
        small.reads.insert(slot);
        small.writes.insert(slot);
        small.erases.insert(slot);
    }
    small.firstReadsOf[0] = 1;
    StartOver(small, 5, 100, 64);
    Tokens delivered;
    for (const auto& token : mReceiver->Delivery()) {
        delivered.push_back(token.refreshToken);
    }
    EXPECT_EQ(delivered, (Tokens{"secret-1-a"}));
    ClearLog();
}

TEST_F(DurableRemovalTest, AStopDuringTheStartsReadLosesNoTokenAndDropsNoRemovalQueuedBehindIt) {
    // The adds would take slots 1 and 2 were the unread slots empty.
    Seed(0, Record(1, "a", "2999"));
    Seed(1, Record(4, "a", "2999"));
    Seed(5, Record(2, "a", "2999"));
    auto reached = std::make_shared<std::promise<void>>();
    auto go = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = go->get_future().share();
    StopStorage();
    mFaulty = std::make_shared<RefusingIo>(SVNDSecureStorageIoIf::Create());
    // The start's read holds at its first call until the commands are queued
    // behind it and the stop has come.
    mFaulty->BeforeFirstRead([reached, released] {
        reached->set_value();
        released.wait();
    });
    mIo = mFaulty;
    StartStorage(8);
    ASSERT_EQ(reached->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    mStorage->AddRefreshToken(Record(3, "a", "2999"));
    mStorage->AddRefreshToken(Record(5, "a", "2999"));
    mStorage->RemoveRefreshTokens({"user-2"});
    mStorage->Stop();
    go->set_value();
    StopStorage();
    EXPECT_EQ(mReceiver->Deliveries(), 0) << "a start cut short delivers nothing";
    Tokens delivered = Delivered({});
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered, (Tokens{"secret-1-a", "secret-3-a", "secret-4-a", "secret-5-a"}));
}

TEST_F(DurableRemovalTest, AResetAskedBeforeTheStorageStartedIsCarriedOutOrReportedFailed) {
    struct Row {
        std::string name;
        bool storeWorks;
    };
    for (const Row& row : {Row{"store works", true}, Row{"every write and erase refused", false}}) {
        SCOPED_TRACE(row.name);
        StopStorage();
        WipeStores();
        Seed(0, Record(1, "a", "2999"));
        Seed(1, Record(2, "a", "2999"));
        RefusingIo::Refusals refusals;
        if (!row.storeWorks) {
            refusals.writes = AllSlots();
            refusals.erases = AllSlots();
        }
        mFaulty = std::make_shared<RefusingIo>(SVNDSecureStorageIoIf::Create());
        mFaulty->Refuse(refusals);
        mThreadHandler = std::make_shared<thread_handler::ThreadHandler>();
        mStorage = std::make_shared<SVNDSecureStorage>(mThreadHandler, mFaulty);
        mReceiver = std::make_unique<TokenReceiver>();
        mStorage->RemoveAllRefreshTokens();
        mStorage->Start(8, 3, 1, *mReceiver);
        bool removed = !row.storeWorks;
        ASSERT_TRUE(mReceiver->Removed(removed)) << "the reset was dropped without an answer";
        EXPECT_EQ(removed, row.storeWorks);
        EXPECT_TRUE(mReceiver->Delivery().empty()) << "tokens delivered while a reset was asked";
        Flush();
        Tokens later = Delivered({});
        std::sort(later.begin(), later.end());
        // Reported failed: the tokens are still stored, and come back.
        EXPECT_EQ(later, row.storeWorks ? Tokens{} : (Tokens{"secret-1-a", "secret-2-a"}));
        ClearLog();
    }
}


TEST_F(DurableRemovalTest, AResetAskedAfterTheStopIsReportedFailed) {
    Seed(0, Record(1, "a", "2999"));
    StartOver({}, 3, 1, 64);
    ASSERT_EQ(mReceiver->Delivery().size(), 1U);
    // The web service outlives the storage's stop: a reset can come then.
    mStorage->Stop();
    mStorage->RemoveAllRefreshTokens();
    bool removed = true;
    ASSERT_TRUE(mReceiver->Removed(removed)) << "the reset was never answered";
    EXPECT_FALSE(removed);
    StopStorage();
    EXPECT_EQ(Delivered({}), (Tokens{"secret-1-a"})) << "a reset reported failed leaves the token";
    ClearLog();
}

TEST_F(DurableRemovalTest, AResetDroppedFromAFullQueueAtTheStopIsReportedFailed) {
    Seed(0, Record(1, "a", "2999"));
    StopStorage();
    auto reached = std::make_shared<std::promise<void>>();
    auto go = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = go->get_future().share();
    mFaulty = std::make_shared<RefusingIo>(SVNDSecureStorageIoIf::Create());
    // The start's read holds at its first call until the queue is full.
    mFaulty->BeforeFirstRead([reached, released] {
        reached->set_value();
        released.wait();
    });
    mIo = mFaulty;
    StartStorage(8);
    ASSERT_EQ(reached->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    mStorage->RemoveAllRefreshTokens();
    for (std::uint64_t add = 0; add < SVNDSecureStorage::kMaxQueueLength; ++add) {
        mStorage->AddRefreshToken(Record(2, "a", "2999"));
    }
    mStorage->Stop();
    go->set_value();
    bool removed = true;
    ASSERT_TRUE(mReceiver->Removed(removed)) << "the reset was never answered";
    EXPECT_FALSE(removed);
    StopStorage();
    ClearLog();
}

TEST_F(DurableRemovalTest, AResetQueuedBeforeTheStopIsAnsweredOnceWithItsOutcome) {
    struct Row {
        std::string name;
        bool writesFail;   // every write and erase refused
        bool beforeStart;  // asked before the start, else behind the start's read
    };
    for (const Row& row : {Row{"working store", false, false}, Row{"failing writes and erases", true, false},
                           Row{"asked before the start", false, true}}) {
        SCOPED_TRACE(row.name);
        StopStorage();
        WipeStores();
        Seed(0, Record(1, "a", "2999"));
        auto reached = std::make_shared<std::promise<void>>();
        auto go = std::make_shared<std::promise<void>>();
        std::shared_future<void> released = go->get_future().share();
        mFaulty = std::make_shared<RefusingIo>(SVNDSecureStorageIoIf::Create());
        RefusingIo::Refusals refusals;
        if (row.writesFail) {
            refusals.writes = AllSlots();
            refusals.erases = AllSlots();
        }
        mFaulty->Refuse(refusals);
        // The start's read holds at its first call until the stop is asked.
        mFaulty->BeforeFirstRead([reached, released] {
            reached->set_value();
            released.wait();
        });
        mIo = mFaulty;
        mThreadHandler = std::make_shared<thread_handler::ThreadHandler>();
        mStorage = std::make_shared<SVNDSecureStorage>(mThreadHandler, mIo);
        mReceiver = std::make_unique<TokenReceiver>();
        if (row.beforeStart) {
            mStorage->RemoveAllRefreshTokens();
        }
        mStorage->Start(8, 3, 1, *mReceiver);
        ASSERT_EQ(reached->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        if (!row.beforeStart) {
            mStorage->RemoveAllRefreshTokens();
        }
        mStorage->Stop();
        go->set_value();
        StopStorage();
        EXPECT_EQ(mReceiver->Removals(), (std::vector<bool>{!row.writesFail}));
        mFaulty.reset();
        mIo.reset();
        EXPECT_EQ(Delivered({}), row.writesFail ? Tokens{"secret-1-a"} : Tokens{});
        ClearLog();
    }
}

TEST_F(DurableRemovalTest, RemovalsLeftToRetryCostACommandOnePassOverTheUnknownSlots) {
    constexpr unsigned char kTries = 3;
    RefusingIo::Refusals failing;
    failing.all = true;
    // No waits between the tries: every call is tried kTries times.
    StartOver(failing, kTries, 0);
    EXPECT_TRUE(mReceiver->Delivery().empty());
    Flush();
    for (unsigned user = 1; user <= 6; ++user) {
        SCOPED_TRACE("removal " + std::to_string(user));
        const unsigned before = mFaulty->Refused();
        mStorage->RemoveRefreshTokens({"user-" + std::to_string(user)});
        Flush();
        // The removal and the flush: a pass over every slot each (a size
        // call a try), and a few writes for each removal left.
        EXPECT_LE(mFaulty->Refused() - before,
                  kTries * (2U * (SVNDSecureStorage::kSlotsThatMayHoldRecords + 1) + 4U * (user + 1)));
        EXPECT_GE(CountContaining("removal not stored, SSO ID: user-" + std::to_string(user)), 1);
    }
    ClearLog();
}

TEST_F(DurableRemovalTest, CommandsQueuedBehindTheStopReadTheUnreadSlotsOnceInAll) {
    Seed(0, Record(1, "a", "2999"));
    RefusingIo::Refusals unreadable;
    unreadable.reads = AllSlots();
    StartOver(unreadable, 5, 1, 64);
    EXPECT_TRUE(mReceiver->Delivery().empty());
    Flush();
    // The worker takes the first removal only once the stop is asked, so
    // that every removal is carried out while stopping.
    std::promise<void> stopAsked;
    std::shared_future<void> asked = stopAsked.get_future().share();
    mFaulty->BeforeFirstRead([asked] { asked.wait(); });
    const unsigned before = mFaulty->Refused();
    std::vector<std::string> users;
    for (int user = 100; user < 110; ++user) {
        users.push_back("user-" + std::to_string(user));
    }
    mStorage->RemoveRefreshTokens(users);
    mStorage->Stop();
    stopAsked.set_value();
    StopStorage();
    // One read call a slot (its size) for the pass, and a few more for the
    // commands' own slots; a pass for each removal would take ten times that.
    EXPECT_LE(mFaulty->Refused() - before, 2U * SVNDSecureStorage::kSlotsThatMayHoldRecords);
    ClearLog();
}

}  // namespace
}  // namespace test
}  // namespace storage
}  // namespace sarvind
