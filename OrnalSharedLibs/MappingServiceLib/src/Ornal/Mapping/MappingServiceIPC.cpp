// Vehicle IPC messages of the mapping-service data handler: sending,
// receiver registration, the entry of incoming messages and their dispatch
// by message id.

#include "Ornal/Mapping/MappingServiceDataHandler.h"

#include "DebugUtils/DebugUtils.h"
#include "Logging/Log.h"
#include "Ornal/Mapping/MappingServiceDataMessages.h"

#include <Poco/NumberFormatter.h>

#include <cstring>
#include <limits>
#include <mutex>

namespace Ornal {
namespace Mapping {

std::atomic<uint16_t> IPCMessageHandleGenerator::m_value{0};

// fetch_add returns the value before the addition, so the first handle is 0. After 65535 the
// counter wraps to 0, which means a handle is unique only within 65536 successive calls. The
// atomic lets several threads draw handles without a lock.
uint16_t IPCMessageHandleGenerator::nextValue() {
    return m_value.fetch_add(1);
}

namespace {

// The parameter is an unsigned int so that byte values print as numbers and not as characters: 10
// becomes 0xA.
std::string hex(unsigned int value) {
    return Poco::NumberFormatter::formatHex(value, true);
}

// Builds the fixed-size header that goes in front of the payload. parameterSize must not exceed
// the size of the parameters field, as the copy below relies on the caller for that.
_tag_Brovik_internalMsgHeader headerOf(uint16_t msgId, uint16_t handle, const void* parameters,
                                       std::size_t parameterSize) {
    _tag_Brovik_internalMsgHeader header;
    // Zeroing first gives the unused parameter bytes a defined value. sendLsgStartMessage() fills
    // one byte, and the rest go out as zeros instead of leftover stack contents.
    std::memset(&header, 0, sizeof header);
    header.msgId = msgId;
    header.handle = handle;
    std::memcpy(header.parameters, parameters, parameterSize);
    return header;
}

template <class Params>
Params paramsOf(const _tag_Brovik_internalMsgHeader& header) {
    // A parameter type larger than the field stops the build here, where memcpy would otherwise
    // read past it. Copying also avoids the alignment and aliasing trouble of casting the byte
    // field to Params, but needs a trivially copyable type.
    static_assert(sizeof(Params) <= sizeof header.parameters, "parameters fit the header");
    Params params;
    std::memcpy(&params, header.parameters, sizeof params);
    return params;
}

}  // namespace

// Writes header and payload into one buffer obtained from the host and hands it back for sending.
// The dispatcher must not be null, which both callers check first. The outcome tells the failures
// apart so that each caller can decide what to log; TooLarge is already logged here.
MappingServiceDataHandler::SendOutcome MappingServiceDataHandler::sendFrame(
    const _tag_Brovik_internalMsgHeader& header, unsigned int length, const unsigned char* data) const {
    // The total travels as a 32-bit length: a payload that would wrap it
    // would be copied past the buffer the host sized for the wrapped total.
    if (length > std::numeric_limits<unsigned int>::max() - BROVIK_HEADER_SIZE) {
        ORNAL_LOG_ERROR("sendIPCMessage: payload too large (" << length << ")");
        return SendOutcome::TooLarge;
    }
    // Cannot wrap after the check above: the largest length let through gives exactly the largest
    // unsigned int as total.
    const unsigned int total = length + static_cast<unsigned int>(BROVIK_HEADER_SIZE);
    unsigned char* buffer = nullptr;
    if (m_oemDispatcher->callIPCAcquireMessageBuffer(total, &buffer) != ORNAL_IPC_OK) {
        return SendOutcome::AcquireFailed;
    }
    // The host may succeed and still hand out no buffer.
    if (buffer == nullptr) {
        return SendOutcome::NoBuffer;
    }
    std::memcpy(buffer, &header, BROVIK_HEADER_SIZE);
    // Messages without payload pass null and 0. The copy is skipped for them because memcpy must
    // not be given a null pointer, not even for zero bytes.
    if (data != nullptr && length != 0) {
        std::memcpy(buffer + BROVIK_HEADER_SIZE, data, length);
    }
    // The buffer belongs to the host again from here on and is not touched afterwards. Sent means
    // handed over; it says nothing about delivery.
    m_oemDispatcher->callIPCSendMessage(BROVIK_PEER_IPC_ADDRESS, getOwnIPCAddress(), total, buffer);
    return SendOutcome::Sent;
}

void MappingServiceDataHandler::sendIPCMessage(_tag_Brovik_internalMsgHeader header, unsigned int length,
                                               const unsigned char* data) const {
    if (m_oemDispatcher == nullptr) {
        ORNAL_LOG_CRITICAL("sendIPCMessage: no OEMDispatcher available!");
        return;
    }
    // TooLarge has been logged by sendFrame(). NoBuffer ends here without a log entry, whereas the
    // registration path reports it.
    if (sendFrame(header, length, data) == SendOutcome::AcquireFailed) {
        ORNAL_LOG_ERROR("Failed to acquire message buffer");
    }
}

void MappingServiceDataHandler::sendQUORELRequest(unsigned short handle, MsgParamQUORELReq_t params,
                                                  unsigned int length, const unsigned char* data) const {
    sendIPCMessage(headerOf(Brovik_Message_QUOREL_REQUEST, handle, &params, sizeof params), length, data);
}

void MappingServiceDataHandler::sendQUORELRequest(unsigned short handle, unsigned char lsgId, unsigned char fctId,
                                                  unsigned char param, unsigned char opType, unsigned int length,
                                                  const unsigned char* data) {
    // The values are assigned by position, so their order has to follow the member order of
    // MsgParamQUORELReq_t.
    const MsgParamQUORELReq_t params{lsgId, fctId, param, opType};
    static_cast<const MappingServiceDataHandler*>(this)->sendQUORELRequest(handle, params, length, data);
}

void MappingServiceDataHandler::sendQUORELErrorMessage(unsigned char fctId, unsigned char lsgId,
                                                       unsigned char error) {
    ORNAL_LOG_DEBUG("sendQUORELErrorMessage fctId: " << hex(fctId) << " error: " << hex(error));
    // The signature takes fctId first, but the message carries lsgId first. The op type sits at
    // index 3, the same position processIPCMessageSync() reads in an incoming indication. An error
    // thus leaves as a request message marked by its op type.
    const unsigned char params[4] = {lsgId, fctId, error, QUOREL_OPTYPE_ERROR};
    sendIPCMessage(headerOf(Brovik_Message_QUOREL_REQUEST, IPCMessageHandleGenerator::nextValue(), params,
                            sizeof params),
                   0, nullptr);
}

void MappingServiceDataHandler::sendLsgStartMessage(unsigned char lsgId) const {
    ORNAL_LOG_TRACE("sendLsgStartMessage");
    ORNAL_LOG_TRACE("privatelsg: " << hex(lsgId));
    // Uses the fixed handle 0 and does not draw one from the generator. The id is the sole
    // parameter byte set.
    sendIPCMessage(headerOf(Brovik_Message_LSG_START, 0, &lsgId, sizeof lsgId), 0, nullptr);
}

void MappingServiceDataHandler::sendRegistrationMessageToIPC(bool registerReceiver,
                                                             Brovik_MessageParam_t param) const {
    // sendFrame() uses the dispatcher unchecked, so the test has to happen here.
    if (m_oemDispatcher == nullptr) {
        return;
    }
    const uint16_t msgId = registerReceiver ? Brovik_Message_REGISTER_RECEIVER : Brovik_Message_UNREGISTER_RECEIVER;
    const SendOutcome outcome =
        sendFrame(headerOf(msgId, IPCMessageHandleGenerator::nextValue(), &param, sizeof param), 0, nullptr);
    // TooLarge cannot occur with a payload length of 0, which leaves these two failures to report.
    if (outcome == SendOutcome::AcquireFailed || outcome == SendOutcome::NoBuffer) {
        ORNAL_LOG_ERROR("Failed to acquire message buffer");
    }
}

void MappingServiceDataHandler::registerAtIPC(Brovik_MessageParam_t param) {
    ORNAL_LOG_TRACE("registerAtIPC");
    ORNAL_LOG_TRACE("msg: " << hex(param.msg) << " filter: " << hex(param.filter));
    // Registrations are counted per pair of msg and filter, so the same msg with another filter is
    // registered separately. A new pair starts at 0 through operator[], and only the step to 1
    // sends a message: two registrations of one pair cause one message.
    unsigned int& count = m_ipcRegistrations[std::make_pair(static_cast<unsigned int>(param.msg), param.filter)];
    ++count;
    if (count == 1) {
        sendRegistrationMessageToIPC(true, param);
    }
}

void MappingServiceDataHandler::unregisterAtIPC(Brovik_MessageParam_t param) {
    ORNAL_LOG_TRACE("unregisterAtIPC");
    ORNAL_LOG_TRACE("msg: " << hex(param.msg) << " filter: " << hex(param.filter));
    const auto key = std::make_pair(static_cast<unsigned int>(param.msg), param.filter);
    auto entry = m_ipcRegistrations.find(key);
    if (entry == m_ipcRegistrations.end()) {
        ORNAL_LOG_WARNING("Try to unregister a not registered message (msg: "
                          << hex(param.msg) << ", filter: " << hex(param.filter) << ")");
        return;
    }
    // The last user removes the entry and sends the unregistration, so no entry stays behind with
    // a count of 0. With a count of 3, this call lowers it to 2 and sends nothing.
    if (entry->second < 2) {
        m_ipcRegistrations.erase(entry);
        sendRegistrationMessageToIPC(false, param);
    } else {
        --entry->second;
    }
}

void MappingServiceDataHandler::recvIPCMessage(unsigned int size, unsigned char* data) {
    static std::once_flag named;
    // Runs once per process, so the name goes to the thread that makes the first call. Later
    // calls, also those on other handler objects, skip it.
    std::call_once(named, [] { DebugUtils::setThreadName("IPCinc", "MappingServiceDataHandler::recvIPCMessage"); });
    ORNAL_LOG_TRACE("recvIPCMessage");
    if (data == nullptr) {
        ORNAL_LOG_ERROR("IPC message without data received!");
        return;
    }
    // A size equal to the header is accepted and means a message without payload. The check comes
    // before the two reducible tests, so they can count on a complete header.
    if (size < BROVIK_HEADER_SIZE) {
        ORNAL_LOG_ERROR("IPC message with invalid length (" << size << ") received!");
        return;
    }
    QuorelMsgStoreKey key{0, 0};
    unsigned int canId = 0;
    // The Quorel test comes first, and the CAN test is asked only when it says no. Each test fills
    // its own key variable, which the raw message then carries to the store.
    if (isReducibleQuorelMessageAsync(size, data, key)) {
        Poco::AutoPtr<Util::DataMessageBase> message(new QuorelRawDataMessage(this, size, data, key));
        if (!getMessageSync().enqueueDataMessage(message, Util::MESSAGE_PRIO_MEDIUM)) {
            ORNAL_LOG_WARNING("recvIPCMessage Could not enqueue QuorelRawDataMessage!");
        }
    } else if (isReducableCanMessageAsync(size, data, canId)) {
        Poco::AutoPtr<Util::DataMessageBase> message(new CANRawDataMessage(this, size, data, canId));
        if (!getMessageSync().enqueueDataMessage(message, Util::MESSAGE_PRIO_MEDIUM)) {
            ORNAL_LOG_WARNING("recvIPCMessage Could not enqueue CANRawDataMessage!");
        }
    } else {
        // The message object copies the bytes, so data may be reused by the caller once this
        // method returns. A refused message is logged and dropped; it is not tried again.
        Poco::AutoPtr<Util::DataMessageBase> message(new IPCDataMessage(this, size, data));
        if (!getMessageSync().enqueueDataMessage(message, Util::MESSAGE_PRIO_NORMAL)) {
            ORNAL_LOG_WARNING("recvIPCMessage Could not enqueue IPCDataMessage!");
        }
    }
}

void MappingServiceDataHandler::processIPCMessageSync(unsigned int size, unsigned char* data) {
    ORNAL_LOG_TRACE("processIPCMessageSync");
    // Every caller of the framework hands in at least a header; a service's
    // own caller may not, and the header is read as a whole.
    if (data == nullptr || size < BROVIK_HEADER_SIZE) {
        ORNAL_LOG_ERROR("IPC message with invalid length (" << size << ") received!");
        return;
    }
    _tag_Brovik_internalMsgHeader header;
    std::memcpy(&header, data, BROVIK_HEADER_SIZE);
    // Points into the caller's buffer, so a handler that needs the bytes after it returns has to
    // copy them.
    const unsigned char* payload = data + BROVIK_HEADER_SIZE;
    // Cannot go below zero thanks to the size check above. A message of just a header gives length
    // 0.
    const unsigned int length = size - static_cast<unsigned int>(BROVIK_HEADER_SIZE);
    const unsigned short handle = header.handle;

    switch (header.msgId) {
        case Brovik_Message_UNDEFINED:
            ORNAL_LOG_TRACE("Message with msgId Brovik_Message_UNDEFINED received!");
            break;
        case Brovik_Message_QUOREL_INDICATION:
            // An indication may carry an error or an acknowledgement, told by the op type in the
            // fourth parameter byte. Those go to the same handlers as the separate error and
            // acknowledge message ids, so both forms are treated alike.
            if (header.parameters[3] == QUOREL_OPTYPE_ERROR) {
                handleMessageQUORELErrorReceived(handle, paramsOf<MsgParamQUORELErr_t>(header), payload, length);
            } else if (header.parameters[3] == QUOREL_OPTYPE_ACKNOWLEDGE) {
                handleMessageQUORELAcknowledgeReceived(handle, paramsOf<MsgParamQUORELAck_t>(header), payload,
                                                       length);
            } else {
                handleMessageQUORELIndicationReceived(handle, paramsOf<MsgParamQUORELInd_t>(header), payload,
                                                      length);
            }
            break;
        case Brovik_Message_QUOREL_ERROR:
            handleMessageQUORELErrorReceived(handle, paramsOf<MsgParamQUORELErr_t>(header), payload, length);
            break;
        case Brovik_Message_QUOREL_ACKNOWLEDGE:
            handleMessageQUORELAcknowledgeReceived(handle, paramsOf<MsgParamQUORELAck_t>(header), payload, length);
            break;
        case Brovik_Message_QUOREL_REQUEST:
            handleMessageQUORELRequestReceived(handle, paramsOf<MsgParamQUORELReq_t>(header), payload, length);
            break;
        case Brovik_Message_CAN:
            handleMessageCANReceived(handle, paramsOf<_tag_MsgParamCAN>(header), payload, length);
            break;
        case Brovik_Message_EVENT:
            // The event parameter is the first two bytes of the field, read in the byte order of
            // the machine.
            handleMessageEventReceived(handle, paramsOf<uint16_t>(header), payload, length);
            break;
        case Brovik_Message_QUOREL_LSG_EVENT:
            handleMessageQUORELLsgEventReceived(handle, paramsOf<MsgParamLsgEvent_t>(header), payload, length);
            break;
        case Brovik_Message_QUOREL_RESULT:
            handleMessageQUORELResultReceived(handle, paramsOf<MsgParamQUORELRes_t>(header), payload, length);
            break;
        case Brovik_Message_REGISTER_RECEIVER_CONFIRMATION:
            handleMessageRegisterReceiverConfirmationReceived(handle, paramsOf<MsgParamRegister_t>(header), payload,
                                                              length);
            break;
        case Brovik_Message_UNREGISTER_RECEIVER_CONFIRMATION:
            handleMessageUnregisterReceiverConfirmationReceived(handle, paramsOf<MsgParamRegister_t>(header),
                                                                payload, length);
            break;
        // An unknown id leaves just a trace entry, so a new message type needs a case of its own
        // to have an effect.
        default:
            ORNAL_LOG_TRACE("Message with msgId (" << hex(header.msgId) << ") received! ");
            break;
    }
}

}  // namespace Mapping
}  // namespace Ornal
