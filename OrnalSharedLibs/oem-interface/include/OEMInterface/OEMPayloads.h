#ifndef ORNAL_OEMINTERFACE_OEMPAYLOADS_H
#define ORNAL_OEMINTERFACE_OEMPAYLOADS_H

// What the host's inbound events and asynchronous answers carry. Plain
// records passed by reference: a consumer copies what it needs during its
// delegate call; pointers inside are the host's and stay valid only then.

#include <cstdint>

namespace OEMInterface {

// The host's generic inbound event and its typed forms: all share one
// layout, so a generic payload converts into any of them by copying both
// fields.
template <class T>
struct ReceiveEventPayload;

template <>
struct ReceiveEventPayload<void> {
    int32_t eventType;
    void* data;
};

struct EarlyShutdownWarningPayload {  // 500
    int32_t eventType;
    void* data;
};
struct AddIPAdapterPayload {  // 501; data: Ornal_Ifc_IPAdapter_t, may be null
    int32_t eventType;
    void* data;
};
struct RemoveIPAdapterPayload {  // 502; data: Ornal_Ifc_IPAdapter_t, may be null
    int32_t eventType;
    void* data;
};
struct AddServiceDiscoveryInterfacePayload {  // 504
    int32_t eventType;
    void* data;
};
struct RemoveServiceDiscoveryInterfacePayload {  // 505
    int32_t eventType;
    void* data;
};
struct NetworkModePayload {  // 506
    int32_t eventType;
    void* data;
};

// The NVM value that changed.
struct NVMChangePayload {
    uint32_t keyHigh;
    uint32_t keyLow;
};

// The result of an NVM command; result 0 is success. data points to length
// bytes of the value (for a read).
struct NVMResultPayload {
    uint32_t command;
    uint32_t result;
    uint32_t keyHigh;
    uint32_t keyLow;
    uint32_t length;
    unsigned char* data;
};

// A vehicle IPC message received by the host.
struct IPCReceiveMessagePayload {
    uint32_t peerAddress;
    uint32_t ownAddress;
    uint32_t length;
    unsigned char const* message;
};

// The host's report on an IPC peer.
struct IPCStatusPayload {
    uint32_t address;
    bool status;
};

// An asynchronous answer of the host; requestId names the request.
template <class T>
struct AsyncResponsePayload;

template <>
struct AsyncResponsePayload<void> {
    int32_t code;
    uint32_t requestId;
    void* data;
    uint8_t flag;
};

// The GetVIN answer as its delegate receives it.
struct SystemRequest_GetVINPayload {
    int32_t code;
    uint32_t requestId;
    void* data;
    uint8_t flag;
};

}  // namespace OEMInterface

#endif
