/*
 * Passes the manager's added and removed events on to delegates registered for one particular URL
 * path. Additions and removals have separate registries and locks, and the overloads of
 * registerEvent and removeEvent choose between them by delegate type. After connect, each manager
 * event reaches notifyAdditions or notifyRemovals, which looks up the subscription's path and
 * calls the delegates stored under it.
 */
#include "Ornal/Service/SubscriptionHandling/SubscriptionEventFilter.h"

#include "Logging/Log.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionManager.h"

#include <Poco/Delegate.h>

namespace Ornal {

// Compares with equals rather than by address, because the registry holds clones. A miss gives
// registry.end() and not range.second, which may point to an entry of the next path.
template <class TDelegate>
typename Service::SubscriptionEventFilter::EventCollection<TDelegate>::const_iterator findPair(
    const Command::UrlPath& path, const TDelegate& delegate,
    const Service::SubscriptionEventFilter::EventCollection<TDelegate>& registry) {
    const auto range = registry.equal_range(path);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second && it->second->equals(delegate)) {
            return it;
        }
    }
    return registry.end();
}

template <class TDelegate, class TPayload>
void notify(const Command::UrlPath& path, TPayload& payload,
            const std::multimap<Command::UrlPath, Poco::SharedPtr<TDelegate>>& registry) {
    auto range = registry.equal_range(path);
    for (auto it = range.first; it != range.second;) {
        // Hold the delegate and step on first: it may remove its own entry.
        Poco::SharedPtr<TDelegate> delegate = it->second;
        ++it;
        if (delegate) {
            delegate->notify(nullptr, payload);
        }
    }
}

namespace Service {

namespace {

// The caller holds the registry's write lock or mutex, so the duplicate test and the insertion are
// one step. Registering the same delegate twice for a path gives true, then false, and leaves one
// entry.
template <class TDelegate>
bool registerIn(SubscriptionEventFilter::EventCollection<TDelegate>& registry, const Command::UrlPath& path,
                const TDelegate& delegate, const char* kind) {
    if (!path.isValid()) {
        ORNAL_LOG_WARNING("can't register event-filter of " << kind << " for invalid URI: \""
                                                            << path.getUri().toString() << "\"");
        return false;
    }
    if (findPair(path, delegate, registry) != registry.end()) {
        ORNAL_LOG_WARNING("duplicate event-filter registration of " << kind << " for URI: \""
                                                                    << path.getUri().toString() << "\"");
        return false;
    }
    // The registry owns a clone, so the caller's delegate object need not outlive the call.
    registry.emplace(path, Poco::SharedPtr<TDelegate>(delegate.clone()));
    return true;
}

// Takes out at most one entry, which is enough because registerIn admits no equal pair. The caller
// holds the lock here too.
template <class TDelegate>
bool removeFrom(SubscriptionEventFilter::EventCollection<TDelegate>& registry, const Command::UrlPath& path,
                const TDelegate& delegate) {
    const auto found = findPair(path, delegate, registry);
    if (found == registry.end()) {
        return false;
    }
    registry.erase(found);
    return true;
}

}  // namespace

SubscriptionEventFilter::SubscriptionEventFilter() = default;
SubscriptionEventFilter::~SubscriptionEventFilter() = default;

bool SubscriptionEventFilter::registerEvent(const Command::UrlPath& path, const AdditionDelegate& delegate) {
    Poco::ScopedWriteRWLock lock(m_additionLock);
    return registerIn(m_additionEvents, path, delegate, "addition");
}

bool SubscriptionEventFilter::registerEvent(const Command::UrlPath& path, const RemovalDelegate& delegate) {
    Poco::Mutex::ScopedLock lock(m_removalMutex);
    return registerIn(m_removalEvents, path, delegate, "removal");
}

bool SubscriptionEventFilter::removeEvent(const Command::UrlPath& path, const AdditionDelegate& delegate) {
    Poco::ScopedWriteRWLock lock(m_additionLock);
    return removeFrom(m_additionEvents, path, delegate);
}

bool SubscriptionEventFilter::removeEvent(const Command::UrlPath& path, const RemovalDelegate& delegate) {
    Poco::Mutex::ScopedLock lock(m_removalMutex);
    return removeFrom(m_removalEvents, path, delegate);
}

void SubscriptionEventFilter::notifyAdditions(SubscriptionAddedEventPayload& payload) {
    Poco::ScopedReadRWLock lock(m_additionLock);
    notify(payload.subscription.getUrlPath(), payload, m_additionEvents);
}

void SubscriptionEventFilter::notifyRemovals(SubscriptionRemovedEventPayload& payload) {
    // This mutex is recursive, so a delegate can call removeEvent for its own removal entry from
    // within the call; notify has stepped past that entry by then.
    Poco::Mutex::ScopedLock lock(m_removalMutex);
    notify(payload.subscription.getUrlPath(), payload, m_removalEvents);
}

// The manager then refers to this object, so disconnect has to be called before the filter is
// destroyed; the destructor does not do it.
void SubscriptionEventFilter::connect(SubscriptionManager& manager) {
    manager.subscriptionAdded += Poco::delegate(this, &SubscriptionEventFilter::notifyAdditions);
    manager.subscriptionRemoved += Poco::delegate(this, &SubscriptionEventFilter::notifyRemovals);
}

void SubscriptionEventFilter::disconnect(SubscriptionManager& manager) {
    // A newly built delegate matches the one added in connect because Poco compares the target
    // object and the method.
    manager.subscriptionAdded -= Poco::delegate(this, &SubscriptionEventFilter::notifyAdditions);
    manager.subscriptionRemoved -= Poco::delegate(this, &SubscriptionEventFilter::notifyRemovals);
}

}  // namespace Service
}  // namespace Ornal
