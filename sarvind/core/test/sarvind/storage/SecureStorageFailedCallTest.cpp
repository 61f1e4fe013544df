#include "sarvind/storage/StorageTestSupport.h"

#include "trelk/sec/crypto/testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Every call of the slot I/O failing on each of its tries, at each step of a
// user's life in the storage, followed by a restart: whatever the outcome
// of the failed call, a removed user leaves no record, a user's delivered
// record is the newest one written, and one user has one slot.

namespace sarvind {
namespace storage {
namespace test {
namespace {

namespace testing = trelk::sec::crypto::testing;

constexpr unsigned char kSlots = 8;
constexpr unsigned char kTries = 3;

enum class Call { kSize, kRead, kWrite, kErase };
// What a failed call did: nothing, or its work, and only the answer was lost.
enum class Outcome { kRefused, kLandedButFailed };

std::string Name(Call call) {
    switch (call) {
    case Call::kSize:
        return "size";
    case Call::kRead:
        return "read";
    case Call::kWrite:
        return "write";
    case Call::kErase:
        return "erase";
    }
    return "?";
}

testing::Operation OperationOf(Call call) {
    switch (call) {
    case Call::kSize:
        return testing::Operation::kGetValueBlobSize;
    case Call::kRead:
        return testing::Operation::kReadValueBlob;
    case Call::kWrite:
        return testing::Operation::kStoreValueBlob;
    case Call::kErase:
        break;
    }
    return testing::Operation::kDeleteValueBlob;
}

// The slot I/O on the crypto service, counting its calls by kind, and
// failing a chosen run of them: a refused call is failed by the crypto
// service itself; a call that lands is carried out and its success lost.
class FaultyIo : public SVNDSecureStorageIoIf {
public:
    explicit FaultyIo(std::shared_ptr<SVNDSecureStorageIoIf> io) : mIo(std::move(io)) {}

    // After `skip` more calls of the kind, the next `count` of it fail.
    void Arm(Call call, unsigned skip, unsigned count, Outcome outcome) {
        std::lock_guard<std::mutex> lock(mMutex);
        mFault = Fault{call, skip, count, outcome};
        mFailed = 0;
    }
    // Stops failing calls; the number of calls that failed.
    unsigned Disarm() {
        std::lock_guard<std::mutex> lock(mMutex);
        mFault.count = 0;
        return mFailed;
    }
    // Calls by kind since the last time this was asked.
    std::map<Call, unsigned> TakeCounts() {
        std::lock_guard<std::mutex> lock(mMutex);
        return std::exchange(mCounts, {});
    }

    bool Initialize() override { return mIo->Initialize(); }
    void Deinitialize() override { mIo->Deinitialize(); }
    bool Write(unsigned char slot, const unsigned char* data, unsigned long length) override {
        return Carry(length == 1 ? Call::kErase : Call::kWrite, [&] { return mIo->Write(slot, data, length); });
    }
    bool Read(unsigned char slot, unsigned char* buffer, unsigned long* length) override {
        return Carry(Call::kRead, [&] { return mIo->Read(slot, buffer, length); });
    }
    bool GetSize(unsigned char slot, unsigned long* size) override {
        return Carry(Call::kSize, [&] { return mIo->GetSize(slot, size); });
    }

private:
    struct Fault {
        Call call = Call::kSize;
        unsigned skip = 0;
        unsigned count = 0;
        Outcome outcome = Outcome::kRefused;
    };

    bool Carry(Call call, const std::function<bool()>& io) {
        bool fail = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mCounts[call];
            if (mFault.count > 0 && mFault.call == call) {
                if (mFault.skip > 0) {
                    --mFault.skip;
                } else {
                    --mFault.count;
                    ++mFailed;
                    fail = true;
                    if (mFault.outcome == Outcome::kRefused) {
                        testing::FailNext(OperationOf(call), 1);
                    }
                }
            }
        }
        return io() && !fail;
    }

    std::shared_ptr<SVNDSecureStorageIoIf> mIo;
    std::mutex mMutex;
    Fault mFault;
    unsigned mFailed = 0;
    std::map<Call, unsigned> mCounts;
};

// A record of a version. The expiry date says nothing of the order of the
// writes: "old" expires before "a", but the rewrite "b" got a shorter
// lifetime and expires before "a" too, and "back" was written with the clock
// set back, so it expires before them all.
RefreshTokenObject Record(int user, const std::string& version) {
    static const std::map<std::string, std::string> kYears = {
        {"back", "2980"}, {"old", "2990"}, {"a", "2999"}, {"b", "2995"}};
    const std::string id = std::to_string(user);
    return RefreshTokenObject{"user-" + id, "secret-" + id + "-" + version, kYears.at(version) + "-01-01T00:00:00Z",
                              3600 + user};
}

// One step after the start: tokens added, users removed, or all removed.
struct Act {
    std::string name;
    std::vector<RefreshTokenObject> adds;
    std::vector<std::string> removes;
    bool removeAll;
};

Act Start() {
    return Act{"start", {}, {}, false};
}
Act Add(const RefreshTokenObject& token, const std::string& what) {
    return Act{what + " " + token.ssoId, {token}, {}, false};
}
Act Remove(const std::vector<std::string>& ids) {
    return Act{"removal of " + ids.front(), {}, ids, false};
}
Act RemoveAll() {
    return Act{"removal of all", {}, {}, true};
}

struct Scenario {
    std::string name;
    std::map<int, RefreshTokenObject> seed;  // what lies in the store, by slot
    std::vector<Act> acts;                   // the first is the start
    int untouchedSlot;                       // a slot only a removal of all concerns
};

struct Case {
    std::size_t step = 0;
    Call call = Call::kSize;
    unsigned skip = 0;  // calls of the kind in that step that go through first
    Outcome outcome = Outcome::kRefused;
    bool faulty = false;
};

std::string Describe(const Scenario& scenario, const Case& c) {
    if (!c.faulty) {
        return scenario.name + ": no failure";
    }
    return scenario.name + ": " + Name(c.call) + " #" + std::to_string(c.skip + 1) + " of " +
           scenario.acts[c.step].name + (c.outcome == Outcome::kRefused ? ", refused" : ", landed but failed");
}

class SecureStorageFailedCallTest : public StorageTest {
protected:
    // The records in the store, in slot order.
    std::vector<RefreshTokenObject> Stored() {
        const SVNDSecureStorage codec(nullptr, nullptr);
        std::vector<RefreshTokenObject> records;
        for (const auto& blob : Blobs()) {
            RefreshTokenObject token;
            EXPECT_TRUE(codec.Deserialize(token, reinterpret_cast<const unsigned char*>(blob.second.data()),
                                          blob.second.size()))
                << "slot " << blob.first;
            records.push_back(token);
        }
        return records;
    }

    // Runs the scenario over a fresh store with the one failure, then
    // restarts without failures; checks what is delivered and stored.
    // Returns the calls of each step (counted on a run without failure).
    std::vector<std::map<Call, unsigned>> Run(const Scenario& scenario, const Case& c) {
        SCOPED_TRACE(Describe(scenario, c));
        StopStorage();
        WipeStores();
        const SVNDSecureStorage codec(nullptr, nullptr);
        for (const auto& seed : scenario.seed) {
            std::string bytes;
            EXPECT_TRUE(codec.Serialize(seed.second, bytes));
            PutBlob(static_cast<unsigned char>(seed.first), bytes);
        }
        const std::string untouched = BlobFile(scenario.untouchedSlot);

        // The newest record written of each user that has one, and who was
        // removed since. The seeds are records of an earlier version, which
        // carry no write order: of those the later expiry is the newest.
        std::map<std::string, RefreshTokenObject> newest;
        std::map<std::string, RefreshTokenObject> refusedWrites;
        std::set<std::string> live;
        bool oneSlotEach = true;
        for (const auto& seed : scenario.seed) {
            oneSlotEach = live.insert(seed.second.ssoId).second && oneSlotEach;
            const auto known = newest.emplace(seed.second.ssoId, seed.second);
            if (known.first->second.expiryDate < seed.second.expiryDate) {
                known.first->second = seed.second;
            }
        }
        std::set<std::string> removed;
        bool refusedRemoval = false;
        bool reset = false;  // every slot was concerned since

        auto io = std::make_shared<FaultyIo>(SVNDSecureStorageIoIf::Create());
        mIo = io;
        std::vector<std::map<Call, unsigned>> counts;
        for (std::size_t step = 0; step < scenario.acts.size(); ++step) {
            const Act& act = scenario.acts[step];
            const bool failing = c.faulty && c.step == step;
            if (failing) {
                io->Arm(c.call, c.skip, kTries, c.outcome);
            }
            if (step == 0) {
                StartStorage(kSlots, kTries, 1);
                mReceiver->Delivery();
            } else {
                for (const auto& token : act.adds) {
                    mStorage->AddRefreshToken(token);
                }
                if (!act.removes.empty()) {
                    mStorage->RemoveRefreshTokens(act.removes);
                }
                if (act.removeAll) {
                    mStorage->RemoveAllRefreshTokens();
                }
            }
            Flush();
            if (failing) {
                EXPECT_EQ(io->Disarm(), kTries) << "the failure did not hit every try";
            }
            counts.push_back(io->TakeCounts());
            reset = reset || act.removeAll;
            if (oneSlotEach) {
                // Not even for a while does a user hold two slots.
                std::set<std::string> holders;
                for (const auto& token : Stored()) {
                    if (token.refreshToken.empty()) {
                        continue;  // a removal's record, which holds no token
                    }
                    EXPECT_TRUE(holders.insert(token.ssoId).second) << token.ssoId << " in two slots after "
                                                                     << act.name;
                }
            }
            if (!reset) {
                EXPECT_EQ(BlobFile(scenario.untouchedSlot), untouched) << "slot of an unconcerned user touched";
            }

            const bool writeRefused = failing && c.call == Call::kWrite && c.outcome == Outcome::kRefused;
            for (const auto& token : act.adds) {
                live.insert(token.ssoId);
                removed.erase(token.ssoId);
                // A write refused on every try goes to the next free slot:
                // the token is stored, or the older one stays.
                if (!writeRefused) {
                    newest[token.ssoId] = token;
                } else {
                    refusedWrites[token.ssoId] = token;
                }
            }
            std::vector<std::string> gone = act.removes;
            if (act.removeAll) {
                gone.assign(live.begin(), live.end());
            }
            for (const auto& id : gone) {
                live.erase(id);
                removed.insert(id);
            }
            refusedRemoval = refusedRemoval || (failing && c.call == Call::kErase &&
                                                c.outcome == Outcome::kRefused && !gone.empty());
        }
        StopStorage();
        mIo.reset();

        StartStorage(kSlots, kTries, 1);
        const std::vector<RefreshTokenObject> delivered = mReceiver->Delivery();
        Flush();
        StopStorage();
        const std::vector<RefreshTokenObject> stored = Stored();

        // One slot per user, holding what was delivered.
        EXPECT_EQ(stored, delivered);
        std::set<std::string> users;
        int survivors = 0;
        for (const auto& token : delivered) {
            EXPECT_TRUE(users.insert(token.ssoId).second) << token.ssoId << " delivered twice";
            const auto written = newest.find(token.ssoId);
            const auto refusedWrite = refusedWrites.find(token.ssoId);
            EXPECT_TRUE((written != newest.end() && token == written->second) ||
                        (refusedWrite != refusedWrites.end() && token == refusedWrite->second))
                << "not the newest record of " << token.ssoId;
            survivors += removed.count(token.ssoId) > 0 ? 1 : 0;
        }
        for (const auto& id : live) {
            if (newest.count(id) > 0) {
                EXPECT_EQ(users.count(id), 1U) << id << " lost";
            }
        }
        // Not even a removal whose erase was refused on every try leaves a
        // record that a start delivers: the removal is stored over it.
        EXPECT_EQ(survivors, 0) << "a removed user's record remains"
                                << (refusedRemoval ? " after a refused erase" : "");
        if (!reset) {
            EXPECT_EQ(BlobFile(scenario.untouchedSlot), untouched) << "slot of an unconcerned user touched";
        }
        EXPECT_EQ(CountContaining("secret-"), 0) << "refresh token logged";
        ClearLog();
        return counts;
    }

    void RunTable(const Scenario& scenario) {
        const std::vector<std::map<Call, unsigned>> counts = Run(scenario, Case{});
        int cases = 0;
        for (std::size_t step = 0; step < counts.size(); ++step) {
            for (const auto& calls : counts[step]) {
                std::vector<Outcome> outcomes = {Outcome::kRefused};
                if (calls.first == Call::kWrite || calls.first == Call::kErase) {
                    outcomes.push_back(Outcome::kLandedButFailed);
                }
                for (const Outcome outcome : outcomes) {
                    for (unsigned skip = 0; skip < calls.second; ++skip) {
                        // The start reads every slot that may hold a record,
                        // far past the count; those past the seeds and the
                        // count lie empty alike, and the last of them (with
                        // the run number's read after it) stands for all.
                        if (calls.first == Call::kSize && skip > kSlots && skip + 2 < calls.second) {
                            continue;
                        }
                        Run(scenario, Case{step, calls.first, skip, outcome, true});
                        ++cases;
                    }
                }
            }
        }
        // Start, the adds and the removals each made calls.
        EXPECT_GE(cases, 10);
    }
};

TEST_F(SecureStorageFailedCallTest, EveryFailingCallKeepsOneNewestRecordPerUserAndNoneOfARemovedUser) {
    const std::vector<std::pair<std::string, std::map<int, RefreshTokenObject>>> seeds = {
        {"one slot per user", {{0, Record(1, "a")}, {1, Record(2, "a")}, {2, Record(3, "a")}}},
        {"user-1 also in a lower slot, older",
         {{0, Record(1, "old")}, {1, Record(2, "a")}, {2, Record(3, "a")}, {3, Record(1, "a")}}},
    };
    const std::vector<std::pair<std::string, std::vector<Act>>> lives = {
        {"user changes",
         {Start(), Add(Record(1, "b"), "rewrite of"), Remove({"user-2"}), Add(Record(4, "a"), "new"),
          Remove({"user-4"})}},
        {"reset", {Start(), Add(Record(4, "a"), "new"), RemoveAll(), Add(Record(5, "a"), "new")}},
        {"clock set back",
         {Start(), Add(Record(1, "back"), "rewrite with the clock set back of"), Add(Record(4, "a"), "new"),
          Add(Record(4, "back"), "rewrite with the clock set back of")}},
    };
    for (const auto& seed : seeds) {
        for (const auto& life : lives) {
            RunTable(Scenario{life.first + ", " + seed.first, seed.second, life.second, 2});
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace storage
}  // namespace sarvind
