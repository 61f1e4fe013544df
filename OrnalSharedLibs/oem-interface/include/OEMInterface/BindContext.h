#ifndef ORNAL_OEMINTERFACE_BINDCONTEXT_H
#define ORNAL_OEMINTERFACE_BINDCONTEXT_H

// The machinery every binding to the dispatcher's events shares. A
// component hands its delegate to the dispatcher's bindResponse or
// withAsyncResponse and holds the returned handle: it stays subscribed while
// it holds the handle. The binding follows the dispatcher's life: when the
// dispatcher goes first, the binding detaches and never touches it again.
//
// Threads: handles may be released on any thread, also from inside the
// component's own delegate (the binding keeps itself alive for the rest of
// that delivery). A last handle must not be released on one thread while
// another thread delivers to the same binding, or while the dispatcher is
// destroyed on another thread.

#include "OEMInterface/OEMDispatcherInterfaces.h"

#include <Poco/AbstractDelegate.h>
#include <Poco/AutoPtr.h>
#include <Poco/BasicEvent.h>
#include <Poco/Delegate.h>
#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/RefCountedObject.h>
#include <Poco/SharedPtr.h>

#include <cstdint>

namespace OEMInterface {

class OEMDispatcher;

// The handle of one binding; the binding is deleted with the last handle.
class BindContext : public Poco::RefCountedObject, public IVisitor {
public:
    using Ptr = Poco::AutoPtr<BindContext>;

    BindContext();
    void visitCall(CallbackEntry<void const*> const&) override {}
    // Counts one delivery and tells the holders' delegates, on the
    // delivering thread.
    void trigger();

    Poco::BasicEvent<BindContext*, Poco::FastMutex> m_triggeredEvent;
    int32_t m_triggerCount;

protected:
    ~BindContext() override;
};

class IDelegateUnbinder {
public:
    virtual ~IDelegateUnbinder() = default;
    virtual void unbind() = 0;
    // Never touch the event again (its dispatcher is gone).
    virtual void skip() = 0;
};

// Removes one delegate from one dispatcher event, once.
template <class Payload, class Binding>
class DelegateUnbinder : public IDelegateUnbinder {
public:
    DelegateUnbinder(Poco::BasicEvent<Payload>* event, Poco::Delegate<Binding, Payload, false> const& delegate)
        : m_event(event), m_boundDelegate(delegate), m_skipped(false) {}
    ~DelegateUnbinder() override { unbind(); }

    void unbind() override {
        if (!m_skipped) {
            *m_event -= m_boundDelegate;
        }
    }
    void skip() override { m_skipped = true; }

private:
    Poco::BasicEvent<Payload>* m_event;
    Poco::Delegate<Binding, Payload, false> m_boundDelegate;
    bool m_skipped;
};

// A component's delegate for one payload type, type-erased; copies share
// the delegate.
class GenericDelegate {
public:
    GenericDelegate() = default;
    template <class P>
    explicit GenericDelegate(Poco::SharedPtr<Poco::AbstractDelegate<P>> delegate) : m_value(delegate) {}
    ~GenericDelegate() { clear(); }
    GenericDelegate(const GenericDelegate&) = default;
    GenericDelegate& operator=(const GenericDelegate&) = default;

    void clear() { m_value.empty(); }
    bool isEmpty() const { return m_value.isEmpty(); }

    // Nothing when empty; Poco::BadCastException when the held delegate is
    // for another payload type, Poco::NullPointerException for an empty one.
    template <class T>
    void notify(void const* sender, T& args) const {
        if (m_value.isEmpty()) {
            return;
        }
        Poco::SharedPtr<Poco::AbstractDelegate<T>> delegate = m_value.extract<Poco::SharedPtr<Poco::AbstractDelegate<T>>>();
        if (!delegate) {
            throw Poco::NullPointerException("GenericDelegate");
        }
        delegate->notify(sender, args);
    }

private:
    Poco::Dynamic::Var m_value;
};

// The part of every binding that follows the dispatcher's life.
class AbstractEventBinding : public IVisitor {
public:
    // Registers on the dispatcher's destroyed event; dispatcher not null.
    AbstractEventBinding(OEMDispatcher* dispatcher, GenericDelegate delegate);
    ~AbstractEventBinding() override;

    // Records the entry's host context.
    void visitCall(CallbackEntry<void const*> const& entry) override;
    // Adds the binding's handler to its dispatcher event and stores the
    // unbinder; nothing without a dispatcher.
    virtual void bind() = 0;
    virtual void onDispatcherDestroyed(OEMDispatcher*& dispatcher);
    // Leaves the destroyed event and the payload event; any number of times.
    void unbind();

protected:
    void const* m_context;
    OEMDispatcher* m_dispatcher;
    GenericDelegate m_delegate;
    Poco::SharedPtr<IDelegateUnbinder> m_unbinder;
};

// Calls host callbacks with a request/response binding as the visitor.
template <class R, class T>
class TypedOEMCallbackCaller;

template <class R>
class TypedOEMCallbackCaller<R, void> : public IOEMDispatcher, public IVisitor {
public:
    explicit TypedOEMCallbackCaller(int32_t requestType) : m_requestType(requestType) {}

    // Issues the request to every asynchronous-request callback (id 7): each
    // entry is visited first, so the callback receives this binding's
    // request id.
    void callAsyncRequest(void const* request) {
        const CallbackEntries entries = snapshotCallbacks(ORNAL_CB_ASYNC_REQUEST);
        for (const auto& entry : entries) {
            visitCall(entry);
            const auto typed = CallbackEntry<Ornal_Ifc_AsyncRequest_fn>::fromRegistry(entry);
            typed.m_callback(entry.m_ctx, static_cast<unsigned int>(m_requestType),
                             entry.m_requestCallContext->getRequestId(), request);
        }
    }

    int32_t m_requestType;
};

// The handle of a request/response binding: tells its holders when the
// answer has been handled.
template <class R>
class AsyncCallContext : public TypedOEMCallbackCaller<R, void>, public BindContext {
public:
    using Ptr = Poco::AutoPtr<AsyncCallContext<R>>;

    // Notified once the answer has been handled, on the answering thread.
    Poco::BasicEvent<AsyncCallContext<R>*, Poco::FastMutex> m_completedEvent;
    bool m_responseReceived;

protected:
    explicit AsyncCallContext(int32_t requestType)
        : TypedOEMCallbackCaller<R, void>(requestType), m_responseReceived(false) {}
    ~AsyncCallContext() override = default;
};

}  // namespace OEMInterface

#endif
