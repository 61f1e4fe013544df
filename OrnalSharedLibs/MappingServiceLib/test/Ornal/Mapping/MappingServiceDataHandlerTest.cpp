// Life cycle of the mapping-service data handler: start and shutdown with
// and without an OEM dispatcher, the shutdown message overtaking queued
// work, IPC status and diagnosis events crossing from the host's thread to
// the worker, and the data messages' copies.

#include "MappingHandlerTestSupport.h"

#include "Global/ServiceLocator.h"
#include "Ornal/Mapping/DataHandler/DiagnosisDataHandler.h"
#include "Ornal/Mapping/MappingServiceDataMessages.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>

#include <atomic>
#include <future>
#include <memory>

namespace ornal_mapping_test {
namespace {

using namespace Ornal::Mapping;

// Adds an optional diagnosis handler, which stays null unless a test calls publishDiagnosis.
class MappingServiceDataHandlerTest : public DataHandlerTest {
protected:
    // Runs before the base destructor, so the handler is stopped here, while the diagnosis handler
    // it may be bound to still exists. The base calls notifyShutDown again on the stopped handler.
    ~MappingServiceDataHandlerTest() override {
        if (diagnosis) {
            if (handler) {
                handler->notifyShutDown();
            }
            // Clears every entry of this type, so that the next test starts without a diagnosis
            // handler.
            while (ApplicationServices::getLocator()->erase(&typeid(DataHandler::DiagnosisDataHandler))) {
            }
        }
    }

    // Call it before notifyStartup: a handler started without a published diagnosis handler does
    // not get its events. The dispatcher is passed as a raw pointer, and this member is destroyed
    // before the base class lets go of the dispatcher.
    void publishDiagnosis() {
        diagnosis = new DataHandler::DiagnosisDataHandler(dispatcher.get());
        ASSERT_TRUE(ApplicationServices::getLocator()->insert(&typeid(DataHandler::DiagnosisDataHandler), diagnosis));
    }

    // Blocks the worker until the returned promise is set.
    std::future<void> holdWorker(std::promise<void>& release) {
        // The promise belongs to the caller and has to be set before the returned future is
        // destroyed, because a future from std::async waits for its task in its destructor. The
        // shared form is used because the lambda needs a copyable future.
        std::shared_future<void> released = release.get_future().share();
        // Shared with the task, so the promise is still alive while set_value finishes, even if
        // this function has returned by then.
        auto entered = std::make_shared<std::promise<void>>();
        std::future<void> running = entered->get_future();
        // runOnWorker comes back only when the work is done, so calling it on the test's thread
        // would block before release could be set.
        std::future<void> holder = std::async(std::launch::async, [this, released, entered] {
            runOnWorker(handler->getMessageSync(), [&] {
                entered->set_value();
                released.wait();
            });
        });
        // From here on the worker is known to be busy, and whatever the test queues next stays in
        // the queue.
        running.wait();
        return holder;
    }

    Poco::SharedPtr<DataHandler::DiagnosisDataHandler> diagnosis;
};

// There is no worker to run a shutdown message here, so waiting for one would not end; the service
// is not told of a shutdown either.
TEST_F(MappingServiceDataHandlerTest, ShutDownWithoutStartupReturnsAtOnceAndQueuesNothing) {
    handler->notifyShutDown();
    EXPECT_TRUE(handler->calls().empty());
    EXPECT_FALSE(handler->getMessageSync().isRunning());
}

// Startup gets as far as starting the worker before the missing dispatcher makes it throw. The
// handler is then half started and still has to be shut down.
TEST_F(MappingServiceDataHandlerTest, StartupWithoutDispatcherThrowsAndShutDownStillStopsTheWorker) {
    EXPECT_THROW(handler->notifyStartup(), Poco::NullPointerException);
    EXPECT_TRUE(log.waitFor("Fatal: missing oemdispatcher"));
    EXPECT_TRUE(handler->getMessageSync().isRunning());
    EXPECT_TRUE(handler->callsOf("ServiceStarted").empty());
    handler->notifyShutDown();
    EXPECT_FALSE(handler->getMessageSync().isRunning());
    // The service's shutdown step runs although ServiceStarted was never called.
    EXPECT_EQ(1u, handler->callsOf("ServiceShutDown").size());
}

// The two life-cycle calls differ in their thread: ServiceStarted comes on the thread that called
// notifyStartup, ServiceShutDown on the worker.
TEST_F(MappingServiceDataHandlerTest, StartupRunsTheWorkerAndTellsTheServiceOnTheOwnersThread) {
    publishDispatcher();
    handler->notifyStartup();
    EXPECT_TRUE(handler->getMessageSync().isRunning());
    ASSERT_EQ(1u, handler->callsOf("ServiceStarted").size());
    EXPECT_EQ(Poco::Thread::currentTid(), handler->callsOf("ServiceStarted")[0].thread);
    handler->notifyShutDown();
    EXPECT_FALSE(handler->getMessageSync().isRunning());
    ASSERT_EQ(1u, handler->callsOf("ServiceShutDown").size());
    EXPECT_NE(Poco::Thread::currentTid(), handler->callsOf("ServiceShutDown")[0].thread);
}

TEST_F(MappingServiceDataHandlerTest, TheShutdownMessageOvertakesEverythingQueuedAndTheRestNeverRuns) {
    publishDispatcher();
    // Treats any CAN message as reducible under id 1, which sends the first message below along
    // the raw path.
    handler->canRule = [](const unsigned char*, unsigned int, unsigned int& canId) {
        canId = 1;
        return true;
    };
    handler->notifyStartup();
    std::promise<void> release;
    std::future<void> holder = holdWorker(release);
    std::vector<unsigned char> bytes = frame(Brovik_Message_CAN, 1, {});
    handler->recvIPCMessage(static_cast<unsigned int>(bytes.size()), bytes.data());  // raw, 15
    // Without the rule the same bytes count as not reducible, so one message of each kind is
    // waiting when the shutdown message arrives.
    handler->canRule = nullptr;
    handler->recvIPCMessage(static_cast<unsigned int>(bytes.size()), bytes.data());  // plain, 20
    Poco::AutoPtr<Ornal::Util::DataMessageBase> shutdown(new ShutdownDataMessage(handler.get()));
    // Queued last but with high priority. The worker is still held, so all three messages are in
    // the queue and their order is decided by priority alone.
    ASSERT_TRUE(handler->getMessageSync().enqueueDataMessage(shutdown, Ornal::Util::MESSAGE_PRIO_HIGH));
    release.set_value();
    holder.get();
    // The worker has already been told to stop by the message; the single ServiceShutDown below
    // shows that the step is not repeated.
    handler->notifyShutDown();
    EXPECT_FALSE(handler->getMessageSync().isRunning());
    EXPECT_EQ(1u, handler->callsOf("ServiceShutDown").size());
    EXPECT_TRUE(handler->callsOf("CAN").empty());
    // Even the raw message left nothing in the store, so it was dropped and not merely left
    // unreported.
    EXPECT_TRUE(handler->m_canDataStore.empty());
}

TEST_F(MappingServiceDataHandlerTest, NotifyShutDownOvertakesQueuedWorkAndReturnsOnceTheWorkerStopped) {
    publishDispatcher();
    // The queue's fill level tells when the shutdown message is in: the two
    // messages below and the shutdown message make three.
    struct QueuedThree {
        // Can be set only once, as a second set_value would throw; the test depends on the event
        // firing a single time.
        std::promise<void> reached;
        void overflowed(const void*) { reached.set_value(); }
    } watcher;
    // The job that holds the worker has already left the queue and does not count: two CAN
    // messages and one shutdown message make 3.
    handler->getMessageSync().m_upperThreshold = 3;
    handler->getMessageSync().m_overflowEvent += Poco::delegate(&watcher, &QueuedThree::overflowed);
    // The handler outlives the test body: an assertion that ends it early
    // must not leave the local watcher registered.
    struct Unregister {
        Ornal::Util::MessageSync& sync;
        QueuedThree& watcher;
        // Delegates compare by object and method, so a newly made one removes the one registered
        // above. Being declared after the watcher, this guard is destroyed before it.
        ~Unregister() { sync.m_overflowEvent -= Poco::delegate(&watcher, &QueuedThree::overflowed); }
    } unregister{handler->getMessageSync(), watcher};
    handler->notifyStartup();
    std::promise<void> release;
    std::future<void> holder = holdWorker(release);
    std::vector<unsigned char> bytes = frame(Brovik_Message_CAN, 1, {});
    handler->recvIPCMessage(static_cast<unsigned int>(bytes.size()), bytes.data());
    handler->recvIPCMessage(static_cast<unsigned int>(bytes.size()), bytes.data());
    // notifyShutDown blocks until the worker has stopped, and the worker is still held, so the
    // call needs a thread of its own.
    auto shutdown = std::async(std::launch::async, [&] { handler->notifyShutDown(); });
    // Releasing the worker before the shutdown message is queued would let it run the CAN messages
    // first, and the test would fail by chance.
    watcher.reached.get_future().wait();
    release.set_value();
    holder.get();
    // Checks the time limit first; get() then passes on whatever the call may have thrown.
    ASSERT_EQ(std::future_status::ready, shutdown.wait_for(std::chrono::milliseconds(kWaitMs)));
    shutdown.get();
    EXPECT_FALSE(handler->getMessageSync().isRunning());
    EXPECT_EQ(1u, handler->callsOf("ServiceShutDown").size());
    EXPECT_TRUE(handler->callsOf("CAN").empty());
}

// A waiter woken too early could destroy the handler while its shutdown step is still running.
TEST_F(MappingServiceDataHandlerTest, AShutdownMessageWakesItsWaiterOnlyAfterTheLastStepReturned) {
    publishDispatcher();
    handler->notifyStartup();
    // Owned by the hook: the worker that calls it outlives the test body.
    const auto stepDone = std::make_shared<std::atomic<bool>>(false);
    handler->onCall = [stepDone](const HandlerCall& call) {
        if (call.what == "ServiceShutDown") {
            Poco::Thread::sleep(50);  // widens the window a wrong order would show
            *stepDone = true;
        }
    };
    Poco::SharedPtr<Poco::SynchronizedObject> done(new Poco::SynchronizedObject);
    // Queued by hand because the test needs its own object to wait on, with nothing else between
    // the wake-up and the check.
    ASSERT_TRUE(handler->getMessageSync().enqueueDataMessage(new ShutdownDataMessage(handler.get(), done),
                                                             Ornal::Util::MESSAGE_PRIO_HIGH));
    done->wait();
    // Read straight after the wake-up: had the waiter been woken before the step, the 50 ms sleep
    // would leave this false.
    EXPECT_TRUE(stepDone->load());
    handler->onCall = nullptr;
}

// Covers both routes of a status event: raised on a foreign thread it is queued for the worker,
// raised on the worker itself it is handled within the notify call.
TEST_F(MappingServiceDataHandlerTest, IPCStatusFromTheHostRunsLaterOnTheWorkerAndOnTheWorkerAtOnce) {
    publishDispatcher();
    handler->notifyStartup();
    ornal_testhost_raise_ipc_status(host.get(), 0x51424E52, true);
    ASSERT_TRUE(handler->waitCalls("IPCStatus", 1));
    HandlerCall fromHost = handler->callsOf("IPCStatus")[0];
    EXPECT_EQ(0x51424E52u, fromHost.value);
    EXPECT_EQ(1u, fromHost.value2);
    EXPECT_EQ(handler->getMessageSync().getWorkerTID(), fromHost.thread);

    // May be captured by reference because runOnWorker returns only after the job has run.
    std::size_t seenInside = 0;
    runOnWorker(handler->getMessageSync(), [&] {
        OEMInterface::IPCStatusPayload status{7, false};
        dispatcher->m_ipcStatusEvent.notify(nullptr, status);
        // Counted before the job ends: one call from the host and this one make 2. A queued event
        // could not have run yet, as the worker is busy with this job.
        seenInside = handler->callsOf("IPCStatus").size();
    });
    EXPECT_EQ(2u, seenInside);

    handler->notifyShutDown();
    // A binding left in place would either add a third call or log a refused message; neither may
    // appear.
    ornal_testhost_raise_ipc_status(host.get(), 1, true);
    EXPECT_EQ(2u, handler->callsOf("IPCStatus").size());
    EXPECT_TRUE(log.linesWith("call Could not enqueue message!").empty());
}

// The worker is still running when the handler is destroyed, so its destructor has to do the
// unbinding that notifyShutDown would have done.
TEST_F(MappingServiceDataHandlerTest, AHandlerDestroyedWithoutShutDownLeavesNoBindingBehind) {
    publishDispatcher();
    publishDiagnosis();
    handler->notifyStartup();
    handler.reset();
    // Bindings left behind would call into the freed handler here.
    ornal_testhost_raise_ipc_status(host.get(), 1, true);
    unsigned char value[] = {1};
    ornal_testhost_raise_nvm_result(host.get(), ORNAL_NVM_READ, 0, 1, 2, 1, value);
    EXPECT_TRUE(log.linesWith("Could not enqueue").empty());
}

// A read result arrives as DiagnosticDataChanged with the key alone, a write result as
// DiagnosticDataWritten with the value's bytes.
TEST_F(MappingServiceDataHandlerTest, DiagnosisEventsCrossToTheWorkerWithCopiesOfTheirData) {
    publishDispatcher();
    publishDiagnosis();
    handler->notifyStartup();
    unsigned char value[] = {0x12, 0x34};
    // The key halves 0xA and 0xB come back as value and value2.
    ornal_testhost_raise_nvm_result(host.get(), ORNAL_NVM_READ, 0, 0xA, 0xB, sizeof value, value);
    ASSERT_TRUE(handler->waitCalls("DiagnosticDataChanged", 1));
    HandlerCall changed = handler->callsOf("DiagnosticDataChanged")[0];
    EXPECT_EQ(0xAu, changed.value);
    EXPECT_EQ(0xBu, changed.value2);
    EXPECT_EQ(handler->getMessageSync().getWorkerTID(), changed.thread);

    ornal_testhost_raise_nvm_result(host.get(), ORNAL_NVM_WRITE, 3, 0xA, 0xB, sizeof value, value);
    value[0] = 0xFF;  // the host's buffer is its own again once the event returned
    ASSERT_TRUE(handler->waitCalls("DiagnosticDataWritten", 1));
    HandlerCall written = handler->callsOf("DiagnosticDataWritten")[0];
    // The result code 3 given to the host, not the low key 0xB.
    EXPECT_EQ(3u, written.value2);
    // Still starts with 0x12 although the buffer now holds 0xFF there, so the bytes were copied
    // before the event returned.
    EXPECT_EQ((std::vector<unsigned char>{0x12, 0x34}), written.payload);

    // Unbound at shutdown: nothing more is forwarded or refused.
    handler->notifyShutDown();
    ornal_testhost_raise_nvm_result(host.get(), ORNAL_NVM_READ, 0, 0xA, 0xB, sizeof value, value);
    EXPECT_EQ(1u, handler->callsOf("DiagnosticDataChanged").size());
    EXPECT_TRUE(log.linesWith("Could not enqueue message!").empty());
}

TEST_F(MappingServiceDataHandlerTest, StartingWithoutADiagnosisHandlerForwardsNothing) {
    publishDispatcher();
    handler->notifyStartup();
    unsigned char value[] = {1};
    ornal_testhost_raise_nvm_result(host.get(), ORNAL_NVM_READ, 0, 1, 2, 1, value);
    // The empty job makes the test wait for the worker after the event; checking at once could
    // pass simply because nothing had run yet.
    runOnWorker(handler->getMessageSync(), [] {});
    EXPECT_TRUE(handler->callsOf("DiagnosticDataChanged").empty());
}

// Calls the receiver directly, so neither a diagnosis handler nor the host's event is needed. The
// recorded handle carries the length that reached the handler.
TEST_F(MappingServiceDataHandlerTest, AWriteResultWithoutBytesReachesTheHandlerAsNullAndZero) {
    publishDispatcher();
    handler->notifyStartup();
    struct Case {
        uint32_t length;
        unsigned char* data;
    };
    unsigned char one = 9;
    // A length the host gives without its bytes is not believed.
    for (const Case& c : std::vector<Case>{{0, nullptr}, {64, nullptr}, {1, &one}}) {
        OEMInterface::NVMResultPayload result{ORNAL_NVM_WRITE, 0, 1, 2, c.length, c.data};
        handler->receiveDiagnosticDataWritten(nullptr, result);
    }
    // All three must be recorded before the list is read by index, and the indices rely on
    // messages running in the order they were queued.
    ASSERT_TRUE(handler->waitCalls("DiagnosticDataWritten", 3));
    auto written = handler->callsOf("DiagnosticDataWritten");
    EXPECT_EQ(0, written[0].handle);
    EXPECT_TRUE(written[0].payload.empty());
    EXPECT_EQ(0, written[1].handle);
    EXPECT_EQ(1, written[2].handle);
    EXPECT_EQ(std::vector<unsigned char>{9}, written[2].payload);
}

// The worker is never started, so each of the three entry points is refused once. Every refusal
// has to show as one log line and no handler call.
TEST_F(MappingServiceDataHandlerTest, MessagesRefusedByAStoppedWorkerAreDroppedWithAWarning) {
    Ornal::Mapping::Diagnosis::_DiagnosticDataKey key{1, 2};
    handler->receiveDiagnosticDataChanged(nullptr, key);
    OEMInterface::NVMResultPayload result{ORNAL_NVM_WRITE, 0, 1, 2, 0, nullptr};
    handler->receiveDiagnosticDataWritten(nullptr, result);
    std::vector<unsigned char> bytes = frame(Brovik_Message_CAN, 1, {});
    handler->recvIPCMessage(static_cast<unsigned int>(bytes.size()), bytes.data());
    EXPECT_EQ(1u, log.linesWith("receiveDiagnosticDataChanged Could not enqueue message!").size());
    EXPECT_EQ(1u, log.linesWith("receiveDiagnosticDataWritten Could not enqueue message!").size());
    EXPECT_EQ(1u, log.linesWith("recvIPCMessage Could not enqueue IPCDataMessage!").size());
    EXPECT_TRUE(handler->calls().empty());
}

// Without a target the elapsed timer leaves only a log line. With one, the refresh runs on the
// target's worker but calls refreshMappings on the handler whose timer elapsed.
TEST_F(MappingServiceDataHandlerTest, TheRefreshTimerPostsToTheRefreshTargetOnly) {
    handler->processRefreshTimer();
    EXPECT_EQ(1u, log.linesWith("quorel frequency reducer refresh timer elapsed").size());

    // Owned by m_refreshTarget from the next line on; the raw pointer is valid only until that is
    // reset.
    auto* target = new RecordingDataHandler;
    handler->m_refreshTarget = Poco::SharedPtr<ISynchronizedServiceDataHandler>(target);
    // Only the target's worker is started; the handler's own stays stopped, so the refresh cannot
    // have run there.
    target->getMessageSync().start();
    handler->processRefreshTimer();
    // The message names this handler and runs on the target's worker.
    ASSERT_TRUE(handler->waitCalls("RefreshMappings", 1));
    EXPECT_EQ(target->getMessageSync().getWorkerTID(), handler->callsOf("RefreshMappings")[0].thread);
    // Lets go of the target while the handler named in its message still exists, and ends the use
    // of the raw pointer above.
    handler->m_refreshTarget = nullptr;
}

}  // namespace
}  // namespace ornal_mapping_test
