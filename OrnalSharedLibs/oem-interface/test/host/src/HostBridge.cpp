/*
 * Turns plain C calls into operations on the C++ dispatcher behind an opaque pointer. The register
 * and unregister functions hand id, context and function pointer to the dispatcher and return its
 * result. The raise functions pack their arguments into the payload of the matching dispatcher
 * event and notify it through one shared helper. No state is kept here, so the dispatcher has to
 * stay alive for the length of a call.
 */
#include "ornal_testhost/HostBridge.h"

#include "OEMInterface/OEMDispatcher.h"

namespace {

// The pointer must have been made from an OEMDispatcher pointer: a static_cast from void* adjusts
// nothing, so the address of a base subobject could come out wrong.
OEMInterface::OEMDispatcher& dispatcherOf(void* dispatcher) {
    return *static_cast<OEMInterface::OEMDispatcher*>(dispatcher);
}

// The payload is taken by value because Poco's notify wants a modifiable lvalue; pointers inside
// it are passed on as they are.
template <class Payload>
void raise(Poco::BasicEvent<Payload>& event, Payload payload) {
    event.notify(nullptr, payload);
}

}  // namespace

extern "C" {

int ornal_bridge_register_callback(void* dispatcher, int id, void const* context, void const* callback) {
    return dispatcherOf(dispatcher).registerCallback(static_cast<CallbackID_t>(id), context, callback);
}

int ornal_bridge_unregister_callback(void* dispatcher, int id, void const* context, void const* callback) {
    return dispatcherOf(dispatcher).unregisterCallback(static_cast<CallbackID_t>(id), context, callback);
}

void ornal_bridge_raise_event(void* dispatcher, int32_t eventType, void* data) {
    raise(dispatcherOf(dispatcher).m_receiveEventEvent, OEMInterface::ReceiveEventPayload<void>{eventType, data});
}

void ornal_bridge_raise_nvm_change(void* dispatcher, uint32_t keyHigh, uint32_t keyLow) {
    raise(dispatcherOf(dispatcher).m_nvmChangeEvent, OEMInterface::NVMChangePayload{keyHigh, keyLow});
}

void ornal_bridge_raise_nvm_result(void* dispatcher, uint32_t command, uint32_t result, uint32_t keyHigh,
                                   uint32_t keyLow, uint32_t length, unsigned char* data) {
    raise(dispatcherOf(dispatcher).m_nvmResultEvent,
          OEMInterface::NVMResultPayload{command, result, keyHigh, keyLow, length, data});
}

void ornal_bridge_raise_ipc_message(void* dispatcher, uint32_t peerAddress, uint32_t ownAddress, uint32_t length,
                                    unsigned char const* message) {
    raise(dispatcherOf(dispatcher).m_ipcReceiveMessageEvent,
          OEMInterface::IPCReceiveMessagePayload{peerAddress, ownAddress, length, message});
}

void ornal_bridge_raise_ipc_status(void* dispatcher, uint32_t address, bool status) {
    raise(dispatcherOf(dispatcher).m_ipcStatusEvent, OEMInterface::IPCStatusPayload{address, status});
}

void ornal_bridge_raise_async_response(void* dispatcher, int32_t code, uint32_t requestId, void* data,
                                       uint8_t flag) {
    raise(dispatcherOf(dispatcher).m_asyncResponseEvent,
          OEMInterface::AsyncResponsePayload<void>{code, requestId, data, flag});
}

}  // extern "C"
