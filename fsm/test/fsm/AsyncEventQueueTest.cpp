#include "FsmTestSupport.h"

#include "lumo_test/TestSupport.h"

#include "fsm/AsyncEventQueue.h"
#include "fsm/EventDispatcher.h"
#include "fsm/Fsm.h"
#include "fsm/FsmStreamCommunicatorIf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

namespace fsm {
namespace test {
namespace {

using ara::log::LogLevel;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

class AsyncEventQueueTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        mDispatcher = std::make_shared<EventDispatcher>("D", true);
        mA = std::make_shared<RecordingFsm>("A");
        mA->Start(mDispatcher);
        mA->mJournal = &mJournal;
    }

    std::vector<std::string> mJournal;
    std::shared_ptr<EventDispatcher> mDispatcher;
    std::shared_ptr<RecordingFsm> mA;
};

TEST_F(AsyncEventQueueTest, TheQueueRegistersFirstAndNumbersEventsFromZero) {
    const auto info = Texts(LogLevel::kInfo);
    const auto addA = std::find(info.begin(), info.end(), "AddFsm: A");
    const auto addQueue = std::find(info.begin(), info.end(), "AddFsm: D/AsyncEventQueue");
    ASSERT_NE(addA, info.end());
    ASSERT_NE(addQueue, info.end());
    EXPECT_LT(addA, addQueue);
    EXPECT_THAT(info, Contains("D/AsyncEventQueue: State transition to StateDispatchEvents"));

    unsigned long raiser = 0;
    std::thread thread([this, &raiser] {
        raiser = static_cast<unsigned long>(pthread_self());
        mA->RaiseAsyncEvent(5, 6);
    });
    thread.join();
    mDispatcher->DispatchStep();

    char hex[24];
    std::snprintf(hex, sizeof(hex), "%016lx", raiser);
    EXPECT_THAT(Texts(LogLevel::kVerbose),
                Contains("D/AsyncEventQueue EVENT async raised #0 by 0x" + std::string(hex) +
                         " -> A, eventId 5 eventInfo 6"));
    EXPECT_THAT(Texts(LogLevel::kVerbose), Contains("D/AsyncEventQueue EVENT async dispatch #0 -> A, eventId 5 eventInfo 6"));
    EXPECT_THAT(mJournal, ElementsAre("A:5"));
}

TEST_F(AsyncEventQueueTest, PendingEventsAreDeliveredByOneWakeUpInOrderWithDueTimersAfterThem) {
    auto dispatcher = std::make_shared<ManualClockDispatcher>();
    mDispatcher = dispatcher;
    mA = std::make_shared<RecordingFsm>("A");
    mA->Start(mDispatcher);
    mA->mJournal = &mJournal;
    for (int id = 0; id < 10; ++id) {
        mA->RaiseAsyncEvent(id, 0);
    }
    mA->RaiseTimerEvent(100, 0, -1);
    mA->RaiseTimerEvent(101, 0, 3);

    mDispatcher->DispatchStep();
    EXPECT_THAT(mJournal, ElementsAre("A:0", "A:1", "A:2", "A:3", "A:4", "A:5", "A:6", "A:7", "A:8",
                                      "A:9", "A:100"));
    dispatcher->Advance(5ms);  // the second timer falls due meanwhile
    mDispatcher->DispatchStep();
    EXPECT_EQ(mJournal.back(), "A:101");
    EXPECT_EQ(mJournal.size(), 12u);
}

// Events of one wake-up are taken from the queue together; an event that an
// earlier delivery of the same wake-up clears is still pending and must go.
TEST_F(AsyncEventQueueTest, AnEventClearedByAnEarlierDeliveryOfTheSameWakeUpIsNotDelivered) {
    mA->mReaction = [](RecordingFsm& self, int eventId, int) {
        if (eventId == 1) {
            self.ClearAsyncEvents(2);
        }
    };
    mA->RaiseAsyncEvent(1, 0);
    mA->RaiseAsyncEvent(2, 0);
    mA->RaiseAsyncEvent(3, 0);
    mA->RaiseAsyncEvent(2, 1);
    StepRunner runner(mDispatcher);
    EXPECT_TRUE(runner.RunUntil([&] { return !mJournal.empty() && mJournal.back() == "A:3"; }));
    runner.RunFor(20ms);
    EXPECT_THAT(mJournal, ElementsAre("A:1", "A:3"));
    EXPECT_THAT(Texts(LogLevel::kError), IsEmpty());
}

TEST_F(AsyncEventQueueTest, ClearingTheFirstMatchTakesBackOneWakeUp) {
    const auto queue = mA->GetAsyncEventQueue();
    ASSERT_NE(queue, nullptr);
    struct Case {
        const char* name;
        int clearId;
        bool all;
        bool result;
        std::vector<int> delivered;  // event infos
    };
    const std::vector<Case> cases = {
        {"oldest of three", 7, false, true, {2, 3}},
        {"all three", 7, true, true, {}},
        {"nothing matches", 8, true, false, {1, 2, 3}},
    };
    constexpr int kMarker = 9;
    constexpr int kGuard = 10;
    const auto markerDelivered = [this] {
        return std::any_of(mA->mDeliveries.begin(), mA->mDeliveries.end(),
                           [](const Delivery& delivery) { return delivery.eventId == kMarker; });
    };
    for (const Case& c : cases) {
        mA->mDeliveries.clear();
        for (int info = 1; info <= 3; ++info) {
            mA->RaiseAsyncEvent(7, info, std::make_unique<CountedData>());
        }
        const bool result = queue->ClearAsyncEvent(
            [this, &c](const std::shared_ptr<Fsm>& target, int eventId, int) {
                return target == mA && eventId == c.clearId;
            },
            c.all);
        EXPECT_EQ(result, c.result) << c.name;
        // Events come in order, one per step: what is left comes before a
        // marker raised now. Counted in steps, not in time.
        mA->RaiseAsyncEvent(kMarker, 0);
        for (int step = 0; step < 8 && !markerDelivered(); ++step) {
            mDispatcher->DispatchStep();
        }
        ASSERT_TRUE(markerDelivered()) << c.name;
        std::vector<int> delivered;
        for (const Delivery& delivery : mA->mDeliveries) {
            if (delivery.eventId == 7) {
                delivered.push_back(delivery.eventInfo);
            }
        }
        EXPECT_EQ(delivered, c.delivered) << c.name;
        // A wake-up left behind by the clearing would be read by one more
        // step; the timer only bounds that step when there is none.
        mA->RaiseTimerEvent(kGuard, 0, 5);
        mDispatcher->DispatchStep();
    }
    mA->mDeliveries.clear();
    EXPECT_EQ(CountedData::sLive, 0);
    // No wake-up without an event, no event without a wake-up.
    EXPECT_THAT(Texts(LogLevel::kError), IsEmpty());
}

TEST_F(AsyncEventQueueTest, RaisingThroughAStoppedQueueIsRefusedAndDropsThePayload) {
    const auto kept = mA->GetAsyncEventQueue();
    mDispatcher->TerminateDispatching();
    kept->RaiseAsyncEvent(mA, 1, 0, std::make_unique<CountedData>());
    EXPECT_EQ(CountedData::sLive, 0);
    EXPECT_THAT(Texts(LogLevel::kError), ElementsAre("D/AsyncEventQueue RaiseAsyncEvent error writing pipe: -1"));
    mA->RaiseAsyncEvent(1, 0, std::make_unique<CountedData>());
    EXPECT_EQ(CountedData::sLive, 0);
    EXPECT_TRUE(Logged(LogLevel::kFatal, "AGetAsyncEventQueue: No AsyncEventQueue"));
}

TEST_F(AsyncEventQueueTest, AnEventForAMachineStoppedMeanwhileMeetsItsTerminatedState) {
    mA->RaiseAsyncEvent(4, 0);
    mA->StopFsm();
    mDispatcher->DispatchStep();
    EXPECT_THAT(mJournal, IsEmpty());
    EXPECT_TRUE(Logged(LogLevel::kWarn, "A: no event expected in state FsmStateTerminated, eventId: 4, eventInfo: 0"));
}

// The stress cases log at info: the verbose lines are still composed, as in
// production, but not collected.
class AsyncEventQueueLoadTest : public AsyncEventQueueTest {
protected:
    lumo_logging::ELUMOLogLevel Level() const override { return lumo_logging::ELUMOLogLevel::kInfo; }
};

struct Sequenced : public CountedData {
    Sequenced(int thread, int number) : CountedData(thread), mNumber(number) {}
    int mNumber;
};

TEST_F(AsyncEventQueueLoadTest, ManyThreadsRaisingAtOnceLoseNothingAndDeliverEachOnceInOrder) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 4000;
    std::vector<int> next(kThreads, 0);
    int delivered = 0;
    bool inOrder = true;
    mA->mJournal = nullptr;
    mA->mReaction = [&](RecordingFsm& self, int eventId, int eventInfo) {
        const auto& data = static_cast<const Sequenced&>(*self.mDeliveries.back().data);
        inOrder = inOrder && data.mTag == eventId && data.mNumber == eventInfo &&
                  next[static_cast<std::size_t>(eventId)] == eventInfo;
        ++next[static_cast<std::size_t>(eventId)];
        self.mDeliveries.clear();
        if (++delivered == kThreads * kPerThread) {
            mDispatcher->ExitDispatching(true);
        }
    };
    std::vector<std::thread> raisers;
    for (int thread = 0; thread < kThreads; ++thread) {
        raisers.emplace_back([this, thread] {
            for (int number = 0; number < kPerThread; ++number) {
                mA->RaiseAsyncEvent(thread, number, std::make_unique<Sequenced>(thread, number));
            }
        });
    }
    EXPECT_TRUE(mDispatcher->DispatchEvents());
    for (auto& raiser : raisers) {
        raiser.join();
    }
    EXPECT_EQ(delivered, kThreads * kPerThread);
    EXPECT_TRUE(inOrder);
    EXPECT_THAT(next, ::testing::Each(kPerThread));
    EXPECT_EQ(CountedData::sLive, 0);
    EXPECT_THAT(Texts(LogLevel::kError), IsEmpty());
}

TEST_F(AsyncEventQueueLoadTest, AFullPipeKeepsEveryEventAndClearingStaysConsistent) {
    // More events than the pipe has room for wake-ups.
    constexpr int kEvents = 70000;
    for (int number = 0; number < kEvents; ++number) {
        mA->RaiseAsyncEvent(1 + number % 2, number);
    }
    // The pipe carries one wake-up however many events wait, so it never fills.
    EXPECT_EQ(CountContaining("RaiseAsyncEvent pipe full"), 0);
    EXPECT_TRUE(mA->ClearAsyncEvents(2));

    int delivered = 0;
    int expected = 0;
    bool inOrder = true;
    mA->mJournal = nullptr;
    mA->mReaction = [&](RecordingFsm& self, int eventId, int eventInfo) {
        inOrder = inOrder && eventId == 1 && eventInfo == expected;
        expected += 2;
        self.mDeliveries.clear();
        ++delivered;
    };
    StepRunner runner(mDispatcher, 5);
    // However long the machine takes, as long as events keep coming.
    EXPECT_TRUE(runner.RunUntilStalled([&] { return delivered == kEvents / 2; }, [&] { return long{delivered}; }, 30s))
        << delivered;
    runner.RunFor(20ms);
    EXPECT_EQ(delivered, kEvents / 2);
    EXPECT_TRUE(inOrder);
    EXPECT_THAT(Texts(LogLevel::kError), IsEmpty());
}

TEST_F(AsyncEventQueueLoadTest, RaisingWhileTheTargetStopsIsSafe) {
    // Another thread reads the machine's dispatcher reference while the
    // dispatcher thread resets it; ThreadSanitizer watches the pair.
    auto other = std::make_shared<RecordingFsm>("B");
    other->Start(mDispatcher);
    std::atomic<int> raised{0};
    std::thread raiser([&other, &raised] {
        while (other->GetDispatcher() && raised < 1000000) {
            other->RaiseAsyncEvent(1, 0);
            ++raised;
        }
    });
    while (raised < 100) {
        std::this_thread::yield();
    }
    other->StopFsm();
    raiser.join();
    const auto queue = mA->GetAsyncEventQueue();
    queue->ClearAsyncEvent([&other](const std::shared_ptr<Fsm>& target, int, int) { return target == other; },
                           true);
    StepRunner runner(mDispatcher);
    runner.RunFor(20ms);
    EXPECT_TRUE(other->mDeliveries.empty());
    EXPECT_THAT(Texts(LogLevel::kError), IsEmpty());
}

// The first machine of a dispatcher makes its cross-thread queue. When the
// queue cannot start (no descriptor left for its pipe), the start of that
// machine fails as a whole: nothing is registered, no dead queue is kept,
// and the next machine gets a working queue once descriptors are free.
struct FirstMachineStart {
    const char* name;
    const char* machineName;
    // Makes a machine over the given socket and starts it as the first one
    // of the dispatcher; returns the machine and the start's result.
    std::function<std::pair<std::shared_ptr<Fsm>, bool>(const std::shared_ptr<EventDispatcher>&, int socket)>
        start;
};

class QueueStartFailureTest : public LogCaptureTest, public ::testing::WithParamInterface<FirstMachineStart> {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, mSockets), 0);
    }
    void TearDown() override {
        close(mSockets[0]);
        close(mSockets[1]);
        LogCaptureTest::TearDown();
    }
    int mSockets[2] = {-1, -1};
};

TEST_P(QueueStartFailureTest, TheStartFailsAsAWholeAndTheNextMachineGetsAWorkingQueue) {
    const FirstMachineStart& start = GetParam();
    {
        // The same start with descriptors to spare succeeds. It also lets
        // the sanitizers meet every type of the start before no descriptor
        // is left: their first look at a type needs one.
        int sockets[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
        auto spare = std::make_shared<EventDispatcher>("D", true);
        auto [machine, started] = start.start(spare, sockets[0]);
        EXPECT_TRUE(started);
        EXPECT_TRUE(spare->IsFsmRegistered(machine));
        machine->StopFsm();
        spare->TerminateDispatching();
        close(sockets[0]);
        close(sockets[1]);
    }
    ara::log::capture::Start();

    auto dispatcher = std::make_shared<EventDispatcher>("D", true);
    const auto before = lumo_test::OpenDescriptors();
    std::shared_ptr<Fsm> machine;
    bool started = true;
    {
        lumo_test::DescriptorsUsedUp usedUp;
        std::tie(machine, started) = start.start(dispatcher, mSockets[0]);
    }
    EXPECT_FALSE(started);
    EXPECT_FALSE(dispatcher->IsFsmRegistered(machine));
    if (const auto recording = std::dynamic_pointer_cast<RecordingFsm>(machine)) {
        EXPECT_EQ(recording->Target(), nullptr);
    }
    EXPECT_EQ(machine->GetDispatcher(), nullptr);
    EXPECT_TRUE(Logged(LogLevel::kError, std::string("D AddFsm: ") + start.machineName +
                                             " not added, the cross-thread queue cannot start: " +
                                             std::strerror(EMFILE)));
    EXPECT_EQ(lumo_test::OpenDescriptors(), before);
    // Not registered, so there is nothing to unregister.
    machine->StopFsm();
    EXPECT_EQ(CountContaining("not found"), 0);

    std::vector<std::string> journal;
    auto next = std::make_shared<RecordingFsm>("Next");
    next->mJournal = &journal;
    next->Start(dispatcher);
    ASSERT_TRUE(dispatcher->IsFsmRegistered(next));
    std::thread raiser([&next] { next->RaiseAsyncEvent(7, 8); });
    raiser.join();
    // The wake-up byte is in the pipe: the step does not wait.
    EXPECT_TRUE(dispatcher->DispatchStep());
    EXPECT_THAT(journal, ElementsAre("Next:7"));
    EXPECT_EQ(CountContaining("error writing pipe"), 0);
    next->StopFsm();
    dispatcher->TerminateDispatching();
}

INSTANTIATE_TEST_SUITE_P(
    FirstMachines, QueueStartFailureTest,
    ::testing::Values(
        FirstMachineStart{"SetupFsm", "Plain",
                          [](const std::shared_ptr<EventDispatcher>& dispatcher, int) {
                              auto machine = std::make_shared<RecordingFsm>("Plain");
                              const bool started =
                                  machine->SetupFsm(dispatcher, std::make_shared<RecordingFsm>("Parent"), 1);
                              return std::make_pair(std::shared_ptr<Fsm>(machine), started);
                          }},
        FirstMachineStart{"StreamCommunicator", "Stream",
                          [](const std::shared_ptr<EventDispatcher>& dispatcher, int socket) {
                              auto machine = FsmStreamCommunicatorIf::Create(socket, "Stream");
                              const bool started = machine->StartFsm(dispatcher, nullptr, 1);
                              return std::make_pair(std::shared_ptr<Fsm>(machine), started);
                          }}),
    [](const ::testing::TestParamInfo<FirstMachineStart>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace fsm
