#ifndef SARVIND_SVNDOEMCALLBACKS_H
#define SARVIND_SVNDOEMCALLBACKS_H

// The host side of the web framework's OEM interface as the token service
// fills it: the framework's log lines go to the service's log, a new
// connection's client type is answered, and every other callback the
// framework may call is a stub of its own signature that does nothing and
// reports failure where a result is expected. Plain functions; each runs on
// the thread the dispatcher calls it on and touches no shared state.

#include "OEMInterface/OEMHostInterface.h"

#include <cstdint>

namespace sarvind {

// The framework's log sink (callback id 2); the framework passes "%s" and
// the finished line.
void OEMLoggerCallback(const void* context, unsigned int reserved, _tag_ornal_log_levels level, const char* format,
                       ...);

// The framework's lines as the service log takes them, on the calling
// thread: while attached, each line the framework's log channel hands to
// the host is written at once at the level OEMLoggerCallback gives it,
// instead of travelling through the OEM dispatcher's log thread. So a line
// costs no copy of the callback list, no queue and no thread hop, and the
// framework's lines and the service's own stay in the order each thread
// wrote them. While nothing is attached, lines take the dispatcher's road
// as before. Attach when the log callback is registered at the dispatcher
// and detach before the dispatcher leaves the service locator: the same
// lines then reach the log as through the callback. Any thread may call;
// each attach needs one detach.
void AttachFrameworkLog();
void DetachFrameworkLog();

// Synchronous requests (callback id 6). Only the client data of a new
// connection (2003) is answered: a peer on a loopback address is an
// internal client (type 1, its port as value); any other peer is left the
// framework's external type (5). Other requests leave the response as it
// was.
void SyncRequestCallback(const void* context, unsigned int requestType, const void* request, void* response);

// Stubs for the callbacks the token service has no use for.
_tag_ornal_ipc_results NoIpcBufferCallback(const void* context, unsigned int size, unsigned char** buffer);
_tag_ornal_ipc_results NoIpcSendCallback(const void* context, unsigned int peerAddress, unsigned int ownAddress,
                                         unsigned int length, const unsigned char* message);
void NoLogBinaryCallback(const void* context, unsigned int reserved, _tag_ornal_log_levels level,
                         const unsigned char* data, unsigned int length);
void NoLogEventCallback(const void* context, const char* first, const char* second, const char* third,
                        unsigned short number);
_tag_Ornal_nvm_results NoNvmCommandCallback(const void* context, _tag_nvm_cmd command, unsigned int keyHigh,
                                            unsigned int keyLow, unsigned int length, unsigned char* data);
void NoEventCallback(const void* context, unsigned int eventType, const void* eventData);

}  // namespace sarvind

#endif
