/*
 * Maps string keys to shared Value objects, which do the storing and notifying themselves. An
 * update or a subscription creates the entry for a key it does not find, and the updateOrInsert()
 * overloads all end in upsert(). The map is used without a lock, unlike the contents of a Value,
 * so callers must keep an inserting call from overlapping others.
 */
#include "tolmutil/ValueDictionary.h"

namespace tolmutil {

ValueDictionary::ValueDictionary() : m_values(std::make_unique<std::map<std::string, std::shared_ptr<Value>>>()) {}

std::shared_ptr<IValue> ValueDictionary::get(const std::string& key) {
    const auto found = m_values->find(key);
    // A lookup does not create the key; a missing one gives a null pointer.
    return found == m_values->end() ? nullptr : found->second;
}

bool ValueDictionary::hasKey(const std::string& key) const { return m_values->count(key) != 0; }

std::vector<std::string> ValueDictionary::getKeys() const {
    std::vector<std::string> keys;
    keys.reserve(m_values->size());
    // std::map iterates in key order, so the keys come out sorted.
    for (const auto& entry : *m_values) {
        keys.push_back(entry.first);
    }
    return keys;
}

template <typename T, typename Arg>
std::shared_ptr<IValue> ValueDictionary::upsert(const std::string& key, const T& value, const Arg& constructorArgument,
                                                void* origin) {
    const auto found = m_values->find(key);
    if (found == m_values->end()) {
        // A new value has no subscribers, so nobody is notified and origin plays no part. It keeps
        // the executor the dictionary has at this moment.
        auto created = std::make_shared<Value>(IValue::Normal, constructorArgument, key, m_executor);
        m_values->emplace(key, created);
        return created;
    }
    // An equal value is skipped in there. If the entry was made by subscribe() and is still Empty,
    // this first update reaches those waiting subscribers.
    found->second->updateValue(value, origin);
    return found->second;
}

std::shared_ptr<IValue> ValueDictionary::updateOrInsert(const std::string& key, bool value) {
    return updateOrInsert(key, value, nullptr);
}
std::shared_ptr<IValue> ValueDictionary::updateOrInsert(const std::string& key, bool value, void* origin) {
    return upsert(key, value, value, origin);
}
std::shared_ptr<IValue> ValueDictionary::updateOrInsert(const std::string& key, long value) {
    return updateOrInsert(key, value, nullptr);
}
std::shared_ptr<IValue> ValueDictionary::updateOrInsert(const std::string& key, long value, void* origin) {
    return upsert(key, value, value, origin);
}
std::shared_ptr<IValue> ValueDictionary::updateOrInsert(const std::string& key, const std::string& value) {
    return updateOrInsert(key, value, nullptr);
}
std::shared_ptr<IValue> ValueDictionary::updateOrInsert(const std::string& key, const std::string& value,
                                                        void* origin) {
    // The text is passed twice because Value's constructor takes a C string while updateValue()
    // takes a std::string.
    return upsert(key, value, value.c_str(), origin);
}

std::function<void()> ValueDictionary::subscribe(const std::string& key, IValue::Callback callback) {
    return subscribe(key, std::move(callback), nullptr);
}

std::function<void()> ValueDictionary::subscribe(const std::string& key, IValue::Callback callback, void* origin) {
    const auto found = m_values->find(key);
    if (found == m_values->end()) {
        // Subscribing ahead of the value leaves an Empty entry under the key, which hasKey() and
        // getKeys() then report.
        auto created = std::make_shared<Value>(key, m_executor);
        m_values->emplace(key, created);
        return created->subscribe(std::move(callback), false, origin);
    }
    // Asks for an immediate call with the current value; an entry that is still Empty makes none.
    return found->second->subscribe(std::move(callback), true, origin);
}

std::vector<std::function<void()>> ValueDictionary::subscribeAll(IValue::Callback callback, bool notifyNow) {
    return subscribeAll(std::move(callback), notifyNow, nullptr);
}

std::vector<std::function<void()>> ValueDictionary::subscribeAll(IValue::Callback callback, bool notifyNow,
                                                                 void* origin) {
    std::vector<std::function<void()>> unsubscribers;
    unsubscribers.reserve(m_values->size());
    // Covers the keys present now; a key added later is not subscribed. The callback is copied for
    // each entry, and the returned functions follow key order.
    for (const auto& entry : *m_values) {
        unsubscribers.push_back(entry.second->subscribe(callback, notifyNow, origin));
    }
    return unsubscribers;
}

void ValueDictionary::clearAllSubscriptions() {
    // Keys and their values stay; only the callbacks go.
    for (const auto& entry : *m_values) {
        entry.second->clearAllSubscriptions();
    }
}

}  // namespace tolmutil
