/*
 * Gives tests a data handler they can steer and question from outside while it works on its own
 * thread. Functions set by the test decide which raw messages are reducible and what happens
 * inside a recorded call, and the recorded calls come back as copies. A test chooses its own
 * setup: publish the dispatcher, connect the peer if frames are wanted, set the rules and then
 * call notifyStartup. The rules and the hook are read without a lock, so they must be in place
 * before the messages they concern.
 */
#ifndef ORNAL_MAPPING_TEST_MAPPINGHANDLERTESTSUPPORT_H
#define ORNAL_MAPPING_TEST_MAPPINGHANDLERTESTSUPPORT_H

// A concrete mapping-service data handler that records every handler call
// with its thread, and a fixture that runs it against a real OEM dispatcher
// with the C test host as the host (its IPC peer and in-memory NVM) and the
// dispatcher published in the service locator.

#include "Logging/LogCaptureTestSupport.h"
#include "OEMInterface/OEMDispatcher.h"
#include "Ornal/Mapping/MappingServiceDataHandler.h"
#include "ornal_testhost/TestHost.h"
#include "ornal_testhost/TestHostPtr.h"

#include <gtest/gtest.h>
#include <Poco/Thread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ornal_mapping_test {

// An upper limit, not a delay: a wait ends as soon as its condition holds, so the full 20 seconds
// are spent only when a test fails.
constexpr unsigned kWaitMs = 20000;
// What the handler under test reports as its own address; the status test raises a different one.
constexpr unsigned int kOwnAddress = 0x51424E4F;

// One recorded call, held entirely by value so that it outlives the buffers it was made from.
// Which fields carry a meaning depends on what; unused ones stay zero or empty.
struct HandlerCall {
    // Matched exactly and case-sensitively by callsOf and waitCalls. The message names are
    // shortened further, for example handleMessageQUORELErrorReceived is stored as QUORELError.
    std::string what;  // the handler's name without "handle"
    // For DiagnosticDataWritten this holds the length of the value instead.
    unsigned short handle = 0;
    // The raw bytes of the parameter struct, or of the event id; empty for calls that are not
    // messages.
    std::vector<unsigned char> params;
    // Empty for null data as well as for a length of zero, so it cannot tell the two apart.
    std::vector<unsigned char> payload;
    unsigned int value = 0;  // address, event id or key high
    // For DiagnosticDataWritten it is the result code.
    unsigned int value2 = 0; // status or key low
    // The thread that made the call, to be compared with the worker's id or the test's own.
    Poco::Thread::TID thread = 0;
};

// A 12-byte header and payload, as on the wire.
std::vector<unsigned char> frame(uint16_t msgId, uint16_t handle, std::vector<unsigned char> params,
                                 std::vector<unsigned char> payload = {});

// The overrides may run on the worker while the test's thread reads the results, so both sides go
// through m_mutex. The protected stores and the refresh target are made public for tests to
// inspect and replace.
class RecordingDataHandler : public Ornal::Mapping::MappingServiceDataHandler {
public:
    using MappingServiceDataHandler::m_canDataStore;
    using MappingServiceDataHandler::m_quorelDataStore;
    using MappingServiceDataHandler::m_refreshTarget;

    void handleMessageCANReceived(unsigned short handle, const Ornal::Mapping::_tag_MsgParamCAN& params,
                                  const unsigned char* data, unsigned int length) override;
    void handleMessageEventReceived(unsigned short handle, unsigned short eventId, const unsigned char* data,
                                    unsigned int length) override;
    void handleMessageQUORELErrorReceived(unsigned short handle, const Ornal::Mapping::MsgParamQUORELErr_t& params,
                                          const unsigned char* data, unsigned int length) override;
    void handleMessageQUORELResultReceived(unsigned short handle, const Ornal::Mapping::MsgParamQUORELRes_t& params,
                                           const unsigned char* data, unsigned int length) override;
    void handleMessageQUORELIndicationReceived(unsigned short handle,
                                               const Ornal::Mapping::MsgParamQUORELInd_t& params,
                                               const unsigned char* data, unsigned int length) override;
    void handleMessageQUORELRequestReceived(unsigned short handle, const Ornal::Mapping::MsgParamQUORELReq_t& params,
                                            const unsigned char* data, unsigned int length) override;
    void handleMessageQUORELAcknowledgeReceived(unsigned short handle,
                                                const Ornal::Mapping::MsgParamQUORELAck_t& params,
                                                const unsigned char* data, unsigned int length) override;
    void handleMessageRegisterReceiverConfirmationReceived(unsigned short handle,
                                                           const Ornal::Mapping::MsgParamRegister_t& params,
                                                           const unsigned char* data, unsigned int length) override;
    void handleMessageUnregisterReceiverConfirmationReceived(unsigned short handle,
                                                             const Ornal::Mapping::MsgParamRegister_t& params,
                                                             const unsigned char* data, unsigned int length) override;
    void handleMessageQUORELLsgEventReceived(unsigned short handle, const Ornal::Mapping::MsgParamLsgEvent_t& params,
                                             const unsigned char* data, unsigned int length) override;
    void handleIPCStatusChanged(unsigned int address, bool status) override;
    void handleDiagnosticDataChanged(const Ornal::Mapping::Diagnosis::_DiagnosticDataKey& key) override;
    // Const in the base class, which is why record and the members it changes have to work from a
    // const method.
    void handleDiagnosticDataWritten(const OEMInterface::NVMResultPayload& result) const override;
    void processServiceShutDownSync() override;
    void serviceStarted() override;
    void refreshMappings() override;
    // Hands the decision to quorelRule; without one no such message is reducible.
    bool isReducibleQuorelMessageAsync(unsigned int size, unsigned char* data,
                                       Ornal::Mapping::QuorelMsgStoreKey& key) const override;
    bool isReducableCanMessageAsync(unsigned int size, unsigned char* data, unsigned int& canId) const override;
    unsigned int getOwnIPCAddress() const override { return kOwnAddress; }

    // This and the other object callbacks exist to make the class concrete; they are not recorded.
    Ornal::Mapping::OperationResult::Enum handleCreatedXObject(const std::string&, const std::string&,
                                                               const Ornal::Data::XObjectBase&,
                                                               Ornal::Mapping::ProcessingData&) override;
    Ornal::Mapping::OperationResult::Enum handleUpdateXObject(const std::string&, const std::string&,
                                                              const Ornal::Data::XObjectBase&,
                                                              Ornal::Mapping::ProcessingData&) override;
    Ornal::Mapping::OperationResult::Enum handleDeleteXObjectRequested(const std::string&, const std::string&,
                                                                       const Ornal::Data::XObjectBase&) override;
    void handleDeleteXObjectSuccessful(const std::string&, const std::string&,
                                       const Ornal::Data::XObjectBase&) override {}
    Ornal::Mapping::OperationResult::Enum handleDeleteAttributesRequested(const std::string&, const std::string&,
                                                                          const Ornal::Data::XObjectBase&,
                                                                          const std::vector<std::string>&) override;
    void handleDeleteAttributesSuccessful(const std::string&, const std::string&, const Ornal::Data::XObjectBase&,
                                          const std::vector<std::string>&) override {}

    // Set before messages arrive: which raw messages are reducible.
    std::function<bool(const unsigned char*, unsigned int, Ornal::Mapping::QuorelMsgStoreKey&)> quorelRule;
    // Returns true for a reducible message and writes its CAN id into the last argument. May be
    // emptied again, after which messages count as not reducible.
    std::function<bool(const unsigned char*, unsigned int, unsigned int&)> canRule;
    // Run inside a handler call (on the worker), when set.
    std::function<void(const HandlerCall&)> onCall;

    // Copies of the recorded calls, oldest first.
    std::vector<HandlerCall> calls() const;
    std::vector<HandlerCall> callsOf(const std::string& what) const;
    // Returns true once at least count calls of that name are recorded, false when the time runs
    // out. Needed before reading anything that the worker records on its own time.
    bool waitCalls(const std::string& what, std::size_t count, unsigned timeoutMs = kWaitMs) const;

private:
    void record(HandlerCall call) const;

    // Guards m_calls alone; the rules and the hook lie outside it.
    mutable std::mutex m_mutex;
    // Signalled after each added call, to wake waitCalls.
    mutable std::condition_variable m_changed;
    mutable std::vector<HandlerCall> m_calls;
};

// Runs a function on a worker and waits until it has run.
void runOnWorker(Ornal::Util::MessageSync& sync, const std::function<void()>& work);

// Tests derive from this and add what they publish themselves. Anything the handler is bound to
// must stay alive until the handler has been stopped.
class DataHandlerTest : public ::testing::Test {
protected:
    DataHandlerTest();
    ~DataHandlerTest() override;

    // Must come before notifyStartup, which throws when the locator has no dispatcher.
    void publishDispatcher();
    // Delivers the peer's messages to the handler, as a service's IPC
    // component would.
    void connectIPC();
    // The frames handed to the host so far, each cut to 4096 bytes at most.
    std::vector<std::vector<unsigned char>> sentFrames() const;

    // The members are initialised in this order, so the dispatcher and the host exist before the
    // handler is built.
    Poco::SharedPtr<OEMInterface::OEMDispatcher> dispatcher;
    ornal_testhost::HostPtr host;
    // Only a reference: the capture is not destroyed with the fixture.
    ornal_test::LogCapture& log;
    // Held by pointer so that a test can destroy the handler early with reset; the destructors
    // allow for null.
    std::unique_ptr<RecordingDataHandler> handler;

private:
    // Registered with a raw this pointer, so it must be removed before the fixture goes.
    void deliver(OEMInterface::IPCReceiveMessagePayload& message);
    // These two flags tell the destructor which of the optional steps it has to undo.
    bool m_connected = false;
    bool m_published = false;
};

}  // namespace ornal_mapping_test

#endif
