#ifndef ORNAL_OEMINTERFACE_OEMHOSTINTERFACE_H
#define ORNAL_OEMINTERFACE_OEMHOSTINTERFACE_H

/*
 * The C contract between the web framework and its host application: the
 * callback ids under which the host registers plain C functions (each with
 * an opaque context, always passed back as the first argument), their C
 * function types, result codes, log levels, request and event types, and the
 * records exchanged. Compiles as C and as C++.
 *
 * Every callback except LogMessage is called on the thread of the framework
 * code that makes the call, so a host's callbacks must be callable from any
 * thread. LogMessage callbacks are called on the dispatcher's log thread.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Callback ids; -1 (ORNAL_CB_NONE) stands for no callback. */
typedef enum _tag_ornal_callback_id {
    ORNAL_CB_NONE = -1,
    ORNAL_CB_IPC_ACQUIRE_MESSAGE_BUFFER = 0,
    ORNAL_CB_IPC_SEND_MESSAGE = 1,
    ORNAL_CB_LOG_MESSAGE = 2,
    ORNAL_CB_LOG_BINARY = 3,
    ORNAL_CB_LOG_EVENT = 4,
    ORNAL_CB_NVM_COMMAND = 5,
    ORNAL_CB_SYNC_REQUEST = 6,
    ORNAL_CB_ASYNC_REQUEST = 7,
    ORNAL_CB_SEND_EVENT = 8,
    ORNAL_CB_NVM_RESULT = 9,
    ORNAL_CB_NVM_CHANGE = 10,
    /* Ids are held as signed 32-bit values: any of them is a valid value. */
    ORNAL_CB_RANGE_MIN = -2147483647 - 1,
    ORNAL_CB_RANGE_MAX = 2147483647
} CallbackID_t;

/* Results of the IPC callbacks (ids 0, 1) and of the NVM command (id 5): 0 is
 * success. The dispatcher returns 0 when at least one callback returned 0,
 * else 1, and never passes another value on. */
typedef enum _tag_ornal_ipc_results {
    ORNAL_IPC_OK = 0,
    ORNAL_IPC_FAILED = 1,
    /* A host may return any int: every one is a valid value. */
    ORNAL_IPC_RANGE_MIN = -2147483647 - 1,
    ORNAL_IPC_RANGE_MAX = 2147483647
} _tag_ornal_ipc_results;
typedef enum _tag_Ornal_nvm_results {
    ORNAL_NVM_OK = 0,
    ORNAL_NVM_FAILED = 1,
    ORNAL_NVM_RANGE_MIN = -2147483647 - 1,
    ORNAL_NVM_RANGE_MAX = 2147483647
} _tag_Ornal_nvm_results;

/* Results of registering and unregistering a callback. */
enum { ORNAL_REGISTER_OK = 0, ORNAL_REGISTER_FAILED = 2 };

typedef enum _tag_nvm_cmd { ORNAL_NVM_READ = 0, ORNAL_NVM_WRITE = 1 } _tag_nvm_cmd;

/* Log levels, rising with severity. */
typedef enum _tag_ornal_log_levels {
    ORNAL_LOG_LEVEL_TRACE = 32,
    ORNAL_LOG_LEVEL_DEBUG = 64,
    ORNAL_LOG_LEVEL_NOTICE = 96,
    ORNAL_LOG_LEVEL_INFO = 128,
    ORNAL_LOG_LEVEL_WARNING = 160,
    ORNAL_LOG_LEVEL_ERROR = 192,
    ORNAL_LOG_LEVEL_FATAL = 224
} _tag_ornal_log_levels;

/* Request types of the SyncRequest callback (id 6); 3003 is asynchronous. */
typedef enum _tag_ornal_request_type {
    ORNAL_REQ_GET_PSK_IDENTITY_HINT = 2000,
    ORNAL_REQ_GET_PSK_CLIENT_IDENTITY = 2001,
    ORNAL_REQ_GET_PSK_BY_CLIENT_IDENTITY = 2002,
    ORNAL_REQ_GET_CLIENT_DATA = 2003,
    ORNAL_REQ_GET_CLIENT_CONTEXT = 2004,
    ORNAL_REQ_GET_EXTERNAL_CLIENT_DEVICE_IDENTIFICATION = 2005,
    ORNAL_REQ_SYSTEM_GET_RANDOM_BYTES = 3000,
    ORNAL_REQ_SYSTEM_GET_SYSTEM_UPTIME = 3001,
    ORNAL_REQ_SYSTEM_GET_VEHICLE_TIME = 3002,
    ORNAL_REQ_SYSTEM_GET_VIN = 3003,
    ORNAL_REQ_SYSTEM_READ_FILE = 3004,
    ORNAL_REQ_SYSTEM_WRITE_FILE = 3005,
    ORNAL_REQ_SYSTEM_GET_EXTERNAL_IP = 3006
} Ornal_RequestType_t;

/* Event types of the SendEvent callback (id 8). */
typedef enum _tag_ornal_send_event_type {
    ORNAL_EVENT_READY_FOR_RECEIVING_EVENTS = 1000,
    ORNAL_EVENT_SERVICE_RUNNING_STATE = 1001,
    ORNAL_EVENT_PERFORMANCE_MARKER = 1002
} SendEventType_t;

/* Event types of the host's generic inbound event. */
typedef enum _tag_ornal_receive_event_type {
    ORNAL_RECEIVE_EARLY_SHUTDOWN_WARNING = 500,
    ORNAL_RECEIVE_ADD_IP_ADAPTER = 501,
    ORNAL_RECEIVE_REMOVE_IP_ADAPTER = 502,
    ORNAL_RECEIVE_ADD_SERVICE_DISCOVERY_INTERFACE = 504,
    ORNAL_RECEIVE_REMOVE_SERVICE_DISCOVERY_INTERFACE = 505,
    ORNAL_RECEIVE_NETWORK_MODE = 506
} Ornal_ReceiveEventType_t;

/* Client types of a GetClientData answer. */
enum {
    ORNAL_CLIENT_UNKNOWN = 0,
    ORNAL_CLIENT_INTERNAL = 1,
    ORNAL_CLIENT_INTERNAL_SUPERUSER = 2,
    ORNAL_CLIENT_PROXY_APP = 3,
    ORNAL_CLIENT_CONTAINER_APP = 4,
    ORNAL_CLIENT_SYSTEM_EXTERNAL = 5
};

/* One client connection of the web servers; clientAddress is valid only
 * during the call. */
typedef struct Ornal_Ifc_PortTuple {
    uint16_t serverPort;
    uint16_t clientPort;
    const char* clientAddress;
} Ornal_Ifc_PortTuple_t;

/* Answer of GetClientData (2003); the caller zeroes it before the call. */
typedef struct Ornal_Ifc_ClientData {
    uint32_t clientType;
    uint32_t clientValue;
} Ornal_Ifc_ClientData_t;

/* Answer of GetExternalClientDeviceIdentification (2005): the host writes a
 * NUL-terminated text of at most bufferLength bytes into the caller's
 * buffer. */
typedef struct Ornal_Ifc_ClientDeviceIdent {
    uint32_t bufferLength;
    char* buffer;
} Ornal_Ifc_ClientDeviceIdent_t;

/* Records the framework passes through without reading them: a length and
 * a buffer that the host fills or reads. */
typedef struct Ornal_Ifc_Buffer {
    uint32_t length;
    unsigned char* data;
} Ornal_Ifc_Buffer_t;

typedef Ornal_Ifc_Buffer_t Ornal_Ifc_IdentityHint_t;
typedef Ornal_Ifc_Buffer_t Ornal_Ifc_ClientIdentity_RequestByClient_t;
typedef Ornal_Ifc_Buffer_t Ornal_Ifc_ClientIdentity_t;
typedef Ornal_Ifc_Buffer_t Ornal_Ifc_PSKData_t;
typedef Ornal_Ifc_Buffer_t Ornal_Ifc_ClientContext_t;
typedef Ornal_Ifc_Buffer_t Ornal_Ifc_RandomBytes_t;
typedef Ornal_Ifc_Buffer_t Ornal_Ifc_Filetype_t;
typedef Ornal_Ifc_Buffer_t Ornal_Ifc_File_t;
typedef Ornal_Ifc_Buffer_t Ornal_Ifc_IPAddress_t;

typedef struct Ornal_Ifc_SystemUptime {
    uint64_t milliseconds;
} Ornal_Ifc_SystemUptime_t;

typedef struct Ornal_Ifc_SystemVehicleTime {
    int64_t secondsSinceEpoch;
} Ornal_Ifc_SystemVehicleTime_t;

typedef struct Ornal_Ifc_Filestate {
    int32_t state;
} Ornal_Ifc_Filestate_t;

typedef struct Ornal_Ifc_ServiceRunningState {
    int32_t running;
} Ornal_Ifc_ServiceRunningState_t;

typedef struct Ornal_Ifc_PerformanceMarkerEvent {
    uint32_t marker;
} Ornal_Ifc_PerformanceMarkerEvent_t;

/* The host's record behind the data of the add and remove IP adapter events;
 * the framework reads only the address. */
typedef struct Ornal_Ifc_IPAdapter {
    const char* address;
} Ornal_Ifc_IPAdapter_t;

/* C function types of the callbacks, by id. */

/* 0: stores the address of a message buffer of size bytes in *buffer. */
typedef _tag_ornal_ipc_results (*Ornal_Ifc_IPCAcquireMessageBuffer_fn)(void const* context, unsigned int size,
                                                                       unsigned char** buffer);
/* 1: peer and own address are passed through from the caller; message is a
 * buffer obtained through id 0 and belongs to the host afterwards. */
typedef _tag_ornal_ipc_results (*Ornal_Ifc_IPCSendMessage_fn)(void const* context, unsigned int peerAddress,
                                                              unsigned int ownAddress, unsigned int length,
                                                              unsigned char const* message);
/* 2: printf-shaped. The framework always passes "%s" as format and the
 * finished line as the one further argument: format with the vprintf family,
 * or take the text with va_arg(args, char const*). */
typedef void (*Ornal_Ifc_LogMessage_fn)(void const* context, unsigned int reserved, _tag_ornal_log_levels level,
                                        char const* format, ...);
/* 3 */
typedef void (*Ornal_Ifc_LogBinary_fn)(void const* context, unsigned int reserved, _tag_ornal_log_levels level,
                                       unsigned char const* data, unsigned int length);
/* 4: all four values are passed through from the caller. */
typedef void (*Ornal_Ifc_LogEvent_fn)(void const* context, char const* first, char const* second,
                                      char const* third, unsigned short number);
/* 5: keyHigh and keyLow are the two words of the value's diagnostic key;
 * data is null for a read. The result arrives later as an NVM result event. */
typedef _tag_Ornal_nvm_results (*Ornal_Ifc_NVMCommand_fn)(void const* context, _tag_nvm_cmd command,
                                                          unsigned int keyHigh, unsigned int keyLow,
                                                          unsigned int length, unsigned char* data);
/* 6: fills *response for the request types the host answers, leaves it
 * untouched for the others. */
typedef void (*Ornal_Ifc_SyncRequest_fn)(void const* context, unsigned int requestType, void const* request,
                                         void* response);
/* 7: an asynchronous request; the host answers later on the dispatcher's
 * asynchronous-answer event with the same requestId. */
typedef void (*Ornal_Ifc_AsyncRequest_fn)(void const* context, unsigned int requestType, uint32_t requestId,
                                          void const* request);
/* 8 */
typedef void (*Ornal_Ifc_SendEvent_fn)(void const* context, unsigned int eventType, void const* eventData);

#ifdef __cplusplus
}
#endif

#endif
