/*
 * A movable callable with an optional name, to be queued and run later; run() does nothing when
 * the callable is empty.
 */
#include "tolmutil/Task.h"

namespace tolmutil {

Task::Task(std::function<void()>&& function, const char* name)
    : m_function(std::move(function)), m_name(name != nullptr ? std::make_shared<std::string>(name) : nullptr) {}

Task::Task(Task&& other) noexcept : m_function(std::move(other.m_function)), m_name(std::move(other.m_name)) {
    // A moved-from std::function has an unspecified content; clearing it makes run() on the old
    // task do nothing.
    other.m_function = nullptr;
}

Task& Task::operator=(Task&& other) noexcept {
    if (this != &other) {
        m_function = std::move(other.m_function);
        other.m_function = nullptr;
        m_name = std::move(other.m_name);
    }
    return *this;
}

Task::~Task() = default;

void Task::run() {
    if (m_function) {
        m_function();
    }
}

}  // namespace tolmutil
