/*
 * Passes calls from the library on to the callbacks the host has registered. Requests, events,
 * IPC, NVM and binary log calls run in the caller's thread, one callback after another, and return
 * when the last one has finished. Text log lines take another path: they are queued together with
 * the callbacks that shall get them, and a log thread owned by this object delivers them. That
 * thread starts in the constructor and is stopped in the destructor, and both sides share the
 * message handler.
 */
#include "OEMInterface/OEMDispatcherSyncCallDefinitions.h"

#include "log_text/LineSafe.h"

#include <Poco/Stopwatch.h>

namespace OEMInterface {

namespace {

// Runs every callback of one id, in registration order: each entry is
// visited right before its callback is called with the id's function type.
template <class Fn, class Call>
void forEachCallback(IOEMDispatcher& registry, IVisitor& visitor, CallbackID_t id, Call call) {
    // The loop runs over its own list, so a callback that registers or removes others does not
    // change the pass under way. With nothing registered for the id, call is not run at all.
    const CallbackEntries entries = registry.snapshotCallbacks(id);
    for (const auto& entry : entries) {
        visitor.visitCall(entry);
        call(CallbackEntry<Fn>::fromRegistry(entry));
    }
}

// The time a call takes, in milliseconds as single precision.
template <class Call>
float timed(Call call) {
    // The stopwatch counts microseconds, so 2500 becomes 2.5 ms. An exception from the call passes
    // through and no time is returned.
    Poco::Stopwatch watch;
    watch.start();
    call();
    const Poco::Timestamp::TimeDiff micros = watch.elapsed();
    watch.stop();
    return static_cast<float>(micros) / 1000.0f;
}

// One success is enough: callbacks that return 1, 0 and 1 give 0. When none succeeded the result
// is 1, and that includes the case that no callback is registered, since the caller's flag then
// keeps its initial false.
template <class Result>
Result aggregate(bool anySucceeded) {
    return static_cast<Result>(anySucceeded ? 0 : 1);
}

}  // namespace

OEMDispatcherSyncCallDefinitions::OEMDispatcherSyncCallDefinitions()
    : m_logHandler(std::make_shared<OEMLogMessageHandler>()) {
    // Running before the thread starts: lines logged from now on are kept,
    // and a shutdown that comes before the thread runs is not missed.
    m_logHandler->start();
    // The thread's function holds its own reference to the handler instead of this. If the join in
    // stopLogThread() times out, the handler still exists for as long as run() uses it.
    std::shared_ptr<OEMLogMessageHandler> handler = m_logHandler;
    m_logThread.startFunc([handler] { handler->run(); });
}

OEMDispatcherSyncCallDefinitions::~OEMDispatcherSyncCallDefinitions() {
    stopLogThread();
}

// shutdown() must come before the join, because run() otherwise stays blocked waiting for the next
// line. It also empties the queue, so lines not yet taken by the log thread are not delivered. The
// join waits at most 5000 ms, which bounds the wait when a host callback does not return. Once the
// thread has ended, another call does nothing.
void OEMDispatcherSyncCallDefinitions::stopLogThread() {
    if (m_logThread.isRunning()) {
        m_logHandler->shutdown();
        m_logThread.tryJoin(5000);
    }
}

// The common path of the typed requests below. The name is used only for the trace line; the host
// tells requests apart by requestType. Both pointers lose their type here, so each wrapper must
// pair the number with the structures that belong to it: the compiler cannot check this.
void OEMDispatcherSyncCallDefinitions::typedSyncRequest(char const* callbackName, unsigned int requestType,
                                                        void const* request, void* response) {
    trace(callbackName);
    callSyncRequest(requestType, request, response);
}

void OEMDispatcherSyncCallDefinitions::trace(char const* callbackName) {
    Scoped_logger<OEMDispatcherSyncCallDefinitions> log(this, ORNAL_LOG_LEVEL_TRACE);
    log.stream() << "Trace: " << "Calling sync OEM callback '" << callbackName << "'." << '\n';
}

// Each registered callback is called, also after one has succeeded, and all get the same size and
// buffer pointer. A callback reports success with 0.
_tag_ornal_ipc_results OEMDispatcherSyncCallDefinitions::callIPCAcquireMessageBuffer(unsigned int size,
                                                                                    unsigned char** buffer) {
    trace("IPCAcquireMessageBuffer");
    bool succeeded = false;
    forEachCallback<Ornal_Ifc_IPCAcquireMessageBuffer_fn>(*this, *this, ORNAL_CB_IPC_ACQUIRE_MESSAGE_BUFFER,
                                                          [&](const auto& entry) {
                                                              if (entry.m_callback(entry.m_ctx, size, buffer) == 0) {
                                                                  succeeded = true;
                                                              }
                                                          });
    return aggregate<_tag_ornal_ipc_results>(succeeded);
}

// The peer's address goes before the own one; both are plain unsigned integers, so swapping them
// compiles without complaint. The message goes to each registered callback, and one that returns 0
// makes the whole call a success.
_tag_ornal_ipc_results OEMDispatcherSyncCallDefinitions::callIPCSendMessage(unsigned int peerAddress,
                                                                           unsigned int ownAddress,
                                                                           unsigned int length,
                                                                           unsigned char const* message) {
    trace("IPCSendMessage");
    bool succeeded = false;
    forEachCallback<Ornal_Ifc_IPCSendMessage_fn>(
        *this, *this, ORNAL_CB_IPC_SEND_MESSAGE, [&](const auto& entry) {
            if (entry.m_callback(entry.m_ctx, peerAddress, ownAddress, length, message) == 0) {
                succeeded = true;
            }
        });
    return aggregate<_tag_ornal_ipc_results>(succeeded);
}

// The callbacks are collected now, not at delivery: a line goes to those registered when it was
// logged. The caller does not wait for the host, but a line can still be dropped when the queue is
// full or the handler has been shut down. There is no trace() here as in the other calls, since a
// trace is itself a log line.
void OEMDispatcherSyncCallDefinitions::callLogMessage(_tag_ornal_log_levels level, char const* text) {
    Poco::AutoPtr<OEMLogMsg> message(new OEMLogMsg(text, level, snapshotCallbacks(ORNAL_CB_LOG_MESSAGE)));
    m_logHandler->enqueueMessage(message);
}

// Keeps one log call on one line. A line break at the very end is the normal end of a line and is
// left out of the check; those inside the text are escaped. For example "a\nb\n" has a body of 3
// characters and becomes "a\x0ab" plus the final line break.
void OEMDispatcherSyncCallDefinitions::callLogMessage(_tag_ornal_log_levels level, std::string const& text) {
    const bool ended = !text.empty() && text.back() == '\n';
    const std::size_t body = ended ? text.size() - 1 : text.size();
    // Text that needs no change is passed on without building a second string.
    if (log_text::IsLineSafe(text.data(), body)) {
        callLogMessage(level, text.c_str());
        return;
    }
    std::string line;
    log_text::AppendLineSafe(line, text.data(), body);
    if (ended) {
        line += '\n';
    }
    // The overload takes a C string, which ends at the first NUL. Escaping has turned a NUL inside
    // the text into the characters \x00, so the rest of the line is not cut off.
    callLogMessage(level, line.c_str());
}

// Unlike text lines, binary data is not queued: the callbacks read the caller's bytes directly,
// before this method returns.
void OEMDispatcherSyncCallDefinitions::callLogBinary(_tag_ornal_log_levels level, unsigned char const* data,
                                                     unsigned int length) {
    trace("LogBinary");
    forEachCallback<Ornal_Ifc_LogBinary_fn>(*this, *this, ORNAL_CB_LOG_BINARY, [&](const auto& entry) {
        entry.m_callback(entry.m_ctx, 0, level, data, length);
    });
}

void OEMDispatcherSyncCallDefinitions::callLogEvent(char const* first, char const* second, char const* third,
                                                    unsigned short number) {
    trace("LogEvent");
    forEachCallback<Ornal_Ifc_LogEvent_fn>(*this, *this, ORNAL_CB_LOG_EVENT, [&](const auto& entry) {
        entry.m_callback(entry.m_ctx, first, second, third, number);
    });
}

// Returns success if at least one callback returned 0. Results of single callbacks are not kept,
// so a mix of failure and success looks like success to the caller.
_tag_Ornal_nvm_results OEMDispatcherSyncCallDefinitions::callNVMCommand(_tag_nvm_cmd command, unsigned int keyHigh,
                                                                       unsigned int keyLow, unsigned int length,
                                                                       unsigned char* data) {
    trace("NVMCommand");
    bool succeeded = false;
    forEachCallback<Ornal_Ifc_NVMCommand_fn>(*this, *this, ORNAL_CB_NVM_COMMAND, [&](const auto& entry) {
        _tag_Ornal_nvm_results result = ORNAL_NVM_FAILED;
        // The lambda writes result by reference, because timed() itself returns only the duration.
        // The time is taken before the log line is made, so logging does not count in dt.
        const float dt = timed([&] { result = entry.m_callback(entry.m_ctx, command, keyHigh, keyLow, length, data); });
        Scoped_logger<OEMDispatcherSyncCallDefinitions> log(this, ORNAL_LOG_LEVEL_INFO);
        log.stream() << "Info: " << "callNVMCommand" << " - " << "OEM callNVMCommand callback" << " - dt: " << dt
                     << " ms" << '\n';
        if (result == 0) {
            succeeded = true;
        }
    });
    return aggregate<_tag_Ornal_nvm_results>(succeeded);
}

// There is no result to aggregate: the caller learns the outcome only from what the callbacks
// write to response. With no callback registered, response stays as it was, so a caller who must
// notice that has to set it beforehand. Several callbacks get the same response one after another.
void OEMDispatcherSyncCallDefinitions::callSyncRequest(unsigned int requestType, void const* request,
                                                       void* response) {
    forEachCallback<Ornal_Ifc_SyncRequest_fn>(*this, *this, ORNAL_CB_SYNC_REQUEST, [&](const auto& entry) {
        const float dt = timed([&] { entry.m_callback(entry.m_ctx, requestType, request, response); });
        Scoped_logger<OEMDispatcherSyncCallDefinitions> log(this, ORNAL_LOG_LEVEL_INFO);
        log.stream() << "Info: " << "callSyncRequest" << " - " << "OEM callSyncRequest callback for type "
                     << requestType << " - dt: " << dt << " ms" << '\n';
    });
}

// Events carry data one way and give no result. The data pointer may be null for events without
// data, as in callSendEventReadyForReceivingEvents(). The type goes to the host as unsigned int
// and into the log line as int.
void OEMDispatcherSyncCallDefinitions::callSendEvent(SendEventType_t eventType, void const* eventData) {
    forEachCallback<Ornal_Ifc_SendEvent_fn>(*this, *this, ORNAL_CB_SEND_EVENT, [&](const auto& entry) {
        const float dt =
            timed([&] { entry.m_callback(entry.m_ctx, static_cast<unsigned int>(eventType), eventData); });
        Scoped_logger<OEMDispatcherSyncCallDefinitions> log(this, ORNAL_LOG_LEVEL_INFO);
        log.stream() << "Info: " << "callSendEvent" << " - " << "OEM callSendEvent callback for eventType "
                     << static_cast<int>(eventType) << " - dt: " << dt << " ms" << '\n';
    });
}

// Requests without input pass nullptr as the request, so the host's callback must go by the
// request type before it reads that pointer.
void OEMDispatcherSyncCallDefinitions::callSyncRequestGetPSKIdentityHint(Ornal_Ifc_IdentityHint_t* response) {
    typedSyncRequest("GetPSKIdentityHint", ORNAL_REQ_GET_PSK_IDENTITY_HINT, nullptr, response);
}

void OEMDispatcherSyncCallDefinitions::callSyncRequestGetPSKClientIdentity(
    Ornal_Ifc_ClientIdentity_RequestByClient_t* response) {
    typedSyncRequest("GetPSKClientIdentity", ORNAL_REQ_GET_PSK_CLIENT_IDENTITY, nullptr, response);
}

void OEMDispatcherSyncCallDefinitions::callSyncRequestGetPSKByClientIdentity(Ornal_Ifc_ClientIdentity_t const* request,
                                                                             Ornal_Ifc_PSKData_t* response) {
    typedSyncRequest("GetPSKByClientIdentity", ORNAL_REQ_GET_PSK_BY_CLIENT_IDENTITY, request, response);
}

// The trace line and the request id say GetClientData, not the name of this method; search the log
// for that name.
void OEMDispatcherSyncCallDefinitions::callSyncRequestGetClientType(Ornal_Ifc_PortTuple_t const* request,
                                                                    Ornal_Ifc_ClientData_t* response) {
    typedSyncRequest("GetClientData", ORNAL_REQ_GET_CLIENT_DATA, request, response);
}

void OEMDispatcherSyncCallDefinitions::callSyncRequestGetClientContext(Ornal_Ifc_PortTuple_t const* request,
                                                                       Ornal_Ifc_ClientContext_t* response) {
    typedSyncRequest("GetClientContext", ORNAL_REQ_GET_CLIENT_CONTEXT, request, response);
}

// Here too the logged name differs from the method's: it is GetExternalClientDeviceIdentification.
void OEMDispatcherSyncCallDefinitions::callSyncRequestGetClientDeviceIdentification(
    Ornal_Ifc_PortTuple_t const* request, Ornal_Ifc_ClientDeviceIdent_t* response) {
    typedSyncRequest("GetExternalClientDeviceIdentification", ORNAL_REQ_GET_EXTERNAL_CLIENT_DEVICE_IDENTIFICATION, request, response);
}

// The request pointer is not const here, but it is passed on as void const*, like the other
// requests.
void OEMDispatcherSyncCallDefinitions::callSyncRequestSystemRequest_GetRandomBytes(unsigned char* request,
                                                                                   Ornal_Ifc_RandomBytes_t* response) {
    typedSyncRequest("SystemRequest_GetRandomBytes", ORNAL_REQ_SYSTEM_GET_RANDOM_BYTES, request, response);
}

void OEMDispatcherSyncCallDefinitions::callSyncRequestSystemRequest_GetSystemUptime(Ornal_Ifc_SystemUptime_t* response) {
    typedSyncRequest("SystemRequest_GetSystemUptime", ORNAL_REQ_SYSTEM_GET_SYSTEM_UPTIME, nullptr, response);
}

void OEMDispatcherSyncCallDefinitions::callSyncRequestSystemRequest_GetVehicleTime(
    Ornal_Ifc_SystemVehicleTime_t* response) {
    typedSyncRequest("SystemRequest_GetVehicleTime", ORNAL_REQ_SYSTEM_GET_VEHICLE_TIME, nullptr, response);
}

void OEMDispatcherSyncCallDefinitions::callSyncRequestSystemRequest_ReadFile(Ornal_Ifc_Filetype_t const* request,
                                                                             Ornal_Ifc_File_t* response) {
    typedSyncRequest("SystemRequest_ReadFile", ORNAL_REQ_SYSTEM_READ_FILE, request, response);
}

// The file structure is the request here, while it is the response when reading; the answer to a
// write is a file state.
void OEMDispatcherSyncCallDefinitions::callSyncRequestSystemRequest_WriteFile(Ornal_Ifc_File_t const* request,
                                                                              Ornal_Ifc_Filestate_t* response) {
    typedSyncRequest("SystemRequest_WriteFile", ORNAL_REQ_SYSTEM_WRITE_FILE, request, response);
}

void OEMDispatcherSyncCallDefinitions::callSyncRequestSystemRequest_GetExternalIP(Ornal_Ifc_IPAddress_t* response) {
    typedSyncRequest("SystemRequest_GetExternalIP", ORNAL_REQ_SYSTEM_GET_EXTERNAL_IP, nullptr, response);
}

void OEMDispatcherSyncCallDefinitions::callSendEventReadyForReceivingEvents() {
    trace("EventReadyForReceivingEvents");
    callSendEvent(ORNAL_EVENT_READY_FOR_RECEIVING_EVENTS, nullptr);
}

// The host gets the address of the caller's object, not a copy. This works without further care in
// the caller because the callbacks run before the method returns.
void OEMDispatcherSyncCallDefinitions::callSendEventServiceRunningState(Ornal_Ifc_ServiceRunningState_t const& state) {
    trace("EventServiceRunningState");
    callSendEvent(ORNAL_EVENT_SERVICE_RUNNING_STATE, &state);
}

void OEMDispatcherSyncCallDefinitions::callSendEventPerformanceMarkerEvent(
    Ornal_Ifc_PerformanceMarkerEvent_t const& marker) {
    trace("PerformanceMarkerEvent");
    callSendEvent(ORNAL_EVENT_PERFORMANCE_MARKER, &marker);
}

}  // namespace OEMInterface
