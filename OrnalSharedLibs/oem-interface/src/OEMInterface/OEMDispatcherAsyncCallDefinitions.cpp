/*
 * Turns a typed delegate into a binding on the owning dispatcher. The delegate's payload type
 * picks the overload, and the overload picks the callback id and, for events with a type number of
 * their own, the subtype that filters deliveries, so callers name neither. BindingFactory does the
 * work with the owner pointer kept here; this object holds no list of bindings. The returned
 * handle keeps the binding alive, so a caller who drops the last one hears nothing.
 */
#include "OEMInterface/OEMDispatcherAsyncCallDefinitions.h"

#include "OEMInterface/OEMBindings.h"

namespace OEMInterface {

namespace {

// An empty optional means no subtype filter. A payload type made for one event type must not be
// bound with it, because its deliveries then fail with a bad cast.
Poco::Optional<int> none() {
    return Poco::Optional<int>();
}

}  // namespace

OEMDispatcherAsyncCallDefinitions::OEMDispatcherAsyncCallDefinitions(OEMDispatcher* owner) : m_owner(owner) {}

OEMDispatcherAsyncCallDefinitions::~OEMDispatcherAsyncCallDefinitions() = default;

BindContext::Ptr OEMDispatcherAsyncCallDefinitions::bindResponse(
    Poco::AbstractDelegate<ReceiveEventPayload<void>> const& delegate) const {
    // With no subtype the delegate gets events of every type, also numbers that have no typed
    // overload here.
    return BindingFactory::makeBinding(m_owner, ORNAL_CB_NONE, delegate, none());
}

BindContext::Ptr OEMDispatcherAsyncCallDefinitions::bindResponse(
    Poco::AbstractDelegate<EarlyShutdownWarningPayload> const& delegate) const {
    return BindingFactory::makeBinding(m_owner, ORNAL_CB_NONE, delegate,
                                       Poco::Optional<int>(ORNAL_RECEIVE_EARLY_SHUTDOWN_WARNING));
}

BindContext::Ptr OEMDispatcherAsyncCallDefinitions::bindResponse(
    Poco::AbstractDelegate<AddIPAdapterPayload> const& delegate) const {
    // The subtype limits what reaches the delegate, not what the binding counts: events 500, 501
    // and 502 give one delivery, for 501, and a trigger count of 3.
    return BindingFactory::makeBinding(m_owner, ORNAL_CB_NONE, delegate,
                                       Poco::Optional<int>(ORNAL_RECEIVE_ADD_IP_ADAPTER));
}

BindContext::Ptr OEMDispatcherAsyncCallDefinitions::bindResponse(
    Poco::AbstractDelegate<RemoveIPAdapterPayload> const& delegate) const {
    return BindingFactory::makeBinding(m_owner, ORNAL_CB_NONE, delegate,
                                       Poco::Optional<int>(ORNAL_RECEIVE_REMOVE_IP_ADAPTER));
}

BindContext::Ptr OEMDispatcherAsyncCallDefinitions::bindResponse(
    Poco::AbstractDelegate<AddServiceDiscoveryInterfacePayload> const& delegate) const {
    return BindingFactory::makeBinding(m_owner, ORNAL_CB_NONE, delegate,
                                       Poco::Optional<int>(ORNAL_RECEIVE_ADD_SERVICE_DISCOVERY_INTERFACE));
}

BindContext::Ptr OEMDispatcherAsyncCallDefinitions::bindResponse(
    Poco::AbstractDelegate<RemoveServiceDiscoveryInterfacePayload> const& delegate) const {
    return BindingFactory::makeBinding(m_owner, ORNAL_CB_NONE, delegate,
                                       Poco::Optional<int>(ORNAL_RECEIVE_REMOVE_SERVICE_DISCOVERY_INTERFACE));
}

BindContext::Ptr OEMDispatcherAsyncCallDefinitions::bindResponse(
    Poco::AbstractDelegate<NetworkModePayload> const& delegate) const {
    return BindingFactory::makeBinding(m_owner, ORNAL_CB_NONE, delegate,
                                       Poco::Optional<int>(ORNAL_RECEIVE_NETWORK_MODE));
}

BindContext::Ptr OEMDispatcherAsyncCallDefinitions::bindResponse(
    Poco::AbstractDelegate<NVMResultPayload> const& delegate) const {
    return BindingFactory::makeBinding(m_owner, ORNAL_CB_NVM_RESULT, delegate, none());
}

BindContext::Ptr OEMDispatcherAsyncCallDefinitions::bindResponse(
    Poco::AbstractDelegate<NVMChangePayload> const& delegate) const {
    return BindingFactory::makeBinding(m_owner, ORNAL_CB_NVM_CHANGE, delegate, none());
}

BindContext::Ptr OEMDispatcherAsyncCallDefinitions::bindResponse(
    Poco::AbstractDelegate<IPCReceiveMessagePayload> const& delegate) const {
    // These arguments equal those of the generic event binding; only the delegate's payload type
    // makes this one receive IPC messages.
    return BindingFactory::makeBinding(m_owner, ORNAL_CB_NONE, delegate, none());
}

AsyncCallContext<void>::Ptr OEMDispatcherAsyncCallDefinitions::withAsyncResponse(
    Poco::AbstractDelegate<SystemRequest_GetVINPayload> const& delegate) const {
    return BindingFactory::makeAsyncResponseBinding<void>(m_owner, ORNAL_REQ_SYSTEM_GET_VIN, delegate);
}

Poco::AutoPtr<AsyncCallContext<void const*>> OEMDispatcherAsyncCallDefinitions::withAsyncResponse(
    Poco::AbstractDelegate<AsyncResponsePayload<void>> const& delegate) const {
    // No request type is passed here, unlike in the overload above, and the handle starts with
    // m_requestType at -1.
    return BindingFactory::makeAsyncResponseBindingVoid(m_owner, delegate);
}

}  // namespace OEMInterface
