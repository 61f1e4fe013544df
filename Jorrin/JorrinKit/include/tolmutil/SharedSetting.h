#ifndef TOLMUTIL_SHAREDSETTING_H
#define TOLMUTIL_SHAREDSETTING_H

// A process-wide setting that any thread may read and set at any time: a
// reader gets a copy of the value as one setter left it. Meant for small
// values (texts, flags) read once per connection or request.

#include <mutex>
#include <utility>

namespace tolmutil {

template <typename T>
class SharedSetting {
public:
    SharedSetting() = default;
    explicit SharedSetting(T value) : m_value(std::move(value)) {}
    SharedSetting(const SharedSetting&) = delete;
    SharedSetting& operator=(const SharedSetting&) = delete;

    T get() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_value;
    }
    void set(T value) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The old value is destroyed after the lock is left.
        std::swap(m_value, value);
    }

private:
    mutable std::mutex m_mutex;
    T m_value{};
};

}  // namespace tolmutil

#endif
