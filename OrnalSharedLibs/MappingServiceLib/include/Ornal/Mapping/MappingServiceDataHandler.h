#ifndef ORNAL_MAPPING_MAPPINGSERVICEDATAHANDLER_H
#define ORNAL_MAPPING_MAPPINGSERVICEDATAHANDLER_H

// The abstract base of a mapping service's data handler: it owns the
// service's message worker, the one thread on which the service's data
// cache, request handling and subscriptions run, and binds the service to
// vehicle data. Vehicle IPC messages, IPC peer status and diagnosis value
// changes arrive on other threads, cross to the worker as copies inside data
// messages and end in the virtual handlers a concrete service overrides.
//
// Threads: construction, notifyStartup, notifyShutDown and destruction on
// the owner's thread (the owner calls notifyShutDown before it destroys the
// handler); recvIPCMessage, processRefreshTimer and the send operations on
// any thread; everything whose name ends in Sync, the message handlers and
// the IServiceDataHandler operations on the worker. The handler takes no
// lock: its stores and registrations are touched on the worker only.

#include "OEMInterface/OEMDispatcher.h"
#include "Ornal/Mapping/DataLayer/DataFrequencyReducer.h"
#include "Ornal/Mapping/Diagnosis/DiagnosticData.h"
#include "Ornal/Mapping/IServiceDataHandler.h"
#include "Ornal/Mapping/MappingServiceInterfaces.h"
#include "Ornal/Mapping/VehicleIPCMessages.h"
#include "Ornal/Util/IUncopyable.h"
#include "Ornal/Util/MessageSync.h"

#include <Poco/SharedPtr.h>

#include <map>
#include <utility>

namespace Ornal {
namespace Util {
class CallSync;
}
namespace Mapping {
namespace DataHandler {
class DiagnosisDataHandler;
}

class MappingServiceDataHandler : public IQuorelMsgDataHandler,
                                  public IIPCReceiver,
                                  public IServiceDataHandler,
                                  public ISynchronizedServiceDataHandler,
                                  public Util::IUncopyable,
                                  public DataLayer::IDataFrequencyReducerTimer {
public:
    MappingServiceDataHandler();
    ~MappingServiceDataHandler() override;

    // Starts the worker, finds the OEM dispatcher in the service locator
    // (Poco::NullPointerException "Invalid OEMDispatcher" without one, the
    // worker then already running), binds the IPC status and diagnosis
    // delegates, then calls serviceStarted().
    void notifyStartup();
    // Unbinds, queues the shutdown message ahead of everything queued and
    // returns once the worker has stopped. Nothing without notifyStartup.
    void notifyShutDown();

    // Posts a refresh message to the refresh target's worker.
    void processRefreshTimer() override;
    virtual void refreshMappings();
    Util::MessageSync& getMessageSync() override;

    // Incoming vehicle IPC message (header and payload), any thread: copied
    // and queued for the worker; null or shorter than 12 bytes is dropped.
    void recvIPCMessage(unsigned int size, unsigned char* data) override;
    // On the worker: dispatches one message by its message id. A message
    // shorter than 12 bytes is dropped with an error line.
    void processIPCMessageSync(unsigned int size, unsigned char* data);

    void sendIPCMessage(_tag_Brovik_internalMsgHeader header, unsigned int length, const unsigned char* data) const;
    void sendQUORELRequest(unsigned short handle, MsgParamQUORELReq_t params, unsigned int length,
                           const unsigned char* data) const;
    virtual void sendQUORELRequest(unsigned short handle, unsigned char lsgId, unsigned char fctId,
                                   unsigned char param, unsigned char opType, unsigned int length,
                                   const unsigned char* data);
    virtual void sendQUORELErrorMessage(unsigned char fctId, unsigned char lsgId, unsigned char error);
    void sendLsgStartMessage(unsigned char lsgId) const;
    void sendRegistrationMessageToIPC(bool registerReceiver, Brovik_MessageParam_t param) const;
    // Counted per (message id, filter): the first registration of a key sends
    // 0xE001, the removal of its last one 0xE003. On the worker.
    void registerAtIPC(Brovik_MessageParam_t param);
    void unregisterAtIPC(Brovik_MessageParam_t param);

    // Bus data stores: one parked message per key; see the .cpp.
    void processQuorelRawDataSync(QuorelMsgStoreKey key, RawMessagePtr& message) override;
    void processQuorelQueuedDataSync(QuorelMsgStoreKey key) override;
    void destroyQuorelQueuedDataSync(QuorelMsgStoreKey key) override;
    void processCANRawDataSync(unsigned int canId, RawMessagePtr& message);
    void processCANQueuedDataSync(unsigned int canId);
    void destroyCANQueuedDataSync(unsigned int canId);

    // The message handlers, on the worker; payload and length follow the
    // 12-byte header.
    virtual void handleMessageCANReceived(unsigned short handle, const _tag_MsgParamCAN& params,
                                          const unsigned char* data, unsigned int length) = 0;
    virtual void handleMessageEventReceived(unsigned short handle, unsigned short eventId, const unsigned char* data,
                                            unsigned int length) = 0;
    virtual void handleMessageQUORELErrorReceived(unsigned short handle, const MsgParamQUORELErr_t& params,
                                                  const unsigned char* data, unsigned int length) = 0;
    virtual void handleMessageQUORELResultReceived(unsigned short handle, const MsgParamQUORELRes_t& params,
                                                   const unsigned char* data, unsigned int length) = 0;
    virtual void handleMessageQUORELIndicationReceived(unsigned short handle, const MsgParamQUORELInd_t& params,
                                                       const unsigned char* data, unsigned int length) = 0;
    virtual void handleMessageQUORELRequestReceived(unsigned short handle, const MsgParamQUORELReq_t& params,
                                                    const unsigned char* data, unsigned int length) = 0;
    virtual void handleMessageQUORELAcknowledgeReceived(unsigned short handle, const MsgParamQUORELAck_t& params,
                                                        const unsigned char* data, unsigned int length) = 0;
    virtual void handleMessageRegisterReceiverConfirmationReceived(unsigned short handle,
                                                                   const MsgParamRegister_t& params,
                                                                   const unsigned char* data,
                                                                   unsigned int length) = 0;
    virtual void handleMessageUnregisterReceiverConfirmationReceived(unsigned short handle,
                                                                     const MsgParamRegister_t& params,
                                                                     const unsigned char* data,
                                                                     unsigned int length) = 0;
    virtual void handleMessageQUORELLsgEventReceived(unsigned short handle, const MsgParamLsgEvent_t& params,
                                                     const unsigned char* data, unsigned int length) = 0;
    virtual void handleIPCStatusChanged(unsigned int address, bool status) = 0;
    virtual void handleDiagnosticDataChanged(const Diagnosis::_DiagnosticDataKey& key) = 0;
    virtual void handleDiagnosticDataWritten(const OEMInterface::NVMResultPayload& result) const;
    // Hooks: on the worker as the last step of the shutdown, and on the
    // owner's thread at the end of notifyStartup.
    virtual void processServiceShutDownSync();
    virtual void serviceStarted();
    // Called off the worker with the raw message (at least 12 bytes): true
    // parks it in the Quorel (CAN) store under the key it fills. They must
    // touch no handler state. Both answer false here.
    virtual bool isReducibleQuorelMessageAsync(unsigned int size, unsigned char* data, QuorelMsgStoreKey& key) const;
    virtual bool isReducableCanMessageAsync(unsigned int size, unsigned char* data, unsigned int& canId) const;
    // The service's own IPC address.
    virtual unsigned int getOwnIPCAddress() const = 0;

    // Delegate targets: IPC peer status (OEM dispatcher's event thread) and
    // the diagnosis data handler's events.
    void receiveIPCStatusChanged(OEMInterface::IPCStatusPayload& status);
    void processIPCStatusChangedSync(const OEMInterface::IPCStatusPayload& status);
    void registerDiagnosisCallbacks();
    void unregisterDiagnosisCallbacks();
    void receiveDiagnosticDataChanged(const void* sender, Diagnosis::_DiagnosticDataKey& key);
    void receiveDiagnosticDataWritten(const void* sender, OEMInterface::NVMResultPayload& result);
    void processDiagnosticDataChangedSync(Diagnosis::_DiagnosticDataKey& key);
    void processDiagnosticDataWrittenSync(OEMInterface::NVMResultPayload& result) const;
    // The last step on the worker: unbinds diagnosis, runs the hook, stops
    // the worker.
    void processShutDownSync();

protected:
    // Null until notifyStartup found the dispatcher; m_oemDispatcherRef keeps
    // it alive for as long as the handler holds it.
    OEMInterface::OEMDispatcher* m_oemDispatcher;
    Util::MessageSync m_messageSync;
    MappingServiceDataHandler* m_callTarget;
    // IPC status calls, always on m_messageSync.
    Poco::SharedPtr<Util::CallSync> m_callSync;
    std::map<unsigned int, RawMessagePtr> m_canDataStore;
    std::map<QuorelMsgStoreKey, RawMessagePtr> m_quorelDataStore;
    DataLayer::DataFrequencyReducerTemplate<QuorelMsgStoreKey> m_quorelFrequencyReducer;
    // The handler on whose worker refresh messages run; empty by default.
    Poco::SharedPtr<ISynchronizedServiceDataHandler> m_refreshTarget;
    std::map<std::pair<unsigned int, unsigned int>, unsigned int> m_ipcRegistrations;
    bool m_started;

private:
    enum class SendOutcome { Sent, AcquireFailed, NoBuffer, TooLarge };
    // Writes header and payload into a host buffer and sends it.
    SendOutcome sendFrame(const _tag_Brovik_internalMsgHeader& header, unsigned int length,
                          const unsigned char* data) const;

    Poco::SharedPtr<OEMInterface::OEMDispatcher> m_oemDispatcherRef;
    // The diagnosis handler the delegates were bound to (unbound from that
    // one, whatever the locator holds by then).
    Poco::SharedPtr<DataHandler::DiagnosisDataHandler> m_diagnosisHandler;
};

}  // namespace Mapping
}  // namespace Ornal

#endif
