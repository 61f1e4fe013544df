/*
 * Checks MessageStorage, which holds up to ten publish, subscribe and unsubscribe requests and
 * reports resends and drops through a callback interface. Tests store requests with ids drawn from
 * a shared pool, move a hand-set clock forward, and compare the events that the recording callback
 * collected. Reports can come from the storing thread or from the storage's own handler thread, so
 * tests that depend on the handler wait for its clock reads or its events before they check.
 * Expected ids rely on a new pool handing out 1, 2, 3 and so on in the order the messages are
 * created.
 */
#include "corvane/MessageStorage.h"

#include "PubSubTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ara::log::LogLevel;
using lumo_test::WaitFor;
using pubsub_testing::LogRecorder;
using Strings = std::vector<std::string>;

// Turns each callback into a line of text with the packet id, so one comparison checks the kind,
// the id and the order of events. The list is guarded by a mutex because the handler thread may
// add to it while the test thread reads it.
class Recorder : public MessageStorageCallbackIf {
public:
    void SendStoredPublish(std::shared_ptr<PublishMessage> m) override { Add("resend publish " + Id(m->packetId)); }
    void SendStoredSubscribe(std::shared_ptr<SubscribeMessage> m) override { Add("resend subscribe " + Id(m->packetId)); }
    void SendStoredUnsubscribe(std::shared_ptr<UnsubscribeMessage> m) override {
        Add("resend unsubscribe " + Id(m->packetId));
    }
    void StoredPublishRemoved(std::shared_ptr<PublishMessage> m) override { Add("dropped publish " + Id(m->packetId)); }
    void StoredSubscribeRemoved(std::shared_ptr<SubscribeMessage> m) override {
        Add("dropped subscribe " + Id(m->packetId));
    }
    void StoredUnsubscribeRemoved(std::shared_ptr<UnsubscribeMessage> m) override {
        Add("dropped unsubscribe " + Id(m->packetId));
    }
    // Empties the list while reading it, so each check sees only the events since the previous
    // call.
    Strings Take() {
        std::lock_guard<std::mutex> lock(mutex);
        Strings taken;
        taken.swap(events);
        return taken;
    }
    std::size_t Size() {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    }

private:
    static std::string Id(unsigned short id) { return std::to_string(id); }
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
    std::mutex mutex;
    Strings events;
};

class MessageStorageTest : public ::testing::Test {
protected:
    // The default stamp lies far beyond the starting clock of 1000, so such a publish does not
    // expire in these tests. The id is taken here, when the message is made, not when it is
    // stored.
    std::shared_ptr<PublishMessage> Publish(long expiration = 1000000) {
        auto m = std::make_shared<PublishMessage>();
        m->packetId = pool->GetNewId();
        m->topic = "p";
        m->params.setExpirationTimeStamp(expiration);
        return m;
    }
    std::shared_ptr<SubscribeMessage> Subscribe(const std::string& topic = "s") {
        auto m = std::make_shared<SubscribeMessage>();
        m->packetId = pool->GetNewId();
        m->topic = topic;
        return m;
    }
    std::shared_ptr<UnsubscribeMessage> Unsubscribe(const std::string& topic = "s") {
        auto m = std::make_shared<UnsubscribeMessage>();
        m->packetId = pool->GetNewId();
        m->topic = topic;
        return m;
    }
    // Waits until the handler thread has made two whole passes at the
    // current time: a pass reads the clock at most four times.
    void Passes() {
        const int start = clockReads.load();
        // Eight reads fill at most two passes, so the ninth belongs to a third pass or a later
        // one, wherever the handler thread stood at the start. This works only while no other
        // thread reads the clock.
        EXPECT_TRUE(WaitFor([&] { return clockReads.load() >= start + 9; }));
    }

    LogRecorder log;
    Recorder recorder;
    // Atomic because the test moves the time while the handler thread reads it.
    std::atomic<std::uint32_t> now{1000};
    std::atomic<int> clockReads{0};
    std::shared_ptr<utils::UniqueId<unsigned short>> pool = std::make_shared<utils::UniqueId<unsigned short>>();
    // Declared last so that it is built after, and destroyed before, the recorder, time and
    // counter that its callback and clock use. Moving it up would let the handler thread touch
    // members that do not exist yet or are already gone.
    MessageStorage storage{&recorder, pool, 5ms, [this] {
                               ++clockReads;
                               return now.load();
                           }};
};

// The subscribe and nine publishes take ids 1 to 10 and fill the storage. Eviction follows age
// across all kinds: request 11 pushes out subscribe 1, and request 12 pushes out publish 2.
TEST_F(MessageStorageTest, AnEleventhRequestEvictsTheOldestWhateverItsKind) {
    storage.AddSubscribe(Subscribe("first"));  // id 1
    for (int i = 0; i < 9; ++i) {
        storage.AddPublish(Publish());
    }
    EXPECT_EQ(storage.StorageSize(), 10);
    storage.AddUnsubscribe(Unsubscribe("other"));  // id 11
    EXPECT_EQ(recorder.Take(), Strings{"dropped subscribe 1"});
    EXPECT_EQ(storage.StorageSize(), 10);
    storage.AddPublish(Publish());  // id 12 evicts publish 2
    EXPECT_EQ(recorder.Take(), Strings{"dropped publish 2"});
    EXPECT_FALSE(storage.RemoveSubscribe(1));
}

// A removal is reported once the request has left the storage and the
// storage's locks are released: the callback may look at the storage, and
// one that throws leaves nothing behind that is evicted and reported again.
TEST_F(MessageStorageTest, ARemovalIsReportedOnceAfterTheRequestLeftTheStorageEvenWhenTheReportThrows) {
    class Throwing : public Recorder {
    public:
        // Takes a reference to the pointer because the owner must exist before the storage that
        // reports to it. The test sets the pointer once the storage is built, and the callback
        // then sees the new value.
        explicit Throwing(MessageStorage*& storage) : mStorage(storage) {}
        void StoredPublishRemoved(std::shared_ptr<PublishMessage> m) override {
            Recorder::StoredPublishRemoved(m);
            Fail();
        }
        void StoredUnsubscribeRemoved(std::shared_ptr<UnsubscribeMessage> m) override {
            Recorder::StoredUnsubscribeRemoved(m);
            Fail();
        }
        // Starts at -1, which no stored count can equal, so a report that never came fails the
        // check.
        int sizeSeen = -1;

    private:
        // Runs after the event is recorded, so the report is visible to the test even though the
        // callback ends by throwing.
        void Fail() {
            sizeSeen = mStorage->StorageSize();
            throw std::runtime_error("the owner's report failed");
        }
        MessageStorage*& mStorage;
    };
    struct Case {
        const char* name;
        std::function<void(MessageStorage&)> add;    // the store whose report throws
        std::function<void(MessageStorage&)> again;  // a later store of the same kind
        Strings reported;
        Strings reportedAgain;  // not the first request once more
    };
    const auto publish = [this](std::uint32_t expiration) {
        // The expiration is fixed when the table is built, but the message is made only when the
        // case runs, so its id comes from that case's pool.
        return [this, expiration](MessageStorage& s) { s.AddPublish(Publish(expiration)); };
    };
    const std::vector<Case> cases = {
        {"the oldest evicted from the full storage", publish(now + 100), publish(now + 100),
         {"dropped publish 1"}, {"dropped publish 2"}},
        {"an expired publish dropped to make space", publish(now + 100), publish(now + 100),
         {"dropped publish 1"}, {"dropped publish 2"}},
        {"an unsubscribe cancelled by a subscribe of its topic",
         [this](MessageStorage& s) { s.AddSubscribe(Subscribe("s")); },
         [this](MessageStorage& s) { s.AddSubscribe(Subscribe("t")); }, {"dropped unsubscribe 1"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The message helpers draw from this member, so a new pool makes every case start again at
        // id 1.
        pool = std::make_shared<utils::UniqueId<unsigned short>>();
        MessageStorage* target = nullptr;
        Throwing owner(target);
        // The handler thread makes its first pass at once and then sleeps:
        // every removal of the case is made by the storing thread.
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<bool> handlerPassed{false};
        // With a period of one hour the handler thread can't drop the expired publish before the
        // storing thread does.
        MessageStorage throwing(&owner, pool, 1h, [&] {
            if (std::this_thread::get_id() != caller) {
                handlerPassed = true;
            }
            return now.load();
        });
        target = &throwing;
        ASSERT_TRUE(WaitFor([&] { return handlerPassed.load(); }));
        // The setup is chosen by words in the case name: "cancelled" stores one unsubscribe,
        // "expired" gives the first publish a short life, and other names fill the storage with
        // lasting publishes. Renaming a case can change what it tests.
        const bool cancelling = std::string(c.name).find("cancelled") != std::string::npos;
        if (cancelling) {
            throwing.AddUnsubscribe(Unsubscribe("s"));  // id 1
        } else {
            const bool expiring = std::string(c.name).find("expired") != std::string::npos;
            throwing.AddPublish(Publish(expiring ? now + 1 : now + 100));  // id 1
            for (int i = 0; i < 9; ++i) {
                throwing.AddPublish(Publish(now + 100));
            }
            if (expiring) {
                // Publish 1 carries the stamp 1001 and the clock goes from 1000 to 1002, so it
                // alone has expired; the others last until 1100.
                now += 2;
            }
        }
        const std::size_t storedBefore = throwing.StorageSize();
        // A callback that waited for a storage lock would hold the store
        // for good.
        pubsub_testing::ReturnsWithin(20s, c.name, [&] { EXPECT_THROW(c.add(throwing), std::runtime_error); });
        EXPECT_EQ(owner.Take(), c.reported);
        EXPECT_EQ(owner.sizeSeen, static_cast<int>(storedBefore));  // one left, one came
        EXPECT_EQ(throwing.StorageSize(), storedBefore);
        EXPECT_FALSE(throwing.RemovePublish(1));
        EXPECT_FALSE(throwing.RemoveUnsubscribe(1));
        pubsub_testing::ReturnsWithin(20s, c.name, [&] {
            // In the first two cases this store evicts publish 2, whose report throws as well. In
            // the third nothing is dropped, so nothing is thrown.
            try {
                c.again(throwing);
            } catch (const std::runtime_error&) {
            }
        });
        EXPECT_EQ(owner.Take(), c.reportedAgain);
    }
}

// Ids 1 to 10 fill the storage, and at time 1002 only publish 3, stamped 1001, has expired. It
// makes the room, so subscribe 1 stays although it is older.
TEST_F(MessageStorageTest, AFullStorageDropsExpiredPublishesBeforeEvicting) {
    storage.AddSubscribe(Subscribe());
    storage.AddPublish(Publish(now + 100));
    storage.AddPublish(Publish(now + 1));  // id 3
    for (int i = 0; i < 7; ++i) {
        storage.AddPublish(Publish(now + 100));
    }
    now += 2;
    storage.AddPublish(Publish(now + 100));
    EXPECT_EQ(recorder.Take(), Strings{"dropped publish 3"});
    EXPECT_EQ(storage.StorageSize(), 10);
}

TEST_F(MessageStorageTest, PublishesExpireEvenWhileUnconnected) {
    storage.AddPublish(Publish(now + 5));
    Passes();
    EXPECT_EQ(recorder.Size(), 0u);
    now += 5;  // equal to the stamp: not yet
    Passes();
    EXPECT_EQ(recorder.Size(), 0u);
    // The stamp is 1005: at 1005 the publish is still kept, and at 1006 it is dropped.
    now += 1;
    EXPECT_TRUE(WaitFor([&] { return recorder.Size() == 1; }));
    EXPECT_EQ(recorder.Take(), Strings{"dropped publish 1"});
    EXPECT_EQ(storage.StorageSize(), 0);
}

TEST_F(MessageStorageTest, NothingIsResentWhileUnconnected) {
    storage.AddPublish(Publish());
    storage.AddSubscribe(Subscribe());
    now += 100;
    Passes();
    EXPECT_EQ(recorder.Size(), 0u);
    // Both requests are long overdue at 1100, so connecting is enough to send them. The clock then
    // stands still, so neither falls due a second time.
    storage.SetConnectionState(true);
    EXPECT_TRUE(WaitFor([&] { return recorder.Size() == 2; }));
    EXPECT_EQ(recorder.Take(), (Strings{"resend publish 1", "resend subscribe 2"}));
}

// A request is due again 5 time units after it was last sent: nothing happens at 1004, and all
// three are resent at 1005. Five rounds end at 1025. At 1030 the subscribe and unsubscribe are
// dropped instead of sent a sixth time, while the publish goes on being resent because its limit
// is the stamp 1100.
TEST_F(MessageStorageTest, SubscribesAreResentFiveTimesThenDropped) {
    storage.SetConnectionState(true);
    storage.AddSubscribe(Subscribe());
    // A topic other than the subscribe's, or the two would cancel each other.
    storage.AddUnsubscribe(Unsubscribe("u"));
    storage.AddPublish(Publish(now + 100));
    Strings expected;
    for (int round = 1; round <= 5; ++round) {
        now += 4;
        Passes();
        EXPECT_EQ(recorder.Size(), 0u) << "round " << round;
        now += 1;
        ASSERT_TRUE(WaitFor([&] { return recorder.Size() == 3; })) << "round " << round;
        // The clock may move while a pass is half done, so the three kinds
        // can come in two passes: what counts is that each comes once.
        EXPECT_THAT(recorder.Take(), ::testing::UnorderedElementsAre("resend publish 3", "resend subscribe 1",
                                                                     "resend unsubscribe 2"));
    }
    now += 5;
    ASSERT_TRUE(WaitFor([&] { return recorder.Size() == 3; }));
    EXPECT_THAT(recorder.Take(), ::testing::UnorderedElementsAre("resend publish 3", "dropped subscribe 1",
                                                                 "dropped unsubscribe 2"));
    EXPECT_EQ(storage.StorageSize(), 1);
}

// A new request cancels only the oldest stored opposite of its topic, and requests of the same
// kind don't replace each other. After request 3 the storage holds 2 and 3, after request 4 it
// holds 3 and 4, and after request 5 it holds 4 and 5.
TEST_F(MessageStorageTest, OppositeRequestsOfTheSameTopicCancelEachOther) {
    storage.AddUnsubscribe(Unsubscribe("t"));  // 1
    storage.AddUnsubscribe(Unsubscribe("t"));  // 2
    storage.AddSubscribe(Subscribe("t"));      // 3 cancels 1 only
    EXPECT_EQ(recorder.Take(), Strings{"dropped unsubscribe 1"});
    EXPECT_TRUE(log.Has(LogLevel::kDebug,
                        "MessageStorage::AddSubscribe: Unsubscribe by same topic removed from MessageStorage (Message ID 1)"));
    EXPECT_TRUE(log.Has(LogLevel::kDebug, "MessageStorage::AddSubscribe: Message ID 3 added to MessageStorage"));
    storage.AddSubscribe(Subscribe("t"));  // 4 cancels 2
    storage.AddUnsubscribe(Unsubscribe("t"));  // 5 cancels 3
    EXPECT_EQ(recorder.Take(), (Strings{"dropped unsubscribe 2", "dropped subscribe 3"}));
    EXPECT_TRUE(log.Has(LogLevel::kDebug,
                        "MessageStorage::AddUnsubscribe: Subscribe by same topic removed from MessageStorage (Message ID 3)"));
    EXPECT_EQ(storage.StorageSize(), 2);
}

TEST_F(MessageStorageTest, RemovalsReportWhetherTheRequestWasStored) {
    storage.AddSubscribe(Subscribe());
    storage.AddUnsubscribe(Unsubscribe("u"));
    storage.AddPublish(Publish());
    EXPECT_FALSE(storage.RemoveSubscribe(9));
    EXPECT_FALSE(storage.RemoveUnsubscribe(9));
    EXPECT_TRUE(storage.RemoveSubscribe(1));
    EXPECT_TRUE(storage.RemoveUnsubscribe(2));
    storage.RemovePublish(3);
    EXPECT_EQ(storage.StorageSize(), 0);
    EXPECT_TRUE(log.Has(LogLevel::kDebug, "MessageStorage::RemoveSubscribe: Message ID 1 removed from MessageStorage"));
    EXPECT_TRUE(log.Has(LogLevel::kDebug, "MessageStorage::RemoveUnsubscribe: Message ID 2 removed from MessageStorage"));
    EXPECT_EQ(log.Count("MessageStorage::RemoveSubscribe: Message ID 9 removed from MessageStorage"), 0);
    // Removals asked for by the caller are not reported through the callbacks, unlike evictions,
    // expiries and cancellations.
    EXPECT_EQ(recorder.Size(), 0u);
}

TEST_F(MessageStorageTest, RemoveSubscribesKeepsPublishesAndFreesTheIds) {
    storage.AddSubscribe(Subscribe());          // id 1
    storage.AddUnsubscribe(Unsubscribe("u"));   // id 2
    storage.AddPublish(Publish());              // id 3
    // Takes out unsubscribes as well as subscribes, without reporting them.
    storage.RemoveSubscribes();
    EXPECT_EQ(storage.StorageSize(), 1);
    EXPECT_EQ(recorder.Size(), 0u);
    // Together with publish 3 these make exactly ten, so a leftover subscribe or unsubscribe would
    // show up as an eviction.
    for (int i = 0; i < 9; ++i) {
        storage.AddPublish(Publish());
    }
    EXPECT_EQ(recorder.Size(), 0u);  // ten stored, nothing evicted

    // Every id but those of the ten publishes can be taken again, 1 and 2
    // included.
    std::set<unsigned short> taken;
    // The pool answers 0 when no id is free, which ends the loop. Of the 65535 nonzero ids the ten
    // publishes hold 10, leaving 65525. Finding 1 and 2 here also needs the pool not to have given
    // them to the nine later publishes.
    for (unsigned short id = pool->GetNewId(); id != 0; id = pool->GetNewId()) {
        taken.insert(id);
    }
    EXPECT_EQ(taken.size(), 65535u - 10u);
    EXPECT_EQ(taken.count(1), 1u);
    EXPECT_EQ(taken.count(2), 1u);
    EXPECT_EQ(taken.count(3), 0u);
}

// Four threads store 50 publishes and 50 subscribes each, 400 requests in all. No unsubscribe is
// stored, no publish expires and there is no connection, so every drop is an eviction: 10 requests
// stay and 390 are reported, whatever the order of the threads.
TEST_F(MessageStorageTest, ConcurrentStoresNeverExceedTheCapacity) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                storage.AddPublish(Publish());
                storage.AddSubscribe(Subscribe("s" + std::to_string(i)));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(storage.StorageSize(), 10);
    EXPECT_EQ(recorder.Take().size(), 400u - 10u);
}

}  // namespace
}  // namespace corvane
