// The order of a user's records across runs when the run number is lost,
// damaged, cannot be read or cannot be written, alone or together, and the
// user's slot cannot be read in the same run: the token written last is the
// one delivered at every later start.

#include "sarvind/storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sarvind {
namespace storage {
namespace test {
namespace {

// The slot I/O on the crypto service, with chosen slots failing every call:
// their size cannot be read, or nothing can be written to them.
class SlotFaultIo : public SVNDSecureStorageIoIf {
public:
    SlotFaultIo() : mIo(SVNDSecureStorageIoIf::Create()) {}

    void Set(std::set<unsigned char> unreadable, std::set<unsigned char> unwritable) {
        std::lock_guard<std::mutex> lock(mMutex);
        mUnreadable = std::move(unreadable);
        mUnwritable = std::move(unwritable);
    }

    bool Initialize() override { return mIo->Initialize(); }
    void Deinitialize() override { mIo->Deinitialize(); }
    bool Write(unsigned char slot, const unsigned char* data, unsigned long length) override {
        return !Fails(mUnwritable, slot) && mIo->Write(slot, data, length);
    }
    bool Read(unsigned char slot, unsigned char* buffer, unsigned long* length) override {
        return !Fails(mUnreadable, slot) && mIo->Read(slot, buffer, length);
    }
    bool GetSize(unsigned char slot, unsigned long* size) override {
        return !Fails(mUnreadable, slot) && mIo->GetSize(slot, size);
    }

private:
    bool Fails(const std::set<unsigned char>& slots, unsigned char slot) {
        std::lock_guard<std::mutex> lock(mMutex);
        return slots.count(slot) != 0;
    }

    std::shared_ptr<SVNDSecureStorageIoIf> mIo;
    std::mutex mMutex;
    std::set<unsigned char> mUnreadable;
    std::set<unsigned char> mUnwritable;
};

class StorageWriteOrderTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        mIo = mFaults;
    }

    std::shared_ptr<SlotFaultIo> mFaults = std::make_shared<SlotFaultIo>();
};

// What became of the run number before the run under test.
enum class RunNumberState { kSound, kLost, kDamaged, kUnreadable };

struct OrderCase {
    RunNumberState runNumber;
    bool unwritable;  // the run number cannot be written in the run under test
    bool slotUnread;  // nor can the user's slot be read in it
    // The next run cannot read the record the run under test wrote, stores
    // its own number and writes the user's token once more: that one is
    // the newest then.
    bool nextRunWritesUnread;
};

std::string OrderCaseName(const OrderCase& c) {
    static const char* const kNames[] = {"sound", "lost", "damaged", "unreadable"};
    return std::string("run number ") + kNames[static_cast<int>(c.runNumber)] +
           (c.unwritable ? ", unwritable" : "") + (c.slotUnread ? ", user's slot unread" : "") +
           (c.nextRunWritesUnread ? ", next run writes with that record unread" : "");
}

// A first run writes three tokens of user 1; the run under test meets the
// faults and writes "new". The older tokens expire later and their texts
// sort after "new"'s, so neither expiry nor content can pick it: only the
// order of the writes can.
TEST_F(StorageWriteOrderTest, TheTokenWrittenLastIsDeliveredAtEveryLaterStartWhateverFailedInItsRun) {
    std::vector<OrderCase> cases;
    for (const RunNumberState runNumber : {RunNumberState::kSound, RunNumberState::kLost, RunNumberState::kDamaged, RunNumberState::kUnreadable}) {
        for (const bool unwritable : {false, true}) {
            for (const bool slotUnread : {false, true}) {
                cases.push_back(OrderCase{runNumber, unwritable, slotUnread, false});
            }
        }
    }
    // The record written without a stored run number, unread by the next
    // run, which stores the same number that run could not.
    cases.push_back(OrderCase{RunNumberState::kSound, true, false, true});
    cases.push_back(OrderCase{RunNumberState::kSound, true, true, true});

    RefreshTokenObject newToken = Token(1, "new");
    newToken.expiryDate = "2990-01-01T00:00:00Z";
    RefreshTokenObject newerToken = Token(1, "newer");
    newerToken.expiryDate = "2980-01-01T00:00:00Z";
    const std::string runBlobFile = mDirectory + "/stores/SarvindStorage/255.blob";
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(OrderCaseName(c));
        StopStorage();
        WipeStores();
        mFaults->Set({}, {});
        ClearLog();

        StartStorage();
        EXPECT_TRUE(mReceiver->Delivery().empty());
        for (const char* version : {"x1", "x2", "x3"}) {
            mStorage->AddRefreshToken(Token(1, version));
        }
        StopStorage();
        ASSERT_EQ(BlobSlots(), (std::vector<int>{0}));

        std::set<unsigned char> unreadable;
        std::set<unsigned char> unwritable;
        if (c.runNumber == RunNumberState::kLost) {
            ASSERT_EQ(std::remove(runBlobFile.c_str()), 0);
        } else if (c.runNumber == RunNumberState::kDamaged) {
            PutBlob(SVNDSecureStorage::kRunBlob, "abc");
        } else if (c.runNumber == RunNumberState::kUnreadable) {
            unreadable.insert(SVNDSecureStorage::kRunBlob);
        }
        if (c.unwritable) {
            unwritable.insert(SVNDSecureStorage::kRunBlob);
        }
        if (c.slotUnread) {
            unreadable.insert(0);
        }
        mFaults->Set(unreadable, unwritable);
        StartStorage();
        EXPECT_EQ(mReceiver->Delivery(), c.slotUnread ? std::vector<RefreshTokenObject>{}
                                                      : std::vector<RefreshTokenObject>{Token(1, "x3")});
        mStorage->AddRefreshToken(newToken);
        Flush();
        // The new token in a slot of its own; the older record goes unless
        // its slot could not be read.
        const std::vector<int> slots = BlobSlots();
        EXPECT_EQ(slots.size(), c.slotUnread ? 2U : 1U);
        int newSlot = -1;
        for (const auto& blob : Blobs()) {
            RefreshTokenObject token;
            if (SVNDSecureStorage::Deserialize(token, reinterpret_cast<const unsigned char*>(blob.second.data()),
                                               blob.second.size()) &&
                token == newToken) {
                newSlot = blob.first;
            }
        }
        ASSERT_GE(newSlot, 0);
        StopStorage();

        RefreshTokenObject last = newToken;
        if (c.nextRunWritesUnread) {
            mFaults->Set({static_cast<unsigned char>(newSlot)}, {});
            StartStorage();
            EXPECT_EQ(mReceiver->Delivery(), c.slotUnread ? std::vector<RefreshTokenObject>{Token(1, "x3")}
                                                          : std::vector<RefreshTokenObject>{});
            mStorage->AddRefreshToken(newerToken);
            Flush();
            EXPECT_EQ(BlobSlots().size(), 2U);
            StopStorage();
            last = newerToken;
        }

        mFaults->Set({}, {});
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE("later start " + std::to_string(start));
            EXPECT_EQ(Restart(), std::vector<RefreshTokenObject>{last});
            Flush();
            EXPECT_EQ(BlobSlots().size(), 1U);
        }
        // The run number is sound again.
        ClearLog();
        EXPECT_EQ(Restart(), std::vector<RefreshTokenObject>{last});
        EXPECT_EQ(CountContaining("SVNDSecureStorage: run number"), 0);
    }
}

}  // namespace
}  // namespace test
}  // namespace storage
}  // namespace sarvind
