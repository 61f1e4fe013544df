/*
 * Turns message, status, diagnosis and life-cycle calls into HandlerCall records in one
 * mutex-guarded list, which tests read as copies or wait on through a condition variable. Message
 * overrides build the record with callOf, the others fill it by hand, and both end in record. The
 * fixture feeds such a handler from a test host: the peer's frames arrive through deliver and
 * recvIPCMessage, and frames sent out are read back from the host. Its destructor stops the
 * handler first and lets go of the dispatcher last, since event threads may still be using either.
 */
#include "MappingHandlerTestSupport.h"

#include "Global/ServiceLocator.h"
#include "Logging/Log.h"
#include "Ornal/Util/DataMessage.h"

#include <Poco/Delegate.h>

#include <algorithm>
#include <cstring>

namespace ornal_mapping_test {

using namespace Ornal::Mapping;

// The header has the message id at byte 0, the handle at 2 and the parameters from 4, so the
// payload starts at 12 however many parameter bytes are given. With empty params and no payload
// the frame is 12 bytes long and its last eight are zero.
std::vector<unsigned char> frame(uint16_t msgId, uint16_t handle, std::vector<unsigned char> params,
                                 std::vector<unsigned char> payload) {
    std::vector<unsigned char> bytes(12, 0);
    // Both numbers are copied in the machine's own byte order; on a little-endian one, handle 1
    // becomes the bytes 01 00.
    std::memcpy(bytes.data(), &msgId, 2);
    std::memcpy(bytes.data() + 2, &handle, 2);
    // The minimum works both ways: three parameter bytes leave five zeros behind them, and ten are
    // cut to eight so that the copy stays inside the header.
    std::copy(params.begin(), params.begin() + std::min<std::size_t>(params.size(), 8), bytes.begin() + 4);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

namespace {

// Copies everything out of the arguments, because the caller's buffer need not outlive the handler
// call. A null data pointer leaves the payload empty whatever length says.
template <class Params>
HandlerCall callOf(const char* what, unsigned short handle, const Params& params, const unsigned char* data,
                   unsigned int length) {
    HandlerCall call;
    call.what = what;
    call.handle = handle;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&params);
    // Takes the object's raw bytes, padding included, so a parameter struct can be compared with
    // the bytes a test put into the frame.
    call.params.assign(bytes, bytes + sizeof params);
    if (data != nullptr) {
        call.payload.assign(data, data + length);
    }
    return call;
}

}  // namespace

// Notes the calling thread before anything else, which is how tests tell the worker from their own
// thread. It is const because handleDiagnosticDataWritten is, hence the mutable members behind it.
void RecordingDataHandler::record(HandlerCall call) const {
    call.thread = Poco::Thread::currentTid();
    // The hook runs before the lock is taken, so it may sleep or call calls() without a deadlock.
    // The call is not in the list yet at that point: waitCalls sees it only after the hook has
    // returned.
    if (onCall) {
        onCall(call);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(std::move(call));
    m_changed.notify_all();
}

// Returns a copy made under the lock, so a test can walk through it while the worker goes on
// recording.
std::vector<HandlerCall> RecordingDataHandler::calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

// Filters one snapshot and keeps the order of recording; a name that was not recorded gives an
// empty result.
std::vector<HandlerCall> RecordingDataHandler::callsOf(const std::string& what) const {
    std::vector<HandlerCall> found;
    for (const HandlerCall& call : calls()) {
        if (call.what == what) {
            found.push_back(call);
        }
    }
    return found;
}

// Counts afresh on each wake-up, so calls recorded before the wait count too and spurious wake-ups
// do no harm. After CAN, Event, CAN, a wait for two CAN calls returns true at once. More calls
// than asked for also satisfy it, so an exact number needs a check through callsOf; false means
// the time ran out.
bool RecordingDataHandler::waitCalls(const std::string& what, std::size_t count, unsigned timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        std::size_t seen = 0;
        for (const HandlerCall& call : m_calls) {
            seen += call.what == what ? 1 : 0;
        }
        return seen >= count;
    });
}

void RecordingDataHandler::handleMessageCANReceived(unsigned short handle, const _tag_MsgParamCAN& params,
                                                    const unsigned char* data, unsigned int length) {
    record(callOf("CAN", handle, params, data, length));
}
// The event id is kept twice, as raw bytes in params and as a number in value.
void RecordingDataHandler::handleMessageEventReceived(unsigned short handle, unsigned short eventId,
                                                      const unsigned char* data, unsigned int length) {
    HandlerCall call = callOf("Event", handle, eventId, data, length);
    call.value = eventId;
    record(call);
}
void RecordingDataHandler::handleMessageQUORELErrorReceived(unsigned short handle, const MsgParamQUORELErr_t& params,
                                                            const unsigned char* data, unsigned int length) {
    record(callOf("QUORELError", handle, params, data, length));
}
void RecordingDataHandler::handleMessageQUORELResultReceived(unsigned short handle,
                                                             const MsgParamQUORELRes_t& params,
                                                             const unsigned char* data, unsigned int length) {
    record(callOf("QUORELResult", handle, params, data, length));
}
void RecordingDataHandler::handleMessageQUORELIndicationReceived(unsigned short handle,
                                                                 const MsgParamQUORELInd_t& params,
                                                                 const unsigned char* data, unsigned int length) {
    record(callOf("QUORELIndication", handle, params, data, length));
}
void RecordingDataHandler::handleMessageQUORELRequestReceived(unsigned short handle,
                                                              const MsgParamQUORELReq_t& params,
                                                              const unsigned char* data, unsigned int length) {
    record(callOf("QUORELRequest", handle, params, data, length));
}
void RecordingDataHandler::handleMessageQUORELAcknowledgeReceived(unsigned short handle,
                                                                  const MsgParamQUORELAck_t& params,
                                                                  const unsigned char* data, unsigned int length) {
    record(callOf("QUORELAcknowledge", handle, params, data, length));
}
void RecordingDataHandler::handleMessageRegisterReceiverConfirmationReceived(unsigned short handle,
                                                                             const MsgParamRegister_t& params,
                                                                             const unsigned char* data,
                                                                             unsigned int length) {
    record(callOf("RegisterConfirmation", handle, params, data, length));
}
void RecordingDataHandler::handleMessageUnregisterReceiverConfirmationReceived(unsigned short handle,
                                                                               const MsgParamRegister_t& params,
                                                                               const unsigned char* data,
                                                                               unsigned int length) {
    record(callOf("UnregisterConfirmation", handle, params, data, length));
}
void RecordingDataHandler::handleMessageQUORELLsgEventReceived(unsigned short handle,
                                                               const MsgParamLsgEvent_t& params,
                                                               const unsigned char* data, unsigned int length) {
    record(callOf("QUORELLsgEvent", handle, params, data, length));
}
void RecordingDataHandler::handleIPCStatusChanged(unsigned int address, bool status) {
    HandlerCall call;
    call.what = "IPCStatus";
    call.value = address;
    // Stored as exactly 1 or 0, so that tests can compare it as a number.
    call.value2 = status ? 1 : 0;
    record(call);
}
void RecordingDataHandler::handleDiagnosticDataChanged(const Diagnosis::_DiagnosticDataKey& key) {
    HandlerCall call;
    call.what = "DiagnosticDataChanged";
    call.value = key.keyHigh;
    call.value2 = key.keyLow;
    record(call);
}
// Uses the fields differently from the other diagnosis call: value2 is the result code, and the
// low key is not kept.
void RecordingDataHandler::handleDiagnosticDataWritten(const OEMInterface::NVMResultPayload& result) const {
    HandlerCall call;
    call.what = "DiagnosticDataWritten";
    call.value = result.keyHigh;
    call.value2 = result.result;
    // Without this check a null pointer with a nonzero length would be read from.
    if (result.data != nullptr) {
        call.payload.assign(result.data, result.data + result.length);
    }
    // The length travels in handle, so a test sees it even when there were no bytes. It is
    // narrowed to unsigned short: 70000 would be stored as 4464.
    call.handle = static_cast<unsigned short>(result.length);
    record(call);
}
// Only the name and the thread matter here; the remaining fields keep their defaults.
void RecordingDataHandler::processServiceShutDownSync() {
    HandlerCall call;
    call.what = "ServiceShutDown";
    record(call);
}
void RecordingDataHandler::serviceStarted() {
    HandlerCall call;
    call.what = "ServiceStarted";
    record(call);
}
void RecordingDataHandler::refreshMappings() {
    HandlerCall call;
    call.what = "RefreshMappings";
    record(call);
}
// With no rule set, a message counts as not reducible and key is left untouched. The rule takes
// the data first and the size second, the reverse of this method.
bool RecordingDataHandler::isReducibleQuorelMessageAsync(unsigned int size, unsigned char* data,
                                                         QuorelMsgStoreKey& key) const {
    return quorelRule ? quorelRule(data, size, key) : false;
}
bool RecordingDataHandler::isReducableCanMessageAsync(unsigned int size, unsigned char* data,
                                                      unsigned int& canId) const {
    return canRule ? canRule(data, size, canId) : false;
}
// The object callbacks answer with a fixed result and leave no record, so calls() says nothing
// about them.
OperationResult::Enum RecordingDataHandler::handleCreatedXObject(const std::string&, const std::string&,
                                                                 const Ornal::Data::XObjectBase&, ProcessingData&) {
    return OperationResult::ObjectUpdated;
}
OperationResult::Enum RecordingDataHandler::handleUpdateXObject(const std::string&, const std::string&,
                                                                const Ornal::Data::XObjectBase&, ProcessingData&) {
    return OperationResult::ObjectUpdated;
}
OperationResult::Enum RecordingDataHandler::handleDeleteXObjectRequested(const std::string&, const std::string&,
                                                                         const Ornal::Data::XObjectBase&) {
    return OperationResult::ObjectUpdated;
}
OperationResult::Enum RecordingDataHandler::handleDeleteAttributesRequested(const std::string&, const std::string&,
                                                                            const Ornal::Data::XObjectBase&,
                                                                            const std::vector<std::string>&) {
    return OperationResult::ObjectUpdated;
}

namespace {

// Wraps a function as a queue message. Nothing here signals done; that is left to the base class,
// which receives it.
class RunOnWorker : public Ornal::Util::DataWaitMessageBase {
public:
    RunOnWorker(std::function<void()> work, Poco::SharedPtr<Poco::SynchronizedObject> done)
        : DataWaitMessageBase(std::move(done)), m_work(std::move(work)) {}
    void processData() override { m_work(); }

private:
    // A copy of its own, since the message is run on another thread than the one that built it.
    std::function<void()> m_work;
};

}  // namespace

// Must not be called from the sync's own worker, which would then wait for a message that only it
// can run.
void runOnWorker(Ornal::Util::MessageSync& sync, const std::function<void()>& work) {
    Poco::SharedPtr<Poco::SynchronizedObject> done(new Poco::SynchronizedObject);
    // When the queue refuses the message, the assertion leaves this function before the wait,
    // which would otherwise have nothing to end it. It ends only this function: the calling test
    // carries on with the failure noted.
    ASSERT_TRUE(sync.enqueueDataMessage(new RunOnWorker(work, done), Ornal::Util::MESSAGE_PRIO_NORMAL));
    // A notify that comes before this wait is not lost, because the object's event stays set until
    // one waiter has taken it.
    done->wait();
}

// Leaves the dispatcher unpublished and the handler not started, so that tests can also cover
// those states. The checks are EXPECT because googletest's ASSERT macros cannot be used in a
// constructor.
DataHandlerTest::DataHandlerTest()
    : dispatcher(new OEMInterface::OEMDispatcher),
      host(ornal_testhost::makeHost()),
      log(ornal_test::LogCapture::install()),
      handler(new RecordingDataHandler) {
    Logging::Log::SetLogLevel(Poco::Message::PRIO_TRACE, "test");
    // The capture is reached by reference and may hold earlier lines; tests that count log lines
    // need to start from none.
    log.clear();
    EXPECT_EQ(0, ornal_testhost_register(host.get(), dispatcher.get(), -1));
    EXPECT_TRUE(ornal_testhost_start_events(host.get(), dispatcher.get()));
}

// A test may have destroyed the handler already, hence the check. The handler is stopped while the
// dispatcher and the host still exist, because its worker may be using them.
DataHandlerTest::~DataHandlerTest() {
    if (handler) {
        handler->notifyShutDown();
    }
    ornal_testhost_wait_peer_idle(host.get(), kWaitMs);
    if (m_connected) {
        // Has to come before the handler is destroyed, since deliver uses the handler without
        // checking for null.
        dispatcher->m_ipcReceiveMessageEvent -= Poco::delegate(this, &DataHandlerTest::deliver);
    }
    handler.reset();
    if (m_published) {
        // Repeats until erase reports that nothing was removed, so no entry for the dispatcher is
        // left to the next test.
        while (ApplicationServices::getLocator()->erase(&typeid(OEMInterface::OEMDispatcher))) {
        }
    }
    // The host's event thread may still name the dispatcher: it goes first.
    host.reset();
    dispatcher = nullptr;
    Logging::Log::SetLogLevel(Poco::Message::PRIO_INFORMATION, "test");
}

// A refused insert returns before the flag is set, so the destructor erases only what this fixture
// has published.
void DataHandlerTest::publishDispatcher() {
    ASSERT_TRUE(ApplicationServices::getLocator()->insert(&typeid(OEMInterface::OEMDispatcher), dispatcher));
    m_published = true;
}

void DataHandlerTest::connectIPC() {
    dispatcher->m_ipcReceiveMessageEvent += Poco::delegate(this, &DataHandlerTest::deliver);
    m_connected = true;
}

// Needs a living handler. The cast is there because recvIPCMessage takes a pointer to non-const
// bytes while the event offers const ones.
void DataHandlerTest::deliver(OEMInterface::IPCReceiveMessagePayload& message) {
    handler->recvIPCMessage(message.length, const_cast<unsigned char*>(message.message));
}

// Reads the frames by index, asking for the count again on each round. A frame for which the host
// reports no length comes back empty.
std::vector<std::vector<unsigned char>> DataHandlerTest::sentFrames() const {
    std::vector<std::vector<unsigned char>> frames;
    for (std::size_t i = 0; i < ornal_testhost_sent_frame_count(host.get()); ++i) {
        std::vector<unsigned char> bytes(4096);
        uint32_t length = 0;
        ornal_testhost_sent_frame(host.get(), i, bytes.data(), static_cast<uint32_t>(bytes.size()), &length);
        // The reported length may exceed the 4096 bytes offered; the minimum keeps resize from
        // adding zeros that were never sent.
        bytes.resize(std::min<std::size_t>(length, bytes.size()));
        frames.push_back(bytes);
    }
    return frames;
}

}  // namespace ornal_mapping_test
