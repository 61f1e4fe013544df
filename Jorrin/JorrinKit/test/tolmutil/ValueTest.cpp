// Observable values and the value dictionary: who is called, when, with what;
// fixed values; unsubscribing; and updates from several threads that must
// neither tear the value nor lose or double a change.

#include "tolmutil/SingleThreadAsyncTaskExecutor.h"
#include "tolmutil/Value.h"
#include "tolmutil/ValueDictionary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolmutil {
namespace {

using ::testing::ElementsAre;

// What a callback saw, as text: "key=kind:value".
std::string describe(const IValue& value) {
    // The kind is asked before the value because a getter for another kind throws. A value with no
    // kind set falls through to "empty", so a callback given one gives "k=empty".
    std::string text = value.getKey() + "=";
    if (value.isBool()) {
        return text + "b:" + (value.getBool() ? "true" : "false");
    }
    if (value.isInteger()) {
        return text + "i:" + std::to_string(value.getInteger());
    }
    if (value.isString()) {
        return text + "s:" + value.getString();
    }
    return text + "empty";
}

// Returns the message of a std::runtime_error, or "" when f throws nothing, so comparing with a
// non-empty text also proves that something was thrown. Exceptions of other types pass through and
// fail the test.
std::string thrownBy(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Seven updates give four notifications: the second true, the second 5 and the literal "x" equal
// what is stored and are dropped. The last true counts although true was stored earlier, because
// only the current value is compared.
TEST(Value, OnlyARealChangeNotifies) {
    Value value(IValue::Normal, false, "k", nullptr);
    std::vector<std::string> seen;
    value.subscribe([&](const IValue& v) { seen.push_back(describe(v)); }, false);
    value.updateValue(true);
    value.updateValue(true);
    value.updateValue(5L);
    value.updateValue(5L);
    value.updateValue(std::string("x"));
    value.updateValue("x");  // a literal is a string, not a boolean
    value.updateValue(true);
    EXPECT_THAT(seen, ElementsAre("k=b:true", "k=i:5", "k=s:x", "k=b:true"));
}

TEST(Value, AChangeOfKindEmptiesTheOtherKinds) {
    Value value(IValue::Normal, true, "k", nullptr);
    int calls = 0;
    value.subscribe([&](const IValue&) { ++calls; }, false);
    value.updateValue(7L);
    EXPECT_TRUE(value.isInteger());
    EXPECT_EQ(value.getValueType(), IValue::Integer);
    EXPECT_EQ(value.getInteger(), 7);
    // The true stored at construction must not be readable once the value has become an integer.
    EXPECT_EQ(thrownBy([&] { value.getBool(); }), "wrong ValueType");
    EXPECT_EQ(calls, 1);
    // Back to a boolean equal to the old one is still a change.
    value.updateValue(true);
    EXPECT_EQ(calls, 2);
}

// The kind is checked before the content. The empty value has no kind and fails the first check;
// the one built from a null pointer has the kind String, passes it, and fails only because no text
// is held.
TEST(Value, GettersTellAWrongKindFromAMissingValue) {
    Value empty("k", nullptr);
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(thrownBy([&] { empty.getString(); }), "wrong ValueType");
    Value noText(IValue::Normal, static_cast<const char*>(nullptr), "k", nullptr);
    EXPECT_TRUE(noText.isString());
    EXPECT_EQ(thrownBy([&] { noText.getString(); }), "getValue called on uninitialized Optional");
}

TEST(Value, AFixedValueRefusesUpdates) {
    Value flag(IValue::Flag, true, "k", nullptr);
    EXPECT_EQ(thrownBy([&] { flag.updateValue(false); }), "ValueFlag cannot be updated");
    // Setting the value it already has is refused too, so the refusal comes before the comparison
    // that drops equal updates.
    EXPECT_EQ(thrownBy([&] { flag.updateValue(true); }), "ValueFlag cannot be updated");
    EXPECT_TRUE(flag.getBool());
    EXPECT_EQ(flag.getType(), IValue::Flag);
}

TEST(Value, TheUpdatersOriginIsNotCalledBack) {
    Value value(IValue::Normal, 0L, "k", nullptr);
    int a = 0, b = 0, anyone = 0;
    // Origins are told apart by address: both variables hold 0, yet an update from originA still
    // calls b. Their contents play no part.
    int originA = 0, originB = 0;
    value.subscribe([&](const IValue&) { ++a; }, false, &originA);
    value.subscribe([&](const IValue&) { ++b; }, false, &originB);
    value.subscribe([&](const IValue&) { ++anyone; }, false);
    value.updateValue(1L, &originA);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(anyone, 1);
    // No origin is given, so no subscriber is left out: a becomes 1 and b becomes 2. The next
    // update comes from originB, which raises a to 2 and leaves b at 2.
    value.updateValue(2L);
    EXPECT_EQ(a, 1);
    value.updateValue(3L, &originB);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 2);
}

TEST(Value, NotifyNowCallsOnceBeforeReturningOnlyWhenThereIsAValue) {
    Value value(IValue::Normal, 4L, "k", nullptr);
    std::vector<std::string> seen;
    int origin = 0;
    value.subscribe([&](const IValue& v) { seen.push_back(describe(v)); }, true, &origin);
    EXPECT_THAT(seen, ElementsAre("k=i:4")) << "origin does not suppress the first call";
    Value empty("e", nullptr);
    // Asking for the immediate call on an empty value gives none, so the count stays at the one
    // entry from above.
    empty.subscribe([&](const IValue& v) { seen.push_back(describe(v)); }, true);
    EXPECT_EQ(seen.size(), 1u);
}

TEST(Value, UnsubscribingTwiceOrAfterTheValueIsGoneDoesNothing) {
    std::function<void()> unsubscribe;
    int calls = 0;
    {
        Value value(IValue::Normal, 0L, "k", nullptr);
        unsubscribe = value.subscribe([&](const IValue&) { ++calls; }, false);
        // Adding 10 instead of 1 shows which callback ran: 10 means only this one was called, 11
        // would mean the removed one still was.
        auto other = value.subscribe([&](const IValue&) { calls += 10; }, false);
        unsubscribe();
        unsubscribe();
        value.updateValue(1L);
        EXPECT_EQ(calls, 10);
        // Clearing removes the subscription before its own unsubscriber runs, so other() finds
        // nothing left to remove and must accept that.
        value.clearAllSubscriptions();
        other();
        value.updateValue(2L);
        EXPECT_EQ(calls, 10);
    }
    // The value was destroyed at the end of the block, so this call must not touch it. Nothing is
    // asserted; returning normally is the check.
    unsubscribe();
}

// Update 1 records 1, adds the second subscriber, and its nested update records 2 and 102. Then
// self() removes the first subscriber, so update 3 records only 103. There is no 101: a subscriber
// added during a notification isn't called for that one.
TEST(Value, ACallbackMaySubscribeUnsubscribeAndUpdate) {
    Value value(IValue::Normal, 0L, "k", nullptr);
    std::vector<long> seen;
    std::function<void()> self;
    // No immediate call is requested, so the callback can't run before self has been assigned.
    self = value.subscribe([&](const IValue& v) {
        seen.push_back(v.getInteger());
        if (v.getInteger() == 1) {
            value.subscribe([&](const IValue& w) { seen.push_back(100 + w.getInteger()); }, false);
            value.updateValue(2L);  // notifies the new subscriber too, nested
            self();
        }
    }, false);
    value.updateValue(1L);
    value.updateValue(3L);
    EXPECT_THAT(seen, ElementsAre(1, 2, 102, 103));
}

TEST(Value, AThrowingCallbackStopsTheNotificationAndReachesTheUpdater) {
    Value value(IValue::Normal, 0L, "k", nullptr);
    int later = 0;
    value.subscribe([](const IValue&) { throw std::runtime_error("callback failed"); }, false);
    value.subscribe([&](const IValue&) { ++later; }, false);
    EXPECT_EQ(thrownBy([&] { value.updateValue(1L); }), "callback failed");
    EXPECT_EQ(later, 0);
    // The new value is stored before callbacks run and stays stored when one of them throws.
    EXPECT_EQ(value.getInteger(), 1);
}

TEST(Value, WithAnExecutorCallbacksRunThereWithTheValueOfTheirUpdate) {
    auto executor = std::make_shared<SingleThreadAsyncTaskExecutor>("values", nullptr);
    std::vector<std::string> seen;
    std::promise<void> done;
    auto value = std::make_unique<Value>(IValue::Normal, 0L, "k", executor);
    const auto caller = std::this_thread::get_id();
    // Starts as the caller's id, so the check below fails if the callbacks ran on the updating
    // thread.
    std::thread::id ranOn = caller;
    value->subscribe([&](const IValue& v) {
        ranOn = std::this_thread::get_id();
        seen.push_back(describe(v));
        if (seen.size() == 3) {
            done.set_value();
        }
    }, false);
    value->updateValue(1L);
    value->updateValue(2L);
    value->updateValue(std::string("three"));
    // The value may go before its notifications run: they hold copies.
    value.reset();
    // Started only now, so all three notifications wait in the queue while the value changes and
    // goes. Callbacks that read the current value instead of their copy could not report 1 and 2.
    executor->start();
    done.get_future().wait();
    executor->stop();
    EXPECT_NE(ranOn, caller);
    EXPECT_THAT(seen, ElementsAre("k=i:1", "k=i:2", "k=s:three"));
}

TEST(Value, ConcurrentUpdatersNotifyEachRealChangeExactlyOnce) {
    Value value(IValue::Normal, std::string("start").c_str(), "k", nullptr);
    std::atomic<int> notified{0};
    std::atomic<int> torn{0};
    value.subscribe([&](const IValue& v) {
        ++notified;
        const std::string& s = v.getString();
        if (!(s == std::string(64, 'a') || s == std::string(64, 'b'))) {
            ++torn;
        }
    }, false);
    // Two threads store two long texts over and over: each callback sees one
    // whole text, never a mix.
    std::vector<std::thread> threads;
    for (char c : {'a', 'b'}) {
        threads.emplace_back([&, c] {
            for (int i = 0; i < 2000; ++i) {
                value.updateValue(std::string(64, c));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GE(notified.load(), 1);
    // 4000 is 2 threads times 2000 updates, reached only if each one changed the text. Storing a
    // text equal to the current one doesn't notify, so the count can be far lower, but the first
    // update replaces "start" and gives at least 1.
    EXPECT_LE(notified.load(), 4000);
    EXPECT_TRUE(value.getString() == std::string(64, 'a') || value.getString() == std::string(64, 'b'));

    // Two threads store the same new text into each of many values at the
    // same moment: that is one change per value, so one notification each,
    // however the two updates meet.
    constexpr int kRounds = 3000;
    std::vector<std::unique_ptr<Value>> values;
    // Created at full size because atomics can be neither copied nor moved, so the vector could
    // not grow later.
    std::vector<std::atomic<int>> perValue(kRounds);
    for (int i = 0; i < kRounds; ++i) {
        values.push_back(std::make_unique<Value>(IValue::Normal, std::string("start").c_str(), "k", nullptr));
        // i is captured by value: each callback must keep its own index after the loop variable
        // has moved on.
        values.back()->subscribe([&perValue, i](const IValue&) { ++perValue[i]; }, false);
    }
    std::atomic<int> arrived{0};
    auto updater = [&] {
        const std::string text(64, 'a');
        for (int i = 0; i < kRounds; ++i) {
            // Both threads reach round i before either updates.
            ++arrived;
            // Round 0 waits for 2 arrivals, round 1 for 4. The test is "less than", not "not
            // equal", because the other thread may already have arrived at the next round: in
            // round 0 this thread may read 3.
            while (arrived.load() < 2 * (i + 1)) {
                std::this_thread::yield();
            }
            values[i]->updateValue(text);
        }
    };
    std::thread first(updater);
    std::thread second(updater);
    first.join();
    second.join();
    int twice = 0;
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_GE(perValue[i].load(), 1) << "value " << i;
        // Counts values, not surplus calls: a value notified three times adds 1.
        twice += perValue[i].load() > 1;
    }
    EXPECT_EQ(twice, 0) << "values notified more than once for one change";
}

TEST(Value, SubscribersComeAndGoWhileUpdatesAreNotifiedOnAnExecutor) {
    auto executor = std::make_shared<SingleThreadAsyncTaskExecutor>("churn", nullptr);
    executor->start();
    Value value(IValue::Normal, 0L, "k", executor);
    // One subscriber stays: it sees every update, in order, each with its
    // own value.
    std::vector<long> seen;
    std::promise<void> last;
    constexpr long kUpdates = 2000;
    value.subscribe([&](const IValue& v) {
        seen.push_back(v.getInteger());
        // Updates rise from 1 to 2000 over an initial 0, so none is dropped as equal and this
        // branch runs once. A second set_value would throw.
        if (v.getInteger() == kUpdates) {
            last.set_value();
        }
    }, false);
    std::atomic<bool> updating{true};
    std::thread churn([&] {
        while (updating) {
            // This callback captures nothing, so it stays valid even if it runs after the
            // unsubscribing.
            auto unsubscribe = value.subscribe([](const IValue& v) { (void)v.getInteger(); }, true);
            unsubscribe();
        }
    });
    for (long i = 1; i <= kUpdates; ++i) {
        value.updateValue(i);
    }
    last.get_future().wait();
    updating = false;
    // The churn thread uses value and executor by reference, so it must have ended before the
    // executor stops and both go out of scope.
    churn.join();
    executor->stop();
    // An ASSERT, because the loop below indexes seen up to kUpdates - 1.
    ASSERT_EQ(seen.size(), static_cast<size_t>(kUpdates));
    for (long i = 0; i < kUpdates; ++i) {
        ASSERT_EQ(seen[static_cast<size_t>(i)], i + 1);
    }
}

TEST(ValueDictionary, SubscribingToAnAbsentKeyCreatesItEmptyAndTheFirstInsertNotifies) {
    ValueDictionary dictionary;
    std::vector<std::string> seen;
    dictionary.subscribe("speed", [&](const IValue& v) { seen.push_back(describe(v)); });
    ASSERT_TRUE(dictionary.hasKey("speed"));
    EXPECT_TRUE(dictionary.get("speed")->isEmpty());
    EXPECT_TRUE(seen.empty());
    // The key already exists with an empty value, so this goes to the object that was subscribed
    // to, and going from empty to 30 counts as a change.
    dictionary.updateOrInsert("speed", 30L);
    EXPECT_THAT(seen, ElementsAre("speed=i:30"));
    // A key that has a value calls a new subscriber at once.
    dictionary.subscribe("speed", [&](const IValue& v) { seen.push_back("late " + describe(v)); });
    EXPECT_THAT(seen, ElementsAre("speed=i:30", "late speed=i:30"));
}

TEST(ValueDictionary, InsertNotifiesNobodyAndUpdateFollowsTheNewKind) {
    ValueDictionary dictionary;
    auto inserted = dictionary.updateOrInsert("name", "bob");
    EXPECT_TRUE(inserted->isString());
    EXPECT_EQ(inserted->getString(), "bob");
    EXPECT_EQ(dictionary.get("name"), inserted);
    EXPECT_EQ(dictionary.get("none"), nullptr);
    auto updated = dictionary.updateOrInsert("name", true);
    // The update changes the existing object instead of replacing it, so pointers handed out
    // earlier see the new kind.
    EXPECT_EQ(updated, inserted);
    EXPECT_TRUE(updated->isBool());
}

TEST(ValueDictionary, SubscribeAllCoversTheKeysOfNowInKeyOrder) {
    ValueDictionary dictionary;
    dictionary.updateOrInsert("b", 2L);
    dictionary.updateOrInsert("a", 1L);
    std::vector<std::string> seen;
    int origin = 0;
    // The keys were inserted as b, then a, yet the immediate calls come as a, then b. The origin
    // doesn't suppress these first calls, only later updates that carry it.
    auto unsubscribers = dictionary.subscribeAll([&](const IValue& v) { seen.push_back(describe(v)); }, true, &origin);
    EXPECT_EQ(unsubscribers.size(), 2u);
    EXPECT_THAT(seen, ElementsAre("a=i:1", "b=i:2"));
    dictionary.updateOrInsert("c", 3L);  // not covered
    dictionary.updateOrInsert("a", 5L, &origin);  // the subscriber's own update
    dictionary.updateOrInsert("b", 6L);
    EXPECT_THAT(seen, ElementsAre("a=i:1", "b=i:2", "b=i:6"));
    // The unsubscribers follow key order too: index 0 belongs to a, index 1 to b.
    unsubscribers[1]();
    dictionary.updateOrInsert("b", 7L);
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_THAT(dictionary.getKeys(), ElementsAre("a", "b", "c"));
    dictionary.clearAllSubscriptions();
    // The subscription to a was still in place until the clearing, so without it this update would
    // add a fourth entry.
    dictionary.updateOrInsert("a", 8L);
    EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace tolmutil
