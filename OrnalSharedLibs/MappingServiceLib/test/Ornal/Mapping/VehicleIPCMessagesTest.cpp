// Vehicle IPC messages of the mapping-service data handler against the C
// test host: frames sent to the peer byte for byte, receiver registration
// counting with the peer's confirmations, incoming frames of every message
// id dispatched on the worker, and frames the peer gets wrong.

#include "MappingHandlerTestSupport.h"

#include "Ornal/Mapping/VehicleIPCMessages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>

namespace ornal_mapping_test {
namespace {

using namespace Ornal::Mapping;

// Tests both directions of the vehicle IPC traffic. Outgoing calls on the handler end as frames in
// the test host, where sentFrames reads them back; incoming frames are sent by the host's peer,
// queued, and dispatched on the handler's worker, where the handler records each call. A frame has
// a 12-byte header, with the message id in bytes 0 and 1, the handle in 2 and 3 and the parameters
// in 4 to 11, followed by the payload. Registration calls are made on the worker, and tests must
// wait for recorded calls or log lines, because dispatch happens later than delivery.
uint16_t msgIdOf(const std::vector<unsigned char>& bytes) {
    uint16_t id = 0;
    std::memcpy(&id, bytes.data(), 2);
    return id;
}

// Copies bytes 2 and 3 in the machine's own byte order; the frame must hold at least four bytes.
// The copy avoids reading a 16-bit value from a possibly unaligned address.
uint16_t handleOf(const std::vector<unsigned char>& bytes) {
    uint16_t handle = 0;
    std::memcpy(&handle, bytes.data() + 2, 2);
    return handle;
}

// Sets both reserved bytes to spare, so that a test can make two registrations that differ only
// there.
Brovik_MessageParam_t registration(uint16_t msg, uint32_t filter, uint8_t spare = 0) {
    Brovik_MessageParam_t param;
    param.msg = msg;
    param.reserved[0] = spare;
    param.reserved[1] = spare;
    param.filter = filter;
    return param;
}

// Brings the handler up with a dispatcher and a connected IPC before each test. The startup itself
// leaves one recorded call, so an untouched handler shows a call count of 1, not 0.
class VehicleIPCTest : public DataHandlerTest {
protected:
    VehicleIPCTest() {
        publishDispatcher();
        connectIPC();
        handler->notifyStartup();
    }

    // Sends from the peer and waits until the handler saw count calls.
    void fromPeer(const std::vector<unsigned char>& bytes) {
        ornal_testhost_peer_send(host.get(), BROVIK_PEER_IPC_ADDRESS, kOwnAddress, bytes.data(),
                                 static_cast<uint32_t>(bytes.size()));
        // Covers the peer's side only. The worker may still have the message queued, so callers go
        // on with waitCalls or drainWorker before they look at the handler.
        ASSERT_TRUE(ornal_testhost_wait_peer_idle(host.get(), kWaitMs));
    }

    // Everything queued on the worker before this has run.
    void drainWorker() {
        runOnWorker(handler->getMessageSync(), [] {});
    }
};

// Compares whole frames, so header, parameters and payload are all fixed byte for byte. The
// request is 12 header bytes plus 3 payload bytes, which gives the length 15 both when the buffer
// is acquired and when it is sent.
TEST_F(VehicleIPCTest, SentFramesCarryHeaderPayloadAndAddresses) {
    const unsigned char payload[] = {0xAA, 0xBB, 0xCC};
    handler->sendQUORELRequest(0x1234, 0x11, 0x22, 0x33, 0x44, sizeof payload, payload);
    handler->sendLsgStartMessage(0x5A);

    auto frames = sentFrames();
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(frame(Brovik_Message_QUOREL_REQUEST, 0x1234, {0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0}, {0xAA, 0xBB, 0xCC}),
              frames[0]);
    // This message carries no handle of its own: the field stays 0.
    EXPECT_EQ(frame(Brovik_Message_LSG_START, 0, {0x5A}), frames[1]);

    OrnalHostCall send;
    // Index 0 picks the first send, which is the request. Its values are receiver, sender and
    // length, in that order.
    ASSERT_TRUE(ornal_testhost_get_call(host.get(), ORNAL_CB_IPC_SEND_MESSAGE, 0, &send));
    EXPECT_EQ(BROVIK_PEER_IPC_ADDRESS, send.values[0]);
    EXPECT_EQ(kOwnAddress, send.values[1]);
    EXPECT_EQ(15u, send.values[2]);
    OrnalHostCall acquire;
    ASSERT_TRUE(ornal_testhost_get_call(host.get(), ORNAL_CB_IPC_ACQUIRE_MESSAGE_BUFFER, 0, &acquire));
    EXPECT_EQ(15u, acquire.values[0]);
    EXPECT_TRUE(log.waitFor("privatelsg: 0x5A"));
}

// The error has no message id of its own on the way out. The arguments 0x22, 0x11, 0x7F appear as
// 0x11, 0x22, 0x7F, so the first two change places, and the fourth parameter byte is the operation
// 4.
TEST_F(VehicleIPCTest, AQuorelErrorIsARequestWithTheErrorOperationAndAFreshHandle) {
    handler->sendQUORELErrorMessage(0x22, 0x11, 0x7F);
    handler->sendQUORELErrorMessage(0x22, 0x11, 0x7F);
    auto frames = sentFrames();
    ASSERT_EQ(2u, frames.size());
    for (const auto& bytes : frames) {
        // Just the header: an error has no payload.
        ASSERT_EQ(12u, bytes.size());
        EXPECT_EQ(Brovik_Message_QUOREL_REQUEST, msgIdOf(bytes));
        EXPECT_EQ((std::vector<unsigned char>{0x11, 0x22, 0x7F, 4}),
                  std::vector<unsigned char>(bytes.begin() + 4, bytes.begin() + 8));
    }
    // The cast keeps the comparison right at the wrap, where handle 65535 is followed by 0.
    EXPECT_EQ(static_cast<uint16_t>(handleOf(frames[0]) + 1), handleOf(frames[1]));
}

// Only the first registration of a message and filter pair and the last removal reach the peer.
// Pair 5/0xCAFE is counted to 2 with one frame and pair 6/0xCAFE adds another, making 2 frames.
// The first removal lowers the count to 1 silently, the second reaches 0 and sends frame 3, and a
// third finds nothing and only logs.
TEST_F(VehicleIPCTest, RegistrationsAreCountedPerMessageAndFilterAndConfirmedByThePeer) {
    // Must be set before the first registration, or the peer would leave it unanswered and the
    // waits for confirmations would fail.
    ornal_testhost_peer_answer_registrations(host.get(), true);
    runOnWorker(handler->getMessageSync(), [&] {
        handler->registerAtIPC(registration(0x0005, 0xCAFE, 0));
        // Bytes 2 and 3 take no part in the key.
        handler->registerAtIPC(registration(0x0005, 0xCAFE, 9));
        handler->registerAtIPC(registration(0x0006, 0xCAFE, 0));
    });
    auto frames = sentFrames();
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(Brovik_Message_REGISTER_RECEIVER, msgIdOf(frames[0]));
    EXPECT_EQ(Brovik_Message_REGISTER_RECEIVER, msgIdOf(frames[1]));
    ASSERT_TRUE(handler->waitCalls("RegisterConfirmation", 2));
    auto confirmations = handler->callsOf("RegisterConfirmation");
    // The confirmation brings back the handle and parameters of the request, which is how the two
    // can be matched.
    EXPECT_EQ(handleOf(frames[0]), confirmations[0].handle);
    EXPECT_EQ(std::vector<unsigned char>(frames[0].begin() + 4, frames[0].end()), confirmations[0].params);

    runOnWorker(handler->getMessageSync(), [&] { handler->unregisterAtIPC(registration(0x0005, 0xCAFE)); });
    EXPECT_EQ(2u, sentFrames().size());
    runOnWorker(handler->getMessageSync(), [&] { handler->unregisterAtIPC(registration(0x0005, 0xCAFE)); });
    ASSERT_EQ(3u, sentFrames().size());
    EXPECT_EQ(Brovik_Message_UNREGISTER_RECEIVER, msgIdOf(sentFrames()[2]));
    ASSERT_TRUE(handler->waitCalls("UnregisterConfirmation", 1));

    runOnWorker(handler->getMessageSync(), [&] { handler->unregisterAtIPC(registration(0x0005, 0xCAFE)); });
    EXPECT_EQ(3u, sentFrames().size());
    EXPECT_TRUE(log.waitFor("Try to unregister a not registered message (msg: 0x5, filter: 0xCAFE)"));
}

// Sends one frame for each table row and checks which handler it reaches, with which parameters,
// and on which thread. For an indication the fourth parameter byte decides: 4 goes to the error
// handler, 5 to the acknowledge handler, 6 stays an indication. Error and acknowledge handlers get
// just the first three parameter bytes, the request handler four.
TEST_F(VehicleIPCTest, IncomingFramesReachTheHandlerOfTheirMessageIdOnTheWorker) {
    struct Case {
        uint16_t msgId;
        std::vector<unsigned char> params;
        std::string handlerName;
        std::vector<unsigned char> handed;  // parameter bytes the handler gets
    };
    // The fourth byte is 6, so the same bytes serve as a plain indication as well as for the other
    // ids.
    const std::vector<unsigned char> eight = {1, 2, 3, 6, 5, 6, 7, 8};
    const std::vector<Case> cases = {
        {Brovik_Message_QUOREL_INDICATION, {1, 2, 3, 4, 5, 6, 7, 8}, "QUORELError", {1, 2, 3}},
        {Brovik_Message_QUOREL_INDICATION, {1, 2, 3, 5, 5, 6, 7, 8}, "QUORELAcknowledge", {1, 2, 3}},
        {Brovik_Message_QUOREL_INDICATION, eight, "QUORELIndication", eight},
        {Brovik_Message_QUOREL_ERROR, eight, "QUORELError", {1, 2, 3}},
        {Brovik_Message_QUOREL_ACKNOWLEDGE, eight, "QUORELAcknowledge", {1, 2, 3}},
        {Brovik_Message_QUOREL_REQUEST, eight, "QUORELRequest", {1, 2, 3, 6}},
        {Brovik_Message_CAN, eight, "CAN", eight},
        {Brovik_Message_EVENT, {0x34, 0x12}, "Event", {0x34, 0x12}},
        {Brovik_Message_QUOREL_LSG_EVENT, eight, "QUORELLsgEvent", eight},
        {Brovik_Message_QUOREL_RESULT, eight, "QUORELResult", eight},
        {Brovik_Message_REGISTER_RECEIVER_CONFIRMATION, eight, "RegisterConfirmation", eight},
        {Brovik_Message_UNREGISTER_RECEIVER_CONFIRMATION, eight, "UnregisterConfirmation", eight},
    };
    uint16_t handle = 100;
    for (const Case& c : cases) {
        // Some handlers appear in two rows, so the wait is for one call more than before, not for
        // the first.
        const std::size_t before = handler->callsOf(c.handlerName).size();
        fromPeer(frame(c.msgId, handle, c.params, {0xEE, 0xFF}));
        ASSERT_TRUE(handler->waitCalls(c.handlerName, before + 1)) << c.handlerName;
        HandlerCall call = handler->callsOf(c.handlerName).back();
        EXPECT_EQ(handle, call.handle) << c.handlerName;
        EXPECT_EQ(c.handed, call.params) << c.handlerName;
        EXPECT_EQ((std::vector<unsigned char>{0xEE, 0xFF}), call.payload) << c.handlerName;
        EXPECT_EQ(handler->getMessageSync().getWorkerTID(), call.thread) << c.handlerName;
        // Each frame gets a new handle, so a call left over from an earlier row cannot pass for
        // the current one.
        ++handle;
    }
    // The event number is read low byte first: 0x34, 0x12 becomes 0x1234.
    EXPECT_EQ(0x1234u, handler->callsOf("Event").back().value);
}

TEST_F(VehicleIPCTest, AHeaderAloneIsAMessageWithAnEmptyPayload) {
    fromPeer(frame(Brovik_Message_CAN, 1, {}));
    ASSERT_TRUE(handler->waitCalls("CAN", 1));
    EXPECT_TRUE(handler->callsOf("CAN")[0].payload.empty());
}

// Id 0 has a log text of its own, while other ids without a handler are logged in hexadecimal. The
// worker is drained before the calls are counted, so a wrongly dispatched frame would show up.
TEST_F(VehicleIPCTest, FramesWithoutAHandlerOnlyLeaveATrace) {
    for (uint16_t msgId : {uint16_t(0), uint16_t(7), uint16_t(8), uint16_t(0xBEEF)}) {
        fromPeer(frame(msgId, 0, {}));
    }
    drainWorker();
    EXPECT_TRUE(log.waitFor("Message with msgId Brovik_Message_UNDEFINED received!"));
    EXPECT_TRUE(log.waitFor("Message with msgId (0x7) received! "));
    EXPECT_TRUE(log.waitFor("Message with msgId (0x8) received! "));
    EXPECT_TRUE(log.waitFor("Message with msgId (0xBEEF) received! "));
    EXPECT_TRUE(handler->calls().size() == 1u);  // serviceStarted only
}

// The header's 12 bytes are the minimum, and 11 is the longest length refused. Length 0 is
// reported as missing data, not as an invalid length.
TEST_F(VehicleIPCTest, ShortFramesAreRefusedWithTheirLength) {
    for (uint32_t length : {0u, 1u, 11u}) {
        // Holds at least one byte even for length 0, so that data() is a real address and the
        // length alone makes the frame empty.
        const std::vector<unsigned char> bytes(std::max<uint32_t>(length, 1), 0x05);
        ornal_testhost_peer_send(host.get(), BROVIK_PEER_IPC_ADDRESS, kOwnAddress, bytes.data(), length);
    }
    ASSERT_TRUE(ornal_testhost_wait_peer_idle(host.get(), kWaitMs));
    // A zero-length frame reaches the handler without bytes at all.
    EXPECT_TRUE(log.waitFor("IPC message without data received!"));
    EXPECT_TRUE(log.waitFor("IPC message with invalid length (1) received!"));
    EXPECT_TRUE(log.waitFor("IPC message with invalid length (11) received!"));
    // The length is sufficient here but the pointer is null, so a check of the length alone would
    // not stop it.
    handler->recvIPCMessage(12, nullptr);
    drainWorker();
    EXPECT_EQ(1u, handler->calls().size());
}

// The caller's buffer is overwritten with 0xFF once recvIPCMessage has returned. If the queue kept
// the pointer, the handler would see 0xFF bytes instead of payload 1, 2, 3 and handle 7.
TEST_F(VehicleIPCTest, TheWorkerCopiesAMessageSoTheSenderMayReuseItsBuffer) {
    std::vector<unsigned char> bytes = frame(Brovik_Message_CAN, 7, {}, {1, 2, 3});
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Hold the worker so that the message waits in the queue.
    auto gate = std::async(std::launch::async, [&] {
        runOnWorker(handler->getMessageSync(), [&] { released.wait(); });
    });
    handler->recvIPCMessage(static_cast<unsigned int>(bytes.size()), bytes.data());
    std::fill(bytes.begin(), bytes.end(), 0xFF);
    // Must come before gate.get(), since the job behind the gate ends only after this release.
    release.set_value();
    gate.get();
    ASSERT_TRUE(handler->waitCalls("CAN", 1));
    EXPECT_EQ((std::vector<unsigned char>{1, 2, 3}), handler->callsOf("CAN")[0].payload);
    EXPECT_EQ(7, handler->callsOf("CAN")[0].handle);
}

// Calls the processing step directly on the worker and so bypasses recvIPCMessage, which shows
// that the second step does not rely on the first one's checks.
TEST_F(VehicleIPCTest, ProcessingChecksTheLengthItIsHandedToo) {
    std::vector<unsigned char> bytes = frame(Brovik_Message_CAN, 7, {});
    runOnWorker(handler->getMessageSync(), [&] {
        handler->processIPCMessageSync(11, bytes.data());
        handler->processIPCMessageSync(12, nullptr);
    });
    EXPECT_TRUE(log.waitFor("IPC message with invalid length (11) received!"));
    EXPECT_TRUE(handler->callsOf("CAN").empty());
}

// The counter is shared by the whole process, so the test starts from whatever value it finds. If
// first is 10, the second call gives 11, and 65536 further calls run through 65535 and 0 back to
// 11.
TEST(IPCMessageHandleGenerator, CountsOnFromItsCurrentValueAndWraps) {
    const uint16_t first = IPCMessageHandleGenerator::nextValue();
    EXPECT_EQ(static_cast<uint16_t>(first + 1), IPCMessageHandleGenerator::nextValue());
    uint16_t last = 0;
    for (int i = 0; i < 65536; ++i) {
        last = IPCMessageHandleGenerator::nextValue();
    }
    EXPECT_EQ(static_cast<uint16_t>(first + 1), last);
}

// Leaves out connectIPC and the startup, so each test sets up just the part of the host it needs.
class HostWithoutIPCTest : public DataHandlerTest {};

TEST_F(HostWithoutIPCTest, EverySendReportsTheMissingBufferAndNothingElseHappens) {
    // The host registers nothing but its log callbacks.
    ornal_testhost_unregister(host.get(), dispatcher.get(), -1);
    // The callbacks are handed over at registration, so the dispatcher is unregistered first and
    // registered again after this switch.
    ornal_testhost_set_no_callbacks(host.get(), true);
    ornal_testhost_register(host.get(), dispatcher.get(), -1);
    publishDispatcher();
    handler->notifyStartup();
    // Drops the lines logged during startup, so that the counts below cover the three sends only.
    log.clear();
    handler->sendLsgStartMessage(1);
    handler->sendQUORELRequest(1, 2, 3, 4, 5, 0, nullptr);
    runOnWorker(handler->getMessageSync(), [&] { handler->registerAtIPC(registration(5, 1)); });
    EXPECT_EQ(3u, log.linesWith("Failed to acquire message buffer").size());
    EXPECT_EQ(0u, ornal_testhost_call_count(host.get(), ORNAL_CB_IPC_SEND_MESSAGE));
    EXPECT_EQ(0u, ornal_testhost_call_count(host.get(), ORNAL_CB_IPC_ACQUIRE_MESSAGE_BUFFER));
    // The registration stays counted: the second one sends nothing more.
    runOnWorker(handler->getMessageSync(), [&] { handler->registerAtIPC(registration(5, 1)); });
    EXPECT_EQ(3u, log.linesWith("Failed to acquire message buffer").size());
}

// Acquiring reports success but yields a null buffer. Both messages ask for one, giving two
// acquire calls, and neither may go on to the send.
TEST_F(HostWithoutIPCTest, ABufferCallThatSucceedsWithoutABufferSendsNothing) {
    ornal_testhost_set_null_buffer(host.get(), true);
    publishDispatcher();
    handler->notifyStartup();
    log.clear();
    handler->sendLsgStartMessage(1);
    runOnWorker(handler->getMessageSync(), [&] { handler->registerAtIPC(registration(5, 1)); });
    EXPECT_EQ(2u, ornal_testhost_call_count(host.get(), ORNAL_CB_IPC_ACQUIRE_MESSAGE_BUFFER));
    EXPECT_EQ(0u, ornal_testhost_call_count(host.get(), ORNAL_CB_IPC_SEND_MESSAGE));
    // Only the registration names the missing buffer.
    EXPECT_EQ(1u, log.linesWith("Failed to acquire message buffer").size());
}

// Adding the 12-byte header to 0xFFFFFFF8 gives 0x100000004, which is 4 in 32 bits, less than the
// header itself. The size has to be refused before a buffer is acquired or the payload read, which
// is why one real byte is enough here.
TEST_F(HostWithoutIPCTest, APayloadThatWouldWrapTheTotalLengthIsNotSent) {
    publishDispatcher();
    handler->notifyStartup();
    const unsigned char byte = 0;
    handler->sendQUORELRequest(1, 2, 3, 4, 5, 0xFFFFFFF8u, &byte);
    EXPECT_EQ(0u, ornal_testhost_call_count(host.get(), ORNAL_CB_IPC_ACQUIRE_MESSAGE_BUFFER));
    EXPECT_EQ(1u, log.linesWith("payload too large").size());
}

// No dispatcher is published, so neither call gets as far as the host. The exact count of 1 proves
// that the registration adds no log line of its own.
TEST_F(HostWithoutIPCTest, WithoutADispatcherSendsAreCriticalAndRegistrationsSilent) {
    handler->sendLsgStartMessage(1);
    handler->sendRegistrationMessageToIPC(true, registration(1, 1));
    EXPECT_EQ(1u, log.linesWith("sendIPCMessage: no OEMDispatcher available!").size());
    EXPECT_EQ(0u, ornal_testhost_call_count(host.get(), ORNAL_CB_IPC_ACQUIRE_MESSAGE_BUFFER));
}

}  // namespace
}  // namespace ornal_mapping_test
