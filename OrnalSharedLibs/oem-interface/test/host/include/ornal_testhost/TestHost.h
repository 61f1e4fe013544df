#ifndef ORNAL_TESTHOST_TESTHOST_H
#define ORNAL_TESTHOST_TESTHOST_H

/*
 * A host application for tests, written in C. It registers one callback of
 * the right C type for each id, with itself as context, records every call
 * (arguments, formatted log text, calling thread), answers the synchronous
 * requests it is configured for, and raises the host's events on its own
 * event thread. All functions may be called from any thread.
 */

#include "OEMInterface/OEMHostInterface.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OrnalTestHost OrnalTestHost;

#define ORNAL_HOST_TEXT_SIZE 1024

/* One recorded call. The meaning of values and pointers follows the
 * callback's C arguments in order, context left out:
 *  0 IPCAcquireMessageBuffer: values size;                pointers buffer
 *  1 IPCSendMessage:          values peer, own, length;   pointers message
 *  2 LogMessage:              values reserved; level; text formatted from (format, ...); pointers format
 *  3 LogBinary:               values reserved, length; level; pointers data
 *  4 LogEvent:                values number; text "first|second|third"
 *  5 NVMCommand:              values command, keyHigh, keyLow, length; pointers data
 *  6 SyncRequest:             values requestType; pointers request, response
 *  7 AsyncRequest:            values requestType, requestId; pointers request
 *  8 SendEvent:               values eventType; pointers eventData */
typedef struct OrnalHostCall {
    int id;
    void const* context;
    unsigned long thread;
    unsigned int values[4];
    int level;
    void const* pointers[2];
    char text[ORNAL_HOST_TEXT_SIZE];
} OrnalHostCall;

OrnalTestHost* ornal_testhost_create(void);
/* Stops the event thread; the host must be unregistered or its dispatcher
 * gone. */
void ornal_testhost_destroy(OrnalTestHost* host);

/* Registers (unregisters) the host's callback for one id, or for every id
 * 0 ... 10 with id -1; returns the dispatcher's result (the worst one). */
int ornal_testhost_register(OrnalTestHost* host, void* dispatcher, int id);
int ornal_testhost_unregister(OrnalTestHost* host, void* dispatcher, int id);
/* The function registered for an id, and the context (the host itself). */
void const* ornal_testhost_callback(int id);

/* Configuration: the result ids 0, 1 and 5 return (0 at start); the answer
 * to GetClientData (with the request's client port as value), enabled by
 * answer; the device identification answered to type 2005 (none at
 * start); a delay in each log callback. */
void ornal_testhost_set_result(OrnalTestHost* host, int id, int result);
void ornal_testhost_answer_client_data(OrnalTestHost* host, bool answer, uint32_t clientType);
/* The client value answered to GetClientData: 0 (at start) answers the
 * request's client port, any other value is answered as it is, so that all
 * connections belong to one client. */
void ornal_testhost_answer_client_value(OrnalTestHost* host, uint32_t clientValue);
void ornal_testhost_answer_device_ident(OrnalTestHost* host, char const* identification);
void ornal_testhost_set_log_delay_ms(OrnalTestHost* host, unsigned int milliseconds);

/* Recorded calls of one id (-1: all ids). */
size_t ornal_testhost_call_count(OrnalTestHost* host, int id);
/* The index-th call of id (-1: of all); false when there is none. */
bool ornal_testhost_get_call(OrnalTestHost* host, int id, size_t index, OrnalHostCall* out);
/* Waits until count calls of id were recorded; false after timeoutMs. */
bool ornal_testhost_wait_calls(OrnalTestHost* host, int id, size_t count, unsigned int timeoutMs);
/* Waits until a LogMessage text containing fragment was recorded. */
bool ornal_testhost_wait_log(OrnalTestHost* host, char const* fragment, unsigned int timeoutMs);
void ornal_testhost_clear(OrnalTestHost* host);

/* The host's event thread raises the events on dispatcher; each raise call
 * returns once the event has been delivered there. */
bool ornal_testhost_start_events(OrnalTestHost* host, void* dispatcher);
unsigned long ornal_testhost_event_thread(OrnalTestHost* host);
void ornal_testhost_raise_event(OrnalTestHost* host, int32_t eventType, void* data);
void ornal_testhost_raise_nvm_change(OrnalTestHost* host, uint32_t keyHigh, uint32_t keyLow);
void ornal_testhost_raise_nvm_result(OrnalTestHost* host, uint32_t command, uint32_t result, uint32_t keyHigh,
                                     uint32_t keyLow, uint32_t length, unsigned char* data);
void ornal_testhost_raise_ipc_message(OrnalTestHost* host, uint32_t peerAddress, uint32_t ownAddress,
                                      uint32_t length, unsigned char const* message);
void ornal_testhost_raise_ipc_status(OrnalTestHost* host, uint32_t address, bool status);
void ornal_testhost_raise_async_response(OrnalTestHost* host, int32_t code, uint32_t requestId, void* data,
                                         uint8_t flag);

/* Mode without callbacks: while set, ornal_testhost_register registers only
 * the log callbacks (ids 2 to 4), so that every IPC, NVM and request call of
 * the dispatcher finds no callback and returns 1. */
void ornal_testhost_set_no_callbacks(OrnalTestHost* host, bool noCallbacks);
/* IPCAcquireMessageBuffer (id 0) answers its configured result but hands out
 * no buffer (a null *buffer) while set. */
void ornal_testhost_set_null_buffer(OrnalTestHost* host, bool nullBuffer);

/* The bytes of every IPC message sent (id 1), copied at the call. */
size_t ornal_testhost_sent_frame_count(OrnalTestHost* host);
/* Copies at most capacity bytes of the index-th sent message into out and
 * its whole length into *length; false when there is none. */
bool ornal_testhost_sent_frame(OrnalTestHost* host, size_t index, unsigned char* out, uint32_t capacity,
                               uint32_t* length);

/* The IPC peer. It sends on the host's event thread (ornal_testhost_start_events
 * first), in the order queued, each message a copy delivered through the
 * dispatcher's incoming-IPC event. With answerRegistrations set, every sent
 * register request (message id 0xE001) is answered with 0xE002 and every
 * unregister request (0xE003) with 0xE004, with the request's handle and
 * parameter bytes and the addresses swapped back. */
void ornal_testhost_peer_answer_registrations(OrnalTestHost* host, bool answerRegistrations);
/* Queues any frame, of any length (also shorter than a header). */
void ornal_testhost_peer_send(OrnalTestHost* host, uint32_t peerAddress, uint32_t ownAddress,
                              unsigned char const* frame, uint32_t length);
/* Waits until everything the peer and the NVM queued has been delivered. */
bool ornal_testhost_wait_peer_idle(OrnalTestHost* host, unsigned int timeoutMs);

/* The in-memory NVM. While enabled, NVMCommand (id 5) answers as the host
 * would: it returns the configured result of id 5 and, when that is 0, the
 * NVM's result event follows on the event thread after the configured
 * delay: a read answers the stored bytes (result 0) or, for a key without
 * a value, result 1 and no bytes; a write stores the bytes, answers result
 * 0 and then reports the change of the key. The next failCount commands
 * fail instead with the result failResult (nothing stored, no change). */
void ornal_testhost_nvm_enable(OrnalTestHost* host, bool enabled);
void ornal_testhost_nvm_set_delay_ms(OrnalTestHost* host, unsigned int milliseconds);
void ornal_testhost_nvm_fail_next(OrnalTestHost* host, unsigned int failCount, int32_t failResult);
/* Stores a value without any event (length 0 removes it). */
void ornal_testhost_nvm_store(OrnalTestHost* host, uint32_t keyHigh, uint32_t keyLow, unsigned char const* data,
                              uint32_t length);
/* Stores a value and queues the change event, as another writer would. */
void ornal_testhost_nvm_change(OrnalTestHost* host, uint32_t keyHigh, uint32_t keyLow, unsigned char const* data,
                               uint32_t length);
/* The stored length of a key and up to capacity of its bytes; -1 without. */
long ornal_testhost_nvm_read(OrnalTestHost* host, uint32_t keyHigh, uint32_t keyLow, unsigned char* out,
                             uint32_t capacity);

#ifdef __cplusplus
}
#endif

#endif
