/*
 * Checks that QueuedThreadedLogger hands each message to an executor and that the executor's
 * worker thread, not the caller, writes it to the wrapped logger. The wrapped logger here stores
 * finished lines together with the writing thread's id, and tests block on a condition variable
 * until enough lines have come. Starting the executor late, or stopping it early, exposes what is
 * queued, kept or dropped. Order is checked for one caller and for several at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tolmutil/Logger.h"
#include "tolmutil/QueuedThreadedLogger.h"
#include "tolmutil/SingleThreadAsyncTaskExecutor.h"

using tolmutil::ILogger;
using tolmutil::QueuedThreadedLogger;
using tolmutil::SingleThreadAsyncTaskExecutor;

namespace {

// Records lines and the thread that wrote them; tests wait for a count.
class RecordingLogger : public tolmutil::Logger {
public:
    // The thread id is that of the thread that ran the logging call, which is how tests tell the
    // worker from the caller.
    struct Record {
        std::string line;
        std::thread::id thread;
    };

    explicit RecordingLogger(LogLevel level) : Logger(level, "Queued", ""), m_store(std::make_shared<Store>()) {}

    // None of these methods checks the level, so a message below it would be stored if it got this
    // far. That lets a test see whether the queued logger held it back.
    void trace(const std::string& text) override { record(Trace, text); }
    void debug(const std::string& text) override { record(Debug, text); }
    void info(const std::string& text) override { record(Info, text); }
    void warning(const std::string& text) override { record(Warning, text); }
    void error(const std::string& text) override { record(Error, text); }
    void system(const std::string& text) override { record(System, text); }

    std::shared_ptr<ILogger> getSubFacilityLogger(const std::string& subFacility) const override
    {
        // The new logger starts with a store of its own, which is replaced by this one's, so lines
        // of both end up in one list in the order written.
        auto sub = std::make_shared<RecordingLogger>(m_level);
        sub->m_subFacility = subFacility;
        sub->m_store = m_store;
        return sub;
    }

    std::vector<Record> waitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_store->mutex);
        // The predicate is tested before the first wait, so lines that came earlier are not
        // missed. After 60 seconds the wait ends anyway and the result may hold fewer than count
        // records; callers have to check the size.
        m_store->changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_store->records.size() >= count; });
        return m_store->records;
    }

    std::vector<Record> records()
    {
        // Returns a copy made under the lock, so the caller can read it while the worker goes on
        // writing.
        std::lock_guard<std::mutex> lock(m_store->mutex);
        return m_store->records;
    }

private:
    void record(LogLevel level, const std::string& text)
    {
        std::ostringstream line;
        // The text is built in a local stream before the lock is taken; the mutex is needed just
        // for the shared list.
        createLogString(line, level, text);
        std::lock_guard<std::mutex> lock(m_store->mutex);
        m_store->records.push_back({line.str(), std::this_thread::get_id()});
        m_store->changed.notify_all();
    }

    // Shared with the sub-facility loggers.
    struct Store {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Record> records;
    };
    // Shared ownership keeps the list alive as long as one of the loggers using it exists.
    std::shared_ptr<Store> m_store;
};

std::vector<std::string> linesOf(const std::vector<RecordingLogger::Record>& records)
{
    std::vector<std::string> lines;
    for (const auto& record : records) {
        lines.push_back(record.line);
    }
    return lines;
}

}  // namespace

TEST(QueuedThreadedLoggerTest, DisabledLevelQueuesNothingAndEnabledOneIsWrittenByTheWorker)
{
    auto inner = std::make_shared<RecordingLogger>(ILogger::Info);
    // Not started yet, so nothing can be written until start() below. The empty list before that
    // shows that info() queued the message and did not write it on the calling thread.
    auto executor = std::make_shared<SingleThreadAsyncTaskExecutor>("queuedLog", nullptr);
    QueuedThreadedLogger logger(inner, executor);
    EXPECT_FALSE(logger.isDebug());
    EXPECT_TRUE(logger.isInfo());
    logger.debug("not queued");
    logger.info("queued");
    EXPECT_TRUE(inner->records().empty());
    executor->start();
    const auto records = inner->waitFor(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].line, "[INFO] (Queued): queued");
    EXPECT_NE(records[0].thread, std::this_thread::get_id());
    executor->stop();
    // Still one line after the stop: the debug message was not merely late.
    EXPECT_EQ(inner->records().size(), 1u);
}

TEST(QueuedThreadedLoggerTest, MessagesLoggedWhileStoppedAppearInOrderAfterStart)
{
    auto inner = std::make_shared<RecordingLogger>(ILogger::Trace);
    auto executor = std::make_shared<SingleThreadAsyncTaskExecutor>("queuedLog", nullptr);
    {
        QueuedThreadedLogger logger(inner, executor);
        logger.trace("1");
        logger.warning("2");
        // The sub-facility logger is a temporary that is destroyed at the end of this statement,
        // while its message is still waiting in the queue.
        logger.getSubFacilityLogger("Sub")->system("3");
    }
    // The queued logger is gone; its tasks still hold the wrapped loggers.
    executor->start();
    EXPECT_EQ(linesOf(inner->waitFor(3)), (std::vector<std::string>{"[TRACE] (Queued): 1", "[WARNING] (Queued): 2",
                                                                       "[SYSTEM] (Queued.Sub): 3"}));
    executor->stopAndClear();
}

TEST(QueuedThreadedLoggerTest, ManyThreadsLogAndEachThreadsLinesKeepTheirOrder)
{
    auto inner = std::make_shared<RecordingLogger>(ILogger::Trace);
    auto executor = std::make_shared<SingleThreadAsyncTaskExecutor>("queuedLog", nullptr);
    executor->start();
    auto logger = std::make_shared<QueuedThreadedLogger>(inner, executor);
    constexpr int THREADS = 8;
    constexpr int LINES = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < LINES; ++i) {
                // The thread number and a running index go into the text, so that the order can be
                // checked for each caller separately.
                logger->info(std::to_string(t) + " " + std::to_string(i));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto records = inner->waitFor(THREADS * LINES);
    ASSERT_EQ(records.size(), static_cast<std::size_t>(THREADS * LINES));
    // next[t] is the index expected from thread t. Lines of different threads may mix freely: "0
    // 0", "1 0", "0 1" passes, while "0 1" before "0 0" fails.
    std::vector<int> next(THREADS, 0);
    for (const auto& record : records) {
        // One worker writes the whole run, which is what keeps the order of the queue.
        EXPECT_EQ(record.thread, records.front().thread);
        int t = 0;
        int i = 0;
        // Has to stop the test on a mismatch, since t is used as an index right after.
        ASSERT_EQ(std::sscanf(record.line.c_str(), "[INFO] (Queued): %d %d", &t, &i), 2) << record.line;
        EXPECT_EQ(i, next[t]++) << record.line;
    }
    executor->stop();
}

TEST(QueuedThreadedLoggerTest, StoppingAndClearingWhileThreadsLogLosesOnlyWhatWasQueued)
{
    auto inner = std::make_shared<RecordingLogger>(ILogger::Trace);
    auto executor = std::make_shared<SingleThreadAsyncTaskExecutor>("queuedLog", nullptr);
    executor->start();
    QueuedThreadedLogger logger(inner, executor);
    std::atomic<bool> done(false);
    std::atomic<int> logged(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!done) {
                logger.debug("line");
                // Raised after the call returns. Once the threads are joined it equals the number
                // of messages handed over, so the written lines can't exceed it.
                ++logged;
            }
        });
    }
    // Stop and start under way, with messages queued each time.
    for (int round = 0; round < 20; ++round) {
        // Waits for fresh messages before each restart: 50 in the first round, 100 in the second,
        // 1000 in the last.
        while (logged < (round + 1) * 50) {
            std::this_thread::yield();
        }
        executor->stop();
        executor->start();
    }
    // The callers are still running here, so they can queue more messages after this clear. That
    // is why the queue is cleared again once they have been joined.
    executor->stopAndClear();
    done = true;
    for (auto& thread : threads) {
        thread.join();
    }
    // Read after the join and with the worker stopped, so the number no longer changes.
    const std::size_t written = inner->records().size();
    EXPECT_LE(written, static_cast<std::size_t>(logged.load()));
    // Whatever was still queued is dropped unwritten.
    executor->clear();
    executor->start();
    logger.error("after the clear");
    // Exactly one more line is expected. A message left over in the queue would be written ahead
    // of the error and take its place in this check.
    const auto records = inner->waitFor(written + 1);
    EXPECT_EQ(records.back().line, "[ERROR] (Queued): after the clear");
    executor->stopAndClear();
}
