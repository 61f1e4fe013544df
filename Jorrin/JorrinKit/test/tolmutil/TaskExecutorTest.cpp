// The executors: order, stop and restart with queued tasks, clearing, thread
// names, failure reports; and the shutdown paths that must neither deadlock
// nor lose the worker: a task whose destructor adds to its own executor, an
// executor dropped by one of its own tasks, stop from a task, start and stop
// racing from several threads.

#include "CapturingLogger.h"

#include "tolmutil/ImmediateTaskExecutor.h"
#include "tolmutil/KeyedTaskExecutor.h"
#include "tolmutil/SingleThreadAsyncTaskExecutor.h"
#include "tolmutil/Timer.h"
#include "tolmutil/WorkerThread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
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

// Whether the thread has begun to end in the kernel (or is gone): past its
// own code, on its way to the point where a join returns. The kernel may
// list it a while longer, the longer the busier the machine.
bool ending(const std::string& task) {
    constexpr unsigned long kExiting = 0x4;  // the kernel's flag for a task in its exit
    std::ifstream stat("/proc/self/task/" + task + "/stat");
    // Whole (a name may hold a line break), through the stream, which takes a
    // thread that ended meanwhile for an empty file.
    std::string text;
    std::getline(stat, text, '\0');
    const std::size_t name = text.rfind(')');
    if (name == std::string::npos) {
        return true;
    }
    // After the name: state, ppid, pgrp, session, tty, tpgid, flags.
    std::istringstream fields(text.substr(name + 1));
    std::string field;
    for (int i = 0; i < 6; ++i) {
        fields >> field;
    }
    unsigned long flags = 0;
    return !(fields >> flags) || (flags & kExiting) != 0;
}

// The names of this process's threads that have not ended yet.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || ending(entry->d_name)) {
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

// Starts the executor on an even turn and stops it on an odd one: threads
// that take turns at this race starts against stops.
void startOrStop(ITaskExecutor& executor, int turn) {
    if (turn % 2 == 0) {
        executor.start();
    } else {
        executor.stop();
    }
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
                startOrStop(executor, i + t);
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

// A task calls start() while a stop() from outside joins its worker: that
// stop returns once the task does, and the worker ends.
TEST(SingleThreadAsyncTaskExecutor, AStartFromATaskWhileAnOutsideStopJoinsDoesNotHoldThatStop) {
    SingleThreadAsyncTaskExecutor executor("startInStop", nullptr);
    executor.start();
    Gate gate;
    Trail started;
    Trail trail;
    executor.add([&] {
        started.add(0);
        gate.pass();
        executor.start();
        trail.add(1);
    }, "starts its executor");
    ASSERT_TRUE(started.waitFor(1));
    std::thread opener = openWhenStopped(executor, gate);
    auto stopping = std::async(std::launch::async, [&] { executor.stop(); });
    const bool returned = stopping.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the outside stop waits for a worker kept running";
    if (!returned) {
        executor.add([&] { executor.stop(); }, "ends the kept worker");
    }
    stopping.wait();
    opener.join();
    EXPECT_EQ(trail.items(), std::vector<int>{1});
    EXPECT_EQ(threadsNamed("startInStop"), 0);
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

// Waits for the condition, checked every millisecond, up to the limit: true
// once it holds. A second look could fail where a new worker still bears its
// creator's name while the others end.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
}

// After the load: the executor's threads come back to its idle pool, and
// none is left once it stops.
void expectIdlePoolThenNone(KeyedTaskExecutor& executor, const std::string& name) {
    EXPECT_TRUE(waitUntil([&] { return threadsNamed(name) == static_cast<int>(KeyedTaskExecutor::DEFAULT_WORKERS); }))
        << threadsNamed(name);
    executor.stopAndClear();
    EXPECT_EQ(threadsNamed(name), 0);
}

// Opens the gate when the scope ends, so that a failed check leaves no task
// blocked for the executor's stop to wait on.
struct OpenOnExit {
    Gate& gate;
    ~OpenOnExit() { gate.open(); }
};

// Tasks of many keys, each recording (key, number) and whether another task
// of its key ran at the same moment.
class KeyRecord {
public:
    explicit KeyRecord(int keys) : m_inFlight(keys) {}
    std::function<void()> task(int key, int number, Gate* gate = nullptr) {
        return [this, key, number, gate] {
            if (m_inFlight[key].exchange(true)) {
                ++m_overlaps;
            }
            const int now = ++m_running;
            int most = m_most.load();
            while (now > most && !m_most.compare_exchange_weak(most, now)) {
            }
            if (gate != nullptr) {
                started.add(key);
                gate->pass();
            }
            m_inFlight[key] = false;
            --m_running;
            done.add(key * 100 + number);
        };
    }
    // The numbers recorded under key, in the order they ran.
    std::vector<int> numbersOf(int key) {
        std::vector<int> numbers;
        for (const int item : done.items()) {
            if (item / 100 == key) {
                numbers.push_back(item % 100);
            }
        }
        return numbers;
    }
    int overlaps() const { return m_overlaps.load(); }
    int most() const { return m_most.load(); }

    Trail started;
    Trail done;

private:
    std::vector<std::atomic<bool>> m_inFlight;
    std::atomic<int> m_overlaps{0};
    std::atomic<int> m_running{0};
    std::atomic<int> m_most{0};
};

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
    KeyedTaskExecutor executor("keyedExecutor", nullptr, 2, 2);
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


// A worker busy on a slow server holds no ready key: while every worker is
// held, the pool starts one more for it, up to the cap, and the workers
// beyond the base count end once nothing is ready. Rows: the base count of
// blocked keys, and the cap less one.
TEST(KeyedTaskExecutor, AReadyKeyStartsAtOnceWhileEveryWorkerIsHeldAndTheExtraWorkersEndAfterwards) {
    const std::size_t base = KeyedTaskExecutor::DEFAULT_WORKERS;
    for (const std::size_t blocked : {base, KeyedTaskExecutor::DEFAULT_MAX_WORKERS - 1}) {
        Gate gate;
        Trail started;
        Trail healthy;
        KeyedTaskExecutor executor("keyedGrow", nullptr);
        const OpenOnExit opener{gate};
        executor.start();
        ASSERT_TRUE(waitUntil([&] { return threadsNamed("keyedGrow") == static_cast<int>(base); })) << blocked;
        for (std::size_t i = 0; i < blocked; ++i) {
            executor.add("stalled:" + std::to_string(i), Task([&started, &gate, i] {
                started.add(static_cast<int>(i));
                gate.pass();
            }, "stalls"));
        }
        EXPECT_TRUE(started.waitFor(blocked, 20s)) << blocked << " keys blocked side by side, "
                                                   << started.items().size() << " started";
        const auto asked = std::chrono::steady_clock::now();
        executor.add("healthy:2", Task([&] { healthy.add(1); }, "healthy"));
        EXPECT_TRUE(healthy.waitFor(1, 20s)) << "the healthy key waited for a blocked one, " << blocked << " blocked";
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        std::printf("%zu keys blocked: the healthy key's task ran after %lld ms, %d threads\n", blocked,
                    static_cast<long long>(waited.count()), threadsNamed("keyedGrow"));
        gate.open();
        EXPECT_TRUE(waitUntil([&] { return threadsNamed("keyedGrow") == static_cast<int>(base); }))
            << "the extra workers end once nothing is ready: " << threadsNamed("keyedGrow") << " threads";
        executor.stopAndClear();
        EXPECT_EQ(threadsNamed("keyedGrow"), 0);
    }
}

TEST(KeyedTaskExecutor, NoMoreWorkersThanTheCapAndEveryKeyRunsInOrderOnceReleased) {
    constexpr int kKeys = 10;
    constexpr int kCap = 6;
    Gate gate;
    KeyRecord record(kKeys);
    KeyedTaskExecutor executor("keyedCap", nullptr, 2, kCap);
    const OpenOnExit opener{gate};
    executor.start();
    for (int key = 0; key < kKeys; ++key) {
        executor.add(std::to_string(key), Task(record.task(key, 0, &gate), "blocks"));
        for (int n = 1; n <= 2; ++n) {
            executor.add(std::to_string(key), Task(record.task(key, n), "queued behind"));
        }
    }
    ASSERT_TRUE(record.started.waitFor(kCap));
    EXPECT_FALSE(record.started.waitFor(kCap + 1, 300ms));
    EXPECT_EQ(threadsNamed("keyedCap"), kCap);
    gate.open();
    ASSERT_TRUE(record.done.waitFor(3 * kKeys));
    for (int key = 0; key < kKeys; ++key) {
        EXPECT_EQ(record.numbersOf(key), (std::vector<int>{0, 1, 2})) << "key " << key;
    }
    EXPECT_EQ(record.overlaps(), 0);
    EXPECT_EQ(record.most(), kCap);
    EXPECT_TRUE(waitUntil([&] { return threadsNamed("keyedCap") == 2; })) << threadsNamed("keyedCap");
    executor.stopAndClear();
}

// Bursts of more keys than workers start extra workers that end soon after,
// again and again: the threads of those that ended are joined before more
// start, so the process holds no more of the executor's threads than its
// cap.
TEST(KeyedTaskExecutor, BurstsOfKeysKeepTheThreadsWithinTheCap) {
    constexpr int kRounds = 300;
    constexpr int kKeys = static_cast<int>(KeyedTaskExecutor::DEFAULT_MAX_WORKERS);
    KeyedTaskExecutor executor("keyedBurst", nullptr);
    executor.start();
    std::atomic<bool> done{false};
    std::atomic<int> peak{0};
    std::thread sampler([&] {
        while (!done.load()) {
            peak.store(std::max(peak.load(), threadsNamed("keyedBurst")));
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        Trail ran;
        for (int key = 0; key < kKeys; ++key) {
            executor.add(std::to_string(key), Task([&ran] {
                std::this_thread::sleep_for(100us);
                ran.add(1);
            }, "short"));
        }
        ASSERT_TRUE(ran.waitFor(kKeys, 20s)) << "round " << round;
    }
    done.store(true);
    sampler.join();
    // Threads that have begun to end in the kernel are not counted (see
    // threadNames), however long the kernel lists them: a join waits for
    // no more than that. The sampler's look at the threads takes a moment,
    // over which one may start as another ends: a few beyond the cap, not
    // the threads that pile up when workers that left their loops are not
    // joined before more start.
    EXPECT_LE(peak.load(), kKeys + 4) << "threads of the executor at once";
    std::printf("%d bursts of %d keys: at most %d threads of the executor\n", kRounds, kKeys, peak.load());
    EXPECT_TRUE(waitUntil([&] { return threadsNamed("keyedBurst") == 4; })) << threadsNamed("keyedBurst");
    executor.stopAndClear();
}

// Every worker leaves its loop after a stop from a task, so the stop or the
// destruction that follows has to join threads that already ended.
TEST(KeyedTaskExecutor, AfterAStopFromATaskEveryWorkerEndsAndTheQueuedTasksStayUnrun) {
    Trail trail;
    {
        KeyedTaskExecutor executor("keyedSelfStop", nullptr);
        executor.start();
        executor.add("a", Task([&] {
            executor.stop();
            trail.add(1);
        }, "stops"));
        executor.add("a", Task([&] { trail.add(2); }, "stays queued"));
        ASSERT_TRUE(trail.waitFor(1));
        EXPECT_TRUE(waitUntil([] { return threadsNamed("keyedSelfStop") == 0; })) << threadsNamed("keyedSelfStop");
        executor.stop();
    }
    EXPECT_EQ(trail.items(), std::vector<int>{1});
}

// The other workers, idle, leave their loops when a task stops the
// executor; the start() from that task brings the pool back.
TEST(KeyedTaskExecutor, AfterATaskStopsAndStartsItsOwnExecutorTheWholePoolRunsAgain) {
    const int base = static_cast<int>(KeyedTaskExecutor::DEFAULT_WORKERS);
    Gate gate;
    Trail started;
    Trail healthy;
    KeyedTaskExecutor executor("keyedRestart", nullptr);
    const OpenOnExit opener{gate};
    executor.start();
    ASSERT_TRUE(waitUntil([&] { return threadsNamed("keyedRestart") == base; }));
    std::promise<bool> restarted;
    executor.add("restarts", Task([&] {
        executor.stop();
        const bool othersLeft = waitUntil([] { return threadsNamed("keyedRestart") == 1; });
        executor.start();
        restarted.set_value(othersLeft);
    }, "stops and starts"));
    EXPECT_TRUE(restarted.get_future().get()) << "the idle workers leave on a stop from a task";
    EXPECT_TRUE(waitUntil([&] { return threadsNamed("keyedRestart") == base; }))
        << "idle pool after the restart: " << threadsNamed("keyedRestart") << " threads";
    for (int i = 0; i < base; ++i) {
        executor.add("stalled:" + std::to_string(i), Task([&started, &gate, i] {
            started.add(i);
            gate.pass();
        }, "stalls"));
    }
    EXPECT_TRUE(started.waitFor(base, 20s)) << started.items().size() << " keys ran side by side";
    executor.add("healthy", Task([&] { healthy.add(1); }, "healthy"));
    EXPECT_TRUE(healthy.waitFor(1, 20s));
    gate.open();
    executor.stopAndClear();
}

// Workers stopped by a task and still running theirs go on with the pool
// that start() from outside brings back: no key runs on two workers, and
// each key's tasks keep their order.
TEST(KeyedTaskExecutor, StartWhileStoppedWorkersStillRunTheirTasksKeepsEachKeyOnOneWorkerInOrder) {
    constexpr int kKeys = 6;
    Gate gate;
    KeyRecord record(kKeys + 1);
    Trail stopped;
    KeyedTaskExecutor executor("keyedWind", nullptr);
    const OpenOnExit opener{gate};
    executor.start();
    for (int key = 0; key < kKeys; ++key) {
        executor.add(std::to_string(key), Task(record.task(key, 0, &gate), "blocks"));
        executor.add(std::to_string(key), Task(record.task(key, 1), "queued behind"));
    }
    ASSERT_TRUE(record.started.waitFor(kKeys, 20s));
    executor.add("stopper", Task([&] {
        executor.stop();
        stopped.add(1);
    }, "stops"));
    ASSERT_TRUE(stopped.waitFor(1));
    // Does not wait for the stopped workers' tasks.
    auto starting = std::async(std::launch::async, [&] { executor.start(); });
    EXPECT_EQ(starting.wait_for(20s), std::future_status::ready);
    for (int key = 0; key < kKeys; ++key) {
        executor.add(std::to_string(key), Task(record.task(key, 2), "added after the start"));
    }
    executor.add(std::to_string(kKeys), Task(record.task(kKeys, 0), "a new key"));
    EXPECT_TRUE(record.done.waitFor(1, 20s)) << "the new key runs beside the blocked ones";
    gate.open();
    ASSERT_TRUE(record.done.waitFor(3 * kKeys + 1));
    for (int key = 0; key < kKeys; ++key) {
        EXPECT_EQ(record.numbersOf(key), (std::vector<int>{0, 1, 2})) << "key " << key;
    }
    EXPECT_EQ(record.overlaps(), 0);
    expectIdlePoolThenNone(executor, "keyedWind");
}

// The keys held at the first gate take the base workers; those added then
// take two workers beyond them, held at the second gate. A task queued behind
// one of them runs before the stop or after the next start.
TEST(KeyedTaskExecutor, StopWaitsForTheTasksOfEveryWorkerAndLeavesNoThread) {
    const int base = static_cast<int>(KeyedTaskExecutor::DEFAULT_WORKERS);
    const int keys = base + 2;
    Gate baseGate;
    Gate extraGate;
    KeyRecord record(keys);
    KeyedTaskExecutor executor("keyedStop", nullptr);
    const OpenOnExit baseOpener{baseGate};
    const OpenOnExit extraOpener{extraGate};
    executor.start();
    for (int key = 0; key < base; ++key) {
        executor.add(std::to_string(key), Task(record.task(key, 0, &baseGate), "blocks"));
    }
    ASSERT_TRUE(record.started.waitFor(base, 20s));
    for (int key = base; key < keys; ++key) {
        executor.add(std::to_string(key), Task(record.task(key, 0, &extraGate), "blocks an extra worker"));
    }
    executor.add("0", Task(record.task(0, 1), "queued behind"));
    ASSERT_TRUE(record.started.waitFor(keys, 20s));
    auto stopping = std::async(std::launch::async, [&] { executor.stop(); });
    baseGate.open();
    EXPECT_TRUE(record.done.waitFor(base));
    EXPECT_EQ(stopping.wait_for(300ms), std::future_status::timeout) << "stop returned while extra workers ran";
    extraGate.open();
    stopping.get();
    for (int key = 0; key < keys; ++key) {
        EXPECT_FALSE(record.numbersOf(key).empty()) << "key " << key << " still ran when stop returned";
    }
    EXPECT_EQ(threadsNamed("keyedStop"), 0);
    executor.start();
    ASSERT_TRUE(record.done.waitFor(keys + 1));
    EXPECT_EQ(record.numbersOf(0), (std::vector<int>{0, 1}));
    executor.stopAndClear();
    EXPECT_EQ(threadsNamed("keyedStop"), 0);
}

// Adds that start workers, workers that end, stops and starts from outside
// and from tasks, all at once: no task is lost or runs beside another of its
// key, and no worker outlives the last stop.
TEST(KeyedTaskExecutor, StartsAndStopsRacingWithAddsOnManyKeysLoseNoTaskAndLeaveNoWorker) {
    constexpr int kKeys = 24;
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    KeyRecord record(kKeys);
    KeyedTaskExecutor executor("keyedRacing", nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const int key = (i * kThreads + t) % kKeys;
                auto task = record.task(key, 0);
                executor.add(std::to_string(key), Task([&executor, task, i] {
                    task();
                    if (i % 50 == 49) {
                        executor.stop();
                        executor.start();
                    }
                }, "count"));
                startOrStop(executor, i + t);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    executor.start();
    ASSERT_TRUE(record.done.waitFor(kThreads * kRounds, 20s)) << record.done.items().size();
    EXPECT_EQ(record.overlaps(), 0);
    expectIdlePoolThenNone(executor, "keyedRacing");
}

TEST(KeyedTaskExecutor, AnExecutorDroppedByItsOwnTaskEndsEveryWorkerAlsoTheExtraOnes) {
    constexpr int kKeys = 6;
    for (int round = 0; round < 10; ++round) {
        Gate gate;
        Trail started;
        Trail trail;
        auto executor = std::make_shared<KeyedTaskExecutor>("keyedDrop", nullptr);
        std::weak_ptr<KeyedTaskExecutor> watch = executor;
        executor->start();
        for (int key = 1; key < kKeys; ++key) {
            executor->add(std::to_string(key), Task([&, key] {
                started.add(key);
                gate.pass();
                trail.add(key);
            }, "blocks"));
        }
        executor->add("owner", Task([&, keep = executor]() mutable {
            started.add(0);
            gate.pass();
            keep.reset();  // the destructor runs here, on a worker
            trail.add(0);
        }, "holds the last owner"));
        executor->add("owner", Task([&] { trail.add(99); }, "never runs"));
        EXPECT_TRUE(started.waitFor(kKeys, 20s)) << started.items().size() << " keys ran side by side";
        executor.reset();
        gate.open();
        // Once the workers are gone no task touches this round's locals.
        EXPECT_TRUE(waitUntil([] { return threadsNamed("keyedDrop") == 0; }, 20s)) << "the detached workers end";
        EXPECT_TRUE(watch.expired());
        auto items = trail.items();
        std::sort(items.begin(), items.end());
        EXPECT_EQ(items, (std::vector<int>{0, 1, 2, 3, 4, 5}));
        if (HasFailure()) {
            break;
        }
    }
}

// Thread creation refused as a system without a thread to spare refuses it:
// every creation while `refusing` is set, or only the creation numbered
// `only` (counted from 1) of those made while this lives.
class RefusedThreads {
public:
    // only: the number of the creation to refuse, counting those asked for
    // on this thread (the executor under test, started here), not the
    // threads other parts of the process make meanwhile.
    explicit RefusedThreads(int only = 0) : m_only(only) {
        setThreadRefusal([this, owner = std::this_thread::get_id()] {
            if (m_refusing.load()) {
                return true;
            }
            if (std::this_thread::get_id() != owner || ++m_made != m_only) {
                return false;
            }
            ++m_refused;
            return true;
        });
    }
    int refusedOnly() const { return m_refused.load(); }
    ~RefusedThreads() { setThreadRefusal(nullptr); }
    RefusedThreads(const RefusedThreads&) = delete;
    RefusedThreads& operator=(const RefusedThreads&) = delete;
    void refuse(bool on) { m_refusing = on; }

private:
    std::atomic<int> m_made{0};
    std::atomic<int> m_refused{0};
    std::atomic<bool> m_refusing{false};
    const int m_only;
};

// Thread creation refused at the start and at a key's first add, then
// allowed: the key's later adds start workers, and every task runs, for the
// empty key of ITaskExecutor::add and for a named key alike.
TEST(KeyedTaskExecutor, TasksQueuedWhileThreadsWereRefusedRunOnceThreadsCanBeMadeAgain) {
    for (const std::string& key : {std::string(), std::string("server")}) {
        SCOPED_TRACE("key \"" + key + "\"");
        auto logger = std::make_unique<CapturingLogger>(ILogger::Info);
        const auto sink = logger->sink();
        KeyedTaskExecutor executor("keyedRefused", std::move(logger));
        Trail trail;
        const auto add = [&](int n) {
            Task task([&trail, n] { trail.add(n); }, "count");
            if (key.empty()) {
                executor.add(std::move(task));
            } else {
                executor.add(key, std::move(task));
            }
        };
        {
            RefusedThreads refused;
            refused.refuse(true);
            executor.start();
            add(0);
            EXPECT_EQ(threadsNamed("keyedRefused"), 0);
            refused.refuse(false);
            for (int n = 1; n < 5; ++n) {
                add(n);
            }
            EXPECT_TRUE(trail.waitFor(5)) << trail.items().size() << " of 5 tasks ran";
        }
        EXPECT_THAT(trail.items(), ElementsAre(0, 1, 2, 3, 4));
        const auto lines = CapturingLogger::lines(sink);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& line) {
            return line.first == ILogger::Error && line.second.find("could not start a worker") != std::string::npos;
        })) << "the refusal is logged";
        expectIdlePoolThenNone(executor, "keyedRefused");
    }
}

// The last of the base workers refused at the start: an idle worker makes
// it up once threads can be made, with no add to prompt it. (Its retry may
// come before anything here looks, so the refusal itself is what is checked.)
TEST(KeyedTaskExecutor, ABaseWorkerRefusedAtTheStartIsMadeUpWithoutAnAdd) {
    KeyedTaskExecutor executor("keyedBase", nullptr);
    {
        RefusedThreads refused(static_cast<int>(KeyedTaskExecutor::DEFAULT_WORKERS));
        executor.start();
        EXPECT_EQ(refused.refusedOnly(), 1);
        expectIdlePoolThenNone(executor, "keyedBase");
    }
}

// Every base worker refused at the start and the key's only add refused
// too, then threads can be made again and nothing more is added: no worker
// lives to try again, yet the queued task runs within a bound, for the empty
// key and a named key.
TEST(KeyedTaskExecutor, ATaskQueuedWithNoWorkerAtAllRunsOnceThreadsCanBeMadeWithoutAnotherAdd) {
    for (const std::string& key : {std::string(), std::string("server")}) {
        SCOPED_TRACE("key \"" + key + "\"");
        KeyedTaskExecutor executor("keyedNone", nullptr);
        Trail trail;
        {
            RefusedThreads refused;
            refused.refuse(true);
            executor.start();
            executor.add(key, Task([&trail] { trail.add(0); }, "count"));
            EXPECT_EQ(threadsNamed("keyedNone"), 0);
        }
        EXPECT_TRUE(trail.waitFor(1, 5s)) << "the task waits for an add that never comes";
        executor.stop();
    }
}

// A task queued while stopped (kept for the next start), a start while the
// system refuses every thread, then threads can be made again: the queued
// task runs within a bound.
TEST(KeyedTaskExecutor, ATaskKeptOverAStopRunsAfterARefusedStartOnceThreadsCanBeMade) {
    KeyedTaskExecutor executor("keyedKept", nullptr);
    Trail trail;
    executor.add("server", Task([&trail] { trail.add(0); }, "count"));
    {
        RefusedThreads refused;
        refused.refuse(true);
        executor.start();
    }
    EXPECT_TRUE(trail.waitFor(1, 5s)) << "the task waits for an add that never comes";
    executor.stop();
}

// The single-thread executor and the timer, refused their thread at start():
// the refusal passes to the caller, and the next start() makes the thread.
TEST(WorkerThread, AStartRefusedItsThreadLeavesTheExecutorOrTimerStoppedForTheNextStart) {
    RefusedThreads refused;
    {
        SingleThreadAsyncTaskExecutor executor("singleRefused", nullptr);
        Trail trail;
        executor.add([&] { trail.add(1); }, "count");
        refused.refuse(true);
        EXPECT_THROW(executor.start(), std::system_error);
        refused.refuse(false);
        executor.start();
        EXPECT_TRUE(trail.waitFor(1)) << "the queued task runs on the worker of the second start";
        executor.stop();
    }
    {
        Trail trail;
        TimerAsync timer(1ms, [&] { trail.add(1); }, false);
        refused.refuse(true);
        EXPECT_THROW(timer.start(), std::system_error);
        EXPECT_FALSE(timer.isActive());
        refused.refuse(false);
        timer.start();
        EXPECT_TRUE(trail.waitFor(1)) << "the timer fires after the second start";
        timer.stop();
    }
    {
        QueuedTimer timer;
        Trail trail;
        timer.addTask(0, [&] { trail.add(1); });
        refused.refuse(true);
        EXPECT_THROW(timer.start(), std::system_error);
        refused.refuse(false);
        timer.start();
        EXPECT_TRUE(trail.waitFor(1)) << "the queued function runs after the second start";
        timer.stop();
    }
}

}  // namespace
}  // namespace tolmutil
