/* A host application for tests, in plain C: see ornal_testhost/TestHost.h. */

#include "ornal_testhost/TestHost.h"

#include "ornal_testhost/HostBridge.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Callback ids run from 0 to 10. This sizes the results array and bounds the loop over the ids, so
   a new id needs a larger value here and a case in ornal_testhost_callback. */
#define HOST_IDS 11
/* Size of the one buffer handed out for id 0; a request for more bytes gets a null buffer. */
#define HOST_BUFFER_SIZE 4096

/* RAISE_NONE has to stay the first enumerator: its value 0 marks the pending slot as empty in a
   freshly zeroed host. RAISE_STOP raises nothing and ends the event thread. */
typedef enum { RAISE_NONE, RAISE_EVENT, RAISE_NVM_CHANGE, RAISE_NVM_RESULT, RAISE_IPC_MESSAGE, RAISE_IPC_STATUS,
               RAISE_ASYNC_RESPONSE, RAISE_STOP } RaiseKind;

/* What the IPC peer and the in-memory NVM queue for the event thread. */
typedef enum { QUEUED_IPC_MESSAGE, QUEUED_NVM_RESULT, QUEUED_NVM_CHANGE } QueuedKind;

/* One entry of a singly linked first-in, first-out queue. enqueueLocked allocates it; the event
   thread takes it out, delivers it and frees it, and ornal_testhost_destroy frees what is still
   queued. */
typedef struct QueuedEvent {
    QueuedKind kind;
    /* The layout depends on kind. An IPC message has peer and own address; an NVM result has
       command, result, keyHigh, keyLow and length; an NVM change has keyHigh and keyLow. Unused
       slots are 0. */
    uint32_t values[5];
    unsigned char* bytes; /* owned copy, may be NULL */
    uint32_t length;
    /* Slept on the event thread right before this entry is delivered, so the delays of entries
       waiting behind each other add up. */
    unsigned int delayMs;
    struct QueuedEvent* next;
} QueuedEvent;

/* One stored value. An entry exists only for a key with at least one byte, so bytes is not NULL
   here and "no value" is expressed by a missing entry. */
typedef struct NvmEntry {
    uint32_t keyHigh;
    uint32_t keyLow;
    unsigned char* bytes;
    uint32_t length;
    struct NvmEntry* next;
} NvmEntry;

typedef struct SentFrame {
    unsigned char* bytes;
    /* The length the sender passed, which can be larger than the number of bytes kept, see
       recordFrame. */
    uint32_t length;
} SentFrame;

/* The arguments of one raise call. data and message are borrowed, not copied: the raising caller
   stays blocked in submit until the event has been delivered, which keeps them valid for the event
   thread. */
typedef struct RaiseCommand {
    RaiseKind kind;
    int32_t code;
    uint32_t values[5];
    void* data;
    unsigned char const* message;
    bool status;
    uint8_t flag;
} RaiseCommand;

/* Two locks split the state. mutex guards the records, the configuration, the queue and the
   command handover; raiseMutex guards the thread handle and its running flag and is held for a
   whole raise. Where both are needed, raiseMutex is taken first. Neither may be locked twice by
   one thread, so functions ending in Locked expect mutex to be held already, while record,
   resultOf and recordFrame take it themselves and must be called without it. */
struct OrnalTestHost {
    pthread_mutex_t mutex;
    /* One condition for several kinds of change: a new call, frame, queue entry or command, and a
       finished delivery. Since waiters with different conditions share it, it is broadcast rather
       than signalled, and a waiter tests its own condition again after waking. */
    pthread_cond_t changed;
    OrnalHostCall* calls;
    size_t callCount;
    size_t callCapacity;
    /* Indexed by callback id; the callbacks for ids 0, 1 and 5 read their return value from here. */
    int results[HOST_IDS];
    bool answerClientData;
    uint32_t clientType;
    uint32_t clientValue;
    char deviceIdent[256];
    bool answerDeviceIdent;
    unsigned int logDelayMs;
    /* Handed out for every successful id 0 request, so a later message overwrites an earlier one.
       recordFrame therefore copies the bytes at the time of sending. */
    unsigned char buffer[HOST_BUFFER_SIZE];
    bool noCallbacks;
    bool nullBuffer;
    SentFrame* frames;
    size_t frameCount;
    size_t frameCapacity;

    /* IPC peer and in-memory NVM, guarded by mutex. */
    bool answerRegistrations;
    QueuedEvent* queueHead;
    QueuedEvent* queueTail;
    /* True while an entry has left the queue but its delivery has not finished. Without it
       ornal_testhost_wait_peer_idle would report idle while the last event is still on its way. */
    bool delivering;
    bool nvmEnabled;
    unsigned int nvmDelayMs;
    unsigned int nvmFailCount;
    int32_t nvmFailResult;
    NvmEntry* nvm;

    /* The event thread and its one pending command; raise calls are
     * serialised by raiseMutex. */
    pthread_mutex_t raiseMutex;
    pthread_t eventThread;
    /* Guarded by raiseMutex, not by mutex; submit and ornal_testhost_start_events decide on it. */
    bool eventThreadRunning;
    void* eventDispatcher;
    RaiseCommand pending;
    /* Set by the event thread once the pending command has run; submit clears it before handing
       over the next one. */
    bool done;
};

/* Appends a copy of the call and wakes the waiters. The array grows by doubling (64, 128, 256,
   ...), which may move it, so pointers into it must not be kept once the mutex is released. */
static void record(OrnalTestHost* host, OrnalHostCall const* call) {
    pthread_mutex_lock(&host->mutex);
    if (host->callCount == host->callCapacity) {
        size_t capacity = host->callCapacity == 0 ? 64 : host->callCapacity * 2;
        OrnalHostCall* grown = realloc(host->calls, capacity * sizeof *grown);
        if (grown == NULL) {
            pthread_mutex_unlock(&host->mutex);
            abort();
        }
        host->calls = grown;
        host->callCapacity = capacity;
    }
    host->calls[host->callCount++] = *call;
    pthread_cond_broadcast(&host->changed);
    pthread_mutex_unlock(&host->mutex);
}

/* Zeroes the whole record first, so values a callback does not set read as 0 and its text as an
   empty string. It must run on the thread that made the callback, because that thread's id is
   stored. */
static OrnalHostCall newCall(int id, void const* context) {
    OrnalHostCall call;
    memset(&call, 0, sizeof call);
    call.id = id;
    call.context = context;
    call.thread = (unsigned long)pthread_self();
    return call;
}

static OrnalTestHost* hostOf(void const* context) {
    return (OrnalTestHost*)context;
}

/* id is used as an index without a check; the callers pass constants below HOST_IDS. */
static int resultOf(OrnalTestHost* host, int id) {
    pthread_mutex_lock(&host->mutex);
    int result = host->results[id];
    pthread_mutex_unlock(&host->mutex);
    return result;
}

/* Splits the time for nanosleep, for example 1500 ms into 1 s and 500000000 ns. When a signal
   interrupts the sleep, nanosleep leaves the remaining time in duration, and the loop sleeps just
   that rest. */
static void sleepMs(unsigned int milliseconds) {
    struct timespec duration = {(time_t)(milliseconds / 1000), (long)(milliseconds % 1000) * 1000000L};
    while (nanosleep(&duration, &duration) != 0 && errno == EINTR) {
    }
}

static _tag_ornal_ipc_results onAcquireBuffer(void const* context, unsigned int size, unsigned char** buffer) {
    OrnalTestHost* host = hostOf(context);
    OrnalHostCall call = newCall(ORNAL_CB_IPC_ACQUIRE_MESSAGE_BUFFER, context);
    call.values[0] = size;
    call.pointers[0] = buffer;
    record(host, &call);
    /* Taken only after record has returned, since record locks the same mutex. */
    pthread_mutex_lock(&host->mutex);
    bool nullBuffer = host->nullBuffer;
    pthread_mutex_unlock(&host->mutex);
    /* A request for up to 4096 bytes gets the shared buffer; 4097 bytes, or the null buffer mode,
       gives NULL. The returned result does not depend on this: with the default result 0 the
       caller sees success together with a null buffer. */
    if (buffer != NULL) {
        *buffer = size <= HOST_BUFFER_SIZE && !nullBuffer ? host->buffer : NULL;
    }
    return (_tag_ornal_ipc_results)resultOf(host, ORNAL_CB_IPC_ACQUIRE_MESSAGE_BUFFER);
}

/* Returns NULL for empty input, so callers can treat "no bytes" and a null pointer alike. Running
   out of memory ends the process instead of returning NULL, which keeps the two cases apart. The
   caller owns the copy. */
static unsigned char* copyBytes(unsigned char const* data, uint32_t length) {
    if (data == NULL || length == 0) {
        return NULL;
    }
    unsigned char* copy = malloc(length);
    if (copy == NULL) {
        abort();
    }
    memcpy(copy, data, length);
    return copy;
}

/* Appends to the event thread's queue; mutex held. */
static void enqueueLocked(OrnalTestHost* host, QueuedKind kind, uint32_t const values[5], unsigned char const* bytes,
                          uint32_t length, unsigned int delayMs) {
    QueuedEvent* event = calloc(1, sizeof *event);
    if (event == NULL) {
        abort();
    }
    event->kind = kind;
    memcpy(event->values, values, sizeof event->values);
    event->bytes = copyBytes(bytes, length);
    /* Keeps the pair consistent: a length given together with null bytes becomes 0, so a receiver
       is not told to read from NULL. */
    event->length = event->bytes != NULL ? length : 0;
    event->delayMs = delayMs;
    /* With an empty queue the entry becomes the head as well as the tail. The event thread resets
       the tail when it removes the last entry, which this test relies on. */
    if (host->queueTail != NULL) {
        host->queueTail->next = event;
    } else {
        host->queueHead = event;
    }
    host->queueTail = event;
    pthread_cond_broadcast(&host->changed);
}

/* Keeps a copy of a sent message and, when configured, queues the peer's answer. Storing the frame
   and queueing the answer happen under one lock, so the frame can already be read when its answer
   is delivered. */
static void recordFrame(OrnalTestHost* host, unsigned char const* message, unsigned int length,
                        unsigned int peerAddress, unsigned int ownAddress) {
    /* The host's own buffer holds at most HOST_BUFFER_SIZE bytes. */
    uint32_t copied = message == host->buffer && length > HOST_BUFFER_SIZE ? HOST_BUFFER_SIZE : length;
    pthread_mutex_lock(&host->mutex);
    if (host->frameCount == host->frameCapacity) {
        size_t capacity = host->frameCapacity == 0 ? 16 : host->frameCapacity * 2;
        SentFrame* grown = realloc(host->frames, capacity * sizeof *grown);
        if (grown == NULL) {
            pthread_mutex_unlock(&host->mutex);
            abort();
        }
        host->frames = grown;
        host->frameCapacity = capacity;
    }
    SentFrame* frame = &host->frames[host->frameCount++];
    /* bytes is NULL for an empty message, yet the entry still counts as a sent frame. length keeps
       the sender's value even where the copy was capped: 5000 bytes announced from the host's
       buffer give 4096 copied bytes and length 5000. */
    frame->bytes = copyBytes(message, copied);
    frame->length = length;
    /* Register (0xE001) and unregister (0xE003) requests are confirmed with
     * the next message id, same handle and parameters. */
    if (host->answerRegistrations && message != NULL && copied >= 12) {
        /* The message id is little-endian: the bytes 01 E0 read as 0xE001. The answer then starts
           with 02 E0, and the other ten of its twelve bytes are those of the request. Shorter
           frames are recorded but get no answer. */
        unsigned int msgId = (unsigned int)message[0] | ((unsigned int)message[1] << 8);
        if (msgId == 0xE001 || msgId == 0xE003) {
            unsigned char answer[12];
            memcpy(answer, message, sizeof answer);
            answer[0] = (unsigned char)((msgId + 1) & 0xFF);
            answer[1] = (unsigned char)((msgId + 1) >> 8);
            uint32_t values[5] = {peerAddress, ownAddress, 0, 0, 0};
            /* Queued instead of raised here, because this runs inside the sender's own call. The
               answer arrives later on the event thread, and stays queued as long as that thread
               has not been started. Both the send callback and the receive event take the peer
               address first, so the order is kept. */
            enqueueLocked(host, QUEUED_IPC_MESSAGE, values, answer, sizeof answer, 0);
        }
    }
    pthread_cond_broadcast(&host->changed);
    pthread_mutex_unlock(&host->mutex);
}

static _tag_ornal_ipc_results onSendMessage(void const* context, unsigned int peerAddress, unsigned int ownAddress,
                                            unsigned int length, unsigned char const* message) {
    OrnalHostCall call = newCall(ORNAL_CB_IPC_SEND_MESSAGE, context);
    call.values[0] = peerAddress;
    call.values[1] = ownAddress;
    call.values[2] = length;
    call.pointers[0] = message;
    /* The frame is stored before the call is recorded, so a test that has waited for an id 1 call
       finds the frame belonging to it. */
    recordFrame(hostOf(context), message, length, peerAddress, ownAddress);
    record(hostOf(context), &call);
    return (_tag_ornal_ipc_results)resultOf(hostOf(context), ORNAL_CB_IPC_SEND_MESSAGE);
}

static void onLogMessage(void const* context, unsigned int reserved, _tag_ornal_log_levels level, char const* format,
                         ...) {
    OrnalTestHost* host = hostOf(context);
    OrnalHostCall call = newCall(ORNAL_CB_LOG_MESSAGE, context);
    call.values[0] = reserved;
    call.level = (int)level;
    call.pointers[0] = format;
    /* The text is formatted at once because the variable arguments are valid only during this
       call. Text beyond 1023 characters is cut off. */
    va_list args;
    va_start(args, format);
    vsnprintf(call.text, sizeof call.text, format, args);
    va_end(args);
    /* The delay is read under the lock but slept without it, so other threads can go on recording.
       The call is recorded after the delay, so a waiter sees it only when the slow callback is
       nearly finished. */
    pthread_mutex_lock(&host->mutex);
    unsigned int delay = host->logDelayMs;
    pthread_mutex_unlock(&host->mutex);
    if (delay > 0) {
        sleepMs(delay);
    }
    record(host, &call);
}

static void onLogBinary(void const* context, unsigned int reserved, _tag_ornal_log_levels level,
                        unsigned char const* data, unsigned int length) {
    OrnalHostCall call = newCall(ORNAL_CB_LOG_BINARY, context);
    call.values[0] = reserved;
    call.values[1] = length;
    call.level = (int)level;
    call.pointers[0] = data;
    record(hostOf(context), &call);
}

static void onLogEvent(void const* context, char const* first, char const* second, char const* third,
                       unsigned short number) {
    OrnalHostCall call = newCall(ORNAL_CB_LOG_EVENT, context);
    call.values[0] = number;
    /* Null strings are replaced before formatting, since passing NULL for %s is undefined in C. */
    snprintf(call.text, sizeof call.text, "%s|%s|%s", first != NULL ? first : "(null)",
             second != NULL ? second : "(null)", third != NULL ? third : "(null)");
    record(hostOf(context), &call);
}

/* Returns the link that points to the entry, not the entry itself: the list head or the next field
   of the entry before it. A caller can unlink through it without tracking the predecessor. For an
   unknown key it is the link holding NULL at the end, so the result itself can always be
   dereferenced. */
static NvmEntry** findNvmLocked(OrnalTestHost* host, uint32_t keyHigh, uint32_t keyLow) {
    NvmEntry** slot = &host->nvm;
    while (*slot != NULL && ((*slot)->keyHigh != keyHigh || (*slot)->keyLow != keyLow)) {
        slot = &(*slot)->next;
    }
    return slot;
}

/* Replaces a value by removing the old entry and adding a new one at the front, so a key has at
   most one entry. With null data or length 0 it stops after the removal, which is how a value is
   deleted. */
static void storeNvmLocked(OrnalTestHost* host, uint32_t keyHigh, uint32_t keyLow, unsigned char const* data,
                           uint32_t length) {
    NvmEntry** slot = findNvmLocked(host, keyHigh, keyLow);
    if (*slot != NULL) {
        NvmEntry* old = *slot;
        *slot = old->next;
        free(old->bytes);
        free(old);
    }
    if (data == NULL || length == 0) {
        return;
    }
    NvmEntry* entry = calloc(1, sizeof *entry);
    if (entry == NULL) {
        abort();
    }
    entry->keyHigh = keyHigh;
    entry->keyLow = keyLow;
    entry->bytes = copyBytes(data, length);
    entry->length = length;
    entry->next = host->nvm;
    host->nvm = entry;
}

/* The in-memory NVM's answer to one accepted command; mutex held. */
static void answerNvmLocked(OrnalTestHost* host, _tag_nvm_cmd command, unsigned int keyHigh, unsigned int keyLow,
                            unsigned int length, unsigned char const* data) {
    unsigned int delay = host->nvmDelayMs;
    /* A planned failure comes before any look at the command, so it uses up one count whatever the
       command is and leaves the stored values untouched. With a count of 2, the next two accepted
       commands fail and the third is answered normally. */
    if (host->nvmFailCount > 0) {
        --host->nvmFailCount;
        uint32_t values[5] = {(uint32_t)command, (uint32_t)host->nvmFailResult, keyHigh, keyLow, 0};
        enqueueLocked(host, QUEUED_NVM_RESULT, values, NULL, 0, delay);
        return;
    }
    if (command == ORNAL_NVM_READ) {
        NvmEntry* entry = *findNvmLocked(host, keyHigh, keyLow);
        /* The length travels in values[4] because deliverQueued reads it from there for results. A
           missing key gives result 1, length 0 and no bytes. */
        uint32_t values[5] = {ORNAL_NVM_READ, entry != NULL ? 0u : 1u, keyHigh, keyLow,
                              entry != NULL ? entry->length : 0u};
        /* enqueueLocked copies the bytes, so the answer holds the value as it was at the time of
           the read, even if a write replaces it before delivery. */
        enqueueLocked(host, QUEUED_NVM_RESULT, values, entry != NULL ? entry->bytes : NULL, values[4], delay);
    } else if (command == ORNAL_NVM_WRITE) {
        /* The value is stored at once; only the two events are delayed. Both carry the delay and
           the event thread sleeps for each: with 50 ms and an otherwise empty queue, the result
           comes after about 50 ms and the change after about 100 ms. */
        storeNvmLocked(host, keyHigh, keyLow, data, length);
        uint32_t result[5] = {ORNAL_NVM_WRITE, 0, keyHigh, keyLow, 0};
        enqueueLocked(host, QUEUED_NVM_RESULT, result, NULL, 0, delay);
        uint32_t change[5] = {keyHigh, keyLow, 0, 0, 0};
        enqueueLocked(host, QUEUED_NVM_CHANGE, change, NULL, 0, delay);
    }
}

static _tag_Ornal_nvm_results onNvmCommand(void const* context, _tag_nvm_cmd command, unsigned int keyHigh,
                                           unsigned int keyLow, unsigned int length, unsigned char* data) {
    OrnalHostCall call = newCall(ORNAL_CB_NVM_COMMAND, context);
    call.values[0] = (unsigned int)command;
    call.values[1] = keyHigh;
    call.values[2] = keyLow;
    call.values[3] = length;
    call.pointers[0] = data;
    OrnalTestHost* host = hostOf(context);
    record(host, &call);
    /* The configured result is checked before the in-memory NVM is asked. A command refused with a
       nonzero result therefore stores nothing, queues no event and does not use up a planned
       failure. */
    int result = resultOf(host, ORNAL_CB_NVM_COMMAND);
    pthread_mutex_lock(&host->mutex);
    if (host->nvmEnabled && result == 0) {
        answerNvmLocked(host, command, keyHigh, keyLow, length, data);
    }
    pthread_mutex_unlock(&host->mutex);
    return (_tag_Ornal_nvm_results)result;
}

static void onSyncRequest(void const* context, unsigned int requestType, void const* request, void* response) {
    OrnalTestHost* host = hostOf(context);
    OrnalHostCall call = newCall(ORNAL_CB_SYNC_REQUEST, context);
    call.values[0] = requestType;
    call.pointers[0] = request;
    call.pointers[1] = response;
    /* The answer is written before the call is recorded, so whoever waits for this call can rely
       on the response having been filled. Requests that are not configured, or have null pointers,
       leave the response as it was. */
    pthread_mutex_lock(&host->mutex);
    if (requestType == ORNAL_REQ_GET_CLIENT_DATA && host->answerClientData && request != NULL && response != NULL) {
        Ornal_Ifc_PortTuple_t const* ports = request;
        Ornal_Ifc_ClientData_t* data = response;
        data->clientType = host->clientType;
        /* With clientValue 0, ports 5000 and 5001 are answered as clients 5000 and 5001; with
           clientValue 7 both are answered as client 7. */
        data->clientValue = host->clientValue != 0 ? host->clientValue : ports->clientPort;
    }
    if (requestType == ORNAL_REQ_GET_EXTERNAL_CLIENT_DEVICE_IDENTIFICATION && host->answerDeviceIdent &&
        response != NULL) {
        Ornal_Ifc_ClientDeviceIdent_t* ident = response;
        if (ident->buffer != NULL && ident->bufferLength > 0) {
            /* snprintf cuts the text to the caller's buffer and still terminates it; the length
               test before it ensures there is room for the terminator. */
            snprintf(ident->buffer, ident->bufferLength, "%s", host->deviceIdent);
        }
    }
    pthread_mutex_unlock(&host->mutex);
    record(host, &call);
}

static void onAsyncRequest(void const* context, unsigned int requestType, uint32_t requestId, void const* request) {
    OrnalHostCall call = newCall(ORNAL_CB_ASYNC_REQUEST, context);
    call.values[0] = requestType;
    call.values[1] = requestId;
    call.pointers[0] = request;
    record(hostOf(context), &call);
}

static void onSendEvent(void const* context, unsigned int eventType, void const* eventData) {
    OrnalHostCall call = newCall(ORNAL_CB_SEND_EVENT, context);
    call.values[0] = eventType;
    call.pointers[0] = eventData;
    record(hostOf(context), &call);
}

/* Ids 9 and 10 are recorded with bindings; the framework never calls them. */
static void onNvmNotice(void const* context) {
    /* Stored under id -1, so such a call shows up in queries for all calls but in none for id 9 or
       10. */
    OrnalHostCall call = newCall(-1, context);
    record(hostOf(context), &call);
}

/* The dispatcher receives these as untyped pointers, so the compiler cannot check that a
   function's signature fits its id. Changing a callback's parameters means checking them against
   the C type of that id. An unknown id gives NULL. */
void const* ornal_testhost_callback(int id) {
    switch (id) {
        case ORNAL_CB_IPC_ACQUIRE_MESSAGE_BUFFER: return (void const*)onAcquireBuffer;
        case ORNAL_CB_IPC_SEND_MESSAGE: return (void const*)onSendMessage;
        case ORNAL_CB_LOG_MESSAGE: return (void const*)onLogMessage;
        case ORNAL_CB_LOG_BINARY: return (void const*)onLogBinary;
        case ORNAL_CB_LOG_EVENT: return (void const*)onLogEvent;
        case ORNAL_CB_NVM_COMMAND: return (void const*)onNvmCommand;
        case ORNAL_CB_SYNC_REQUEST: return (void const*)onSyncRequest;
        case ORNAL_CB_ASYNC_REQUEST: return (void const*)onAsyncRequest;
        case ORNAL_CB_SEND_EVENT: return (void const*)onSendEvent;
        case ORNAL_CB_NVM_RESULT:
        case ORNAL_CB_NVM_CHANGE: return (void const*)onNvmNotice;
        default: return NULL;
    }
}

/* The zeroed memory is the start state: all results 0, no answers enabled, the NVM off, the queue
   empty and no command pending. The event thread is not started here. Returns NULL when there is
   no memory. */
OrnalTestHost* ornal_testhost_create(void) {
    OrnalTestHost* host = calloc(1, sizeof *host);
    if (host == NULL) {
        return NULL;
    }
    pthread_mutex_init(&host->mutex, NULL);
    pthread_cond_init(&host->changed, NULL);
    pthread_mutex_init(&host->raiseMutex, NULL);
    return host;
}

static void stopEvents(OrnalTestHost* host);

void ornal_testhost_destroy(OrnalTestHost* host) {
    if (host == NULL) {
        return;
    }
    /* The event thread has to be joined first, as it uses the mutex, the condition and the queue
       released below. Events still queued at this point are freed without being delivered. */
    stopEvents(host);
    pthread_mutex_destroy(&host->raiseMutex);
    pthread_cond_destroy(&host->changed);
    pthread_mutex_destroy(&host->mutex);
    free(host->calls);
    for (size_t i = 0; i < host->frameCount; ++i) {
        free(host->frames[i].bytes);
    }
    free(host->frames);
    while (host->queueHead != NULL) {
        QueuedEvent* event = host->queueHead;
        host->queueHead = event->next;
        free(event->bytes);
        free(event);
    }
    while (host->nvm != NULL) {
        NvmEntry* entry = host->nvm;
        host->nvm = entry->next;
        free(entry->bytes);
        free(entry);
    }
    free(host);
}

/* Runs action for the one id, or for each of them with -1, and returns the largest result. As it
   starts from 0, negative results are not reported. An id outside the range matches nothing and
   also gives 0. */
static int forIds(OrnalTestHost* host, void* dispatcher, int id,
                  int (*action)(void*, int, void const*, void const*)) {
    int worst = 0;
    pthread_mutex_lock(&host->mutex);
    /* The mode without callbacks filters registering but not unregistering, so callbacks
       registered before the mode was set can still be removed. Registering id 5 alone in this mode
       does nothing and returns 0. */
    bool logOnly = host->noCallbacks && action == ornal_bridge_register_callback;
    /* Released before the dispatcher is called: a callback made from within that call would need
       the same mutex. */
    pthread_mutex_unlock(&host->mutex);
    for (int each = 0; each < HOST_IDS; ++each) {
        bool isLog = each == ORNAL_CB_LOG_MESSAGE || each == ORNAL_CB_LOG_BINARY || each == ORNAL_CB_LOG_EVENT;
        if ((id == -1 || id == each) && (!logOnly || isLog)) {
            int result = action(dispatcher, each, host, ornal_testhost_callback(each));
            if (result > worst) {
                worst = result;
            }
        }
    }
    return worst;
}

int ornal_testhost_register(OrnalTestHost* host, void* dispatcher, int id) {
    return forIds(host, dispatcher, id, ornal_bridge_register_callback);
}

int ornal_testhost_unregister(OrnalTestHost* host, void* dispatcher, int id) {
    return forIds(host, dispatcher, id, ornal_bridge_unregister_callback);
}

void ornal_testhost_set_result(OrnalTestHost* host, int id, int result) {
    /* Ids outside the array are ignored. */
    if (id < 0 || id >= HOST_IDS) {
        return;
    }
    pthread_mutex_lock(&host->mutex);
    host->results[id] = result;
    pthread_mutex_unlock(&host->mutex);
}

void ornal_testhost_answer_client_data(OrnalTestHost* host, bool answer, uint32_t clientType) {
    pthread_mutex_lock(&host->mutex);
    host->answerClientData = answer;
    host->clientType = clientType;
    pthread_mutex_unlock(&host->mutex);
}

void ornal_testhost_answer_client_value(OrnalTestHost* host, uint32_t clientValue) {
    pthread_mutex_lock(&host->mutex);
    /* Takes effect only together with ornal_testhost_answer_client_data, which switches the answer
       on. */
    host->clientValue = clientValue;
    pthread_mutex_unlock(&host->mutex);
}

void ornal_testhost_answer_device_ident(OrnalTestHost* host, char const* identification) {
    pthread_mutex_lock(&host->mutex);
    /* A null identification switches the answer off; longer ones are cut to 255 characters. */
    host->answerDeviceIdent = identification != NULL;
    snprintf(host->deviceIdent, sizeof host->deviceIdent, "%s", identification != NULL ? identification : "");
    pthread_mutex_unlock(&host->mutex);
}

void ornal_testhost_set_log_delay_ms(OrnalTestHost* host, unsigned int milliseconds) {
    pthread_mutex_lock(&host->mutex);
    host->logDelayMs = milliseconds;
    pthread_mutex_unlock(&host->mutex);
}

/* Walks the whole record, with mutex held by the caller. As id -1 matches any call, the calls
   stored under -1 cannot be counted separately. */
static size_t countLocked(OrnalTestHost const* host, int id) {
    size_t count = 0;
    for (size_t i = 0; i < host->callCount; ++i) {
        if (id == -1 || host->calls[i].id == id) {
            ++count;
        }
    }
    return count;
}

size_t ornal_testhost_call_count(OrnalTestHost* host, int id) {
    pthread_mutex_lock(&host->mutex);
    size_t count = countLocked(host, id);
    pthread_mutex_unlock(&host->mutex);
    return count;
}

bool ornal_testhost_get_call(OrnalTestHost* host, int id, size_t index, OrnalHostCall* out) {
    bool found = false;
    pthread_mutex_lock(&host->mutex);
    size_t seen = 0;
    for (size_t i = 0; i < host->callCount && !found; ++i) {
        if (id == -1 || host->calls[i].id == id) {
            /* seen counts the matching calls passed so far, so index counts within one id: for
               recorded ids 2, 5, 2, index 1 of id 2 is the third record. The record is copied out
               and stays valid after a clear; without a match out is left unchanged. */
            if (seen++ == index) {
                *out = host->calls[i];
                found = true;
            }
        }
    }
    pthread_mutex_unlock(&host->mutex);
    return found;
}

/* pthread_cond_timedwait wants an absolute time, and a condition with default attributes measures
   it on CLOCK_REALTIME. One deadline covers all wakeups of a wait, so unrelated changes do not
   prolong it. The nanoseconds must stay below one second: 1500 ms added to 10.7 s gives 11 s and
   1200000000 ns, which is carried to 12.2 s. */
static struct timespec deadlineAfter(unsigned int timeoutMs) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += (time_t)(timeoutMs / 1000);
    deadline.tv_nsec += (long)(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

/* Searches the stored text, so a fragment beyond the cut at 1023 characters is not found. The
   caller holds mutex. */
static bool hasLog(OrnalTestHost const* host, char const* fragment) {
    for (size_t i = 0; i < host->callCount; ++i) {
        if (host->calls[i].id == ORNAL_CB_LOG_MESSAGE && strstr(host->calls[i].text, fragment) != NULL) {
            return true;
        }
    }
    return false;
}

bool ornal_testhost_wait_calls(OrnalTestHost* host, int id, size_t count, unsigned int timeoutMs) {
    struct timespec deadline = deadlineAfter(timeoutMs);
    pthread_mutex_lock(&host->mutex);
    int waited = 0;
    /* Calls recorded before this function was entered count too, so a test waiting for new ones
       clears the record first or asks for a higher total. A count of 0 succeeds at once. */
    while (countLocked(host, id) < count && waited != ETIMEDOUT) {
        waited = pthread_cond_timedwait(&host->changed, &host->mutex, &deadline);
    }
    /* Counted again because the last call may have arrived just as the time ran out; the condition
       decides, not the timeout. */
    bool reached = countLocked(host, id) >= count;
    pthread_mutex_unlock(&host->mutex);
    return reached;
}

bool ornal_testhost_wait_log(OrnalTestHost* host, char const* fragment, unsigned int timeoutMs) {
    struct timespec deadline = deadlineAfter(timeoutMs);
    pthread_mutex_lock(&host->mutex);
    int waited = 0;
    while (!hasLog(host, fragment) && waited != ETIMEDOUT) {
        waited = pthread_cond_timedwait(&host->changed, &host->mutex, &deadline);
    }
    bool found = hasLog(host, fragment);
    pthread_mutex_unlock(&host->mutex);
    return found;
}

void ornal_testhost_clear(OrnalTestHost* host) {
    pthread_mutex_lock(&host->mutex);
    /* Forgets the calls but keeps their memory for reuse. Sent frames, queued events and stored
       NVM values are not touched. */
    host->callCount = 0;
    pthread_mutex_unlock(&host->mutex);
}

/* Unpacks the values in the order in which the ornal_testhost_raise functions packed them; the two
   sides have to be changed together. It runs without the mutex, so event handlers may call back
   into the host. */
static void runCommand(void* dispatcher, RaiseCommand const* command) {
    switch (command->kind) {
        case RAISE_EVENT:
            ornal_bridge_raise_event(dispatcher, command->code, command->data);
            break;
        case RAISE_NVM_CHANGE:
            ornal_bridge_raise_nvm_change(dispatcher, command->values[0], command->values[1]);
            break;
        case RAISE_NVM_RESULT:
            ornal_bridge_raise_nvm_result(dispatcher, command->values[0], command->values[1], command->values[2],
                                          command->values[3], command->values[4], (unsigned char*)command->data);
            break;
        case RAISE_IPC_MESSAGE:
            ornal_bridge_raise_ipc_message(dispatcher, command->values[0], command->values[1], command->values[2],
                                           command->message);
            break;
        case RAISE_IPC_STATUS:
            ornal_bridge_raise_ipc_status(dispatcher, command->values[0], command->status);
            break;
        case RAISE_ASYNC_RESPONSE:
            ornal_bridge_raise_async_response(dispatcher, command->code, command->values[0], command->data,
                                              command->flag);
            break;
        default:
            break;
    }
}

/* An IPC message takes its length from the entry, while an NVM result takes it from values[4]. The
   bytes belong to the entry and are freed right after this returns, so a receiver that needs them
   longer has to copy them. */
static void deliverQueued(void* dispatcher, QueuedEvent const* event) {
    switch (event->kind) {
        case QUEUED_IPC_MESSAGE:
            ornal_bridge_raise_ipc_message(dispatcher, event->values[0], event->values[1], event->length,
                                           event->bytes);
            break;
        case QUEUED_NVM_RESULT:
            ornal_bridge_raise_nvm_result(dispatcher, event->values[0], event->values[1], event->values[2],
                                          event->values[3], event->values[4], event->bytes);
            break;
        case QUEUED_NVM_CHANGE:
            ornal_bridge_raise_nvm_change(dispatcher, event->values[0], event->values[1]);
            break;
    }
}

/* Handles one command or one queued event per round, unlocking the mutex for the delivery itself.
   A pending command goes first, so a raise call can overtake queued events and a stop leaves them
   undelivered. An event already taken out, including its delay, is finished before the next
   command is looked at. */
static void* eventThreadMain(void* argument) {
    OrnalTestHost* host = argument;
    pthread_mutex_lock(&host->mutex);
    for (;;) {
        while (host->pending.kind == RAISE_NONE && host->queueHead == NULL) {
            pthread_cond_wait(&host->changed, &host->mutex);
        }
        if (host->pending.kind == RAISE_NONE) {
            QueuedEvent* event = host->queueHead;
            /* From here on the entry belongs to this thread alone, which is why it can be read and
               freed without the lock. */
            host->queueHead = event->next;
            if (host->queueHead == NULL) {
                host->queueTail = NULL;
            }
            /* Set under the same lock that removed the entry, so no waiter can see an empty queue
               and no delivery in between. */
            host->delivering = true;
            void* target = host->eventDispatcher;
            pthread_mutex_unlock(&host->mutex);
            if (event->delayMs > 0) {
                sleepMs(event->delayMs);
            }
            deliverQueued(target, event);
            free(event->bytes);
            free(event);
            pthread_mutex_lock(&host->mutex);
            host->delivering = false;
            /* Wakes ornal_testhost_wait_peer_idle, which may be waiting for just this delivery. */
            pthread_cond_broadcast(&host->changed);
            continue;
        }
        RaiseCommand command = host->pending;
        void* dispatcher = host->eventDispatcher;
        pthread_mutex_unlock(&host->mutex);
        if (command.kind != RAISE_STOP) {
            runCommand(dispatcher, &command);
        }
        pthread_mutex_lock(&host->mutex);
        /* The slot is emptied before done is announced. The next submit can then fill it without
           this thread wiping out the new command. */
        host->pending.kind = RAISE_NONE;
        host->done = true;
        pthread_cond_broadcast(&host->changed);
        if (command.kind == RAISE_STOP) {
            break;
        }
    }
    pthread_mutex_unlock(&host->mutex);
    return NULL;
}

/* Returns false when the thread is already running, which then keeps its first dispatcher, or when
   it cannot be created. Events queued earlier are not lost: the new thread starts with them. */
bool ornal_testhost_start_events(OrnalTestHost* host, void* dispatcher) {
    pthread_mutex_lock(&host->raiseMutex);
    bool started = false;
    if (!host->eventThreadRunning) {
        /* Written without mutex, which is sound because no event thread exists yet and
           pthread_create makes the values visible to the new one. */
        host->eventDispatcher = dispatcher;
        host->pending.kind = RAISE_NONE;
        started = pthread_create(&host->eventThread, NULL, eventThreadMain, host) == 0;
        host->eventThreadRunning = started;
    }
    pthread_mutex_unlock(&host->raiseMutex);
    return started;
}

unsigned long ornal_testhost_event_thread(OrnalTestHost* host) {
    pthread_mutex_lock(&host->raiseMutex);
    /* Converted in the same way as the thread in a recorded call, so a test can compare the two; 0
       means that no event thread is running. */
    unsigned long thread = host->eventThreadRunning ? (unsigned long)host->eventThread : 0UL;
    pthread_mutex_unlock(&host->raiseMutex);
    return thread;
}

/* Hands one command to the event thread and waits until it has run. */
static void submit(OrnalTestHost* host, RaiseCommand command) {
    /* Held until the command has run. There is a single pending slot, so a second raising thread
       has to wait here instead of overwriting it. The caller must not be the event thread, which
       alone can set done. */
    pthread_mutex_lock(&host->raiseMutex);
    /* Without an event thread the command is dropped and the call returns at once. This also lets
       a host that never started its events be destroyed. */
    if (host->eventThreadRunning) {
        pthread_mutex_lock(&host->mutex);
        /* Cleared before the command becomes visible; otherwise the value left by the previous
           command would end the wait below at once. */
        host->done = false;
        host->pending = command;
        pthread_cond_broadcast(&host->changed);
        while (!host->done) {
            pthread_cond_wait(&host->changed, &host->mutex);
        }
        pthread_mutex_unlock(&host->mutex);
        if (command.kind == RAISE_STOP) {
            /* The thread still has to unlock the mutex after setting done, so it is joined before
               the caller may free the host. */
            pthread_join(host->eventThread, NULL);
            host->eventThreadRunning = false;
        }
    }
    pthread_mutex_unlock(&host->raiseMutex);
}

static void stopEvents(OrnalTestHost* host) {
    RaiseCommand command;
    memset(&command, 0, sizeof command);
    command.kind = RAISE_STOP;
    submit(host, command);
}

/* Starts from zeroed fields, so a raise function sets just those that runCommand reads for its
   kind. */
static RaiseCommand commandOf(RaiseKind kind) {
    RaiseCommand command;
    memset(&command, 0, sizeof command);
    command.kind = kind;
    return command;
}

void ornal_testhost_raise_event(OrnalTestHost* host, int32_t eventType, void* data) {
    RaiseCommand command = commandOf(RAISE_EVENT);
    command.code = eventType;
    command.data = data;
    submit(host, command);
}

void ornal_testhost_raise_nvm_change(OrnalTestHost* host, uint32_t keyHigh, uint32_t keyLow) {
    RaiseCommand command = commandOf(RAISE_NVM_CHANGE);
    command.values[0] = keyHigh;
    command.values[1] = keyLow;
    submit(host, command);
}

void ornal_testhost_raise_nvm_result(OrnalTestHost* host, uint32_t commandCode, uint32_t result, uint32_t keyHigh,
                                     uint32_t keyLow, uint32_t length, unsigned char* data) {
    RaiseCommand command = commandOf(RAISE_NVM_RESULT);
    command.values[0] = commandCode;
    command.values[1] = result;
    command.values[2] = keyHigh;
    command.values[3] = keyLow;
    command.values[4] = length;
    command.data = data;
    submit(host, command);
}

void ornal_testhost_raise_ipc_message(OrnalTestHost* host, uint32_t peerAddress, uint32_t ownAddress,
                                      uint32_t length, unsigned char const* message) {
    RaiseCommand command = commandOf(RAISE_IPC_MESSAGE);
    command.values[0] = peerAddress;
    command.values[1] = ownAddress;
    command.values[2] = length;
    command.message = message;
    submit(host, command);
}

void ornal_testhost_raise_ipc_status(OrnalTestHost* host, uint32_t address, bool status) {
    RaiseCommand command = commandOf(RAISE_IPC_STATUS);
    command.values[0] = address;
    command.status = status;
    submit(host, command);
}

void ornal_testhost_raise_async_response(OrnalTestHost* host, int32_t code, uint32_t requestId, void* data,
                                         uint8_t flag) {
    RaiseCommand command = commandOf(RAISE_ASYNC_RESPONSE);
    command.code = code;
    command.values[0] = requestId;
    command.data = data;
    command.flag = flag;
    submit(host, command);
}

void ornal_testhost_set_no_callbacks(OrnalTestHost* host, bool noCallbacks) {
    pthread_mutex_lock(&host->mutex);
    /* Looked at during registering only; callbacks already registered stay in place. */
    host->noCallbacks = noCallbacks;
    pthread_mutex_unlock(&host->mutex);
}

void ornal_testhost_set_null_buffer(OrnalTestHost* host, bool nullBuffer) {
    pthread_mutex_lock(&host->mutex);
    host->nullBuffer = nullBuffer;
    pthread_mutex_unlock(&host->mutex);
}

size_t ornal_testhost_sent_frame_count(OrnalTestHost* host) {
    pthread_mutex_lock(&host->mutex);
    size_t count = host->frameCount;
    pthread_mutex_unlock(&host->mutex);
    return count;
}

bool ornal_testhost_sent_frame(OrnalTestHost* host, size_t index, unsigned char* out, uint32_t capacity,
                               uint32_t* length) {
    bool found = false;
    pthread_mutex_lock(&host->mutex);
    if (index < host->frameCount) {
        SentFrame const* frame = &host->frames[index];
        /* A frame longer than 4096 bytes may have been capped when it was recorded, so at most
           4096 bytes are read back from it. *length still gets the length sent, so a caller can
           notice that its copy is incomplete: 100 bytes sent with a capacity of 40 copy 40 and
           report 100. */
        uint32_t stored = frame->bytes != NULL ? frame->length : 0;
        if (stored > HOST_BUFFER_SIZE && frame->bytes != NULL) {
            stored = HOST_BUFFER_SIZE;
        }
        if (out != NULL && frame->bytes != NULL) {
            memcpy(out, frame->bytes, stored < capacity ? stored : capacity);
        }
        if (length != NULL) {
            *length = frame->length;
        }
        found = true;
    }
    pthread_mutex_unlock(&host->mutex);
    return found;
}

void ornal_testhost_peer_answer_registrations(OrnalTestHost* host, bool answerRegistrations) {
    pthread_mutex_lock(&host->mutex);
    host->answerRegistrations = answerRegistrations;
    pthread_mutex_unlock(&host->mutex);
}

void ornal_testhost_peer_send(OrnalTestHost* host, uint32_t peerAddress, uint32_t ownAddress,
                              unsigned char const* frame, uint32_t length) {
    uint32_t values[5] = {peerAddress, ownAddress, 0, 0, 0};
    pthread_mutex_lock(&host->mutex);
    /* The frame is copied, so the caller may reuse its buffer at once. An empty frame is delivered
       with a null pointer and length 0. */
    enqueueLocked(host, QUEUED_IPC_MESSAGE, values, frame, length, 0);
    pthread_mutex_unlock(&host->mutex);
}

bool ornal_testhost_wait_peer_idle(OrnalTestHost* host, unsigned int timeoutMs) {
    struct timespec deadline = deadlineAfter(timeoutMs);
    pthread_mutex_lock(&host->mutex);
    int waited = 0;
    /* An empty queue alone is not enough, as the last entry is removed before its delay and
       delivery. If the event thread was not started, queued entries stay and this ends in the
       timeout. */
    while ((host->queueHead != NULL || host->delivering) && waited != ETIMEDOUT) {
        waited = pthread_cond_timedwait(&host->changed, &host->mutex, &deadline);
    }
    bool idle = host->queueHead == NULL && !host->delivering;
    pthread_mutex_unlock(&host->mutex);
    return idle;
}

void ornal_testhost_nvm_enable(OrnalTestHost* host, bool enabled) {
    pthread_mutex_lock(&host->mutex);
    /* Switching the NVM off keeps the stored values. Commands are then still recorded and get the
       configured result, but no result event follows. */
    host->nvmEnabled = enabled;
    pthread_mutex_unlock(&host->mutex);
}

void ornal_testhost_nvm_set_delay_ms(OrnalTestHost* host, unsigned int milliseconds) {
    pthread_mutex_lock(&host->mutex);
    /* The delay is copied into an event when it is queued, so events already waiting keep the
       earlier one. */
    host->nvmDelayMs = milliseconds;
    pthread_mutex_unlock(&host->mutex);
}

void ornal_testhost_nvm_fail_next(OrnalTestHost* host, unsigned int failCount, int32_t failResult) {
    pthread_mutex_lock(&host->mutex);
    /* Replaces what is left of an earlier count instead of adding to it; 0 cancels planned
       failures. */
    host->nvmFailCount = failCount;
    host->nvmFailResult = failResult;
    pthread_mutex_unlock(&host->mutex);
}

void ornal_testhost_nvm_store(OrnalTestHost* host, uint32_t keyHigh, uint32_t keyLow, unsigned char const* data,
                              uint32_t length) {
    pthread_mutex_lock(&host->mutex);
    storeNvmLocked(host, keyHigh, keyLow, data, length);
    pthread_mutex_unlock(&host->mutex);
}

void ornal_testhost_nvm_change(OrnalTestHost* host, uint32_t keyHigh, uint32_t keyLow, unsigned char const* data,
                               uint32_t length) {
    uint32_t values[5] = {keyHigh, keyLow, 0, 0, 0};
    pthread_mutex_lock(&host->mutex);
    /* Stored before the event is queued and under the same lock, so a read made in reaction to the
       change finds the new value. */
    storeNvmLocked(host, keyHigh, keyLow, data, length);
    enqueueLocked(host, QUEUED_NVM_CHANGE, values, NULL, 0, host->nvmDelayMs);
    pthread_mutex_unlock(&host->mutex);
}

long ornal_testhost_nvm_read(OrnalTestHost* host, uint32_t keyHigh, uint32_t keyLow, unsigned char* out,
                             uint32_t capacity) {
    long length = -1;
    pthread_mutex_lock(&host->mutex);
    NvmEntry const* entry = *findNvmLocked(host, keyHigh, keyLow);
    if (entry != NULL) {
        /* Returns the full stored length even if fewer bytes fit: 10 stored bytes with a capacity
           of 4 copy 4 and return 10. Passing a null out just asks for the length. */
        length = (long)entry->length;
        if (out != NULL) {
            memcpy(out, entry->bytes, entry->length < capacity ? entry->length : capacity);
        }
    }
    pthread_mutex_unlock(&host->mutex);
    return length;
}
