/*
 * Turns messages into bytes and back on one stream, for requests as well as answers. Writing
 * collects the whole message in a buffer and hands it over in one write, so a text that is too
 * long stops it before a byte goes out. Reading goes field by field in the same order, and the id
 * decides whether a body follows the number. After a failed read the stream may stand in the
 * middle of a message, and nothing here resynchronises it; ending the connection is left to the
 * caller through DisconnectInError.
 */
#include "svnd_zeph/SvndProtocol.h"

#include "lumo_logging/LUMOLogging.h"

#include <vector>

namespace svnd_zeph {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {
constexpr std::uint8_t kLastKnownId = 13;
}

SvndProtocol::SvndProtocol(std::shared_ptr<zoltry_socket::StreamCommunicatorIf> stream)
    : mStream(std::move(stream)) {}

bool SvndProtocol::MessageFits(const SvndProtocolMessage& message) {
    return message.wenk.size() <= kMaxShortText && message.operationTypeId.size() <= kMaxShortText &&
           message.singleSignOnId.size() <= kMaxShortText && message.token.size() <= kMaxToken;
}

bool SvndProtocol::WriteMessage(const SvndProtocolMessage& message) {
    Buffer buffer;
    // The 9 is the fixed part: id 1, number 2, status 1, one length byte for each of the three
    // short texts and two for the token. It only reserves capacity.
    buffer.reserve(9 + message.wenk.size() + message.operationTypeId.size() + message.singleSignOnId.size() +
                   message.token.size());
    InsertUint8(buffer, message.msgId);
    InsertUint16(buffer, message.msgNumber);
    InsertUint8(buffer, message.status);
    // The first text that does not fit ends the chain and leaves a partial buffer, which must not
    // be written.
    const bool fits = InsertShortString(buffer, message.wenk) && InsertShortString(buffer, message.operationTypeId) &&
                      InsertShortString(buffer, message.singleSignOnId) && InsertString(buffer, message.token);
    if (!fits) {
        LUMOLogging::LogError(LUMOLogEntry("SvndProtocol::WriteMessage text too long, message not sent: ")
                              << message.msgNumber);
        return false;
    }
    if (!mStream) {
        return false;
    }
    // A short write counts as failure, although part of the message may already be on the stream.
    return mStream->Write(buffer) == static_cast<std::int64_t>(buffer.size());
}

int SvndProtocol::SendTokenReqResp(const SvndProtocolMessage& message) {
    return WriteMessage(message) ? 0 : 1;
}

// Sends id and number only. ReceiveMessage stops after the number just for ids 11 to 13; with
// another id it would go on to wait for a body.
int SvndProtocol::WriteErrorMessage(EMsgId id, std::uint16_t number) {
    Buffer buffer;
    InsertUint8(buffer, id);
    InsertUint16(buffer, number);
    if (!mStream) {
        return 1;
    }
    return mStream->Write(buffer) == static_cast<std::int64_t>(buffer.size()) ? 0 : 1;
}

SvndProtocol::EMessageStatus SvndProtocol::ReceiveMessage(SvndProtocolMessage& message) {
    const EMessageStatus idStatus = ReadMessageId(message);
    if (idStatus == eMessageReadFailed) {
        LUMOLogging::LogError("SvndProtocol::ReceiveMessage read messageId failed");
        return eMessageReadFailed;
    }
    if (!ReadMessageNumber(message.msgNumber)) {
        return eMessageReadFailed;
    }
    if (idStatus != eMessageRead) {
        return idStatus;  // an error message ends after its number
    }
    // The order of the calls is the wire order. The first failure ends the chain, and the later
    // fields keep what they held before.
    const bool whole = ReadStatusCode(message.status) && ReadWenra(message.wenk) &&
                       ReadOperationTypeID(message.operationTypeId) &&
                       ReadSingleSignOnID(message.singleSignOnId) && ReadToken(message.token);
    return whole ? eMessageRead : eMessageReadFailed;
}

SvndProtocol::EMessageStatus SvndProtocol::ReadMessageId(SvndProtocolMessage& message) {
    // Set before reading, so that a message whose id fails carries 65535 and not the number of an
    // earlier one. The texts are not cleared.
    message.msgNumber = kNumberNotRead;
    message.status = kStatusRequest;
    std::uint16_t id = 0;
    if (!ReadField(id, 1)) {
        return eMessageReadFailed;
    }
    if (id == 0 || id > kLastKnownId) {
        message.msgId = eMessageIdUnknown;
        return eMessageReadFailed;
    }
    message.msgId = static_cast<EMsgId>(id);
    switch (id) {
        case eAuthorizationFail:
            LUMOLogging::LogDebug("SvndProtocol::ReadMessageId received eAuthorizationFail");
            // This message has no status byte on the wire, so the status is filled in here.
            message.status = kStatusAuthorizationFail;
            return eMessageAuthorizationFail;
        case eSocketReadError:
            LUMOLogging::LogDebug("SvndProtocol::ReadMessageId received eSocketReadError");
            return eMessageSocketReadError;
        case eMessageIdUnknown:
            LUMOLogging::LogDebug("SvndProtocol::ReadMessageId received eMessageIdUnknown");
            return eMessageIdUnknownReceived;
        default:
            return eMessageRead;
    }
}

bool SvndProtocol::ReadMessageNumber(std::uint16_t& number) {
    if (!ReadUint16(mStream, number)) {
        LUMOLogging::LogError("SvndProtocol::ReadMessageNumber failed");
        number = kNumberNotRead;
        return false;
    }
    return true;
}

bool SvndProtocol::ReadStatusCode(SvndProtocolStatus& status) {
    std::uint16_t value = 0;
    const bool read = ReadField(value, 1);
    if (read && value >= kStatusLowest && value <= kStatusHighest) {
        status = static_cast<SvndProtocolStatus>(value);
        return true;
    }
    LUMOLogging::LogError("SvndProtocol::ReadStatusCode unknown status");
    // A byte out of range, such as 20, is still handed to the caller; 255 is given when no byte
    // came.
    status = read ? static_cast<SvndProtocolStatus>(value) : 255;
    return false;
}

bool SvndProtocol::ReadWenra(std::string& text) {
    return ReadShortString(mStream, text);
}

bool SvndProtocol::ReadOperationTypeID(std::string& text) {
    return ReadShortString(mStream, text);
}

bool SvndProtocol::ReadSingleSignOnID(std::string& text) {
    return ReadShortString(mStream, text);
}

bool SvndProtocol::ReadToken(std::string& text) {
    return ReadString(mStream, text);
}

bool SvndProtocol::ReadField(std::uint16_t& value, unsigned long size) {
    if (!mStream || size == 0 || size > 2) {
        return false;
    }
    const std::vector<unsigned char> bytes = mStream->ReadNBytes(size);
    if (bytes.size() != size) {
        return false;
    }
    // Low byte first: the bytes 44 and 1 give 44 + 256 = 300.
    value = size == 1 ? bytes[0] : static_cast<std::uint16_t>(bytes[0] + 256U * bytes[1]);
    return true;
}

void SvndProtocol::DisconnectInError() {
    if (mStream) {
        mStream->Disconnect();
    }
}

}  // namespace svnd_zeph
