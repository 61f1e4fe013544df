#ifndef SARVIND_ORNALTASKQUEUE_H
#define SARVIND_ORNALTASKQUEUE_H

// The served services' task queue: puts work that arrives on another thread
// onto their message worker, where it runs in one order with the HTTP
// requests, at the requests' priority. The worker is the one the service
// data handler owns, found in the service locator at every push; a push
// ignores the queue's overflow state, which only turns new HTTP requests
// away. Owned by the cache controller; Push from any thread.

#include "sarvind/TaskQueueIf.h"

#include "Ornal/Util/DataMessage.h"

#include <functional>

namespace sarvind {

class OrnalTaskQueue : public TaskQueueIf {
public:
    OrnalTaskQueue() = default;
    ~OrnalTaskQueue() override = default;

    // False, and the task never runs, when there is no data handler in the
    // service locator or its worker has been stopped.
    bool Push(std::function<void()> task) override;
};

// One task in the worker's queue.
class OrnalTaskMsg : public Ornal::Util::DataMessageBase {
public:
    explicit OrnalTaskMsg(std::function<void()> task);

    // Runs the task; on the worker only. An exception leaves it to the
    // worker, which logs it and goes on.
    void processData() override;

protected:
    ~OrnalTaskMsg() override = default;

private:
    std::function<void()> mTask;
};

}  // namespace sarvind

#endif
