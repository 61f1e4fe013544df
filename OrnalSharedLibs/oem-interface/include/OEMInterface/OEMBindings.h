/*
 * Connects a caller's delegate to an event of an OEMDispatcher and returns a counted handle whose
 * last release disconnects it again. BindingFactory clones the delegate, creates the binding and
 * calls bind(), which adds a member function of the binding to the event and keeps an unbinder for
 * it. When the event fires, that member filters by subtype or request id, notifies the delegate
 * and then tells the holders of the handle. A request binding must be bound before its request
 * goes out, and it lends its request id to the host call through visitCall.
 */
#ifndef ORNAL_OEMINTERFACE_OEMBINDINGS_H
#define ORNAL_OEMINTERFACE_OEMBINDINGS_H

// The bindings behind the handles of OEMDispatcherAsyncCallDefinitions:
// OEMEventBinding passes the host's inbound events to one delegate,
// OEMRequestResponseEventBinding waits for the one answer to its request.
// Every delivery is logged through the dispatcher's log path, and whatever a
// delegate throws is caught and logged: nothing propagates into the host.

#include "OEMInterface/BindContext.h"
#include "OEMInterface/OEMDispatcher.h"

#include <Poco/Optional.h>

#include <atomic>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace OEMInterface {

namespace detail {

// Payloads that arrive on the host's generic inbound event.
template <class P>
struct IsGenericEvent : std::false_type {};
// The untyped payload counts as generic too, which serves a delegate that wants the inbound events
// without a typed view.
template <>
struct IsGenericEvent<ReceiveEventPayload<void>> : std::true_type {};
template <>
struct IsGenericEvent<EarlyShutdownWarningPayload> : std::true_type {};
template <>
struct IsGenericEvent<AddIPAdapterPayload> : std::true_type {};
template <>
struct IsGenericEvent<RemoveIPAdapterPayload> : std::true_type {};
template <>
struct IsGenericEvent<AddServiceDiscoveryInterfacePayload> : std::true_type {};
template <>
struct IsGenericEvent<RemoveServiceDiscoveryInterfacePayload> : std::true_type {};
template <>
struct IsGenericEvent<NetworkModePayload> : std::true_type {};

// The pointer only selects the overload by its type and is never read; callers pass a null P*. A
// payload type that is not generic needs an overload here, or bind() does not compile for it.
inline Poco::BasicEvent<NVMChangePayload>& eventOf(OEMDispatcher& d, NVMChangePayload*) { return d.m_nvmChangeEvent; }
inline Poco::BasicEvent<NVMResultPayload>& eventOf(OEMDispatcher& d, NVMResultPayload*) { return d.m_nvmResultEvent; }
inline Poco::BasicEvent<IPCReceiveMessagePayload>& eventOf(OEMDispatcher& d, IPCReceiveMessagePayload*) {
    return d.m_ipcReceiveMessageEvent;
}

// One log line through the dispatcher's log path; nothing without one.
void logThrough(OEMDispatcher* dispatcher, _tag_ornal_log_levels level, std::string const& text);
// Logs an exception that escaped a delivery: with the exception's text when
// there is one.
void logDeliveryFailure(OEMDispatcher* dispatcher, Poco::Exception const* exception, std::string const& typeName);

// Process-wide request ids of request/response bindings; wraps to 0.
uint32_t nextRequestId();

}  // namespace detail

// P is the payload type the delegate takes. It also decides, at compile time, which dispatcher
// event the binding joins and which of the two receiving methods is used.
template <class P>
class OEMEventBinding : public AbstractEventBinding, public BindContext {
public:
    OEMEventBinding(OEMDispatcher* dispatcher, CallbackID_t id, Poco::SharedPtr<Poco::AbstractDelegate<P>> delegate,
                    Poco::Optional<int> subtype)
        : AbstractEventBinding(dispatcher, GenericDelegate(delegate)), m_subtype(subtype), m_callbackId(id) {}

    // Both bases bring a visitCall, and the one in BindContext does nothing. This override makes a
    // visit through either base record the host context.
    void visitCall(CallbackEntry<void const*> const& entry) override { AbstractEventBinding::visitCall(entry); }

    void bind() override {
        if (m_dispatcher == nullptr) {
            return;
        }
        // Generic payload types share one dispatcher event that carries the untyped payload, so
        // their filtering happens on receipt. The branch not taken is discarded, which spares
        // generic types an eventOf overload.
        if constexpr (detail::IsGenericEvent<P>::value) {
            using Payload = ReceiveEventPayload<void>;
            // The delegate holds a plain pointer to this binding and no reference count, so it
            // must leave the event before the binding is gone. The unbinder gets an equal
            // delegate, and Poco finds the one to remove by comparing object and method.
            Poco::Delegate<OEMEventBinding, Payload, false> delegate(this, &OEMEventBinding::responseEventReceived);
            m_dispatcher->m_receiveEventEvent += delegate;
            m_unbinder = new DelegateUnbinder<Payload, OEMEventBinding>(&m_dispatcher->m_receiveEventEvent, delegate);
        } else {
            auto& event = detail::eventOf(*m_dispatcher, static_cast<P*>(nullptr));
            Poco::Delegate<OEMEventBinding, P, false> delegate(this, &OEMEventBinding::responseReceived);
            event += delegate;
            m_unbinder = new DelegateUnbinder<P, OEMEventBinding>(&event, delegate);
        }
    }

    // The host's generic inbound event; delivered when no subtype is set or
    // the event's type matches it.
    void responseEventReceived(ReceiveEventPayload<void>& payload) {
        // Takes an extra reference, since the component's delegate may release the last handle.
        // Without it the members used after notify, and in the catch blocks, could already be
        // destroyed.
        const Poco::AutoPtr<BindContext> keep(this, true);
        const std::string name = typeid(P).name();
        try {
            if (m_subtype.isSpecified()) {
                if (payload.eventType == m_subtype.value()) {
                    detail::logThrough(m_dispatcher, ORNAL_LOG_LEVEL_TRACE,
                                       "Trace: Handle event from OEM with subtype: '" + name + "'.\n");
                    if constexpr (detail::IsGenericEvent<P>::value) {
                        // Builds the typed payload from the event's type and data pointer. The
                        // delegate gets this copy, so assigning to its fields does not alter the
                        // host's payload, but the data pointed to is shared.
                        P copy{payload.eventType, payload.data};
                        m_delegate.notify(nullptr, copy);
                    }
                }
            } else {
                detail::logThrough(m_dispatcher, ORNAL_LOG_LEVEL_TRACE,
                                   "Trace: Handle event from OEM with type: '" + name + "'.\n");
                // Without a subtype the delegate is given the untyped payload itself, so P has to
                // be ReceiveEventPayload<void>. A delegate for another type makes notify throw
                // Poco::BadCastException, which is logged below.
                m_delegate.notify(nullptr, payload);
            }
            trigger();
        } catch (const Poco::Exception& e) {
            detail::logDeliveryFailure(m_dispatcher, &e, name);
        } catch (...) {
            // Exceptions from outside Poco, std::exception included, arrive here and are logged
            // without their text.
            detail::logDeliveryFailure(m_dispatcher, nullptr, name);
        }
    }

    // NVM changes and results, IPC messages: the host's payload itself.
    void responseReceived(P& payload) {
        const std::string name = typeid(P).name();
        detail::logThrough(m_dispatcher, ORNAL_LOG_LEVEL_TRACE,
                           "Trace: Received response from OEM with type: '" + name + "'.\n");
        const Poco::AutoPtr<BindContext> keep(this, true);
        try {
            m_delegate.notify(nullptr, payload);
            // Reached only when the delegate returned normally; a delivery that throws is neither
            // counted nor announced to the holders.
            trigger();
        } catch (const Poco::Exception& e) {
            detail::logDeliveryFailure(m_dispatcher, &e, name);
        } catch (...) {
            detail::logDeliveryFailure(m_dispatcher, nullptr, name);
        }
    }

    CallbackID_t callbackId() const { return m_callbackId; }

protected:
    // Protected, because a binding is deleted by the release of its last reference and not
    // directly.
    ~OEMEventBinding() override {
        // Leave the events before any part of this binding goes.
        unbind();
    }

private:
    // Unset means that no filtering by event type takes place.
    Poco::Optional<int> m_subtype;
    CallbackID_t m_callbackId;
};

// P is the payload the delegate takes, while R only types the handle and its completed event. The
// binding is its own request call context, which is how host calls come to carry its id.
template <class P, class R>
class OEMRequestResponseEventBinding : public AsyncCallContext<R>,
                                       public AbstractEventBinding,
                                       public CallbackEntryBase::IRequestCallContext {
public:
    // The request id is drawn here and stays fixed, so it is known before any request is sent. The
    // callback id remains ORNAL_CB_NONE until an entry has been visited.
    OEMRequestResponseEventBinding(OEMDispatcher* dispatcher, int32_t requestType,
                                   Poco::SharedPtr<Poco::AbstractDelegate<P>> delegate)
        : AsyncCallContext<R>(requestType),
          AbstractEventBinding(dispatcher, GenericDelegate(delegate)),
          m_requestId(detail::nextRequestId()),
          m_callbackId(ORNAL_CB_NONE) {}

    CallbackEntries getCallbacks(CallbackID_t id) override { return m_dispatcher->getCallbacks(id); }
    // callAsyncRequest gets its entries through this, so it may only be called while the
    // dispatcher is still attached.
    CallbackEntries snapshotCallbacks(CallbackID_t id) override { return m_dispatcher->snapshotCallbacks(id); }

    void bind() override {
        if (m_dispatcher == nullptr) {
            return;
        }
        m_dispatcher->m_asyncResponseEvent += boundDelegate();
        m_unbinder = new DelegateUnbinder<AsyncResponsePayload<void>, OEMRequestResponseEventBinding>(
            &m_dispatcher->m_asyncResponseEvent, boundDelegate());
    }

    // The entry through which the request goes: its context and id are
    // recorded, and the call that follows reads this binding's request id.
    void visitCall(CallbackEntry<void const*> const& entry) override {
        m_context = entry.m_ctx;
        m_callbackId = entry.m_id;
        // Possible on a const entry because the field is mutable. The entry keeps a plain pointer,
        // valid only as long as this binding lives. With several callbacks registered, each is
        // visited in turn and receives the same request id.
        entry.m_requestCallContext = this;
    }

    uint32_t getRequestId() const override { return m_requestId; }
    CallbackID_t callbackId() const { return m_callbackId; }

    void asyncResponseReceived(AsyncResponsePayload<void>& payload) {
        if (m_callbackId != ORNAL_CB_ASYNC_REQUEST) {
            detail::logThrough(m_dispatcher, ORNAL_LOG_LEVEL_ERROR,
                               "Error: RequestResponseBinding: Callback with async request expected but call with: " +
                                   std::to_string(static_cast<int>(m_callbackId)) + " used. Binding IGNORED\n");
        }
        // The event reaches the bindings of all open requests, and each picks out its own answer:
        // a binding with id 7 returns here for an answer with id 8.
        if (payload.requestId != m_requestId) {
            return;
        }
        const Poco::AutoPtr<BindContext> keep(static_cast<BindContext*>(this), true);
        try {
            // One answer per binding: leave the event before delivering.
            if (m_dispatcher != nullptr) {
                // Done before the delegate runs, so a second answer with the same id, even one
                // raised from inside the delegate, finds nothing to call. If the delegate throws,
                // the binding has still left the event and gets no further answer.
                m_dispatcher->m_asyncResponseEvent -= boundDelegate();
            }
            detail::logThrough(m_dispatcher, ORNAL_LOG_LEVEL_TRACE,
                               "Trace: Received async response with request id: '" + std::to_string(m_requestId) +
                                   "' and returned payload type: '" + typeid(P).name() + "'.\n");
            P copy{payload.code, payload.requestId, payload.data, payload.flag};
            m_delegate.notify(nullptr, copy);
            this->trigger();
            // Set before the completed event, so its listeners already see true. After a delegate
            // that throws it stays false and the completed event is not raised.
            this->m_responseReceived = true;
            // notify takes its argument by non-const reference, so the handle pointer needs a
            // named variable.
            AsyncCallContext<R>* self = this;
            this->m_completedEvent.notify(self, self);
        } catch (const Poco::Exception& e) {
            detail::logThrough(m_dispatcher, ORNAL_LOG_LEVEL_ERROR,
                               "Error: Exception: " + e.displayText() +
                                   " while processing callback for request with id: " +
                                   std::to_string(static_cast<int>(m_callbackId)) + "\n");
        } catch (...) {
            detail::logThrough(m_dispatcher, ORNAL_LOG_LEVEL_ERROR,
                               "Error: Exception while processing callback for async request with id: " +
                                   std::to_string(static_cast<int>(m_callbackId)) + "\n");
        }
    }

protected:
    ~OEMRequestResponseEventBinding() override {
        // The answer may have taken the delegate off already; removing one that is absent does
        // nothing in Poco. The unbind() that follows also leaves the dispatcher's destroyed event.
        if (m_dispatcher != nullptr) {
            m_dispatcher->m_asyncResponseEvent -= boundDelegate();
        }
        unbind();
    }

private:
    // Built anew for each use. Since Poco compares delegates by object and method, a fresh one
    // removes the one added in bind().
    Poco::Delegate<OEMRequestResponseEventBinding, AsyncResponsePayload<void>, false> boundDelegate() {
        return Poco::Delegate<OEMRequestResponseEventBinding, AsyncResponsePayload<void>, false>(
            this, &OEMRequestResponseEventBinding::asyncResponseReceived);
    }

    uint32_t m_requestId;
    CallbackID_t m_callbackId;
};

class BindingFactory {
public:
    template <class P>
    static BindContext::Ptr makeBinding(OEMDispatcher* dispatcher, CallbackID_t id,
                                        Poco::AbstractDelegate<P> const& delegate, Poco::Optional<int> subtype) {
        // The caller's delegate may be a temporary, so the binding keeps a clone of its own.
        Poco::SharedPtr<Poco::AbstractDelegate<P>> shared(delegate.clone());
        auto* binding = new OEMEventBinding<P>(dispatcher, id, shared, subtype);
        // bind() needs the complete object, so it follows construction instead of being part of
        // it. A new binding starts with a reference count of one, which the returned handle takes
        // over without adding to it.
        binding->bind();
        return BindContext::Ptr(binding);
    }

    template <class R, class P>
    static typename AsyncCallContext<R>::Ptr makeAsyncResponseBinding(OEMDispatcher* dispatcher,
                                                                      unsigned int requestType,
                                                                      Poco::AbstractDelegate<P> const& delegate) {
        Poco::SharedPtr<Poco::AbstractDelegate<P>> shared(delegate.clone());
        // The cast to int32_t is undone in callAsyncRequest, so the host receives the original
        // unsigned request type.
        auto* binding =
            new OEMRequestResponseEventBinding<P, R>(dispatcher, static_cast<int32_t>(requestType), shared);
        // Bound before the handle is returned, so the binding is already listening if the host
        // answers from within the request call.
        binding->bind();
        return typename AsyncCallContext<R>::Ptr(binding);
    }

    template <class P>
    static Poco::AutoPtr<AsyncCallContext<void const*>> makeAsyncResponseBindingVoid(
        OEMDispatcher* dispatcher, Poco::AbstractDelegate<P> const& delegate) {
        Poco::SharedPtr<Poco::AbstractDelegate<P>> shared(delegate.clone());
        // There is no request type from the caller here, so -1 is stored; callAsyncRequest would
        // pass it on as 4294967295.
        auto* binding = new OEMRequestResponseEventBinding<P, void const*>(dispatcher, -1, shared);
        binding->bind();
        return Poco::AutoPtr<AsyncCallContext<void const*>>(binding);
    }
};

}  // namespace OEMInterface

#endif
