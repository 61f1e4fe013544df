#ifndef TOLMUTIL_VALUE_H
#define TOLMUTIL_VALUE_H

// The observable value. Updates and subscriptions may come from any thread;
// the value's mutex guards what it holds and its subscription table, and is
// never held while a callback runs, so a callback may subscribe, unsubscribe
// or update. Each callback gets a copy of the value as the update left it.
// With an executor, the callbacks run as a task on it; otherwise on the
// updating thread before the update returns.

#include "tolmutil/ITaskExecutor.h"
#include "tolmutil/IValue.h"
#include "tolmutil/Optional.h"
#include "tolmutil/TolmUtilExport.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tolmutil {

struct TOLMUTIL_EXPORT UpdateCallbackEntry {
    void* origin;
    IValue::Callback callback;
};

using SubscriptionTable = std::map<unsigned long, UpdateCallbackEntry>;

// Removes one subscription; holds the table and its mutex, not the value.
class TOLMUTIL_EXPORT UnsubscribeFunctor {
public:
    UnsubscribeFunctor(unsigned long id, std::shared_ptr<SubscriptionTable> table,
                       std::shared_ptr<std::mutex> mutex);
    void operator()() const;

private:
    unsigned long m_id;
    std::shared_ptr<SubscriptionTable> m_table;
    std::shared_ptr<std::mutex> m_mutex;
};

class TOLMUTIL_EXPORT Value final : public IValue {
public:
    struct ValueHolder {
        Optional<bool> boolValue;
        Optional<long> integerValue;
        Optional<std::string> stringValue;
    };

    // An empty value of type Normal.
    Value(const std::string& key, std::shared_ptr<ITaskExecutor> executor);
    Value(Type type, bool value, const std::string& key, std::shared_ptr<ITaskExecutor> executor);
    Value(Type type, long value, const std::string& key, std::shared_ptr<ITaskExecutor> executor);
    // A null text makes a string value without a string.
    Value(Type type, const char* value, const std::string& key, std::shared_ptr<ITaskExecutor> executor);
    ~Value() = default;
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;

    bool isEmpty() const override { return m_valueType == Empty; }
    bool isBool() const override { return m_valueType == Bool; }
    bool isInteger() const override { return m_valueType == Integer; }
    bool isString() const override { return m_valueType == String; }
    const bool& getBool() const override;
    const long& getInteger() const override;
    const std::string& getString() const override;
    const std::string& getKey() const override { return m_key; }
    Type getType() const override { return m_type; }
    ValueType getValueType() const override { return m_valueType; }

    using IValue::updateValue;
    void updateValue(bool value) override;
    void updateValue(bool value, void* origin) override;
    void updateValue(long value) override;
    void updateValue(long value, void* origin) override;
    void updateValue(const std::string& value) override;
    void updateValue(const std::string& value, void* origin) override;
    std::function<void()> subscribe(Callback callback, bool notifyNow) override;
    std::function<void()> subscribe(Callback callback, bool notifyNow, void* origin) override;

    // Removes every subscription; unsubscribe functions handed out before do
    // nothing afterwards.
    void clearAllSubscriptions();

private:
    struct SnapshotTag {};
    // A detached copy of what source holds, for the callbacks; the caller
    // holds source's mutex.
    Value(const Value& source, SnapshotTag);

    template <typename T>
    void update(const T& value, ValueType kind, Optional<T> ValueHolder::*slot, void* origin);
    void onUpdate(void* origin, std::shared_ptr<const Value> snapshot);
    static void notify(const SubscriptionTable& table, const IValue& value, void* origin);

    std::string m_key;
    Type m_type;
    ValueType m_valueType;
    ValueHolder m_value;
    std::shared_ptr<ITaskExecutor> m_executor;
    std::shared_ptr<SubscriptionTable> m_subscriptions;
    std::shared_ptr<std::mutex> m_updateMutex;
    unsigned long m_nextSubscriptionId = 0;
};

}  // namespace tolmutil

#endif
