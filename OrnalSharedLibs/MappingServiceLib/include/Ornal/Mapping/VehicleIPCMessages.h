#ifndef ORNAL_MAPPING_VEHICLEIPCMESSAGES_H
#define ORNAL_MAPPING_VEHICLEIPCMESSAGES_H

// The wire format of the vehicle IPC messages a mapping service exchanges
// with its one IPC peer through the OEM dispatcher: a 12-byte header (message
// id, handle, 8 parameter bytes laid out per message id) followed by the
// payload. Multi-byte fields are in the processor's byte order. Parameter
// forms the framework does not read are handed to the services as 8 opaque
// bytes.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Ornal {
namespace Mapping {

enum Brovik_MessageId : uint16_t {
    Brovik_Message_UNDEFINED = 0,
    Brovik_Message_QUOREL_INDICATION = 1,
    Brovik_Message_QUOREL_ERROR = 2,
    Brovik_Message_QUOREL_ACKNOWLEDGE = 3,
    Brovik_Message_QUOREL_REQUEST = 4,
    Brovik_Message_CAN = 5,
    Brovik_Message_EVENT = 6,
    Brovik_Message_LSG_START = 7,
    Brovik_Message_QUOREL_LSG_EVENT = 9,
    Brovik_Message_QUOREL_RESULT = 0x4004,
    Brovik_Message_REGISTER_RECEIVER = 0xE001,
    Brovik_Message_REGISTER_RECEIVER_CONFIRMATION = 0xE002,
    Brovik_Message_UNREGISTER_RECEIVER = 0xE003,
    Brovik_Message_UNREGISTER_RECEIVER_CONFIRMATION = 0xE004,
};

// Operation byte (parameter byte 3) of a Quorel indication.
enum : uint8_t { QUOREL_OPTYPE_ERROR = 4, QUOREL_OPTYPE_ACKNOWLEDGE = 5 };

// The peer every message goes to.
constexpr uint32_t BROVIK_PEER_IPC_ADDRESS = 0x51424E52;

struct _tag_Brovik_internalMsgHeader {
    uint16_t msgId;
    uint16_t handle;
    uint8_t parameters[8];
};

constexpr std::size_t BROVIK_HEADER_SIZE = 12;
static_assert(sizeof(_tag_Brovik_internalMsgHeader) == BROVIK_HEADER_SIZE, "the header is 12 bytes on the wire");

// Quorel error and acknowledge: parameter bytes 0 to 2.
struct MsgParamQUORELErr_t {
    uint8_t lsgId;
    uint8_t fctId;
    uint8_t error;
};
struct MsgParamQUORELAck_t {
    uint8_t lsgId;
    uint8_t fctId;
    uint8_t data;
};

// Quorel request: parameter bytes 0 to 3 (the other four are sent as 0).
struct MsgParamQUORELReq_t {
    uint8_t lsgId;
    uint8_t fctId;
    uint8_t param;
    uint8_t opType;
};

// Forms handed on as the 8 header parameter bytes.
struct MsgParamOpaque_t {
    uint8_t bytes[8];
};
struct MsgParamQUORELInd_t : MsgParamOpaque_t {};  // byte 3: the operation byte
struct MsgParamQUORELRes_t : MsgParamOpaque_t {};
struct _tag_MsgParamCAN : MsgParamOpaque_t {};
struct MsgParamLsgEvent_t : MsgParamOpaque_t {};
struct MsgParamRegister_t : MsgParamOpaque_t {};

// The parameter of a receiver (un)registration: bytes 2 and 3 travel
// unchanged and take no part in the registration's key.
struct Brovik_MessageParam_t {
    uint16_t msg;
    uint8_t reserved[2];
    uint32_t filter;
};
static_assert(sizeof(Brovik_MessageParam_t) == 8, "a registration parameter fills the 8 header bytes");

// The process-wide 16-bit handle counter of registrations and Quorel
// errors; wraps from 65535 to 0. Atomic, so that concurrent senders get
// distinct handles.
class IPCMessageHandleGenerator {
public:
    IPCMessageHandleGenerator() = default;
    // The current value, then counts on.
    static uint16_t nextValue();

private:
    static std::atomic<uint16_t> m_value;
};

}  // namespace Mapping
}  // namespace Ornal

#endif
