/*
 * Declares a map from string keys to shared Value objects, with calls that update a key or insert
 * it, and subscriptions by key or over the whole map. Callers see the entries as IValue, while the
 * map stores the concrete Value type.
 */
#ifndef TOLMUTIL_VALUEDICTIONARY_H
#define TOLMUTIL_VALUEDICTIONARY_H

// The dictionary of observable values. It takes no lock: inserting keys and
// the other map operations come from one thread, or the owner serialises
// them. Its values notify on the updating thread.

#include "tolmutil/ITaskExecutor.h"
#include "tolmutil/IValueDictionary.h"
#include "tolmutil/TolmUtilExport.h"
#include "tolmutil/Value.h"

#include <map>
#include <memory>

namespace tolmutil {

class TOLMUTIL_EXPORT ValueDictionary final : public IValueDictionary {
public:
    ValueDictionary();
    ~ValueDictionary() = default;

    std::shared_ptr<IValue> get(const std::string& key) override;
    using IValueDictionary::updateOrInsert;
    // The using-declaration above keeps the base class's other overloads of this name callable;
    // without it the overrides here would hide them.
    std::shared_ptr<IValue> updateOrInsert(const std::string& key, bool value) override;
    std::shared_ptr<IValue> updateOrInsert(const std::string& key, bool value, void* origin) override;
    std::shared_ptr<IValue> updateOrInsert(const std::string& key, long value) override;
    std::shared_ptr<IValue> updateOrInsert(const std::string& key, long value, void* origin) override;
    std::shared_ptr<IValue> updateOrInsert(const std::string& key, const std::string& value) override;
    std::shared_ptr<IValue> updateOrInsert(const std::string& key, const std::string& value, void* origin) override;
    std::function<void()> subscribe(const std::string& key, IValue::Callback callback) override;
    std::function<void()> subscribe(const std::string& key, IValue::Callback callback, void* origin) override;
    std::vector<std::function<void()>> subscribeAll(IValue::Callback callback, bool notifyNow) override;
    std::vector<std::function<void()>> subscribeAll(IValue::Callback callback, bool notifyNow, void* origin) override;
    void clearAllSubscriptions() override;
    bool hasKey(const std::string& key) const override;
    std::vector<std::string> getKeys() const override;

private:
    // The value is passed in two forms because Value's constructor takes a string as const char*,
    // while its updateValue takes a std::string. For bool and long one type serves both.
    template <typename T, typename Arg>
    std::shared_ptr<IValue> upsert(const std::string& key, const T& value, const Arg& constructorArgument, void* origin);

    // The values are held by shared_ptr, the form in which get and updateOrInsert hand them out.
    std::unique_ptr<std::map<std::string, std::shared_ptr<Value>>> m_values;
    std::shared_ptr<ITaskExecutor> m_executor;
};

}  // namespace tolmutil

#endif
