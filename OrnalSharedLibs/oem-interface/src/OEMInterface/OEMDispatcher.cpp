/*
 * Keeps the host's callbacks in lists by id, under one lock, and hands out copies, so callers
 * iterate without holding it. Registering and unregistering check their arguments first, then
 * search the id's list for the exact pair of context and callback. Error and debug lines go out
 * through the dispatcher's own log call, which needs the registry itself, so they are written only
 * while the lock is free.
 */
#include "OEMInterface/OEMDispatcher.h"

#include "OEMInterface/DispatcherLogForwarder.h"

#include <algorithm>
#include <string>

namespace OEMInterface {

OEMDispatcher::OEMDispatcher() : OEMDispatcherAsyncCallDefinitions(this) {
    DispatcherLogForwarder::installOnce();
}

OEMDispatcher::~OEMDispatcher() {
    // Bindings leave the events while they still exist.
    OEMDispatcher* self = this;
    m_dispatcherDestroyedEvent.notify(this, self);
    // Comes before the members are destroyed, which happens only after this body ends.
    stopLogThread();
}

bool OEMDispatcher::validArguments(void const* context, void const* callback, char const* action) {
    // The context is tested first, so when both are null only the context is reported.
    char const* missing = context == nullptr ? "Context" : callback == nullptr ? "Callback" : nullptr;
    if (missing == nullptr) {
        return true;
    }
    const std::string what = context == nullptr ? "context" : "callback";
    // The temporary logger is destroyed at the end of this statement, and that is what sends the
    // line.
    Scoped_logger<OEMDispatcher>(this, ORNAL_LOG_LEVEL_ERROR).stream()
        << "Error: " << missing << " can not be nullptr. Provide a valid " << what << " when " << action
        << " callbacks." << '\n';
    return false;
}

int OEMDispatcher::registerCallback(CallbackID_t id, void const* context, void const* callback) {
    if (!validArguments(context, callback, "registering")) {
        return ORNAL_REGISTER_FAILED;
    }
    {
        // This scope ends before the debug line below: logging takes a copy of the LogMessage
        // callbacks from this registry, and the mutex is not recursive.
        std::lock_guard<std::mutex> lock(m_registryMutex);
        CallbackEntries& entries = m_callbacks[id];
        // Only an equal pair counts as a duplicate: one callback registered with two contexts
        // gives two entries and is called twice.
        const bool present = std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
            return entry.m_ctx == context && entry.m_callback == callback;
        });
        if (!present) {
            entries.emplace_back(id, context, callback);
            return ORNAL_REGISTER_OK;
        }
    }
    Scoped_logger<OEMDispatcher>(this, ORNAL_LOG_LEVEL_DEBUG).stream()
        << "Debug: " << "Callback (id: " << static_cast<int>(id) << ", ctx: " << context << ") already registered."
        << '\n';
    return ORNAL_REGISTER_OK;
}

int OEMDispatcher::unregisterCallback(CallbackID_t id, void const* context, void const* callback) {
    if (!validArguments(context, callback, "unregistering")) {
        return ORNAL_REGISTER_FAILED;
    }
    std::lock_guard<std::mutex> lock(m_registryMutex);
    const auto found = m_callbacks.find(id);
    if (found == m_callbacks.end()) {
        return ORNAL_REGISTER_FAILED;
    }
    CallbackEntries& entries = found->second;
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& entry) {
        return entry.m_ctx == context && entry.m_callback == callback;
    });
    if (it == entries.end()) {
        return ORNAL_REGISTER_FAILED;
    }
    // Later entries move up and keep their order. Copies taken earlier still hold the removed
    // entry, so its callback may yet be called after this returns.
    entries.erase(it);
    return ORNAL_REGISTER_OK;
}

CallbackEntries OEMDispatcher::getCallbacks(CallbackID_t id) {
    std::lock_guard<std::mutex> lock(m_registryMutex);
    return m_callbacks[id];
}

CallbackEntries OEMDispatcher::snapshotCallbacks(CallbackID_t id) {
    std::lock_guard<std::mutex> lock(m_registryMutex);
    // find() instead of operator[], so asking for an unknown id leaves the map unchanged.
    const auto found = m_callbacks.find(id);
    return found != m_callbacks.end() ? found->second : CallbackEntries();
}

void OEMDispatcher::clearCallbacks() {
    std::lock_guard<std::mutex> lock(m_registryMutex);
    m_callbacks.clear();
}

void OEMDispatcher::visitCall(CallbackEntry<void const*> const& entry) {
    if (entry.m_id == ORNAL_CB_ASYNC_REQUEST) {
        Scoped_logger<OEMDispatcher>(this, ORNAL_LOG_LEVEL_ERROR).stream()
            << "Error: " << "OEMDispatcher: no callback with async request expected but used" << '\n';
    }
}

}  // namespace OEMInterface
