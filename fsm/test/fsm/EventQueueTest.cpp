/*
 * Checks EventQueue without real waiting: due times, pop order, selective removal, logging and the
 * ownership of payloads and targets. The queue under test takes its time from a clock that stands
 * still until a test advances it, so each expected timeout is plain arithmetic on raise delays and
 * steps. Events go to recording machines, and draining the due ones gives strings whose order is
 * the pop order. A live count of payload objects shows when the queue has let go of them.
 */
#include "FsmTestSupport.h"

#include "fsm/EventQueue.h"
#include "fsm/Fsm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fsm {
namespace test {
namespace {

using ara::log::LogLevel;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// A queue whose clock moves only when the test says so.
class ManualClockQueue : public EventQueue {
public:
    // Starting 1000 hours after the clock's epoch leaves room below, so a negative delay such as
    // -100 ms still gives a positive time point.
    ManualClockQueue() : EventQueue("Q"), mNow(Clock::time_point(1000h)) {}
    Clock::time_point GetCurrentTime() const override { return mNow; }
    void Advance(std::chrono::nanoseconds step) { mNow += step; }
    // Counts queued events whether due or not, and without removing them.
    std::size_t Size() const { return mEvents.size(); }

private:
    Clock::time_point mNow;
};

class EventQueueTest : public LogCaptureTest {
protected:
    // Pops every due event, as "<name>:<id>/<info>".
    std::vector<std::string> PopAll() {
        std::vector<std::string> popped;
        std::shared_ptr<Fsm> target;
        int eventId = 0;
        int eventInfo = 0;
        std::unique_ptr<FsmEventData> data;
        // The clock stands still here, so the loop ends at the first event that is not yet due and
        // leaves it queued.
        while (mQueue.PopNextEvent(target, eventId, eventInfo, data)) {
            // The downcast is unchecked, so tests that use PopAll may queue only RecordingFsm
            // targets.
            popped.push_back(static_cast<RecordingFsm&>(*target).Name() + ":" +
                             std::to_string(eventId) + "/" + std::to_string(eventInfo));
        }
        return popped;
    }

    ManualClockQueue mQueue;
    std::shared_ptr<RecordingFsm> mA = std::make_shared<RecordingFsm>("A");
    std::shared_ptr<RecordingFsm> mB = std::make_shared<RecordingFsm>("B");
};

TEST_F(EventQueueTest, AnEmptyQueueWaitsWithoutLimitAndPopsNothing) {
    EXPECT_EQ(mQueue.NextTimeoutMillisec(), -1);
    // Recognisable values go in, so that a failed pop that writes to its output arguments is
    // noticed.
    std::shared_ptr<Fsm> target = mA;
    int eventId = 11;
    int eventInfo = 12;
    std::unique_ptr<FsmEventData> data;
    EXPECT_FALSE(mQueue.PopNextEvent(target, eventId, eventInfo, data));
    EXPECT_EQ(target, mA);
    EXPECT_EQ(eventId, 11);
    EXPECT_EQ(eventInfo, 12);
}

TEST_F(EventQueueTest, TimeOutIsTruncatedAndEventsWithinOneMillisecondAreDue) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds dueIn;  // after raising, the clock is moved so the event is this far
        int timeout;
        bool due;
    };
    const std::vector<Case> cases = {
        {"1500 ms exactly", 1500ms, 1500, false},
        {"1500 ms minus a bit", 1500ms - 1ns, 1499, false},
        {"1.9 ms", 1900us, 1, false},
        {"1.2 ms", 1200us, 1, false},
        {"1 ms exactly", 1ms, 1, false},
        {"just under 1 ms", 999999ns, 0, true},
        {"0.4 ms", 400us, 0, true},
        {"due now", 0ns, 0, true},
        {"0.9 ms late", -999999ns, 0, true},
        {"2 ms late", -2ms, 0, true},
    };
    for (const Case& c : cases) {
        ManualClockQueue queue;
        queue.RaiseTimerEvent(mA, mA, 1, 0, nullptr, 1500);
        // Advancing by 1500 ms minus dueIn leaves dueIn to go: for 1900us the clock moves 1498.1
        // ms and 1.9 ms remain, truncated to 1. A negative dueIn moves the clock past the due
        // time.
        queue.Advance(1500ms - c.dueIn);
        EXPECT_EQ(queue.NextTimeoutMillisec(), c.timeout) << c.name;
        std::shared_ptr<Fsm> target;
        int eventId = 0;
        int eventInfo = 0;
        std::unique_ptr<FsmEventData> data;
        // A timeout of 0 and a successful pop must go together: an event 999999 ns away that gave
        // 0 but would not pop would make a polling loop spin.
        EXPECT_EQ(queue.PopNextEvent(target, eventId, eventInfo, data), c.due) << c.name;
    }
}

TEST_F(EventQueueTest, EqualDueTimesKeepRaiseOrderAndTimersInterleaveByTime) {
    mQueue.RaiseEvent(mA, mA, 1, 0, nullptr);
    mQueue.RaiseEvent(mA, mB, 2, 0, nullptr);
    mQueue.RaiseTimerEvent(mA, mA, 3, 0, nullptr, 0);  // same due time as the immediate ones
    mQueue.RaiseTimerEvent(mA, mB, 4, 0, nullptr, 5);
    mQueue.RaiseTimerEvent(mA, mA, 5, 0, nullptr, 5);
    mQueue.RaiseTimerEvent(mA, mA, 6, 0, nullptr, -100);  // ahead of everything queued
    mQueue.Advance(3ms);
    mQueue.RaiseEvent(mA, mA, 7, 0, nullptr);  // raised after the -100 ms one fell due
    // Events 1, 2 and 3 share due time 0 and 7 is due at 3 ms, while 4 and 5 still have 2 ms to go
    // and stay queued.
    EXPECT_THAT(PopAll(), ElementsAre("A:6/0", "A:1/0", "B:2/0", "A:3/0", "A:7/0"));
    mQueue.Advance(2ms);
    EXPECT_THAT(PopAll(), ElementsAre("B:4/0", "A:5/0"));
}

TEST_F(EventQueueTest, ClearEventRemovesTheFirstOrEveryMatch) {
    struct Case {
        const char* name;
        int eventId;
        int eventInfo;  // -1: the three-argument form
        bool all;
        bool removed;
        std::vector<std::string> left;
    };
    const std::vector<Case> cases = {
        {"first of id 5", 5, -1, false, true, {"A:5/2", "B:5/1", "A:5/3", "A:6/1"}},
        {"all of id 5", 5, -1, true, true, {"B:5/1", "A:6/1"}},
        {"id 5 with info 3", 5, 3, true, true, {"A:5/1", "A:5/2", "B:5/1", "A:6/1"}},
        {"id 6 with info 9", 6, 9, true, false, {"A:5/1", "A:5/2", "B:5/1", "A:5/3", "A:6/1"}},
        {"an id nobody has", 7, -1, true, false, {"A:5/1", "A:5/2", "B:5/1", "A:5/3", "A:6/1"}},
    };
    for (const Case& c : cases) {
        // Delays of 1 to 5 ms fix the pop order, and each event carries a counted payload. The
        // queue is shared by the cases, so each case has to leave it empty.
        mQueue.RaiseTimerEvent(nullptr, mA, 5, 1, std::make_unique<CountedData>(), 1);
        mQueue.RaiseTimerEvent(nullptr, mA, 5, 2, std::make_unique<CountedData>(), 2);
        mQueue.RaiseTimerEvent(nullptr, mB, 5, 1, std::make_unique<CountedData>(), 3);
        mQueue.RaiseTimerEvent(nullptr, mA, 5, 3, std::make_unique<CountedData>(), 4);
        mQueue.RaiseTimerEvent(nullptr, mA, 6, 1, std::make_unique<CountedData>(), 5);
        // The result is dropped on purpose: what the raises left in the flag must not show in the
        // check after ClearEvent.
        mQueue.EventQueueModified();
        const bool removed = c.eventInfo < 0 ? mQueue.ClearEvent(mA, c.eventId, c.all)
                                             : mQueue.ClearEvent(mA, c.eventId, c.eventInfo, c.all);
        EXPECT_EQ(removed, c.removed) << c.name;
        EXPECT_EQ(mQueue.EventQueueModified(), c.removed) << c.name;
        // Checked before anything is popped, so payloads of cleared events must be destroyed by
        // ClearEvent itself.
        EXPECT_EQ(CountedData::sLive, static_cast<int>(c.left.size())) << c.name;
        mQueue.Advance(10ms);
        EXPECT_EQ(PopAll(), c.left) << c.name;
        EXPECT_EQ(CountedData::sLive, 0);
    }
}

TEST_F(EventQueueTest, RaisesAreLoggedAtVerboseAndAnEmptyTargetIsRefused) {
    mQueue.RaiseEvent(nullptr, mB, 1, 2, nullptr);
    mQueue.RaiseTimerEvent(mA, mB, -3, 4, nullptr, 1500);
    // The refused raise still takes over its payload, so the payload must be gone afterwards
    // although nothing was queued.
    mQueue.RaiseEvent(mA, nullptr, 5, 6, std::make_unique<CountedData>());
    EXPECT_THAT(Texts(LogLevel::kVerbose),
                ElementsAre("Q EVENT raised NOFSM -> B, eventId 1 eventInfo 2",
                            "Q EVENT raised A -> B, eventId -3 eventInfo 4 msec 1500"));
    EXPECT_EQ(Texts(LogLevel::kError).size(), 1u);
    EXPECT_EQ(CountedData::sLive, 0);
    EXPECT_EQ(mQueue.Size(), 2u);
}

TEST_F(EventQueueTest, DestroyingTheQueueDeletesPayloadsAndReleasesTargetsWithoutDelivery) {
    std::weak_ptr<RecordingFsm> watched;
    {
        auto queue = std::make_unique<ManualClockQueue>();
        auto machine = std::make_shared<RecordingFsm>("M");
        watched = machine;
        queue->RaiseEvent(nullptr, machine, 1, 0, std::make_unique<CountedData>());
        // Due only after 100 seconds, so destruction is tested with a pending timer as well as
        // with an event that is due.
        queue->RaiseTimerEvent(nullptr, machine, 2, 0, std::make_unique<CountedData>(), 100000);
        // From here on only the queued events keep the machine alive, which the weak pointer
        // observes.
        machine.reset();
        EXPECT_FALSE(watched.expired());
        EXPECT_EQ(CountedData::sLive, 2);
    }
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(CountedData::sLive, 0);
    EXPECT_TRUE(Logged(LogLevel::kDebug, "~EventQueue"));
}

}  // namespace
}  // namespace test
}  // namespace fsm
