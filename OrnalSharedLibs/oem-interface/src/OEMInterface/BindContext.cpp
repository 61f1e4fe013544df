/*
 * Ties a delegate to the dispatcher for as long as both ends live. A binding listens for the
 * dispatcher's destruction from its construction on; whichever end goes first, unbind() detaches
 * it, and the unbinder is told whether the dispatcher can still be touched. The helpers at the end
 * log through a dispatcher and number requests.
 */
#include "OEMInterface/BindContext.h"

#include "OEMInterface/OEMBindings.h"
#include "OEMInterface/OEMDispatcher.h"

namespace OEMInterface {

BindContext::BindContext() : m_triggerCount(0) {}

BindContext::~BindContext() = default;

void BindContext::trigger() {
    // Counted before the notification, so a listener finds this trigger already included.
    ++m_triggerCount;
    BindContext* self = this;
    m_triggeredEvent.notify(this, self);
}

AbstractEventBinding::AbstractEventBinding(OEMDispatcher* dispatcher, GenericDelegate delegate)
    : m_context(nullptr), m_dispatcher(dispatcher), m_delegate(std::move(delegate)) {
    m_dispatcher->m_dispatcherDestroyedEvent +=
        Poco::Delegate<AbstractEventBinding, OEMDispatcher*, false>(this, &AbstractEventBinding::onDispatcherDestroyed);
}

AbstractEventBinding::~AbstractEventBinding() {
    unbind();
    m_dispatcher = nullptr;
    m_delegate.clear();
    m_unbinder = nullptr;
}

void AbstractEventBinding::visitCall(CallbackEntry<void const*> const& entry) {
    m_context = entry.m_ctx;
}

void AbstractEventBinding::onDispatcherDestroyed(OEMDispatcher*& /*dispatcher*/) {
    // The dispatcher's events still exist here, so m_dispatcher stays set for the detaching and is
    // cleared only afterwards; the destructor's later unbind() then leaves the dead dispatcher
    // alone.
    unbind();
    m_dispatcher = nullptr;
}

void AbstractEventBinding::unbind() {
    if (m_dispatcher != nullptr) {
        m_dispatcher->m_dispatcherDestroyedEvent -= Poco::Delegate<AbstractEventBinding, OEMDispatcher*, false>(
            this, &AbstractEventBinding::onDispatcherDestroyed);
    }
    if (m_unbinder) {
        if (m_dispatcher != nullptr) {
            m_unbinder->unbind();
        } else {
            m_unbinder->skip();
        }
    }
    // Dropped after one use, so a repeated unbind() finds nothing left to detach.
    m_unbinder = nullptr;
}

namespace detail {

void logThrough(OEMDispatcher* dispatcher, _tag_ornal_log_levels level, std::string const& text) {
    if (dispatcher != nullptr) {
        dispatcher->callLogMessage(level, text);
    }
}

void logDeliveryFailure(OEMDispatcher* dispatcher, Poco::Exception const* exception, std::string const& typeName) {
    const std::string tail = "while processing event from OEM with type: '" + typeName + "'.\n";
    if (exception != nullptr) {
        logThrough(dispatcher, ORNAL_LOG_LEVEL_ERROR, "Error: Exception: " + exception->displayText() + " " + tail);
    } else {
        logThrough(dispatcher, ORNAL_LOG_LEVEL_ERROR, "Error: Exception " + tail);
    }
}

uint32_t nextRequestId() {
    // fetch_add returns the old value: concurrent callers get 0, 1, 2 and so on, without repeats
    // until the counter wraps from 4294967295 to 0.
    static std::atomic<uint32_t> counter{0};
    return counter.fetch_add(1);
}

}  // namespace detail
}  // namespace OEMInterface
