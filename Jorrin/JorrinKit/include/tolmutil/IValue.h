#ifndef TOLMUTIL_IVALUE_H
#define TOLMUTIL_IVALUE_H

// An observable value with a key: a boolean, a 64-bit integer, a string or
// nothing, whose subscribers are called when it changes.

#include "tolmutil/TolmUtilExport.h"

#include <cstdint>
#include <functional>
#include <string>

namespace tolmutil {

class TOLMUTIL_EXPORT IValue {
public:
    // Normal values take updates; any other type marks a value fixed at
    // construction.
    enum Type : std::int32_t { Normal = 0, Flag = 1 };
    // What the value holds.
    enum ValueType : std::int32_t { Bool = 0, String = 1, Integer = 2, Empty = 3 };
    using Callback = std::function<void(const IValue&)>;

    virtual bool isEmpty() const = 0;
    virtual bool isBool() const = 0;
    virtual bool isInteger() const = 0;
    virtual bool isString() const = 0;
    // Throw std::runtime_error "wrong ValueType" for another kind.
    virtual const bool& getBool() const = 0;
    virtual const long& getInteger() const = 0;
    virtual const std::string& getString() const = 0;
    virtual const std::string& getKey() const = 0;
    virtual Type getType() const = 0;
    virtual ValueType getValueType() const = 0;
    // An update to what the value holds already notifies nobody; a fixed
    // value throws std::runtime_error "ValueFlag cannot be updated".
    // origin names who updates: subscribers with the same origin are not
    // called back.
    virtual void updateValue(bool value) = 0;
    virtual void updateValue(bool value, void* origin) = 0;
    virtual void updateValue(long value) = 0;
    virtual void updateValue(long value, void* origin) = 0;
    virtual void updateValue(const std::string& value) = 0;
    virtual void updateValue(const std::string& value, void* origin) = 0;
    // A string literal is a string, not a boolean.
    void updateValue(const char* value) { updateValue(std::string(value)); }
    void updateValue(const char* value, void* origin) { updateValue(std::string(value), origin); }
    // notifyNow calls the callback at once with a value that is not empty.
    // Returns the unsubscribe function, which may be called any number of
    // times, also after the value is gone.
    virtual std::function<void()> subscribe(Callback callback, bool notifyNow) = 0;
    virtual std::function<void()> subscribe(Callback callback, bool notifyNow, void* origin) = 0;

protected:
    // Values are destroyed through pointers of their own type.
    ~IValue() = default;
};

}  // namespace tolmutil

#endif
