/*
 * Runs the life cycle of a mapping service's data handler and passes outside events on to the
 * worker of m_messageSync. notifyStartup starts the worker and binds the events; notifyShutDown
 * queues a shutdown message and returns only when the worker has stopped. IPC status changes go
 * through m_callSync, while diagnosis events are queued as messages. The process...Sync methods
 * lead from there to the service's own handling.
 */
#include "Ornal/Mapping/MappingServiceDataHandler.h"

#include "Global/ServiceLocator.h"
#include "Logging/Log.h"
#include "Ornal/Mapping/DataHandler/DiagnosisDataHandler.h"
#include "Ornal/Mapping/MappingServiceDataMessages.h"
#include "Ornal/Util/CallSync.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/Thread.h>

namespace Ornal {
namespace Mapping {

// Starts and binds nothing yet; that is left to notifyStartup.
MappingServiceDataHandler::MappingServiceDataHandler()
    : m_oemDispatcher(nullptr),
      m_callTarget(this),
      m_callSync(new Util::CallSync(m_messageSync)),
      m_quorelFrequencyReducer(*this),
      m_started(false) {}

MappingServiceDataHandler::~MappingServiceDataHandler() {
    unregisterDiagnosisCallbacks();
    // An owner that skipped notifyShutDown must not leave the dispatcher
    // calling into a destroyed handler.
    if (m_started && m_oemDispatcher != nullptr) {
        m_oemDispatcher->m_ipcStatusEvent -=
            Poco::delegate(this, &MappingServiceDataHandler::receiveIPCStatusChanged);
    }
}

Util::MessageSync& MappingServiceDataHandler::getMessageSync() {
    return m_messageSync;
}

// The worker is started before any event is bound, so that an event arriving at once finds a
// running queue.
void MappingServiceDataHandler::notifyStartup() {
    getMessageSync().start();
    // Set before the dispatcher lookup that may throw: notifyShutDown does nothing without this
    // flag, and the worker is running by now and must still be stoppable.
    m_started = true;

    // The raw pointer is taken from m_oemDispatcherRef, so the two must be changed together.
    m_oemDispatcherRef = ApplicationServices::getService<OEMInterface::OEMDispatcher>();
    m_oemDispatcher = m_oemDispatcherRef.get();
    if (m_oemDispatcher == nullptr) {
        ORNAL_LOG_FATAL("missing oemdispatcher");
        throw Poco::NullPointerException("Invalid OEMDispatcher");
    }
    m_oemDispatcher->m_ipcStatusEvent +=
        Poco::delegate(this, &MappingServiceDataHandler::receiveIPCStatusChanged);
    registerDiagnosisCallbacks();
    serviceStarted();
}

// A call before startup or a second call returns at once. It must not be made on the worker, which
// could not stop while it waits here for itself. The status event is unbound first, so that no new
// status changes come in during the shutdown.
void MappingServiceDataHandler::notifyShutDown() {
    if (!m_started) {
        return;
    }
    if (m_oemDispatcher != nullptr) {
        m_oemDispatcher->m_ipcStatusEvent -=
            Poco::delegate(this, &MappingServiceDataHandler::receiveIPCStatusChanged);
    }
    // Priority 10 overtakes everything still queued; once it has run the
    // queue is closed and those messages are never processed.
    // Refused when the worker is stopping already (its queue is closed):
    // then too, this returns only once it has stopped.
    Poco::AutoPtr<Util::DataMessageBase> message(new ShutdownDataMessage(this));
    getMessageSync().enqueueDataMessage(message, Util::MESSAGE_PRIO_HIGH);
    while (getMessageSync().isRunning()) {
        Poco::Thread::sleep(200);
    }
    m_started = false;
}

// The order matters: diagnosis events are cut off first, then the service cleans up while the
// message queue has not yet been stopped, and the stop that ends the wait in notifyShutDown comes
// last.
void MappingServiceDataHandler::processShutDownSync() {
    unregisterDiagnosisCallbacks();
    processServiceShutDownSync();
    getMessageSync().stop();
}

void MappingServiceDataHandler::receiveIPCStatusChanged(OEMInterface::IPCStatusPayload& status) {
    if (m_callTarget == nullptr) {
        return;
    }
    // On the worker itself the change is handled directly instead of being passed through its own
    // queue. Without m_callSync it is handled directly too, on whichever thread raised the event.
    if (!m_callSync || Poco::Thread::currentTid() == m_messageSync.getWorkerTID()) {
        m_callTarget->processIPCStatusChangedSync(status);
        return;
    }
    m_callSync->call(m_callTarget, &MappingServiceDataHandler::processIPCStatusChangedSync,
                     static_cast<const OEMInterface::IPCStatusPayload&>(status), Util::MESSAGE_PRIO_NORMAL);
}

void MappingServiceDataHandler::processIPCStatusChangedSync(const OEMInterface::IPCStatusPayload& status) {
    handleIPCStatusChanged(status.address, status.status);
}

void MappingServiceDataHandler::registerDiagnosisCallbacks() {
    Poco::SharedPtr<DataHandler::DiagnosisDataHandler> diagnosis =
        ApplicationServices::getService<DataHandler::DiagnosisDataHandler>();
    // Binding the same handler again is skipped, so its events do not arrive twice. If the locator
    // has none, an existing binding stays as it is; a different handler replaces the old one.
    if (!diagnosis || diagnosis == m_diagnosisHandler) {
        return;
    }
    unregisterDiagnosisCallbacks();
    diagnosis->diagnosticDataChanged +=
        Poco::delegate(this, &MappingServiceDataHandler::receiveDiagnosticDataChanged);
    diagnosis->diagnosticDataWritten +=
        Poco::delegate(this, &MappingServiceDataHandler::receiveDiagnosticDataWritten);
    m_diagnosisHandler = diagnosis;
}

void MappingServiceDataHandler::unregisterDiagnosisCallbacks() {
    // The one bound to, not whatever the locator holds by now: a handler
    // left bound would call into this one after it is gone.
    Poco::SharedPtr<DataHandler::DiagnosisDataHandler> diagnosis = m_diagnosisHandler;
    // The local pointer keeps the diagnosis handler alive until both delegates are removed.
    // Clearing the member makes a repeated call harmless, as when the destructor follows
    // processShutDownSync.
    m_diagnosisHandler = nullptr;
    if (!diagnosis) {
        return;
    }
    diagnosis->diagnosticDataChanged -=
        Poco::delegate(this, &MappingServiceDataHandler::receiveDiagnosticDataChanged);
    diagnosis->diagnosticDataWritten -=
        Poco::delegate(this, &MappingServiceDataHandler::receiveDiagnosticDataWritten);
}

// Runs on the thread that raised the event and only queues, because the diagnosis handler counts
// this callback as in flight until it returns. If the queue refuses the message, the change is
// logged and not retried.
void MappingServiceDataHandler::receiveDiagnosticDataChanged(const void* /*sender*/,
                                                             Diagnosis::_DiagnosticDataKey& key) {
    Poco::AutoPtr<Util::DataMessageBase> message(new NVMChangedDataMessage(this, key));
    if (!getMessageSync().enqueueDataMessage(message, Util::MESSAGE_PRIO_NORMAL)) {
        ORNAL_LOG_WARNING("receiveDiagnosticDataChanged Could not enqueue message!");
    }
}

// Comes for failed writes too, so the code that finally handles the result has to check it.
void MappingServiceDataHandler::receiveDiagnosticDataWritten(const void* /*sender*/,
                                                             OEMInterface::NVMResultPayload& result) {
    Poco::AutoPtr<Util::DataMessageBase> message(new NVMWrittenDataMessage(this, result));
    if (!getMessageSync().enqueueDataMessage(message, Util::MESSAGE_PRIO_NORMAL)) {
        ORNAL_LOG_WARNING("receiveDiagnosticDataWritten Could not enqueue message!");
    }
}

void MappingServiceDataHandler::processDiagnosticDataChangedSync(Diagnosis::_DiagnosticDataKey& key) {
    handleDiagnosticDataChanged(key);
}

void MappingServiceDataHandler::processDiagnosticDataWrittenSync(OEMInterface::NVMResultPayload& result) const {
    handleDiagnosticDataWritten(result);
}

void MappingServiceDataHandler::handleDiagnosticDataWritten(const OEMInterface::NVMResultPayload& /*result*/) const {
    ORNAL_LOG_DEBUG("handleDiagnosticDataWritten not implemented.");
}

// Called by processShutDownSync after the diagnosis events are unbound and before the worker is
// told to stop.
void MappingServiceDataHandler::processServiceShutDownSync() {}

// Called last in notifyStartup, on the caller's thread. The events are bound by then, so the
// worker may already be handling some of them.
void MappingServiceDataHandler::serviceStarted() {}

void MappingServiceDataHandler::refreshMappings() {}

}  // namespace Mapping
}  // namespace Ornal
