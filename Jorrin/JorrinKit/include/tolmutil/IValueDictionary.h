/*
 * Lets callers write, look up and watch values by key. A write goes through updateOrInsert, which
 * hands back the value itself as a shared pointer, so the caller can go on reading it or subscribe
 * to it directly. The optional origin has the meaning it has in IValue.
 */
#ifndef TOLMUTIL_IVALUEDICTIONARY_H
#define TOLMUTIL_IVALUEDICTIONARY_H

// A map from key to observable value, with update-or-insert and per-key
// subscriptions that work before the key has a value.

#include "tolmutil/IValue.h"
#include "tolmutil/TolmUtilExport.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolmutil {

class TOLMUTIL_EXPORT IValueDictionary {
public:
    virtual std::shared_ptr<IValue> get(const std::string& key) = 0;
    // The argument's type picks the overload: a plain int such as 5 converts to bool and long
    // equally well and does not compile, so write 5L.
    virtual std::shared_ptr<IValue> updateOrInsert(const std::string& key, bool value) = 0;
    virtual std::shared_ptr<IValue> updateOrInsert(const std::string& key, bool value, void* origin) = 0;
    virtual std::shared_ptr<IValue> updateOrInsert(const std::string& key, long value) = 0;
    virtual std::shared_ptr<IValue> updateOrInsert(const std::string& key, long value, void* origin) = 0;
    virtual std::shared_ptr<IValue> updateOrInsert(const std::string& key, const std::string& value) = 0;
    virtual std::shared_ptr<IValue> updateOrInsert(const std::string& key, const std::string& value,
                                                   void* origin) = 0;
    // A string literal is a string, not a boolean.
    std::shared_ptr<IValue> updateOrInsert(const std::string& key, const char* value) {
        // Without the explicit conversion this call would pick this same overload again and never
        // end; value must not be null.
        return updateOrInsert(key, std::string(value));
    }
    // An implementation that overrides updateOrInsert hides both literal overloads in its own type
    // unless it adds a using-declaration.
    std::shared_ptr<IValue> updateOrInsert(const std::string& key, const char* value, void* origin) {
        return updateOrInsert(key, std::string(value), origin);
    }
    virtual std::function<void()> subscribe(const std::string& key, IValue::Callback callback) = 0;
    virtual std::function<void()> subscribe(const std::string& key, IValue::Callback callback, void* origin) = 0;
    virtual std::vector<std::function<void()>> subscribeAll(IValue::Callback callback, bool notifyNow) = 0;
    virtual std::vector<std::function<void()>> subscribeAll(IValue::Callback callback, bool notifyNow,
                                                            void* origin) = 0;
    virtual void clearAllSubscriptions() = 0;
    virtual bool hasKey(const std::string& key) const = 0;
    // Returned by value, so a loop over the keys stays valid while its body inserts more.
    virtual std::vector<std::string> getKeys() const = 0;

protected:
    // Dictionaries are destroyed through pointers of their own type.
    ~IValueDictionary() = default;
};

}  // namespace tolmutil

#endif
