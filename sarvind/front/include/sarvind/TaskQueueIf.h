#ifndef SARVIND_TASKQUEUEIF_H
#define SARVIND_TASKQUEUEIF_H

// The way onto the served services' message worker for work that arrives on
// another thread: Push queues the task to run there, in one order with the
// HTTP requests, and returns at once. False when the task was dropped; it
// then never runs. Any thread.

#include <functional>

namespace sarvind {

class TaskQueueIf {
public:
    virtual ~TaskQueueIf() = default;
    virtual bool Push(std::function<void()> task) = 0;
};

}  // namespace sarvind

#endif
