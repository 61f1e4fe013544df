// The cross-thread queue's wake-up and batch paths under load: one byte wakes
// the dispatcher for everything queued, raisers skip the pipe while it is
// pending, and one wake-up delivers a bounded, ordered batch. These cases
// would hang, lose, reorder or starve if those paths were wrong.

#include "FsmTestSupport.h"

#include "fsm/AsyncEventQueue.h"
#include "fsm/EventDispatcher.h"
#include "fsm/Fsm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

namespace fsm {
namespace test {
namespace {

using ara::log::LogLevel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr int kProducers = 4;

// A payload that tells its producer and number, and counts the ones deleted
// without having been delivered (cleared, or dropped with the queue).
struct Numbered : public FsmEventData {
    Numbered(int producer, int number, std::atomic<int>& undelivered)
        : mProducer(producer), mNumber(number), mUndelivered(undelivered) {}
    ~Numbered() override {
        if (!mDelivered) {
            ++mUndelivered;
        }
    }
    int mProducer;
    int mNumber;
    bool mDelivered = false;
    std::atomic<int>& mUndelivered;
};

// Logs at info: the verbose lines of every event would only slow the load down.
class AsyncEventQueueStressTest : public LogCaptureTest {
protected:
    lumo_logging::ELUMOLogLevel Level() const override { return lumo_logging::ELUMOLogLevel::kInfo; }

    void SetUp() override {
        LogCaptureTest::SetUp();
        mDispatcher = std::make_shared<EventDispatcher>("D", true);
        mA = std::make_shared<RecordingFsm>("A");
        mA->Start(mDispatcher);
    }

    // A machine on a pipe of its own that ends the dispatch with false when
    // a byte arrives: a way out of a dispatcher that would otherwise sleep
    // for good, without a timer that would hide a lost wake-up.
    void ArmWatchdog() {
        mWatchdog = std::make_shared<RecordingFsm>("Watchdog");
        mWatchdog->Start(mDispatcher);
        mDispatcher->AddIoDescriptor(mWatchdog, mWatchdogPipe.mRead, 1);
        mDispatcher->ConfigureIoDescriptor(mWatchdog, mWatchdogPipe.mRead, EventDispatcher::Readable, true);
        mWatchdog->mReaction = [this](RecordingFsm&, int, int) { mDispatcher->ExitDispatching(false); };
    }

    std::shared_ptr<EventDispatcher> mDispatcher;
    std::shared_ptr<RecordingFsm> mA;
    std::shared_ptr<RecordingFsm> mWatchdog;
    TestPipe mWatchdogPipe;
};

TEST_F(AsyncEventQueueStressTest, RaisesRacingTheDispatchersSleepAreNeverLost) {
    // Each producer raises its next event as soon as its last one arrived,
    // that is just as the dispatcher drains the queue and turns to sleep:
    // the raise that finds the queue drained must wake it. A lost wake-up
    // leaves a producer waiting; it then ends the dispatch by the watchdog.
    // Each round is bounded, not the run: a slow machine only slows it.
    constexpr int kRounds = 3000;
    ArmWatchdog();
    std::array<std::atomic<int>, kProducers> arrived{};
    std::atomic<int> total{0};
    mA->mReaction = [&](RecordingFsm& self, int eventId, int eventInfo) {
        self.mDeliveries.clear();
        arrived[static_cast<std::size_t>(eventId)].store(eventInfo + 1);
        if (++total == kProducers * kRounds) {
            mDispatcher->ExitDispatching(true);
        }
    };
    std::atomic<bool> lost{false};
    std::vector<std::thread> producers;
    for (int producer = 0; producer < kProducers; ++producer) {
        producers.emplace_back([&, producer] {
            for (int round = 0; round < kRounds && !lost; ++round) {
                mA->RaiseAsyncEvent(producer, round);
                const auto deadline = Clock::now() + 30s;
                while (arrived[static_cast<std::size_t>(producer)].load() <= round) {
                    if (Clock::now() > deadline) {
                        if (!lost.exchange(true)) {
                            mWatchdogPipe.Put();
                        }
                        return;
                    }
                    std::this_thread::yield();
                }
            }
        });
    }
    EXPECT_TRUE(mDispatcher->DispatchEvents());
    for (auto& producer : producers) {
        producer.join();
    }
    EXPECT_FALSE(lost) << "a raise was not delivered: its wake-up was lost";
    EXPECT_EQ(total, kProducers * kRounds);
    EXPECT_THAT(Texts(LogLevel::kError), IsEmpty());
}

TEST_F(AsyncEventQueueStressTest, FourProducersKeepTheirOrderWhileHandlersRaiseAndOthersClear) {
    // Every third delivery raises an immediate event, which ends the batch
    // and puts the rest back in front; a fifth thread clears one producer's
    // odd-numbered events as they come. Each event is delivered once, in its
    // producer's order, or deleted undelivered by the clearing. The load
    // lasts as long as the machine takes: only a stop (no event accounted
    // for in a long while) fails it.
    constexpr int kPerProducer = kUnderThreadSanitizer ? 5000 : 20000;
    constexpr int kImmediate = kProducers;  // event id of the immediate events
    std::atomic<int> undelivered{0};
    std::array<int, kProducers> next{};
    bool inOrder = true;
    int delivered = 0;
    int immediate = 0;
    mA->mReaction = [&](RecordingFsm& self, int eventId, int eventInfo) {
        if (eventId == kImmediate) {
            ++immediate;
            self.mDeliveries.clear();
            return;
        }
        auto& data = static_cast<Numbered&>(*self.mDeliveries.back().data);
        data.mDelivered = true;
        const auto producer = static_cast<std::size_t>(eventId);
        // Only producer 0's odd-numbered events may be skipped (cleared);
        // any other gap is an event lost.
        const bool skippedOnlyCleared =
            eventInfo == next[producer] ||
            (producer == 0 && eventInfo == next[producer] + 1 && next[producer] % 2 == 1);
        inOrder = inOrder && data.mProducer == eventId && data.mNumber == eventInfo && skippedOnlyCleared;
        next[producer] = eventInfo + 1;
        self.mDeliveries.clear();
        if (++delivered % 3 == 0) {
            self.RaiseEvent(kImmediate, 0);
        }
    };
    std::vector<std::thread> producers;
    for (int producer = 0; producer < kProducers; ++producer) {
        producers.emplace_back([&, producer] {
            for (int number = 0; number < kPerProducer; ++number) {
                mA->RaiseAsyncEvent(producer, number,
                                    std::make_unique<Numbered>(producer, number, undelivered));
            }
        });
    }
    std::atomic<bool> clearing{true};
    std::thread clearer([&] {
        const auto queue = mA->GetAsyncEventQueue();
        while (clearing) {
            queue->ClearAsyncEvent(
                [](const std::shared_ptr<Fsm>&, int eventId, int eventInfo) {
                    return eventId == 0 && eventInfo % 2 == 1;
                },
                true);
            std::this_thread::sleep_for(200us);
        }
    });
    StepRunner runner(mDispatcher);
    const auto accountedFor = [&] { return static_cast<long>(delivered) + undelivered; };
    const bool accounted = runner.RunUntilStalled(
        [&] { return accountedFor() == kProducers * kPerProducer; }, accountedFor, 60s);
    clearing = false;
    clearer.join();
    for (auto& producer : producers) {
        producer.join();
    }
    EXPECT_TRUE(accounted) << delivered << " delivered, " << undelivered << " cleared";
    EXPECT_TRUE(inOrder);
    for (std::size_t producer = 1; producer < kProducers; ++producer) {
        EXPECT_EQ(next[producer], kPerProducer) << producer;  // nothing of theirs was cleared
    }
    EXPECT_GE(next[0], kPerProducer - 1);  // producer 0's last even-numbered event came
    EXPECT_GE(immediate + 1, delivered / 3);
    EXPECT_THAT(Texts(LogLevel::kError), IsEmpty());
}

TEST_F(AsyncEventQueueStressTest, AFloodOfCrossThreadEventsLeavesTimersAndDescriptorsTheirTurn) {
    // Producers keep thousands of events waiting all the time; a timer chain
    // and a descriptor must still be served, each while the flood is on. On a
    // machine busy enough to starve the producers the flood pauses, so the
    // turns go on until enough of them came during it.
    constexpr int kBacklog = 10000;
    constexpr int kTurns = 20;
    std::atomic<long> raised{0};
    std::atomic<long> delivered{0};
    mA->mReaction = [&](RecordingFsm& self, int, int) {
        self.mDeliveries.clear();
        ++delivered;
    };
    auto flooded = [&] { return raised - delivered > static_cast<long>(AsyncEventQueue::kMaxEventsPerWakeUp); };

    int timerTurns = 0;
    int timerTurnsUnderFlood = 0;
    auto ticker = std::make_shared<RecordingFsm>("Ticker");
    ticker->Start(mDispatcher);
    ticker->mReaction = [&](RecordingFsm& self, int, int) {
        self.mDeliveries.clear();
        timerTurnsUnderFlood += flooded() ? 1 : 0;
        ++timerTurns;
        self.RaiseTimerEvent(0, 0, 2);
    };

    TestPipe pipe;
    std::atomic<int> readTurns{0};
    int readTurnsUnderFlood = 0;
    auto reader = std::make_shared<RecordingFsm>("Reader");
    reader->Start(mDispatcher);
    mDispatcher->AddIoDescriptor(reader, pipe.mRead, 9);
    mDispatcher->ConfigureIoDescriptor(reader, pipe.mRead, EventDispatcher::Readable, true);
    reader->mReaction = [&](RecordingFsm& self, int, int) {
        self.mDeliveries.clear();
        char byte = 0;
        ASSERT_EQ(read(pipe.mRead, &byte, 1), 1);
        readTurnsUnderFlood += flooded() ? 1 : 0;
        ++readTurns;
    };

    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;
    for (int producer = 0; producer < kProducers; ++producer) {
        producers.emplace_back([&] {
            while (!stop) {
                if (raised - delivered < kBacklog) {
                    ++raised;
                    mA->RaiseAsyncEvent(1, 0);
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    std::thread poker([&] {
        for (int turn = 0; !stop; ++turn) {
            while (!flooded() && !stop) {
                std::this_thread::yield();
            }
            pipe.Put();
            while (readTurns <= turn && !stop) {
                std::this_thread::yield();
            }
        }
    });

    while (!flooded()) {
        std::this_thread::yield();
    }
    ticker->RaiseTimerEvent(0, 0, 2);
    StepRunner runner(mDispatcher, 50);
    const bool served = runner.RunUntil(
        [&] {
            return timerTurns >= kTurns && readTurns >= kTurns && timerTurnsUnderFlood >= kTurns / 4 &&
                   readTurnsUnderFlood >= kTurns / 4;
        },
        120s);
    stop = true;
    poker.join();
    for (auto& producer : producers) {
        producer.join();
    }
    EXPECT_TRUE(served) << timerTurnsUnderFlood << " of " << timerTurns << " timer turns and "
                        << readTurnsUnderFlood << " of " << readTurns << " reads came during the flood";
    EXPECT_THAT(Texts(LogLevel::kError), IsEmpty());
}

// Step-level order, in a single thread: the cases that the batch rules decide.
class AsyncEventQueueBatchTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        mDispatcher = std::make_shared<ManualClockDispatcher>();
        mA = std::make_shared<RecordingFsm>("A");
        mA->Start(mDispatcher);
        mA->mJournal = &mJournal;
    }

    std::vector<std::string> mJournal;
    std::shared_ptr<ManualClockDispatcher> mDispatcher;
    std::shared_ptr<RecordingFsm> mA;
};

TEST_F(AsyncEventQueueBatchTest, OneWakeUpDeliversABoundedBatchThenTheDueTimers) {
    const int kEvents = static_cast<int>(AsyncEventQueue::kMaxEventsPerWakeUp) * 2 + 10;
    for (int id = 0; id < kEvents; ++id) {
        mA->RaiseAsyncEvent(id, 0);
    }
    mA->RaiseTimerEvent(-1, 0, -1);
    const auto batch = static_cast<std::size_t>(AsyncEventQueue::kMaxEventsPerWakeUp);

    mDispatcher->DispatchStep();
    ASSERT_EQ(mJournal.size(), batch + 1);
    EXPECT_EQ(mJournal[batch - 1], "A:" + std::to_string(batch - 1));
    EXPECT_EQ(mJournal[batch], "A:-1");  // the timer, before the rest of the flood
    mDispatcher->DispatchStep();
    mDispatcher->DispatchStep();
    ASSERT_EQ(mJournal.size(), static_cast<std::size_t>(kEvents) + 1);
    for (int id = 0; id < kEvents; ++id) {
        const std::size_t at = static_cast<std::size_t>(id) + (static_cast<std::size_t>(id) >= batch ? 1 : 0);
        EXPECT_EQ(mJournal[at], "A:" + std::to_string(id));
    }
    EXPECT_THAT(Texts(LogLevel::kError), IsEmpty());
}

TEST_F(AsyncEventQueueBatchTest, AnEventAHandlerRaisesComesBeforeTheNextCrossThreadEvent) {
    mA->mReaction = [](RecordingFsm& self, int eventId, int) {
        if (eventId < 100) {
            self.RaiseEvent(100 + eventId, 0);
        }
    };
    for (int id = 0; id < 3; ++id) {
        mA->RaiseAsyncEvent(id, 0);
    }
    for (int step = 0; step < 3; ++step) {
        mDispatcher->DispatchStep();
    }
    EXPECT_THAT(mJournal, ElementsAre("A:0", "A:100", "A:1", "A:101", "A:2", "A:102"));
    EXPECT_THAT(Texts(LogLevel::kError), IsEmpty());
}

TEST_F(AsyncEventQueueBatchTest, AnExitEndsTheBatchAndTheRestGoesWithTheQueue) {
    std::atomic<int> undelivered{0};
    mA->mReaction = [this](RecordingFsm& self, int eventId, int) {
        static_cast<Numbered&>(*self.mDeliveries.back().data).mDelivered = true;
        if (eventId == 1) {
            mDispatcher->ExitDispatching(true);
        }
    };
    for (int id = 0; id < 5; ++id) {
        mA->RaiseAsyncEvent(id, 0, std::make_unique<Numbered>(0, id, undelivered));
    }
    EXPECT_TRUE(mDispatcher->DispatchEvents());
    EXPECT_THAT(mJournal, ElementsAre("A:0", "A:1"));
    EXPECT_EQ(mA->GetAsyncEventQueue(), nullptr);  // stopped and released by the exit
    EXPECT_EQ(undelivered, 3);
    EXPECT_EQ(CountedData::sLive, 0);
}

std::set<int> OpenDescriptors() {
    std::set<int> descriptors;
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return descriptors;
    }
    const int own = dirfd(directory);
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own) {
            descriptors.insert(std::atoi(entry->d_name));
        }
    }
    closedir(directory);
    return descriptors;
}

TEST_F(AsyncEventQueueBatchTest, TheWakeUpPipeIsNotInheritedByAnotherProgram) {
    const std::set<int> before = OpenDescriptors();
    auto dispatcher = std::make_shared<EventDispatcher>("E", true);
    auto machine = std::make_shared<RecordingFsm>("M");
    machine->Start(dispatcher);
    std::vector<int> created;
    for (int descriptor : OpenDescriptors()) {
        if (before.count(descriptor) == 0) {
            created.push_back(descriptor);
        }
    }
    ASSERT_EQ(created.size(), 2u);
    for (int descriptor : created) {
        EXPECT_NE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0) << descriptor;
        EXPECT_NE(fcntl(descriptor, F_GETFL) & O_NONBLOCK, 0) << descriptor;
    }
    machine->StopFsm();
    dispatcher->TerminateDispatching();
}

}  // namespace
}  // namespace test
}  // namespace fsm
