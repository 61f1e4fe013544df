#include "Global/ServiceLocator.h"

#include "Logging/Log.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

struct ServiceLocator::Impl {
    std::map<std::string, Poco::Any> m_services;
    // Guards m_services and the owner's m_children. Look-ups, by far the
    // most frequent use (several per request), share it.
    mutable std::shared_mutex m_mutex;
};

namespace {

std::string keyOf(std::type_info const* type) {
    const char* name = type->name();
    if (*name == '*') {
        ++name;
    }
    return name;
}

}  // namespace

ServiceLocator::ServiceLocator() : m_parent(nullptr), m_impl(new Impl) {}

ServiceLocator::ServiceLocator(ServiceLocator* parent) : m_parent(parent), m_impl(new Impl) {
    if (m_parent != nullptr) {
        m_parent->addChildLocator(this);
    }
}

ServiceLocator::~ServiceLocator() {
    m_impl.reset();
    if (m_parent != nullptr) {
        m_parent->removeChildLocator(this);
    }
}

bool ServiceLocator::insert(std::type_info const* type, Poco::Any value) {
    const std::string key = keyOf(type);
    {
        std::lock_guard<std::shared_mutex> lock(m_impl->m_mutex);
        if (m_impl->m_services.emplace(key, std::move(value)).second) {
            return true;
        }
    }
    // Written after the lock: the log channel looks the OEM dispatcher up in
    // this locator, so logging under the lock could deadlock against a
    // thread that logs.
    ORNAL_LOG_WARNING("Instance of type '" << key << "' is already registered");
    return false;
}

bool ServiceLocator::findLocked(std::string const& key, Poco::Any* value) const {
    std::shared_lock<std::shared_mutex> lock(m_impl->m_mutex);
    const auto it = m_impl->m_services.find(key);
    if (it != m_impl->m_services.end()) {
        if (value != nullptr) {
            *value = it->second;
        }
        return true;
    }
    for (ServiceLocator* child : m_children) {
        if (child->findLocked(key, value)) {
            return true;
        }
    }
    return false;
}

bool ServiceLocator::find(std::type_info const* type, Poco::Any& value) const {
    if (findLocked(keyOf(type), &value)) {
        return true;
    }
    value = Poco::Any(static_cast<void*>(nullptr));
    return false;
}

bool ServiceLocator::contains(std::type_info const* type) const {
    return findLocked(keyOf(type), nullptr);
}

bool ServiceLocator::eraseKey(std::string const& key, Poco::Any& removed) {
    std::vector<ServiceLocator*> children;
    {
        std::lock_guard<std::shared_mutex> lock(m_impl->m_mutex);
        const auto it = m_impl->m_services.find(key);
        if (it != m_impl->m_services.end()) {
            removed = std::move(it->second);
            m_impl->m_services.erase(it);
            return true;
        }
        children = m_children;
    }
    for (ServiceLocator* child : children) {
        if (child->eraseKey(key, removed)) {
            return true;
        }
    }
    return false;
}

bool ServiceLocator::erase(std::type_info const* type) {
    // The removed value dies here, after every lock: an object whose last
    // reference the locator held is destroyed outside the locator's lock.
    Poco::Any removed;
    return eraseKey(keyOf(type), removed);
}

void ServiceLocator::clearInto(std::vector<Poco::Any>& removed) {
    std::lock_guard<std::shared_mutex> lock(m_impl->m_mutex);
    for (auto& entry : m_impl->m_services) {
        removed.push_back(std::move(entry.second));
    }
    m_impl->m_services.clear();
    for (ServiceLocator* child : m_children) {
        child->clearInto(removed);
    }
}

void ServiceLocator::clear() {
    std::vector<Poco::Any> removed;
    clearInto(removed);
    // Released in the order the entries were held, after every lock, so that
    // a destructor that logs, joins a thread that logs, or uses the locator
    // cannot deadlock against it.
    for (auto& value : removed) {
        value = Poco::Any();
    }
}

void ServiceLocator::addChildLocator(ServiceLocator* child) {
    std::lock_guard<std::shared_mutex> lock(m_impl->m_mutex);
    m_children.push_back(child);
}

void ServiceLocator::removeChildLocator(ServiceLocator* child) {
    std::lock_guard<std::shared_mutex> lock(m_impl->m_mutex);
    const auto it = std::find(m_children.begin(), m_children.end(), child);
    if (it != m_children.end()) {
        m_children.erase(it);
    }
}

ServiceLocator* ApplicationServices::getLocator() {
    static Poco::SharedPtr<ServiceLocator> root(new ServiceLocator);
    return root.get();
}

void ApplicationServices::clear() {
    getLocator()->clear();
}
