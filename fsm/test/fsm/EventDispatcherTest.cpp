#include "FsmTestSupport.h"

#include "fsm/EventDispatcher.h"
#include "fsm/Fsm.h"
#include "lumo_test/RunQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace fsm {
namespace test {
namespace {

using ara::log::LogLevel;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

class EventDispatcherTest : public LogCaptureTest {
protected:
    std::shared_ptr<RecordingFsm> Machine(const std::shared_ptr<EventDispatcher>& dispatcher,
                                          const std::string& name) {
        auto machine = std::make_shared<RecordingFsm>(name);
        machine->Start(dispatcher);
        machine->mJournal = &mJournal;
        return machine;
    }

    std::vector<std::string> mJournal;
};

TEST(PollFlagStringTest, NamesTheKnownFlagsInAFixedOrder) {
    const std::vector<std::pair<int, std::string>> cases = {
        {0, ""},
        {0x2, ""},
        {0x11, "POLLIN POLLHUP "},
        {POLLOUT | POLLERR, "POLLOUT POLLERR "},
        {POLLNVAL | POLLRDHUP | POLLIN, "POLLIN POLLNVAL POLLRDHUP "},
        {0x203f, "POLLIN POLLOUT POLLHUP POLLERR POLLNVAL POLLRDHUP "},
    };
    for (const auto& [flags, text] : cases) {
        EXPECT_EQ(PollFlagString(flags), text) << flags;
    }
}

TEST_F(EventDispatcherTest, OneStepServesThePipeThenDescriptorsInRegistrationOrderThenDueEvents) {
    // The queue's clock stands still, so due times follow from the delays alone.
    auto dispatcher = std::make_shared<ManualClockDispatcher>();
    auto a = Machine(dispatcher, "A");
    auto b = Machine(dispatcher, "B");
    TestPipe pa;
    TestPipe pb1;
    TestPipe pb2;
    // B's descriptors are added first, and its second before its first:
    // machines keep AddFsm order, descriptors of one machine AddIoDescriptor order.
    dispatcher->AddIoDescriptor(b, pb2.mRead, 22);
    dispatcher->AddIoDescriptor(b, pb1.mRead, 21);
    dispatcher->AddIoDescriptor(a, pa.mRead, 11);
    for (const auto& [machine, fd] : {std::make_pair(a, pa.mRead), std::make_pair(b, pb1.mRead),
                                      std::make_pair(b, pb2.mRead)}) {
        dispatcher->ConfigureIoDescriptor(machine, fd, EventDispatcher::Readable, true);
    }
    pa.Put();
    pb1.Put();
    pb2.Put();
    a->RaiseTimerEvent(41, 0, -5);
    b->RaiseEvent(42, 0);
    b->RaiseTimerEvent(43, 0, -10);
    a->RaiseTimerEvent(44, 0, 60000);
    b->RaiseAsyncEvent(30, 0);

    EXPECT_TRUE(dispatcher->DispatchStep());
    EXPECT_THAT(mJournal, ElementsAre("B:30", "A:11", "B:22", "B:21", "B:43", "A:41", "B:42"));
    EXPECT_EQ(a->mDeliveries[0].eventInfo, POLLIN);
    const auto verbose = Texts(LogLevel::kVerbose);
    EXPECT_THAT(verbose, Contains("D EVENT dispatch <IOEVENT> -> A, eventId 11 eventInfo POLLIN  (0x00000001)"));
    EXPECT_THAT(verbose, Contains("D EVENT dispatch <IOEVENT> -> D/AsyncEventQueue, eventId 0 eventInfo "
                                  "POLLIN  (0x00000001)"));
    EXPECT_THAT(verbose, Contains("D EVENT dispatch <EVENT QUEUE> -> B, eventId 43 eventInfo 0"));
    dispatcher->ClearEvent(a, 44, true);
}

TEST_F(EventDispatcherTest, AHandlerThatRaisesEndsTheStepAndReadyDescriptorsGoFirstInTheNext) {
    auto dispatcher = std::make_shared<EventDispatcher>("D", false);
    auto a = Machine(dispatcher, "A");
    TestPipe pipe;
    dispatcher->AddIoDescriptor(a, pipe.mRead, 11);
    dispatcher->ConfigureIoDescriptor(a, pipe.mRead, EventDispatcher::Readable, true);
    a->mReaction = [&pipe](RecordingFsm& self, int eventId, int) {
        if (eventId == 1) {
            pipe.Put();
            self.RaiseEvent(2, 0);
        } else if (eventId == 11) {
            char byte;
            EXPECT_EQ(read(pipe.mRead, &byte, 1), 1);
            self.RaiseEvent(3, 0);  // raised by an I/O handler: served in this step
        }
    };
    a->RaiseEvent(1, 0);
    a->RaiseEvent(9, 0);  // due, but behind the handler that raised

    EXPECT_TRUE(dispatcher->DispatchStep());
    EXPECT_THAT(mJournal, ElementsAre("A:1"));
    EXPECT_TRUE(dispatcher->DispatchStep());
    EXPECT_THAT(mJournal, ElementsAre("A:1", "A:11", "A:9", "A:2", "A:3"));
}

TEST_F(EventDispatcherTest, ADescriptorWithoutFlagsReportsHangUpAndNothingWhileSuspended) {
    auto dispatcher = std::make_shared<EventDispatcher>("D", false);
    auto m = Machine(dispatcher, "M");
    TestPipe pipe;
    dispatcher->AddIoDescriptor(m, pipe.mRead, 5);
    pipe.CloseWriteEnd();
    StepRunner runner(dispatcher);
    ASSERT_TRUE(runner.RunUntil([&m] { return !m->mDeliveries.empty(); }));
    EXPECT_EQ(m->mDeliveries[0].eventId, 5);
    EXPECT_EQ(m->mDeliveries[0].eventInfo, POLLHUP);

    dispatcher->ConfigureIoDescriptor(m, pipe.mRead, EventDispatcher::Suspended, true);
    m->mDeliveries.clear();
    runner.RunFor(20ms);
    EXPECT_THAT(m->mDeliveries, IsEmpty());

    dispatcher->ConfigureIoDescriptor(m, pipe.mRead, EventDispatcher::Suspended, false);
    EXPECT_TRUE(runner.RunUntil([&m] { return !m->mDeliveries.empty(); }));
}

TEST_F(EventDispatcherTest, AMachineRemovedByAnEarlierHandlerIsNotServedInThatStep) {
    auto dispatcher = std::make_shared<EventDispatcher>("D", false);
    auto a = Machine(dispatcher, "A");
    auto b = Machine(dispatcher, "B");
    TestPipe pa;
    TestPipe pb;
    dispatcher->AddIoDescriptor(a, pa.mRead, 1);
    dispatcher->AddIoDescriptor(b, pb.mRead, 2);
    dispatcher->ConfigureIoDescriptor(a, pa.mRead, EventDispatcher::Readable, true);
    dispatcher->ConfigureIoDescriptor(b, pb.mRead, EventDispatcher::Readable, true);
    pa.Put();
    pb.Put();
    a->mReaction = [&dispatcher, &b](RecordingFsm&, int, int) { dispatcher->RemoveFsm(b); };
    dispatcher->DispatchStep();
    EXPECT_THAT(mJournal, ElementsAre("A:1"));
    EXPECT_FALSE(dispatcher->IsFsmRegistered(b));
}

TEST_F(EventDispatcherTest, TwoMachinesWatchingOneDescriptorAreConfiguredIndependently) {
    auto dispatcher = std::make_shared<EventDispatcher>("D", false);
    auto a = Machine(dispatcher, "A");
    auto b = Machine(dispatcher, "B");
    TestPipe pipe;
    dispatcher->AddIoDescriptor(a, pipe.mRead, 1);
    dispatcher->AddIoDescriptor(b, pipe.mRead, 2);
    dispatcher->UpdatePollStruct();  // A's entry comes first
    dispatcher->ConfigureIoDescriptor(b, pipe.mRead, EventDispatcher::Readable, true);
    pipe.Put();
    dispatcher->DispatchStep();
    EXPECT_THAT(mJournal, ElementsAre("B:2"));
    dispatcher->ConfigureIoDescriptor(a, pipe.mRead, EventDispatcher::Suspended, true);
    dispatcher->DispatchStep();
    EXPECT_THAT(mJournal, ElementsAre("B:2", "B:2"));
}

TEST_F(EventDispatcherTest, ExitFromAnIoHandlerEndsTheLoopAndReleasesTheCrossThreadQueue) {
    auto dispatcher = std::make_shared<EventDispatcher>("D", true);
    auto a = Machine(dispatcher, "A");
    auto b = Machine(dispatcher, "B");
    TestPipe pa;
    TestPipe pb;
    dispatcher->AddIoDescriptor(a, pa.mRead, 1);
    dispatcher->AddIoDescriptor(b, pb.mRead, 2);
    dispatcher->ConfigureIoDescriptor(a, pa.mRead, EventDispatcher::Readable, true);
    dispatcher->ConfigureIoDescriptor(b, pb.mRead, EventDispatcher::Readable, true);
    pa.Put();
    pb.Put();
    b->RaiseEvent(3, 0);
    a->mReaction = [&dispatcher](RecordingFsm&, int, int) { dispatcher->ExitDispatching(true); };

    EXPECT_TRUE(dispatcher->DispatchEvents());
    EXPECT_THAT(mJournal, ElementsAre("A:1"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "D ExitDispatching"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "D/AsyncEventQueue: State transition to FsmStateTerminated"));
    EXPECT_EQ(a->GetAsyncEventQueue(), nullptr);
    EXPECT_TRUE(Logged(LogLevel::kFatal, "AGetAsyncEventQueue: No AsyncEventQueue"));
}

void IgnoreSignal(int) {}

TEST_F(EventDispatcherTest, AnInterruptedPollLogsAndTheNextStepPollsAgain) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = IgnoreSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    auto dispatcher = std::make_shared<EventDispatcher>("D", false);
    auto m = Machine(dispatcher, "M");
    TestPipe pipe;
    dispatcher->AddIoDescriptor(m, pipe.mRead, 1);
    m->RaiseTimerEvent(7, 0, 2000);

    std::atomic<bool> stepped{false};
    const pthread_t dispatching = pthread_self();
    std::thread interrupter([&stepped, dispatching] {
        while (!stepped) {
            std::this_thread::sleep_for(10ms);
            pthread_kill(dispatching, SIGUSR1);
        }
    });
    EXPECT_TRUE(dispatcher->DispatchStep());
    stepped = true;
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_THAT(mJournal, IsEmpty());
    EXPECT_TRUE(Logged(LogLevel::kDebug, "D poll result -1 errno: " + std::to_string(EINTR)));
    dispatcher->ClearEvent(m, 7, true);
}

TEST_F(EventDispatcherTest, MisuseIsLoggedAtFatalAndChangesNothing) {
    auto dispatcher = std::make_shared<EventDispatcher>("D", false);
    auto m = Machine(dispatcher, "M");
    auto stranger = std::make_shared<RecordingFsm>("X");
    TestPipe pipe;
    dispatcher->AddIoDescriptor(m, pipe.mRead, 1);

    struct Case {
        std::function<void()> action;
        std::vector<std::string> fatal;
    };
    const std::vector<Case> cases = {
        {[&] { dispatcher->AddIoDescriptor(m, -1, 1); },
         {"D AddIoDescriptor: IO descriptor must not be negative : FSM M"}},
        {[&] { dispatcher->AddIoDescriptor(stranger, pipe.mRead, 1); }, {"D AddIoDescriptor: FSM X not found"}},
        {[&] { dispatcher->AddIoDescriptor(m, pipe.mRead, 1); },
         {"D AddIoDescriptor: FSM M cannot add IO descriptor again"}},
        {[&] { dispatcher->ConfigureIoDescriptor(stranger, pipe.mRead, EventDispatcher::Readable, true); },
         {"D ConfigureIoDescriptor: FSM X FSM not found"}},
        {[&] { dispatcher->ConfigureIoDescriptor(m, pipe.mWrite, EventDispatcher::Readable, true); },
         {"D ConfigureIoDescriptor: FSM M IO descriptor not found"}},
        {[&] {
             dispatcher->ConfigureIoDescriptor(m, pipe.mRead, static_cast<EventDispatcher::IoEventType>(7), true);
         },
         {"D ConfigureIoDescriptor: FSM M unknown event type in ioData set: 7",
          "D ConfigureIoDescriptor: FSM M unknown event type in PollStruct set: 7"}},
        {[&] { dispatcher->RemoveIoDescriptor(stranger, pipe.mRead); }, {"D RemoveIoDescriptor: fsm X not found"}},
        {[&] { dispatcher->RemoveIoDescriptor(m, 9999); }, {"D RemoveIoDescriptor 9999 not found"}},
        {[&] { dispatcher->RemoveFsm(stranger); }, {"D RemoveFsm: fsm X not found"}},
    };
    for (const Case& c : cases) {
        ara::log::capture::Start();
        c.action();
        EXPECT_EQ(Texts(LogLevel::kFatal), c.fatal);
    }

    // Nothing changed: the one watched descriptor still has no flag, so a
    // byte in the pipe wakes nobody, while a hang-up does.
    pipe.Put();
    m->RaiseTimerEvent(2, 0, 15);
    StepRunner runner(dispatcher);
    // Ready descriptors are served before due events, so a wake-up would
    // have come by the time the timer did.
    ASSERT_TRUE(runner.RunUntil([this] { return !mJournal.empty(); }));
    EXPECT_THAT(mJournal, ElementsAre("M:2"));
}

TEST_F(EventDispatcherTest, QueuedEventsOfAnUnregisteredMachineAreStillDelivered) {
    auto dispatcher = std::make_shared<EventDispatcher>("D", false);
    auto m = Machine(dispatcher, "M");
    m->RaiseEvent(1, 0);
    dispatcher->RemoveFsm(m);
    dispatcher->RemoveFsm(m);
    EXPECT_THAT(Texts(LogLevel::kFatal), ElementsAre("D RemoveFsm: fsm M not found"));
    dispatcher->DispatchStep();
    EXPECT_THAT(mJournal, ElementsAre("M:1"));
}

TEST_F(EventDispatcherTest, ADescriptorThatKeepsReportingHangUpIsPolledAtABoundedRate) {
    auto dispatcher = std::make_shared<EventDispatcher>("D", false);
    auto m = Machine(dispatcher, "M");
    m->mJournal = nullptr;
    TestPipe pipe;
    dispatcher->AddIoDescriptor(m, pipe.mRead, 5);
    dispatcher->ConfigureIoDescriptor(m, pipe.mRead, EventDispatcher::Readable, true);
    pipe.CloseWriteEnd();  // POLLHUP on every poll from now on; M does nothing about it

    StepRunner runner(dispatcher, 1);
    const auto started = Clock::now();
    runner.RunFor(300ms);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    const auto reports = static_cast<long>(m->mDeliveries.size());
    // Without the bound poll returns at once and the loop spins: hundreds of
    // thousands of reports in this time.
    EXPECT_GE(reports, static_cast<long>(EventDispatcher::kErrorStreakLimit));
    EXPECT_LE(reports, static_cast<long>(EventDispatcher::kErrorStreakLimit) +
                           elapsed.count() / EventDispatcher::kQuarantineMillisec + 3);
    EXPECT_EQ(CountContaining("keeps reporting POLLHUP"), 1);

    // Once the machine deals with it, it is served normally again.
    dispatcher->RemoveIoDescriptor(m, pipe.mRead);
    TestPipe fresh;
    dispatcher->AddIoDescriptor(m, fresh.mRead, 6);
    dispatcher->ConfigureIoDescriptor(m, fresh.mRead, EventDispatcher::Readable, true);
    m->mDeliveries.clear();
    fresh.Put();
    // In the very next step: a ready descriptor is served first, and this
    // one is not held back like the one that kept hanging up.
    dispatcher->DispatchStep();
    EXPECT_FALSE(m->mDeliveries.empty());
}

// A run that missed the lateness bound only by as long as the machine kept
// this thread, which raises and dispatches the timers, from a processor is
// no judgement: it is made again, with a fresh dispatcher, for at most a
// minute (the case's time is two); a miss the machine does not account for
// fails at once.
TEST_F(EventDispatcherTest, TimersArriveInDueOrderNoEarlierThanOneMillisecondAndBoundedLate) {
    using Wall = lumo_test::RunQueueLooks::Clock;
    // Waited for as a timer, not until the next step of the one-second
    // ticker: an idle machine measures well under 1 ms.
    constexpr auto kLateAtMost = 500ms;
    const pid_t dispatching = static_cast<pid_t>(syscall(SYS_gettid));
    const auto giveUp = Clock::now() + 1min;
    for (int run = 1;; ++run) {
        auto dispatcher = std::make_shared<EventDispatcher>("D", true);
        auto m = Machine(dispatcher, "M");
        m->mJournal = nullptr;
        lumo_test::RunQueueLooks looks(getpid());
        const std::vector<int> delays = {30, 3, 12, 12, 7, 21, 3, 16, 25, 9};
        // Each timer is due its delay after the moment it is raised, which lies
        // between the two clock readings around the raise: on a loaded machine
        // they can be far apart. The latest, on the logs' clock too.
        struct Due {
            Clock::time_point earliest;
            Clock::time_point latest;
            Wall::time_point latestWall;
        };
        std::vector<Due> due;
        for (std::size_t i = 0; i < delays.size(); ++i) {
            const auto delay = std::chrono::milliseconds(delays[i]);
            const auto before = Clock::now();
            m->RaiseTimerEvent(static_cast<int>(i), delays[i], delays[i]);
            const auto after = Clock::now();
            due.push_back({before + delay, after + delay, Wall::now() + delay});
        }
        StepRunner runner(dispatcher, 1000);
        ASSERT_TRUE(runner.RunUntil([&m, &delays] { return m->mDeliveries.size() == delays.size(); }, 30s));
        looks.Stop();

        Clock::time_point previousEarliest = Clock::time_point::min();
        long worstLateUs = 0;
        // The latest delivery's stretch, from its due time to its arrival.
        Wall::time_point worstDueWall;
        Wall::time_point worstArrivedWall;
        for (const Delivery& delivery : m->mDeliveries) {
            const Due& d = due[static_cast<std::size_t>(delivery.eventId)];
            // Due order: nothing delivered before a timer that was surely due
            // earlier (events due within the same millisecond may swap).
            EXPECT_GE(d.latest + 1ms, previousEarliest) << "delay " << delivery.eventInfo;
            previousEarliest = std::max(previousEarliest, d.earliest);
            // The one-millisecond window, no more.
            EXPECT_GE(delivery.at, d.earliest - 1ms) << "delay " << delivery.eventInfo;
            const auto lateness = std::chrono::duration_cast<std::chrono::microseconds>(delivery.at - d.latest).count();
            if (lateness >= worstLateUs) {
                worstDueWall = d.latestWall;
                worstArrivedWall = d.latestWall + std::chrono::duration_cast<Wall::duration>(delivery.at - d.latest);
            }
            worstLateUs = std::max<long>(worstLateUs, lateness);
        }
        const auto worstLate =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(worstLateUs));
        if (worstLate >= kLateAtMost) {
            // Late by more than the bound: this thread was held from a processor
            // between the timer's due time and its delivery, or it slept.
            const auto byDispatching = looks.Of(dispatching, worstDueWall, worstArrivedWall);
            const auto others = looks.OthersRan(worstDueWall, worstArrivedWall, {dispatching});
            const std::string figures = "worst lateness " + std::to_string(worstLate.count()) +
                                        " ms, the dispatching thread waited " +
                                        std::to_string(byDispatching.QueuedWithin().count()) +
                                        " ms for a processor, the other threads ran " +
                                        std::to_string(others.count()) + " ms";
            if (lumo_test::RunQueueLooks::QueuedForTheMiss(worstLate - kLateAtMost + 1ms, others, {byDispatching})) {
                ASSERT_LT(Clock::now(), giveUp) << "no run judged in a minute: " << figures;
                std::printf("made again (run %d): %s\n", run, figures.c_str());
                continue;
            }
            ADD_FAILURE() << figures << ", not less than " << kLateAtMost.count() << " ms";
        }
        RecordProperty("worst_lateness_us", static_cast<int>(worstLateUs));
        return;
    }
}

TEST_F(EventDispatcherTest, WithNothingToWaitForTheLoopEndsAndATimerAloneIsWaitedForAsleep) {
    auto dispatcher = std::make_shared<EventDispatcher>("D", false);
    auto m = Machine(dispatcher, "M");
    EXPECT_FALSE(dispatcher->DispatchEvents());
    EXPECT_TRUE(Logged(LogLevel::kError, "D DispatchStep: no IO descriptor and no event left"));

    m->mReaction = [&dispatcher](RecordingFsm&, int, int) { dispatcher->ExitDispatching(true); };
    timespec cpuBefore{};
    timespec cpuAfter{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuBefore);
    const auto started = Clock::now();
    m->RaiseTimerEvent(1, 0, 400);
    EXPECT_TRUE(dispatcher->DispatchEvents());
    const auto elapsed = Clock::now() - started;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuAfter);
    const double cpuMs = (cpuAfter.tv_sec - cpuBefore.tv_sec) * 1e3 + (cpuAfter.tv_nsec - cpuBefore.tv_nsec) / 1e6;
    EXPECT_GE(elapsed, 399ms);
    // Asleep, not spinning: spinning burns the whole wait on an idle machine.
    // A loaded one under a sanitizer adds a good deal of its own.
    EXPECT_LT(cpuMs, 150.0);
}

TEST_F(EventDispatcherTest, ADispatcherEndedWithPendingEventsFreesEverything) {
    const int descriptorsBefore = OpenDescriptorCount();
    std::weak_ptr<RecordingFsm> watched;
    std::weak_ptr<EventDispatcher> watchedDispatcher;
    {
        auto dispatcher = std::make_shared<EventDispatcher>("D", true);
        watchedDispatcher = dispatcher;
        auto m = Machine(dispatcher, "M");
        watched = m;
        m->RaiseTimerEvent(1, 0, 60000, std::make_unique<CountedData>());
        m->mReaction = [&dispatcher](RecordingFsm& self, int eventId, int) {
            if (eventId == 2) {
                self.RaiseAsyncEvent(3, 0, std::make_unique<CountedData>());
                dispatcher->ExitDispatching(true);
            }
        };
        m->RaiseEvent(2, 0);
        EXPECT_TRUE(dispatcher->DispatchEvents());
        EXPECT_EQ(CountedData::sLive, 1);  // the timer's; the cross-thread one went with its queue
        m->StopFsm();
    }
    EXPECT_TRUE(watched.expired());
    EXPECT_TRUE(watchedDispatcher.expired());
    EXPECT_EQ(CountedData::sLive, 0);
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "~EventDispatcher"));
}

TEST_F(EventDispatcherTest, ADispatcherReleasedWithoutEverDispatchingClosesItsPipe) {
    const int descriptorsBefore = OpenDescriptorCount();
    {
        auto dispatcher = std::make_shared<EventDispatcher>("D", true);
        auto m = Machine(dispatcher, "M");
        m->RaiseAsyncEvent(1, 0, std::make_unique<CountedData>());
        EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore + 2);
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
    EXPECT_EQ(CountedData::sLive, 0);
}

// A machine that leaves every payload where the dispatcher put it.
class NonTakingFsm : public Fsm {
public:
    NonTakingFsm() : Fsm("N") {}
    void Start(const std::shared_ptr<EventDispatcher>& dispatcher) {
        SetupFsm(dispatcher, nullptr, 0);
        SetFsmState(&NonTakingFsm::FsmStateRunning, "FsmStateRunning");
    }
    void FsmStateRunning(int, int) { mLiveSeen.push_back(CountedData::sLive); }
    void OnTerminate() override {}
    std::vector<int> mLiveSeen;
};

TEST_F(EventDispatcherTest, AnUntakenPayloadIsDeletedAfterItsDeliveryOrAtTheNextOne) {
    auto dispatcher = std::make_shared<EventDispatcher>("D", true);
    auto n = std::make_shared<NonTakingFsm>();
    n->Start(dispatcher);
    n->RaiseEvent(1, 0, std::make_unique<CountedData>());
    dispatcher->DispatchStep();
    EXPECT_EQ(CountedData::sLive, 0);  // queued: deleted right after the call

    n->RaiseAsyncEvent(2, 0, std::make_unique<CountedData>());
    dispatcher->DispatchStep();
    EXPECT_EQ(CountedData::sLive, 1);  // cross-thread: kept until the next delivery
    n->RaiseEvent(3, 0);
    dispatcher->DispatchStep();
    EXPECT_EQ(CountedData::sLive, 0);
    EXPECT_THAT(n->mLiveSeen, ElementsAre(1, 1, 0));
}

// A machine that stops itself in its handler; its destructor raises events
// on another machine through the dispatcher it was given, as a machine
// that reports its end from its destructor would.
class RaisingOnDestructionFsm : public Fsm {
public:
    RaisingOnDestructionFsm(std::shared_ptr<EventDispatcher> dispatcher, std::shared_ptr<Fsm> witness, int count)
        : Fsm("Leaving"), mRaiseOn(std::move(dispatcher)), mWitness(std::move(witness)), mCount(count) {}
    ~RaisingOnDestructionFsm() override {
        for (int id = 0; id < mCount; ++id) {
            mRaiseOn->RaiseEvent(nullptr, mWitness, id, 0, std::make_unique<CountedData>(id));
        }
    }
    void Start() {
        SetupFsm(mRaiseOn, nullptr, 0);
        SetFsmState(&RaisingOnDestructionFsm::FsmStateRunning, "FsmStateRunning");
    }
    void FsmStateRunning(int, int) { StopFsm(); }
    void OnTerminate() override {}

private:
    std::shared_ptr<EventDispatcher> mRaiseOn;
    std::shared_ptr<Fsm> mWitness;
    int mCount;
};

struct DestructorRaises {
    const char* name;
    bool crossThread;  // the stopping event comes through the cross-thread queue
    int count;         // events raised by the destructor
};

class DestructorRaisesTest : public EventDispatcherTest, public ::testing::WithParamInterface<DestructorRaises> {};

// The machine's last share is the one its own delivery held: it goes while
// the dispatcher takes the next event, and the events raised then must
// neither touch freed memory nor get lost.
TEST_P(DestructorRaisesTest, EveryEventRaisedByTheDestructorOfAMachineThatStoppedItselfIsDelivered) {
    const DestructorRaises& param = GetParam();
    auto dispatcher = std::make_shared<EventDispatcher>("D", param.crossThread);
    auto witness = Machine(dispatcher, "W");
    auto leaving = std::make_shared<RaisingOnDestructionFsm>(dispatcher, witness, param.count);
    leaving->Start();
    if (param.crossThread) {
        leaving->RaiseAsyncEvent(1, 0);
    } else {
        leaving->RaiseEvent(1, 0);
    }
    // Due with the stopping event, so it is taken while the delivery still
    // holds the stopped machine.
    witness->RaiseEvent(100, 0);
    const std::weak_ptr<Fsm> gone = leaving;
    leaving.reset();

    std::vector<std::string> expected = {"W:100"};
    for (int id = 0; id < param.count; ++id) {
        expected.push_back("W:" + std::to_string(id));
    }
    for (int step = 0; step < 50 && mJournal.size() < expected.size(); ++step) {
        dispatcher->DispatchStep();
    }
    EXPECT_TRUE(gone.expired());
    EXPECT_EQ(mJournal, expected);
    witness->mDeliveries.clear();
    EXPECT_EQ(CountedData::sLive.load(), 0);
    witness->StopFsm();
    dispatcher->TerminateDispatching();
}

INSTANTIATE_TEST_SUITE_P(Counts, DestructorRaisesTest,
                         ::testing::Values(DestructorRaises{"QueuedNone", false, 0},
                                           DestructorRaises{"QueuedOne", false, 1},
                                           DestructorRaises{"QueuedMany", false, 200},
                                           DestructorRaises{"CrossThreadMany", true, 200}),
                         [](const ::testing::TestParamInfo<DestructorRaises>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace test
}  // namespace fsm
