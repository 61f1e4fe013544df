// The served services' task queue on the real message worker of the real
// service data handler: order, overflow, a stopped worker, a missing handler.

#include "sarvind/OrnalTaskQueue.h"

#include "sarvind/ketral/SVNDServiceDataHandler.h"

#include "support/CoreTestSupport.h"

#include "Global/ServiceLocator.h"
#include "OEMInterface/OEMDispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace sarvind {
namespace {

using ara::log::LogLevel;
using ketral::SVNDServiceDataHandler;

// Upper bound of each wait in the Journal: a lost task makes a wait return false and fail the test
// instead of hanging it.
constexpr std::chrono::seconds kDeadline{30};

// What ran on the worker, in order, and a gate that holds the worker.
class Journal {
public:
    void Add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.push_back(entry);
        mChanged.notify_all();
    }
    // Looks at the entries before sleeping, so tasks that ran before the call count too, and more
    // than `count` entries also satisfy it.
    bool WaitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, kDeadline, [&] { return mEntries.size() >= count; });
    }
    std::vector<std::string> Entries() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEntries;
    }
    // Runs on the worker until Open.
    void Hold() {
        std::unique_lock<std::mutex> lock(mMutex);
        // Announced before the wait, so WaitHeld can tell that the worker has really reached the
        // gate.
        mHeld = true;
        mChanged.notify_all();
        // The wait gives up the mutex, so the test can go on using the journal while the worker is
        // held. After kDeadline the worker goes on even if nobody opened the gate.
        mChanged.wait_for(lock, kDeadline, [&] { return mOpen; });
    }
    bool WaitHeld() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, kDeadline, [&] { return mHeld; });
    }
    // The gate stays open for good: opening twice does no harm, and a later Hold passes straight
    // through.
    void Open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }

private:
    // Guards all the fields below, which the worker and the test thread both use.
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mEntries;
    bool mHeld = false;
    bool mOpen = false;
};

// A message as the HTTP request handler base queues a request.
class RequestLikeMessage : public Ornal::Util::DataMessageBase {
public:
    RequestLikeMessage(Journal& journal, std::string name) : mJournal(journal), mName(std::move(name)) {}
    void processData() override { mJournal.Add(mName); }

private:
    // Being private, it rules out an instance on the stack; messages are made with new and handed
    // to the worker's queue.
    ~RequestLikeMessage() override = default;
    // Must outlive the message. The fixture shuts the handler down in TearDown, while its journal
    // still exists.
    Journal& mJournal;
    std::string mName;
};

class OrnalTaskQueueTest : public sarvind_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        ServiceLocator* locator = ApplicationServices::getLocator();
        ASSERT_TRUE(locator->insert(&typeid(OEMInterface::OEMDispatcher), Poco::Any(mDispatcher)));
        // OrnalTaskQueue is built without a handler and looks this entry up when a task is pushed;
        // with no entry, Push is refused.
        ASSERT_TRUE(locator->insert(&typeid(SVNDServiceDataHandler), Poco::Any(mHandler)));
        mHandler->notifyStartup();
    }

    void TearDown() override {
        // A test that failed before opening the gate would leave the worker waiting in Hold, so it
        // is released before the shutdown.
        mJournal.Open();
        // Runs a second time after the test that stops the worker itself.
        mHandler->notifyShutDown();
        ServiceLocator* locator = ApplicationServices::getLocator();
        while (locator->erase(&typeid(SVNDServiceDataHandler))) {
        }
        while (locator->erase(&typeid(OEMInterface::OEMDispatcher))) {
        }
        LoggedTest::TearDown();
    }

    // Pushes a task that holds the worker until the journal opens.
    void HoldWorker() {
        ASSERT_TRUE(mQueue.Push([this] { mJournal.Hold(); }));
        // Push returns before the task has run. Once the worker is known to be inside it, whatever
        // is pushed next stays queued until Open.
        ASSERT_TRUE(mJournal.WaitHeld());
    }

    Poco::SharedPtr<OEMInterface::OEMDispatcher> mDispatcher = new OEMInterface::OEMDispatcher();
    Poco::SharedPtr<SVNDServiceDataHandler> mHandler = new SVNDServiceDataHandler();
    OrnalTaskQueue mQueue;
    Journal mJournal;
};

TEST_F(OrnalTaskQueueTest, TasksRunOnTheWorkerInPushOrderInterleavedWithRequests) {
    // With the worker held, all three messages are waiting together when it resumes, so the order
    // seen is the queue's and not that of their arrival at an idle worker.
    HoldWorker();
    ASSERT_TRUE(mQueue.Push([this] { mJournal.Add("task 1"); }));
    // Queued at normal priority between two tasks: it must come out between them, which shows that
    // tasks neither overtake requests nor fall behind them.
    ASSERT_TRUE(mHandler->getMessageSync().enqueueDataMessage(new RequestLikeMessage(mJournal, "request"),
                                                              Ornal::Util::MESSAGE_PRIO_NORMAL));
    const Poco::Thread::TID worker = mHandler->getMessageSync().getWorkerTID();
    ASSERT_TRUE(mQueue.Push([this, worker] {
        mJournal.Add(Poco::Thread::currentTid() == worker ? "task 2 on worker" : "task 2 elsewhere");
    }));
    mJournal.Open();
    ASSERT_TRUE(mJournal.WaitFor(3));
    EXPECT_EQ(mJournal.Entries(), (std::vector<std::string>{"task 1", "request", "task 2 on worker"}));
    // The worker finished task 1 before it got to task 2, so this line is already there and the
    // check does not race with the end of task 2.
    EXPECT_TRUE(Logged(LogLevel::kDebug, "OrnalTaskMsg: task complete"));
}

TEST_F(OrnalTaskQueueTest, AnOverflowingQueueStillTakesTasks) {
    Ornal::Util::MessageSync& worker = mHandler->getMessageSync();
    HoldWorker();
    // The request handler base would now answer 503; tasks must not be lost.
    worker.m_queueOverflow = true;
    // Each push must be accepted although the overflow flag is set and the worker takes nothing.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(mQueue.Push([this, i] { mJournal.Add(std::to_string(i)); }));
    }
    mJournal.Open();
    ASSERT_TRUE(mJournal.WaitFor(50));
    // Fifty entries with "49" at the end: had one task been dropped, the wait above would have
    // stopped at 49 entries and failed.
    EXPECT_EQ(mJournal.Entries().back(), "49");
}

TEST_F(OrnalTaskQueueTest, AThrowingTaskIsLeftBehindAndTheNextOneRuns) {
    // The push itself succeeds; the exception is raised later on the worker, which has to survive
    // it to run the next task.
    ASSERT_TRUE(mQueue.Push([] { throw std::runtime_error("task failed"); }));
    // Counted on the worker, once the throwing task is behind it.
    ASSERT_TRUE(mQueue.Push([this] { mJournal.Add(std::to_string(CountContaining("task complete"))); }));
    ASSERT_TRUE(mJournal.WaitFor(1));
    // Zero, because the throwing task logs no completion and the counting task reads the log
    // before its own line is written.
    EXPECT_EQ(mJournal.Entries(), std::vector<std::string>{"0"});
}

TEST_F(OrnalTaskQueueTest, NothingRunsOnceTheWorkerHasStopped) {
    mHandler->notifyShutDown();
    bool ran = false;
    // The refusal is reported to the caller, who can then tell that the task will not run later
    // either.
    EXPECT_FALSE(mQueue.Push([&ran] { ran = true; }));
    EXPECT_FALSE(ran);
}

using OrnalTaskQueueWithoutHandlerTest = sarvind_test::LoggedTest;

// Built on the plain LoggedTest, whose derived fixture above is what registers a handler; here the
// lookup in the locator finds none.
TEST_F(OrnalTaskQueueWithoutHandlerTest, APushBeforeTheServicesExistIsRefusedAndLogged) {
    OrnalTaskQueue queue;
    bool ran = false;
    EXPECT_FALSE(queue.Push([&ran] { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(Logged(LogLevel::kError, "OrnalTaskQueue: SVNDServiceDataHandler service not found"));
}

}  // namespace
}  // namespace sarvind
