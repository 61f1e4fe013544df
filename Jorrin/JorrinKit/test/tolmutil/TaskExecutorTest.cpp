// The executors: order, stop and restart with queued tasks, clearing, thread
// names, failure reports; and the shutdown paths that must neither deadlock
// nor lose the worker: a task whose destructor adds to its own executor, an
// executor dropped by one of its own tasks, stop from a task, start and stop
// racing from several threads.

#include "CapturingLogger.h"

#include "tolmutil/ImmediateTaskExecutor.h"
#include "tolmutil/KeyedTaskExecutor.h"
#include "tolmutil/SingleThreadAsyncTaskExecutor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tolmutil {
namespace {

using namespace std::chrono_literals;
using test::CapturingLogger;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Numbers that tasks append, and a wait for a count of them.
class Trail {
public:
    void add(int n) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items.push_back(n);
        m_changed.notify_all();
    }
    bool waitFor(size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_items.size() >= count; });
    }
    std::vector<int> items() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_items;
};

// A gate a task waits at until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// The names of this process's threads.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(dir);
    return names;
}

int threadsNamed(const std::string& name) {
    int count = 0;
    for (const auto& n : threadNames()) {
        count += n == name ? 1 : 0;
    }
    return count;
}

// The worker's system thread id, asked on the worker.
pid_t workerTid(ITaskExecutor& executor) {
    std::promise<pid_t> tid;
    executor.add([&] { tid.set_value(gettid()); }, "tid");
    return tid.get_future().get();
}

// Opens the gate once the executor no longer runs (stop() has begun), as
// told by the post-add handler: probes are added until it reports a stopped
// executor, and the handler takes each probe out again at once.
std::thread openWhenStopped(SingleThreadAsyncTaskExecutor& executor, Gate& gate) {
    return std::thread([&executor, &gate] {
        std::atomic<bool> stopped{false};
        executor.setPostAddHandler([&stopped](std::deque<Task>& tasks, bool running) {
            tasks.pop_back();
            stopped = !running;
        });
        while (!stopped) {
            executor.add([] {}, "probe");
            std::this_thread::yield();
        }
        executor.setPostAddHandler(nullptr);
        gate.open();
    });
}

TEST(SingleThreadAsyncTaskExecutor, TasksAddedBeforeStartRunInOrderAfterIt) {
    Trail trail;
    SingleThreadAsyncTaskExecutor executor("order", nullptr);
    for (int i = 0; i < 100; ++i) {
        executor.add([&trail, i] { trail.add(i); }, "n");
    }
    executor.start();
    ASSERT_TRUE(trail.waitFor(100));
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) {
        expected[i] = i;
    }
    EXPECT_EQ(trail.items(), expected);
}

TEST(SingleThreadAsyncTaskExecutor, StopKeepsQueuedTasksForANewWorkerOfTheSameName) {
    Trail trail;
    Gate gate;
    SingleThreadAsyncTaskExecutor executor("keeper", nullptr);
    executor.start();
    const pid_t first = workerTid(executor);
    std::promise<void> blocking;
    executor.add([&] {
        blocking.set_value();
        gate.pass();
        trail.add(1);
    }, "blocker");
    executor.add([&] { trail.add(2); }, "queued");
    blocking.get_future().wait();
    std::thread opener = openWhenStopped(executor, gate);
    executor.stop();  // returns after the running task, leaving the queued one
    opener.join();
    EXPECT_EQ(trail.items(), std::vector<int>{1});
    executor.stop();  // a stopped executor returns at once
    executor.start();
    ASSERT_TRUE(trail.waitFor(2));
    EXPECT_EQ(trail.items(), (std::vector<int>{1, 2}));
    const pid_t second = workerTid(executor);
    EXPECT_NE(first, second);
    EXPECT_EQ(threadsNamed("keeper"), 1);
}

TEST(SingleThreadAsyncTaskExecutor, ClearWorksOnlyWhileStoppedAndStopAndClearDropsTheQueue) {
    Trail trail;
    Gate gate;
    SingleThreadAsyncTaskExecutor executor("clearing", nullptr);
    executor.start();
    std::promise<void> blocking;
    executor.add([&] {
        blocking.set_value();
        gate.pass();
        trail.add(1);
    }, "blocker");
    executor.add([&] { trail.add(2); }, "second");
    blocking.get_future().wait();
    executor.clear();  // running: leaves the queue alone
    gate.open();
    ASSERT_TRUE(trail.waitFor(2));

    Gate gate2;
    std::promise<void> blocking2;
    executor.add([&] {
        blocking2.set_value();
        gate2.pass();
        trail.add(3);
    }, "blocker");
    executor.add([&] { trail.add(4); }, "dropped");
    blocking2.get_future().wait();
    std::thread opener = openWhenStopped(executor, gate2);
    executor.stopAndClear();
    opener.join();
    executor.start();
    executor.add([&] { trail.add(5); }, "after");
    ASSERT_TRUE(trail.waitFor(4));
    EXPECT_EQ(trail.items(), (std::vector<int>{1, 2, 3, 5}));
}

TEST(SingleThreadAsyncTaskExecutor, StartTwiceMakesOneWorkerAndLongNamesAreCutTo15) {
    SingleThreadAsyncTaskExecutor executor("twenty-characters-xx", nullptr);
    executor.start();
    executor.start();
    workerTid(executor);
    EXPECT_EQ(threadsNamed("twenty-characte"), 1);
}

TEST(SingleThreadAsyncTaskExecutor, TraceLinesNameEachTaskAndEmptyTasksRunWithoutEffect) {
    auto logger = std::make_unique<CapturingLogger>(ILogger::Trace);
    auto sink = logger->sink();
    SingleThreadAsyncTaskExecutor executor("tracing", std::move(logger));
    executor.start();
    executor.add(Task(std::function<void()>(), nullptr));
    executor.add([] {}, "named");
    ASSERT_TRUE(CapturingLogger::waitForLines(sink, 4));
    EXPECT_THAT(CapturingLogger::lines(sink),
                ElementsAre(std::make_pair(ILogger::Trace, std::string("Running task: ")),
                            std::make_pair(ILogger::Trace, std::string("Task done: ")),
                            std::make_pair(ILogger::Trace, std::string("Running task: named")),
                            std::make_pair(ILogger::Trace, std::string("Task done: named"))));
}

TEST(SingleThreadAsyncTaskExecutor, AThrowingTaskIsReportedOnceAndTheNextStillRuns) {
    auto logger = std::make_unique<CapturingLogger>(ILogger::Error);
    auto sink = logger->sink();
    Trail trail;
    SingleThreadAsyncTaskExecutor executor("throwing", std::move(logger));
    executor.start();
    executor.add([] { throw std::runtime_error("broken task"); }, "a");
    executor.add([] { throw 42; }, "b");
    executor.add([&] { trail.add(1); }, "c");
    ASSERT_TRUE(trail.waitFor(1));
    const auto lines = CapturingLogger::lines(sink);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].first, ILogger::Error);
    EXPECT_THAT(lines[0].second, MatchesRegex("Jorrin/JorrinKit/src/SingleThreadAsyncTaskExecutor:[0-9]+ broken task"));
    EXPECT_THAT(lines[1].second, MatchesRegex("Jorrin/JorrinKit/src/SingleThreadAsyncTaskExecutor:[0-9]+ \\.\\.\\."));
}

// No logger, or one that takes no errors: the failure still leaves a line.
TEST(SingleThreadAsyncTaskExecutor, WithoutALoggerThatTakesErrorsFailuresGoToStandardError) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<ILogger>()> logger;
    };
    const std::vector<Case> cases{
        {"no logger", [] { return std::unique_ptr<ILogger>(); }},
        {"logger above error level", [] { return std::make_unique<CapturingLogger>(ILogger::System); }}};
    for (const auto& c : cases) {
        Trail trail;
        SingleThreadAsyncTaskExecutor executor("stderr", c.logger());
        ::testing::internal::CaptureStderr();
        executor.start();
        executor.add([] { throw std::logic_error("no logger here"); }, "a");
        executor.add([] { throw 7; }, "b");
        executor.add([&] { trail.add(1); }, "c");
        ASSERT_TRUE(trail.waitFor(1)) << c.name;
        executor.stop();
        EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                    MatchesRegex("\\[ERROR\\] Jorrin/JorrinKit/src/SingleThreadAsyncTaskExecutor:[0-9]+ no logger here\n"
                                 "\\[ERROR\\] Jorrin/JorrinKit/src/SingleThreadAsyncTaskExecutor:[0-9]+ \\.\\.\\.\n"))
            << c.name;
    }
}

TEST(SingleThreadAsyncTaskExecutor, PostAddHandlerSeesTheQueueAndTheRunningState) {
    SingleThreadAsyncTaskExecutor executor("bounded", nullptr);
    std::vector<std::pair<size_t, bool>> seen;
    // Keeps at most two queued tasks: the oldest go.
    executor.setPostAddHandler([&](std::deque<Task>& tasks, bool running) {
        seen.emplace_back(tasks.size(), running);
        while (tasks.size() > 2) {
            tasks.pop_front();
        }
    });
    Trail trail;
    for (int i = 0; i < 4; ++i) {
        executor.add([&trail, i] { trail.add(i); }, "n");
    }
    executor.setPostAddHandler(nullptr);
    executor.start();
    ASSERT_TRUE(trail.waitFor(2));
    EXPECT_EQ(trail.items(), (std::vector<int>{2, 3}));
    EXPECT_EQ(seen, (std::vector<std::pair<size_t, bool>>{{1, false}, {2, false}, {3, false}, {3, false}}));
}

// A capture whose destruction adds a task to the executor it ran on.
struct PostsOnDestruction {
    PostsOnDestruction(ITaskExecutor* executor, Trail* trail) : executor(executor), trail(trail) {}
    PostsOnDestruction(const PostsOnDestruction& other) : executor(other.executor), trail(other.trail) {
        other.executor = nullptr;  // only the last copy posts
    }
    ~PostsOnDestruction() {
        if (executor != nullptr) {
            Trail* t = trail;
            executor->add([t] { t->add(99); }, "posted by a destructor");
        }
    }
    mutable ITaskExecutor* executor;
    Trail* trail;
};

TEST(SingleThreadAsyncTaskExecutor, AFinishedTaskWhoseDestructorAddsATaskDoesNotDeadlock) {
    Trail trail;
    SingleThreadAsyncTaskExecutor executor("destructs", nullptr);
    executor.start();
    PostsOnDestruction capture(&executor, &trail);
    executor.add([capture] { capture.trail->add(1); }, "first");
    capture.executor = nullptr;
    ASSERT_TRUE(trail.waitFor(2));
    EXPECT_EQ(trail.items(), (std::vector<int>{1, 99}));
}

TEST(SingleThreadAsyncTaskExecutor, ClearingATaskWhoseDestructorAddsATaskDoesNotDeadlock) {
    Trail trail;
    SingleThreadAsyncTaskExecutor executor("clears", nullptr);
    PostsOnDestruction capture(&executor, &trail);
    executor.add([capture] { capture.trail->add(1); }, "never runs");
    capture.executor = nullptr;
    executor.clear();
    // The task its destructor added stays queued and runs.
    executor.start();
    ASSERT_TRUE(trail.waitFor(1));
    EXPECT_EQ(trail.items(), std::vector<int>{99});
}

TEST(SingleThreadAsyncTaskExecutor, AnExecutorDroppedByItsOwnTaskEndsItsWorker) {
    for (int round = 0; round < 20; ++round) {
        auto executor = std::make_shared<SingleThreadAsyncTaskExecutor>("selfdrop", nullptr);
        executor->start();
        Trail trail;
        std::weak_ptr<SingleThreadAsyncTaskExecutor> watch = executor;
        Gate gate;
        // The task holds the last owner; the queued task behind it is
        // destroyed unrun when the executor goes.
        executor->add([&gate, &trail, keep = executor]() mutable {
            gate.pass();
            trail.add(1);
            keep.reset();  // the destructor runs here, on the worker
            trail.add(2);
        }, "holds the last owner");
        executor->add([&trail] { trail.add(3); }, "never runs");
        executor.reset();
        gate.open();
        ASSERT_TRUE(trail.waitFor(2));
        ASSERT_TRUE([&] {
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (threadsNamed("selfdrop") != 0 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(1ms);
            }
            return threadsNamed("selfdrop") == 0;
        }()) << "the detached worker ends";
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(trail.items(), (std::vector<int>{1, 2}));
    }
}

TEST(SingleThreadAsyncTaskExecutor, StopFromATaskEndsTheWorkerAfterThatTask) {
    Trail trail;
    SingleThreadAsyncTaskExecutor executor("selfstop", nullptr);
    executor.start();
    executor.add([&] {
        executor.stop();
        trail.add(1);
    }, "stops");
    executor.add([&] { trail.add(2); }, "stays queued");
    ASSERT_TRUE(trail.waitFor(1));
    executor.stop();  // joins the worker that stopped itself
    EXPECT_EQ(threadsNamed("selfstop"), 0);
    EXPECT_EQ(trail.items(), std::vector<int>{1});
    executor.start();
    ASSERT_TRUE(trail.waitFor(2));
    // stop and start from a task: the same worker goes on.
    executor.add([&] {
        executor.stop();
        executor.start();
        trail.add(3);
    }, "restarts");
    executor.add([&] { trail.add(4); }, "runs");
    ASSERT_TRUE(trail.waitFor(4));
    EXPECT_EQ(trail.items(), (std::vector<int>{1, 2, 3, 4}));
}

TEST(SingleThreadAsyncTaskExecutor, StartAndStopRacingFromManyThreadsLeaveOneWorkerAndLoseNoTask) {
    SingleThreadAsyncTaskExecutor executor("racing", nullptr);
    std::atomic<int> ran{0};
    std::atomic<bool> inTask{false};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                executor.add([&] {
                    if (inTask.exchange(true)) {
                        ++overlaps;
                    }
                    ++ran;
                    inTask = false;
                }, "count");
                if ((i + t) % 2 == 0) {
                    executor.start();
                } else {
                    executor.stop();
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    executor.start();
    std::promise<void> last;
    executor.add([&] { last.set_value(); }, "last");
    last.get_future().wait();
    EXPECT_EQ(ran.load(), 800);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(threadsNamed("racing"), 1);
}

TEST(SingleThreadAsyncTaskExecutor, DestroyedWhileTasksAreQueuedDropsThemUnrun) {
    std::atomic<int> ran{0};
    Gate gate;
    std::thread opener;
    {
        SingleThreadAsyncTaskExecutor executor("dropping", nullptr);
        executor.start();
        std::promise<void> blocking;
        executor.add([&] {
            blocking.set_value();
            gate.pass();
            ++ran;
        }, "running");
        for (int i = 0; i < 10; ++i) {
            executor.add([&] { ++ran; }, "queued");
        }
        blocking.get_future().wait();
        opener = openWhenStopped(executor, gate);
    }
    opener.join();
    EXPECT_EQ(ran.load(), 1);
}

TEST(ImmediateTaskExecutor, RunsOnTheCallerAndReportsExceptionsOnStandardError) {
    ImmediateTaskExecutor executor;
    const auto caller = std::this_thread::get_id();
    std::thread::id ranOn;
    executor.add([&] { ranOn = std::this_thread::get_id(); }, "here");
    EXPECT_EQ(ranOn, caller);
    ::testing::internal::CaptureStderr();
    executor.add([] { throw std::runtime_error("immediate failure"); }, "throws");
    executor.add([] { throw 1; }, nullptr);
    executor.add(Task(std::function<void()>(), nullptr));
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                MatchesRegex("\\[ERROR\\] Jorrin/JorrinKit/src/ImmediateTaskExecutor:[0-9]+ immediate failure\n"
                             "\\[ERROR\\] Jorrin/JorrinKit/src/ImmediateTaskExecutor:[0-9]+ \\.\\.\\.\n"));
}

TEST(Task, MovesLeaveTheSourceEmpty) {
    int calls = 0;
    Task a([&] { ++calls; }, "name");
    Task b(std::move(a));
    a.run();
    EXPECT_EQ(a.getName(), nullptr);
    b.run();
    EXPECT_EQ(calls, 1);
    ASSERT_NE(b.getName(), nullptr);
    EXPECT_EQ(*b.getName(), "name");
    Task c([] {}, nullptr);
    c = std::move(b);
    c.run();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(b.getName(), nullptr);
}

// The keyed executor: tasks of one key one at a time in the order added,
// beside the tasks of other keys; a key whose task blocks holds back only
// its own later tasks, as long as fewer keys block than there are workers.
TEST(KeyedTaskExecutor, AKeyWhoseTaskBlocksHoldsOnlyItsOwnLaterTasks) {
    KeyedTaskExecutor executor("keyedExecutor", nullptr, 2);
    executor.start();
    Gate gate;
    Trail trail;
    auto stalled = executor.forKey("stalled:1");
    auto healthy = executor.forKey("healthy:2");
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    stalled->add([&] { gate.pass(); trail.add(1); }, "blocks");
    for (int i = 2; i <= 4; ++i) {
        stalled->add(
            [&, i] {
                const int now = ++running;
                most = std::max(most.load(), now);
                trail.add(i);
                --running;
            },
            "queued behind");
    }
    for (int i = 10; i < 15; ++i) {
        healthy->add([&trail, i] { trail.add(i); }, "beside");
    }
    // The healthy key's tasks all ran, in order, while the stalled one waits.
    ASSERT_TRUE(trail.waitFor(5));
    EXPECT_THAT(trail.items(), ElementsAre(10, 11, 12, 13, 14));
    gate.open();
    ASSERT_TRUE(trail.waitFor(9));
    const auto items = trail.items();
    EXPECT_EQ(std::vector<int>(items.begin() + 5, items.end()), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(most.load(), 1);
    executor.stopAndClear();
}

TEST(KeyedTaskExecutor, AsManyKeysBlockAsThereAreWorkersAndTheRestWait) {
    KeyedTaskExecutor executor("keyedExecutor", nullptr, 2);
    executor.start();
    EXPECT_EQ(threadsNamed("keyedExecutor"), 2);
    Gate gate;
    Trail trail;
    executor.add("a", Task([&] { gate.pass(); trail.add(1); }, "blocks a"));
    executor.add("b", Task([&] { gate.pass(); trail.add(2); }, "blocks b"));
    executor.add("c", Task([&] { trail.add(3); }, "waits for a worker"));
    EXPECT_FALSE(trail.waitFor(1, 300ms));
    gate.open();
    ASSERT_TRUE(trail.waitFor(3));
    executor.stopAndClear();
    EXPECT_EQ(threadsNamed("keyedExecutor"), 0);
    // A lane that outlives its executor's run queues for a later start, and
    // clear() drops what it queued.
    auto lane = executor.forKey("a");
    lane->add([&] { trail.add(4); }, "after stop");
    executor.clear();
    executor.start();
    executor.add([&] { trail.add(5); }, "after start");
    ASSERT_TRUE(trail.waitFor(4));
    EXPECT_THAT(trail.items(), ElementsAre(::testing::_, ::testing::_, ::testing::_, 5));
    executor.stopAndClear();
}

TEST(KeyedTaskExecutor, AFailingTaskIsReportedAndTheWorkerGoesOn) {
    auto logger = std::make_unique<CapturingLogger>(ILogger::Error);
    auto sink = logger->sink();
    KeyedTaskExecutor executor("keyedExecutor", std::move(logger), 1);
    executor.start();
    Trail trail;
    executor.add("k", Task([] { throw std::runtime_error("broken task"); }, "throws"));
    executor.add("k", Task([&] { trail.add(1); }, "after"));
    ASSERT_TRUE(trail.waitFor(1));
    executor.stopAndClear();
    const auto lines = CapturingLogger::lines(sink);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0].second, MatchesRegex("Jorrin/JorrinKit/src/KeyedTaskExecutor:[0-9]+ broken task"));
}

}  // namespace
}  // namespace tolmutil
