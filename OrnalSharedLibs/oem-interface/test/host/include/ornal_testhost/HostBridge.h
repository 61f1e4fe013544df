#ifndef ORNAL_TESTHOST_HOSTBRIDGE_H
#define ORNAL_TESTHOST_HOSTBRIDGE_H

/*
 * C entry points into an OEMInterface::OEMDispatcher (passed as void*): what
 * a host written in C needs to register its callbacks and to raise the
 * host's events. Events are notified synchronously on the calling thread.
 */

#include "OEMInterface/OEMHostInterface.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int ornal_bridge_register_callback(void* dispatcher, int id, void const* context, void const* callback);
int ornal_bridge_unregister_callback(void* dispatcher, int id, void const* context, void const* callback);

void ornal_bridge_raise_event(void* dispatcher, int32_t eventType, void* data);
void ornal_bridge_raise_nvm_change(void* dispatcher, uint32_t keyHigh, uint32_t keyLow);
void ornal_bridge_raise_nvm_result(void* dispatcher, uint32_t command, uint32_t result, uint32_t keyHigh,
                                   uint32_t keyLow, uint32_t length, unsigned char* data);
void ornal_bridge_raise_ipc_message(void* dispatcher, uint32_t peerAddress, uint32_t ownAddress, uint32_t length,
                                    unsigned char const* message);
void ornal_bridge_raise_ipc_status(void* dispatcher, uint32_t address, bool status);
void ornal_bridge_raise_async_response(void* dispatcher, int32_t code, uint32_t requestId, void* data,
                                       uint8_t flag);

#ifdef __cplusplus
}
#endif

#endif
