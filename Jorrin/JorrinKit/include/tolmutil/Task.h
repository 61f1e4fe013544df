#ifndef TOLMUTIL_TASK_H
#define TOLMUTIL_TASK_H

// A named unit of work. Movable, not copyable; moved from one thread to the
// next through an executor's queue.

#include "tolmutil/TolmUtilExport.h"

#include <functional>
#include <memory>
#include <string>

namespace tolmutil {

class TOLMUTIL_EXPORT Task {
public:
    // name may be null: the task then has no name.
    Task(std::function<void()>&& function, const char* name);
    Task(Task&& other) noexcept;
    Task& operator=(Task&& other) noexcept;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    virtual ~Task();

    // Calls the function when there is one.
    void run();
    // The name, an empty pointer for a task without one.
    const std::shared_ptr<std::string>& getName() const { return m_name; }

private:
    std::function<void()> m_function;
    std::shared_ptr<std::string> m_name;
};

}  // namespace tolmutil

#endif
