#ifndef ORNAL_OEMINTERFACE_OEMDISPATCHERSYNCCALLDEFINITIONS_H
#define ORNAL_OEMINTERFACE_OEMDISPATCHERSYNCCALLDEFINITIONS_H

// The synchronous calls into the host: each runs every callback registered
// under its id, in registration order, on the calling thread, and returns
// when all have returned. Any thread may call; the host's callbacks must be
// callable from any thread. Log texts (the calls' traces and timings, and
// the framework's lines through callLogMessage) go through the log thread
// that this base owns (m_logThread, joined by the dispatcher's destruction).

#include "OEMInterface/OEMDispatcherInterfaces.h"
#include "OEMInterface/OEMLogMessageHandler.h"

#include <Poco/Thread.h>

#include <memory>
#include <sstream>
#include <string>

namespace OEMInterface {

class OEMDispatcherSyncCallDefinitions : public IOEMDispatcher, public IVisitor {
public:
    OEMDispatcherSyncCallDefinitions();
    ~OEMDispatcherSyncCallDefinitions() override;

    // 0 when at least one callback returned 0, else 1 (also without any).
    _tag_ornal_ipc_results callIPCAcquireMessageBuffer(unsigned int size, unsigned char** buffer);
    _tag_ornal_ipc_results callIPCSendMessage(unsigned int peerAddress, unsigned int ownAddress, unsigned int length,
                                              unsigned char const* message);
    // Queues the text for the LogMessage callbacks (id 2) on the log thread.
    // text must not be null.
    void callLogMessage(_tag_ornal_log_levels level, char const* text);
    // The same for a text of any bytes: the host takes a C string, so every
    // byte that would cut or break the line (a NUL among them) is escaped;
    // a final newline, the interface's own line end, stays.
    void callLogMessage(_tag_ornal_log_levels level, std::string const& text);
    void callLogBinary(_tag_ornal_log_levels level, unsigned char const* data, unsigned int length);
    void callLogEvent(char const* first, char const* second, char const* third, unsigned short number);
    _tag_Ornal_nvm_results callNVMCommand(_tag_nvm_cmd command, unsigned int keyHigh, unsigned int keyLow,
                                          unsigned int length, unsigned char* data);
    void callSyncRequest(unsigned int requestType, void const* request, void* response);
    void callSendEvent(SendEventType_t eventType, void const* eventData);

    void callSyncRequestGetPSKIdentityHint(Ornal_Ifc_IdentityHint_t* response);
    void callSyncRequestGetPSKClientIdentity(Ornal_Ifc_ClientIdentity_RequestByClient_t* response);
    void callSyncRequestGetPSKByClientIdentity(Ornal_Ifc_ClientIdentity_t const* request,
                                               Ornal_Ifc_PSKData_t* response);
    void callSyncRequestGetClientType(Ornal_Ifc_PortTuple_t const* request, Ornal_Ifc_ClientData_t* response);
    void callSyncRequestGetClientContext(Ornal_Ifc_PortTuple_t const* request, Ornal_Ifc_ClientContext_t* response);
    void callSyncRequestGetClientDeviceIdentification(Ornal_Ifc_PortTuple_t const* request,
                                                      Ornal_Ifc_ClientDeviceIdent_t* response);
    void callSyncRequestSystemRequest_GetRandomBytes(unsigned char* request, Ornal_Ifc_RandomBytes_t* response);
    void callSyncRequestSystemRequest_GetSystemUptime(Ornal_Ifc_SystemUptime_t* response);
    void callSyncRequestSystemRequest_GetVehicleTime(Ornal_Ifc_SystemVehicleTime_t* response);
    void callSyncRequestSystemRequest_ReadFile(Ornal_Ifc_Filetype_t const* request, Ornal_Ifc_File_t* response);
    void callSyncRequestSystemRequest_WriteFile(Ornal_Ifc_File_t const* request, Ornal_Ifc_Filestate_t* response);
    void callSyncRequestSystemRequest_GetExternalIP(Ornal_Ifc_IPAddress_t* response);

    void callSendEventReadyForReceivingEvents();
    void callSendEventServiceRunningState(Ornal_Ifc_ServiceRunningState_t const& state);
    void callSendEventPerformanceMarkerEvent(Ornal_Ifc_PerformanceMarkerEvent_t const& marker);

protected:
    // Shuts the log handler down and waits up to 5000 ms for the log thread.
    void stopLogThread();

    // Shared with the log thread's runnable, so that a thread that outlives
    // the bounded waits never runs on a freed handler.
    std::shared_ptr<OEMLogMessageHandler> m_logHandler;
    Poco::Thread m_logThread;

private:
    void trace(char const* callbackName);
    void typedSyncRequest(char const* callbackName, unsigned int requestType, void const* request, void* response);
};

// Collects one message and hands it, with its final newline, to the owner's
// callLogMessage when it goes out of scope.
template <class Owner>
class Scoped_logger {
public:
    Scoped_logger(Owner* owner, _tag_ornal_log_levels level) : m_level(level), m_owner(owner) {}
    ~Scoped_logger() {
        if (m_owner != nullptr) {
            m_owner->callLogMessage(m_level, m_stream.str());
        }
    }
    Scoped_logger(const Scoped_logger&) = delete;
    Scoped_logger& operator=(const Scoped_logger&) = delete;

    std::ostream& stream() { return m_stream; }

private:
    std::stringstream m_stream;
    _tag_ornal_log_levels m_level;
    Owner* m_owner;
};

}  // namespace OEMInterface

#endif
