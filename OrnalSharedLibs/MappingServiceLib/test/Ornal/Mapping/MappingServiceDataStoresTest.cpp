// Bus data stores: reducible Quorel and CAN messages parked one per key, a
// burst for one key dispatched once with its newest message, and what the
// stores say when a slot is missing or the worker refuses.

#include "MappingHandlerTestSupport.h"

#include "Ornal/Mapping/MappingServiceDataMessages.h"

#include <future>

namespace ornal_mapping_test {
namespace {

using namespace Ornal::Mapping;

class DataStoresTest : public DataHandlerTest {
protected:
    DataStoresTest() {
        // Quorel indications are reducible by LSG and function id, CAN
        // frames by the first parameter byte.
        handler->quorelRule = [](const unsigned char* data, unsigned int, QuorelMsgStoreKey& key) {
            if (data[0] != Brovik_Message_QUOREL_INDICATION) {
                return false;
            }
            key = QuorelMsgStoreKey{data[4], data[5]};
            return true;
        };
        handler->canRule = [](const unsigned char* data, unsigned int, unsigned int& canId) {
            if (data[0] != Brovik_Message_CAN) {
                return false;
            }
            canId = data[4];
            return true;
        };
    }

    void start() {
        publishDispatcher();
        handler->notifyStartup();
    }

    void receive(const std::vector<unsigned char>& bytes) {
        std::vector<unsigned char> copy(bytes);
        handler->recvIPCMessage(static_cast<unsigned int>(copy.size()), copy.data());
    }

    // Holds the worker while work() queues messages, then lets it run them
    // all.
    void whileWorkerBusy(const std::function<void()>& work) {
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        auto holder = std::async(std::launch::async, [&] {
            runOnWorker(handler->getMessageSync(), [&] {
                entered.set_value();
                released.wait();
            });
        });
        entered.get_future().wait();
        work();
        release.set_value();
        holder.get();
        // Queued dispatches run after the raw messages that queued them.
        runOnWorker(handler->getMessageSync(), [] {});
        runOnWorker(handler->getMessageSync(), [] {});
    }

    std::size_t storedOnWorker(bool can) {
        std::size_t size = 0;
        runOnWorker(handler->getMessageSync(), [&] {
            size = can ? handler->m_canDataStore.size() : handler->m_quorelDataStore.size();
        });
        return size;
    }
};

TEST_F(DataStoresTest, ABurstForOneKeyIsDispatchedOnceWithItsNewestMessage) {
    start();
    whileWorkerBusy([&] {
        for (unsigned char n = 1; n <= 3; ++n) {
            receive(frame(Brovik_Message_QUOREL_INDICATION, n, {0x41, 0x42, 0, 6}, {n}));
            receive(frame(Brovik_Message_CAN, n, {9}, {n}));
        }
    });
    ASSERT_EQ(1u, handler->callsOf("QUORELIndication").size());
    EXPECT_EQ(std::vector<unsigned char>{3}, handler->callsOf("QUORELIndication")[0].payload);
    ASSERT_EQ(1u, handler->callsOf("CAN").size());
    EXPECT_EQ(std::vector<unsigned char>{3}, handler->callsOf("CAN")[0].payload);
    EXPECT_TRUE(log.linesWith("Could not found").empty());
    // Raw characters, not numbers, name the Quorel key.
    EXPECT_EQ(2u, log.linesWith("processQuorelRawDataSync Old Quorel Message with id [lsgId,fctId]: [A,B] was "
                                "overridden").size());
    EXPECT_EQ(2u, log.linesWith("processCANRawDataSync Old CAN Message with id: 9 was overridden").size());
    EXPECT_EQ(0u, storedOnWorker(false));
    EXPECT_EQ(0u, storedOnWorker(true));

    // The slot is free again: the next message queues a new dispatch.
    receive(frame(Brovik_Message_QUOREL_INDICATION, 4, {0x41, 0x42, 0, 6}, {4}));
    ASSERT_TRUE(handler->waitCalls("QUORELIndication", 2));
}

TEST_F(DataStoresTest, KeysAreDispatchedInTheOrderTheyFirstBecamePending) {
    start();
    whileWorkerBusy([&] {
        receive(frame(Brovik_Message_QUOREL_INDICATION, 1, {1, 1, 0, 6}, {1}));
        receive(frame(Brovik_Message_QUOREL_INDICATION, 2, {2, 2, 0, 6}, {2}));
        receive(frame(Brovik_Message_QUOREL_INDICATION, 3, {1, 1, 0, 6}, {3}));
        receive(frame(Brovik_Message_EVENT, 4, {1, 0}));  // plain, not parked
    });
    auto calls = handler->calls();
    std::vector<std::string> order;
    for (const HandlerCall& call : calls) {
        if (call.what != "ServiceStarted") {
            order.push_back(call.what + std::to_string(call.handle));
        }
    }
    // Raw messages (15) are parked before any dispatch or plain message (20).
    EXPECT_EQ((std::vector<std::string>{"Event4", "QUORELIndication3", "QUORELIndication2"}), order);
}

TEST_F(DataStoresTest, AReducibleMessageForAStoppedWorkerIsRefusedBeforeItIsParked) {
    receive(frame(Brovik_Message_QUOREL_INDICATION, 1, {1, 1, 0, 6}));
    receive(frame(Brovik_Message_CAN, 1, {1}));
    EXPECT_EQ(1u, log.linesWith("recvIPCMessage Could not enqueue QuorelRawDataMessage!").size());
    EXPECT_EQ(1u, log.linesWith("recvIPCMessage Could not enqueue CANRawDataMessage!").size());
    EXPECT_TRUE(handler->m_quorelDataStore.empty());
    EXPECT_TRUE(handler->m_canDataStore.empty());
}

TEST_F(DataStoresTest, AParkedMessageWhoseDispatchIsRefusedLeavesNoSlot) {
    // The worker is not running: the queued dispatch is refused.
    RawMessagePtr message(new std::vector<unsigned char>(frame(Brovik_Message_CAN, 1, {})));
    handler->processQuorelRawDataSync(QuorelMsgStoreKey{1, 2}, message);
    handler->processCANRawDataSync(5, message);
    EXPECT_TRUE(handler->m_quorelDataStore.empty());
    EXPECT_TRUE(handler->m_canDataStore.empty());
    EXPECT_EQ(1u, log.linesWith("processQuorelRawDataSync Could not enqueue QuorelQueuedDataMessage!").size());
    EXPECT_EQ(1u, log.linesWith("processCANRawDataSync Could not enqueue CANQueuedDataMessage!").size());
}

TEST_F(DataStoresTest, MissingSlotsAreReportedAndAQueuedMessageAlwaysFreesItsSlot) {
    start();
    runOnWorker(handler->getMessageSync(), [&] {
        handler->processQuorelQueuedDataSync(QuorelMsgStoreKey{0x41, 0x42});
        handler->processCANQueuedDataSync(77);
        handler->destroyQuorelQueuedDataSync(QuorelMsgStoreKey{0x41, 0x42});
        handler->destroyCANQueuedDataSync(77);
        // A queued message frees the slot even when its processing found
        // a different state than it expected.
        handler->m_quorelDataStore[QuorelMsgStoreKey{3, 3}] = nullptr;
    });
    EXPECT_EQ(1u, log.linesWith("processQuorelQueuedDataSync Could not found Quorel Message Id : [lsgId,fctId]: "
                                "[A,B] in Quorel data store!").size());
    EXPECT_EQ(1u, log.linesWith("processCANQueuedDataSync Could not found CAN Message Id: 77 in can data store!")
                      .size());
    EXPECT_EQ(1u, log.linesWith("destroyCANQueuedDataSync Could not delete CAN Message Id: 77 from can data store!")
                      .size());
    EXPECT_TRUE(log.linesWith("destroyQuorel").empty());

    ASSERT_TRUE(handler->getMessageSync().enqueueDataMessage(new QuorelQueuedDataMessage(handler.get(), {3, 3}),
                                                             Ornal::Util::MESSAGE_PRIO_NORMAL));
    EXPECT_EQ(0u, storedOnWorker(false));
    EXPECT_TRUE(handler->calls().size() == 1u);
}

}  // namespace
}  // namespace ornal_mapping_test
