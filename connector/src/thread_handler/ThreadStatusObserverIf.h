#ifndef THREAD_HANDLER_THREADSTATUSOBSERVERIF_H
#define THREAD_HANDLER_THREADSTATUSOBSERVERIF_H

namespace thread_handler {

// Told by a worker, on the worker's own thread, that its work function has
// returned and its thread is about to end.
class ThreadStatusObserverIf {
public:
    virtual ~ThreadStatusObserverIf() = default;
    virtual void ThreadCompleted(unsigned int threadId) = 0;
};

}  // namespace thread_handler

#endif
