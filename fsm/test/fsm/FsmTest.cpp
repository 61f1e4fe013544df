/*
 * Takes state machines through construction, start, stop and destruction, and checks what becomes
 * of events raised at each stage. A machine is attached to a dispatcher by Start, events are then
 * raised on it, and the test thread itself steps the dispatcher to have them delivered. The
 * results are read from the captured log lines, from the counters and journal of RecordingFsm, and
 * from the live count of CountedData, which tells whether a payload was freed. Many log checks
 * match the complete list of one level, so an extra line fails them as much as a missing one.
 */
#include "FsmTestSupport.h"

#include "fsm/EventDispatcher.h"
#include "fsm/Fsm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fsm {
namespace test {
namespace {

using ara::log::LogLevel;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// The inherited constructors allow it to be built with or without a name. Nothing here moves it
// out of its first state, so it can also stand for a machine that was never started.
class PlainFsm : public Fsm {
public:
    using Fsm::Fsm;
    void OnTerminate() override {}
    void FsmStateSomething(int, int) {}
};

class FsmTest : public LogCaptureTest {};

TEST_F(FsmTest, ConstructionAndEachStateChangeLogOneInfoLine) {
    {
        // Built without a name, so the constructor logs as "FsmBaseClass"; SetName comes later,
        // and the state change and the destructor line carry "X". The inner block destroys the
        // machine before the log is checked.
        auto machine = std::make_shared<PlainFsm>();
        machine->SetName("X");
        machine->SetFsmState(&PlainFsm::FsmStateSomething, "S");
    }
    EXPECT_THAT(Texts(LogLevel::kInfo), ElementsAre("FsmBaseClass: State transition to FsmStateNotStarted",
                                                    "X: State transition to S"));
    EXPECT_TRUE(Logged(LogLevel::kDebug, "X: ~Fsm"));
}

TEST_F(FsmTest, EventForANeverStartedMachineLogsTheNotStartedError) {
    auto dispatcher = std::make_shared<EventDispatcher>("D", false);
    auto sender = std::make_shared<RecordingFsm>("Sender");
    sender->Start(dispatcher);
    // Idle is never started and has no dispatcher of its own. The event reaches it through the
    // dispatcher of the sender that raises it.
    auto idle = std::make_shared<PlainFsm>("Idle");
    sender->RaiseEvent(idle, 3, -4);
    dispatcher->DispatchStep();
    EXPECT_THAT(Texts(LogLevel::kError),
                ElementsAre("Idle: Error: no event expected in state FsmStateNotStarted, eventId: 3, "
                            "eventInfo: -4"));
}

TEST_F(FsmTest, StopDetachesTheMachineAndAnEarlierTimerMeetsTheTerminatedState) {
    auto dispatcher = std::make_shared<EventDispatcher>("D", false);
    auto machine = std::make_shared<RecordingFsm>("M");
    auto target = std::make_shared<RecordingFsm>("T");
    // Target and event id are given so that the stop below can be seen to drop the target along
    // with the dispatcher.
    machine->Start(dispatcher, target, 9);
    machine->RaiseTimerEvent(1, 2, 5, std::make_unique<CountedData>());
    auto ender = std::make_shared<RecordingFsm>("Ender");
    ender->Start(dispatcher);
    ender->mReaction = [&dispatcher](RecordingFsm&, int, int) { dispatcher->ExitDispatching(true); };
    // The timer of M is due after 5 ms and this one after 20 ms, so M's event has been handled by
    // the time Ender ends the dispatching.
    ender->RaiseTimerEvent(0, 0, 20);

    // Stopping does not take back the pending timer. It still fires, finds the terminated state,
    // and is logged as a warning instead of being recorded.
    machine->StopFsm();
    EXPECT_EQ(machine->mOnTerminateCalls, 1);
    EXPECT_EQ(machine->GetDispatcher(), nullptr);
    EXPECT_EQ(machine->Target(), nullptr);
    EXPECT_FALSE(dispatcher->IsFsmRegistered(machine));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "M: State transition to FsmStateTerminated"));

    EXPECT_TRUE(dispatcher->DispatchEvents());
    EXPECT_TRUE(machine->mDeliveries.empty());
    EXPECT_TRUE(Logged(LogLevel::kWarn,
                       "M: no event expected in state FsmStateTerminated, eventId: 1, eventInfo: 2"));
    // No state took the payload over, yet it must be freed once the undeliverable event is done
    // with.
    EXPECT_EQ(CountedData::sLive, 0);

    // A second stop only logs.
    ara::log::capture::Start();
    machine->StopFsm();
    EXPECT_EQ(machine->mOnTerminateCalls, 1);
    // The exact match depends on the capture having been restarted just before: debug lines
    // recorded earlier in the test would count too.
    EXPECT_THAT(Texts(LogLevel::kDebug), ElementsAre("M: StopFsm"));
}

TEST_F(FsmTest, StopAfterTheDispatcherIsGoneCallsNeitherOnTerminateNorTerminate) {
    auto dispatcher = std::make_shared<EventDispatcher>("D", false);
    auto machine = std::make_shared<RecordingFsm>("M");
    machine->Start(dispatcher);
    // The machine does not keep its dispatcher alive. With this last reference gone, StopFsm skips
    // OnTerminate and the terminated state, whereas the test above sees one call and the state
    // change.
    dispatcher.reset();
    machine->StopFsm();
    EXPECT_EQ(machine->mOnTerminateCalls, 0);
    EXPECT_THAT(Texts(LogLevel::kInfo), Not(Contains("M: State transition to FsmStateTerminated")));
}

TEST_F(FsmTest, RaisingWithoutACrossThreadQueueLogsFatalAndDropsThePayload) {
    // The second argument false leaves the dispatcher without the queue that async events need.
    auto dispatcher = std::make_shared<EventDispatcher>("D", false);
    auto machine = std::make_shared<RecordingFsm>("M");
    machine->Start(dispatcher);
    machine->RaiseAsyncEvent(1, 2, std::make_unique<CountedData>());
    // No dispatch step has run, so the payload must have been freed within the raising call
    // itself.
    EXPECT_EQ(CountedData::sLive, 0);
    EXPECT_FALSE(machine->ClearAsyncEvents());
    EXPECT_FALSE(machine->ClearAsyncEvents(1));

    auto detached = std::make_shared<RecordingFsm>("N");
    detached->RaiseAsyncEvent(1, 2, std::make_unique<CountedData>());
    EXPECT_EQ(CountedData::sLive, 0);
    // M logs one line for the raise and one for each of the two clears. N was never started, so it
    // fails a step earlier, for want of a dispatcher.
    EXPECT_THAT(Texts(LogLevel::kFatal), ElementsAre("MGetAsyncEventQueue: No AsyncEventQueue",
                                                     "MGetAsyncEventQueue: No AsyncEventQueue",
                                                     "MGetAsyncEventQueue: No AsyncEventQueue",
                                                     "NGetAsyncEventQueue: No EventDispatcher"));
}

TEST_F(FsmTest, QueuedOperationsWithoutADispatcherDropThePayloadWithAnErrorLine) {
    auto machine = std::make_shared<RecordingFsm>("M");
    machine->RaiseEvent(1, 0, std::make_unique<CountedData>());
    machine->RaiseTimerEvent(2, 0, 10, std::make_unique<CountedData>());
    machine->ConfigureIoDescriptor(0, EventDispatcher::Readable, true);
    EXPECT_EQ(CountedData::sLive, 0);
    // One error line for each of the three calls; the descriptor call carries no payload but is
    // refused in the same way.
    EXPECT_EQ(Texts(LogLevel::kError).size(), 3u);
}

TEST_F(FsmTest, ClearAsyncEventsRemovesOnlyThisMachinesEventsOfThatId) {
    auto dispatcher = std::make_shared<EventDispatcher>("D", true);
    // Both machines write to one journal, which therefore shows the delivery order across them and
    // not just within each.
    std::vector<std::string> journal;
    auto a = std::make_shared<RecordingFsm>("A");
    auto b = std::make_shared<RecordingFsm>("B");
    a->Start(dispatcher);
    b->Start(dispatcher);
    a->mJournal = &journal;
    b->mJournal = &journal;
    a->RaiseAsyncEvent(7, 1);
    a->RaiseAsyncEvent(8, 0);
    a->RaiseAsyncEvent(7, 2);
    b->RaiseAsyncEvent(7, 0);
    a->RaiseAsyncEvent(9, 0);

    EXPECT_TRUE(a->ClearAsyncEvents(7));
    EXPECT_FALSE(a->ClearAsyncEvents(7));
    StepRunner runner(dispatcher);
    // Five events were raised and the two of A with id 7 were cleared, which leaves three. The
    // runner's ticker has no journal, so its own timer events are not counted.
    runner.RunUntil([&journal] { return journal.size() == 3; });
    // Steps on for a while, so that a cleared event that was delivered after all would still show
    // up in the journal.
    runner.RunFor(std::chrono::milliseconds(10));
    EXPECT_THAT(journal, ElementsAre("A:8", "B:7", "A:9"));

    a->RaiseAsyncEvent(1, 0);
    b->RaiseAsyncEvent(1, 0);
    a->RaiseAsyncEvent(2, 0);
    // Without an id the call clears A's events 1 and 2 alike, while B's event 1 stays and becomes
    // the fourth entry.
    EXPECT_TRUE(a->ClearAsyncEvents());
    runner.RunUntil([&journal] { return journal.size() == 4; });
    runner.RunFor(std::chrono::milliseconds(10));
    EXPECT_THAT(journal, ElementsAre("A:8", "B:7", "A:9", "B:1"));
    // Every wake-up of a cleared event was taken back with it.
    EXPECT_THAT(Texts(LogLevel::kError), ElementsAre());
}

TEST_F(FsmTest, AMachineStoppedInItsOwnStateWhileOnlyTheDispatcherHoldsItEndsCleanly) {
    auto dispatcher = std::make_shared<EventDispatcher>("D", true);
    std::weak_ptr<RecordingFsm> watched;
    {
        auto machine = std::make_shared<RecordingFsm>("Self");
        machine->Start(dispatcher);
        machine->mReaction = [](RecordingFsm& self, int, int) {
            self.StopFsm();
            // Still alive here: the dispatcher holds it for the delivery.
            self.SetName("StillHere");
        };
        // One event goes through each queue. The async event 2 is delivered first and stops the
        // machine; event 1 then meets the terminated state, which is why the expected warning
        // names id 1 and the new name.
        machine->RaiseEvent(1, 0);
        machine->RaiseAsyncEvent(2, 0);
        watched = machine;
    }
    StepRunner runner(dispatcher);
    // The test's own reference ended with the block, so the weak pointer expires once the
    // dispatcher lets go of the machine after its last event.
    runner.RunUntil([&watched] { return watched.expired(); });
    EXPECT_TRUE(watched.expired());
    EXPECT_TRUE(Logged(LogLevel::kDebug, "StillHere: ~Fsm"));
    EXPECT_TRUE(Logged(LogLevel::kWarn,
                       "StillHere: no event expected in state FsmStateTerminated, eventId: 1, eventInfo: 0"));
}

}  // namespace
}  // namespace test
}  // namespace fsm
