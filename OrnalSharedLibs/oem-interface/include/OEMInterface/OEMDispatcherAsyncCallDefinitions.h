#ifndef ORNAL_OEMINTERFACE_OEMDISPATCHERASYNCCALLDEFINITIONS_H
#define ORNAL_OEMINTERFACE_OEMDISPATCHERASYNCCALLDEFINITIONS_H

// The factory of bindings to the dispatcher's inbound events and
// asynchronous answers (the dispatcher's first base). The delegate is
// cloned; its receiver must outlive the binding. Delegates run on the thread
// that raises the host's event.

#include "OEMInterface/BindContext.h"
#include "OEMInterface/OEMPayloads.h"

#include <Poco/AbstractDelegate.h>

namespace OEMInterface {

class OEMDispatcher;

class OEMDispatcherAsyncCallDefinitions {
public:
    explicit OEMDispatcherAsyncCallDefinitions(OEMDispatcher* owner);
    virtual ~OEMDispatcherAsyncCallDefinitions();

    // Every generic inbound event, whatever its type.
    BindContext::Ptr bindResponse(Poco::AbstractDelegate<ReceiveEventPayload<void>> const& delegate) const;
    // Generic inbound events of one type each (500 ... 506).
    BindContext::Ptr bindResponse(Poco::AbstractDelegate<EarlyShutdownWarningPayload> const& delegate) const;
    BindContext::Ptr bindResponse(Poco::AbstractDelegate<AddIPAdapterPayload> const& delegate) const;
    BindContext::Ptr bindResponse(Poco::AbstractDelegate<RemoveIPAdapterPayload> const& delegate) const;
    BindContext::Ptr bindResponse(Poco::AbstractDelegate<AddServiceDiscoveryInterfacePayload> const& delegate) const;
    BindContext::Ptr bindResponse(
        Poco::AbstractDelegate<RemoveServiceDiscoveryInterfacePayload> const& delegate) const;
    BindContext::Ptr bindResponse(Poco::AbstractDelegate<NetworkModePayload> const& delegate) const;
    // Events of their own.
    BindContext::Ptr bindResponse(Poco::AbstractDelegate<NVMResultPayload> const& delegate) const;
    BindContext::Ptr bindResponse(Poco::AbstractDelegate<NVMChangePayload> const& delegate) const;
    BindContext::Ptr bindResponse(Poco::AbstractDelegate<IPCReceiveMessagePayload> const& delegate) const;

    // A GetVIN request (type 3003) waiting for its answer.
    AsyncCallContext<void>::Ptr withAsyncResponse(
        Poco::AbstractDelegate<SystemRequest_GetVINPayload> const& delegate) const;
    // Any asynchronous request, its answer passed on raw.
    Poco::AutoPtr<AsyncCallContext<void const*>> withAsyncResponse(
        Poco::AbstractDelegate<AsyncResponsePayload<void>> const& delegate) const;

protected:
    OEMDispatcher* m_owner;
};

}  // namespace OEMInterface

#endif
