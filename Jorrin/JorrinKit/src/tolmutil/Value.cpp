/*
 * Holds one bool, long or string and calls subscribers when it changes. update() stores the new
 * value and copies it into a snapshot under the mutex; onUpdate() then delivers the snapshot with
 * the mutex released, on the calling thread or as a task on the executor if there is one. Table
 * and mutex are shared, so unsubscribe functions and queued tasks can outlive the value.
 */
#include "tolmutil/Value.h"

#include <stdexcept>
#include <utility>
#include <vector>

namespace tolmutil {

UnsubscribeFunctor::UnsubscribeFunctor(unsigned long id, std::shared_ptr<SubscriptionTable> table,
                                       std::shared_ptr<std::mutex> mutex)
    : m_id(id), m_table(std::move(table)), m_mutex(std::move(mutex)) {}

void UnsubscribeFunctor::operator()() const {
    // Erasing an id that is already gone has no effect, so a second call, or one after
    // clearAllSubscriptions(), changes nothing. A delivery that has already copied the table can
    // still call the callback.
    std::lock_guard<std::mutex> lock(*m_mutex);
    m_table->erase(m_id);
}

// The typed constructors delegate here first, then set their kind. A value left Empty gets its
// kind from its first update.
Value::Value(const std::string& key, std::shared_ptr<ITaskExecutor> executor)
    : m_key(key), m_type(Normal), m_valueType(Empty), m_executor(std::move(executor)),
      m_subscriptions(std::make_shared<SubscriptionTable>()), m_updateMutex(std::make_shared<std::mutex>()) {}

Value::Value(Type type, bool value, const std::string& key, std::shared_ptr<ITaskExecutor> executor)
    : Value(key, std::move(executor)) {
    m_type = type;
    m_valueType = Bool;
    m_value.boolValue.setValue(value);
}

Value::Value(Type type, long value, const std::string& key, std::shared_ptr<ITaskExecutor> executor)
    : Value(key, std::move(executor)) {
    m_type = type;
    m_valueType = Integer;
    m_value.integerValue.setValue(value);
}

Value::Value(Type type, const char* value, const std::string& key, std::shared_ptr<ITaskExecutor> executor)
    : Value(key, std::move(executor)) {
    m_type = type;
    m_valueType = String;
    // For a null pointer the kind is String but the slot stays unset, so the next string update
    // counts as a change whatever its text.
    if (value != nullptr) {
        m_value.stringValue.setValue(value);
    }
}

// Takes the data but not the table, mutex or executor: a snapshot is for reading. The caller holds
// the source's mutex, so kind and slot match.
Value::Value(const Value& source, SnapshotTag)
    : m_key(source.m_key), m_type(source.m_type), m_valueType(source.m_valueType), m_value(source.m_value) {}

namespace {
template <typename T>
const T& held(const Optional<T>& slot, bool rightKind) {
    // Asking for another kind throws: getInteger() on a value holding a bool does not convert it.
    if (!rightKind) {
        throw std::runtime_error("wrong ValueType");
    }
    return slot.getValue();
}
}  // namespace

const bool& Value::getBool() const { return held(m_value.boolValue, m_valueType == Bool); }
const long& Value::getInteger() const { return held(m_value.integerValue, m_valueType == Integer); }
const std::string& Value::getString() const { return held(m_value.stringValue, m_valueType == String); }

void Value::updateValue(bool value) { updateValue(value, nullptr); }
void Value::updateValue(long value) { updateValue(value, nullptr); }
void Value::updateValue(const std::string& value) { updateValue(value, nullptr); }
void Value::updateValue(bool value, void* origin) { update(value, Bool, &ValueHolder::boolValue, origin); }
void Value::updateValue(long value, void* origin) { update(value, Integer, &ValueHolder::integerValue, origin); }
void Value::updateValue(const std::string& value, void* origin) {
    update(value, String, &ValueHolder::stringValue, origin);
}

template <typename T>
void Value::update(const T& value, ValueType kind, Optional<T> ValueHolder::*slot, void* origin) {
    // Any other type keeps the value it was constructed with.
    if (m_type != Normal) {
        throw std::runtime_error("ValueFlag cannot be updated");
    }
    std::shared_ptr<const Value> snapshot;
    {
        // Compared and stored under one lock: two threads updating at once
        // neither tear the stored value nor both skip or both notify on the
        // same change.
        std::lock_guard<std::mutex> lock(*m_updateMutex);
        // Only the slot of the new kind is compared. Going from 5 to true finds the bool slot
        // unset and counts as a change; 5 to 5 returns without notifying.
        const Optional<T>& current = m_value.*slot;
        if (current.isSet() && current.getValue() == value) {
            return;
        }
        m_valueType = kind;
        // At most one slot stays set. If the old 5 were left behind, the sequence 5, true, 5 would
        // take the last step for no change.
        m_value.boolValue.reset();
        m_value.integerValue.reset();
        m_value.stringValue.reset();
        (m_value.*slot).setValue(value);
        snapshot = std::shared_ptr<const Value>(new Value(*this, SnapshotTag{}));
    }
    onUpdate(origin, std::move(snapshot));
}

void Value::notify(const SubscriptionTable& table, const IValue& value, void* origin) {
    for (const auto& entry : table) {
        // An updater that passes the origin it subscribed with is not told of its own change. A
        // null origin reaches every subscriber.
        if (origin != nullptr && origin == entry.second.origin) {
            continue;
        }
        entry.second.callback(value);
    }
}

void Value::onUpdate(void* origin, std::shared_ptr<const Value> snapshot) {
    if (!m_executor) {
        // Callbacks run on a copy, without the mutex, so they may subscribe, unsubscribe or update
        // this value; std::mutex cannot be locked again by its holder.
        SubscriptionTable copy;
        {
            std::lock_guard<std::mutex> lock(*m_updateMutex);
            copy = *m_subscriptions;
        }
        notify(copy, *snapshot, origin);
        return;
    }
    // The task holds the table, its mutex and the copy of this update, not
    // the value, so it may run after the value is gone.
    m_executor->add(
        [table = m_subscriptions, mutex = m_updateMutex, snapshot = std::move(snapshot), origin] {
            // Copied when the task runs, not when it was queued: whoever unsubscribed in between
            // is left out, whoever subscribed in between is called.
            SubscriptionTable copy;
            {
                std::lock_guard<std::mutex> lock(*mutex);
                copy = *table;
            }
            notify(copy, *snapshot, origin);
        },
        "ValueDictionary -> Value::onUpdate callback");
}

std::function<void()> Value::subscribe(Callback callback, bool notifyNow) {
    return subscribe(std::move(callback), notifyNow, nullptr);
}

std::function<void()> Value::subscribe(Callback callback, bool notifyNow, void* origin) {
    std::shared_ptr<const Value> snapshot;
    unsigned long id = 0;
    {
        // Registered in the same turn as the copy for the first call, so no
        // update falls between the two.
        std::lock_guard<std::mutex> lock(*m_updateMutex);
        // An Empty value has nothing to show yet, so the first call waits for the first update.
        if (notifyNow && m_valueType != Empty) {
            snapshot = std::shared_ptr<const Value>(new Value(*this, SnapshotTag{}));
        }
        // The callback is copied into the table, not moved, because it may still be called below.
        id = m_nextSubscriptionId++;
        (*m_subscriptions)[id] = UpdateCallbackEntry{origin, callback};
    }
    UnsubscribeFunctor unsubscribe(id, m_subscriptions, m_updateMutex);
    // This first call runs on the subscribing thread even if there is an executor, and origin does
    // not suppress it.
    if (snapshot) {
        try {
            callback(*snapshot);
        } catch (...) {
            // A subscriber whose first call fails is not left subscribed.
            unsubscribe();
            throw;
        }
    }
    return unsubscribe;
}

void Value::clearAllSubscriptions() {
    std::lock_guard<std::mutex> lock(*m_updateMutex);
    m_subscriptions->clear();
}

}  // namespace tolmutil
