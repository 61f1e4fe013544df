#ifndef ORNAL_OEMINTERFACE_OEMDISPATCHER_H
#define ORNAL_OEMINTERFACE_OEMDISPATCHER_H

// The one object through which the web framework reaches its host. The host
// creates it, publishes it in the service locator as a
// Poco::SharedPtr<OEMInterface::OEMDispatcher> and registers its C callbacks
// by id (OEMHostInterface.h). The framework calls the host through the sync
// calls and binds to the host's events through the binding factory; whoever
// delivers the host's events notifies the public events below on its own
// thread.
//
// Creating the first dispatcher connects the framework's log channel to the
// host: from then on every framework log line goes to the LogMessage
// callbacks of the dispatcher registered in the root service locator.
//
// Threads: registering, unregistering and the calls may come from any
// thread (the registry has its own lock and the calls work on a copy). The
// destructor tells every binding first, then stops the log thread (queued
// lines are discarded; at most 2 x 5000 ms for a host log callback that
// blocks); it must not run on the log thread. A host's callbacks and
// contexts must outlive the dispatcher: queued log lines carry a copy of the
// LogMessage callbacks registered when they were queued.

#include "OEMInterface/OEMDispatcherAsyncCallDefinitions.h"
#include "OEMInterface/OEMDispatcherInterfaces.h"
#include "OEMInterface/OEMDispatcherSyncCallDefinitions.h"
#include "OEMInterface/OEMPayloads.h"

#include <Poco/BasicEvent.h>

#include <map>
#include <mutex>

namespace OEMInterface {

class OEMDispatcher : public OEMDispatcherAsyncCallDefinitions,
                      public FunctorOEMCallbackCaller,
                      public OEMDispatcherSyncCallDefinitions {
public:
    OEMDispatcher();
    ~OEMDispatcher() override;

    OEMDispatcher(const OEMDispatcher&) = delete;
    OEMDispatcher& operator=(const OEMDispatcher&) = delete;

    // 0 on success, also when the same context and callback are already
    // registered under id; 2 for a null context or callback.
    int registerCallback(CallbackID_t id, void const* context, void const* callback);
    // 0 when the entry was registered under id and is removed, else 2.
    int unregisterCallback(CallbackID_t id, void const* context, void const* callback);
    CallbackEntries getCallbacks(CallbackID_t id) override;
    CallbackEntries snapshotCallbacks(CallbackID_t id) override;
    void clearCallbacks();
    // Reports an asynchronous-request callback (id 7) called outside a
    // request.
    void visitCall(CallbackEntry<void const*> const& entry) override;

    Poco::BasicEvent<AsyncResponsePayload<void>> m_asyncResponseEvent;
    Poco::BasicEvent<NVMChangePayload> m_nvmChangeEvent;
    Poco::BasicEvent<NVMResultPayload> m_nvmResultEvent;
    Poco::BasicEvent<ReceiveEventPayload<void>> m_receiveEventEvent;
    Poco::BasicEvent<IPCReceiveMessagePayload> m_ipcReceiveMessageEvent;
    Poco::BasicEvent<IPCStatusPayload> m_ipcStatusEvent;
    // Notified first thing in the destructor; every binding listens.
    Poco::BasicEvent<OEMDispatcher*> m_dispatcherDestroyedEvent;

private:
    // False, with the error line, for a null context or callback.
    bool validArguments(void const* context, void const* callback, char const* action);

    // Guards m_callbacks; never held while a callback runs or a line is
    // logged.
    std::mutex m_registryMutex;
    std::map<CallbackID_t, CallbackEntries> m_callbacks;
};

}  // namespace OEMInterface

#endif
