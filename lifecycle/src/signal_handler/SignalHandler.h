#ifndef SIGNAL_HANDLER_SIGNALHANDLER_H
#define SIGNAL_HANDLER_SIGNALHANDLER_H

#include <atomic>
#include <functional>
#include <thread>

namespace signal_handler {

// The handler installed for SIGTERM and SIGPIPE: writes the signal number as
// one byte into the pipe of the newest SignalHandler. Async-signal-safe; it
// never blocks and leaves errno as it found it.
void HandleSignal(int sig);

// Turns SIGTERM into a call of the stop function on a thread of its own (the
// self-pipe technique); SIGPIPE is only logged, so it no longer ends the
// process. Owns the signal thread. One per process: a newer handler takes
// the signals over. Only the first SIGTERM reaches the stop function.
//
// The destructor ends and joins the thread and closes the pipe; it may also
// run inside the stop function. The signal dispositions stay installed, so
// later signals are caught and ignored.
class SignalHandler {
public:
    explicit SignalHandler(std::function<void()> stopFunction);
    ~SignalHandler();
    SignalHandler(const SignalHandler&) = delete;
    SignalHandler& operator=(const SignalHandler&) = delete;

    // The byte that ends the thread: the first real-time signal's number.
    static unsigned char StopMessage();

private:
    void HandleMessages();
    void ClosePipe();

    std::function<void()> mStopFunction;
    int mReadFd = -1;
    // This handler's own write end, for the stop message: the process-wide
    // one may belong to a newer handler by then.
    int mWriteFd = -1;
    // Set once the thread reads nothing more, so the destructor does not
    // wait for room in a pipe that nobody drains.
    std::atomic<bool> mThreadDone{false};
    std::thread mThread;
};

}  // namespace signal_handler

#endif
