#ifndef TOLMUTIL_OPTIONAL_H
#define TOLMUTIL_OPTIONAL_H

#include <stdexcept>

namespace tolmutil {

// An optional value held on the heap behind one pointer. Unset differs from
// set-but-empty: an optional holding an empty string is set. No lock:
// concurrent reads are safe, a write must not overlap any other use.
template <typename T>
class Optional {
public:
    Optional() = default;

    // Empty for a null pointer, else holds a copy of the pointed-to value.
    // Implicit, so that a plain nullptr converts to an empty optional.
    Optional(const T* value) : m_value(value != nullptr ? new T(*value) : nullptr) {}

    Optional(const Optional& other) : m_value(other.m_value != nullptr ? new T(*other.m_value) : nullptr) {}

    Optional& operator=(const Optional& other)
    {
        if (this != &other) {
            // Copy first, so a throwing copy leaves the target as it was.
            T* copy = other.m_value != nullptr ? new T(*other.m_value) : nullptr;
            delete m_value;
            m_value = copy;
        }
        return *this;
    }

    ~Optional() { delete m_value; }

    bool isSet() const { return m_value != nullptr; }

    void reset()
    {
        delete m_value;
        m_value = nullptr;
    }

    void setValue(const T& value)
    {
        T* copy = new T(value);
        delete m_value;
        m_value = copy;
    }

    const T& getValue() const
    {
        if (m_value == nullptr) {
            throw std::runtime_error("getValue called on uninitialized Optional");
        }
        return *m_value;
    }

    T& operator*() { return deref("operator* called on uninitialized Optional"); }
    const T& operator*() const { return deref("operator* called on uninitialized Optional"); }

    T* operator->() { return &deref("operator-> called on uninitialized Optional"); }
    const T* operator->() const { return &deref("operator-> called on uninitialized Optional"); }

    bool operator==(const Optional& other) const
    {
        if (this == &other || (m_value == nullptr && other.m_value == nullptr)) {
            return true;
        }
        if (m_value == nullptr || other.m_value == nullptr) {
            return false;
        }
        return *m_value == *other.m_value;
    }

    bool operator!=(const Optional& other) const { return !(*this == other); }

private:
    T& deref(const char* failure) const
    {
        if (m_value == nullptr) {
            throw std::runtime_error(failure);
        }
        return *m_value;
    }

    T* m_value = nullptr;
};

}  // namespace tolmutil

#endif
