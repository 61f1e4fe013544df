#include "signal_handler/SignalHandler.h"

#include "lumo_logging/LUMOLogging.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace signal_handler {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

// The write end of the newest handler's pipe, -1 before the first. The only
// thing the signal handler can reach.
std::atomic<int> gWriteFd{-1};
// How many signal handlers are between reading gWriteFd and their write: a
// pipe is closed only once none can still write to its descriptor number,
// which the next open may hand to an unrelated file.
std::atomic<int> gHandlersWriting{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

bool Install(int sig) {
    struct sigaction action {};
    action.sa_handler = HandleSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(sig, &action, nullptr) == 0;
}

}  // namespace

void HandleSignal(int sig) {
    const int savedErrno = errno;
    gHandlersWriting.fetch_add(1);
    const int fd = gWriteFd.load();
    if (fd >= 0) {
        const unsigned char message = static_cast<unsigned char>(sig);
        // Non-blocking: when nobody reads any more and the pipe is full, the
        // signal is dropped instead of hanging the interrupted thread.
        const ssize_t written = write(fd, &message, 1);
        (void)written;
    }
    gHandlersWriting.fetch_sub(1);
    errno = savedErrno;
}

unsigned char SignalHandler::StopMessage() {
    return static_cast<unsigned char>(SIGRTMIN);
}

SignalHandler::SignalHandler(std::function<void()> stopFunction)
    : mStopFunction(std::move(stopFunction)) {
    int fds[2] = {-1, -1};
    // Close-on-exec: a program started by this process must not inherit
    // the pipe (and keep it open after this process closed it).
    if (pipe2(fds, O_CLOEXEC) == 0) {
        const int flags = fcntl(fds[1], F_GETFL);
        if (flags < 0 || fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) < 0) {
            LUMOLogging::LogError("SignalHandler: Failed to make the pipe non-blocking");
        }
        mReadFd = fds[0];
        mWriteFd = fds[1];
        gWriteFd.store(fds[1]);
    }
    mThread = std::thread([this] {
        // The signals go to the other threads: this one sleeps in read() on
        // the pipe they write to, and a handler that interrupts that read
        // would depend on the read being restarted to be noticed.
        sigset_t handled;
        sigemptyset(&handled);
        sigaddset(&handled, SIGTERM);
        sigaddset(&handled, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &handled, nullptr);
        HandleMessages();
    });
    if (!Install(SIGTERM)) {
        LUMOLogging::LogError("SignalHandler: Failed to set SIGTERM handler");
    }
    if (!Install(SIGPIPE)) {
        LUMOLogging::LogError("SignalHandler: Failed to set SIGPIPE handler");
    }
}

SignalHandler::~SignalHandler() {
    if (mWriteFd >= 0) {
        const unsigned char message = StopMessage();
        // A pipe full of unread signals has room again as soon as the thread
        // reads; a thread that has ended needs no message.
        while (write(mWriteFd, &message, 1) != 1 && !mThreadDone.load()) {
            if (errno != EAGAIN && errno != EINTR) {
                LUMOLogging::LogError("SignalHandler: Cannot send the STOP message");
                break;
            }
            pollfd writable{mWriteFd, POLLOUT, 0};
            (void)poll(&writable, 1, 10);
        }
    }
    if (mThread.joinable()) {
        if (mThread.get_id() == std::this_thread::get_id()) {
            mThread.detach();  // destroyed by the stop function; the thread touches nothing after
        } else {
            mThread.join();
        }
    }
    ClosePipe();
}

void SignalHandler::ClosePipe() {
    if (mWriteFd >= 0) {
        // Later signals find no pipe and are ignored; a newer handler's pipe
        // stays where it is.
        int ours = mWriteFd;
        gWriteFd.compare_exchange_strong(ours, -1);
        while (gHandlersWriting.load() != 0) {
            std::this_thread::yield();
        }
        close(mWriteFd);
        mWriteFd = -1;
    }
    if (mReadFd >= 0) {
        close(mReadFd);
        mReadFd = -1;
    }
}

void SignalHandler::HandleMessages() {
    if (mReadFd < 0) {
        LUMOLogging::LogError("SignalHandler: Invalid pipe descriptor");
        mThreadDone.store(true);
        return;
    }
    const unsigned char stopMessage = StopMessage();
    for (;;) {
        unsigned char message = 0;
        const ssize_t got = read(mReadFd, &message, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != 1) {
            LUMOLogging::LogError("SignalHandler: Error reading pipe");
            mThreadDone.store(true);
            return;
        }
        LUMOLogging::LogInfo(LUMOLogEntry("SignalHandler: Signal ")
                             << static_cast<unsigned int>(message) << " caught");
        if (message == stopMessage) {
            LUMOLogging::LogInfo("SignalHandler: STOP message received.");
            mThreadDone.store(true);
            return;
        }
        if (message == SIGTERM) {
            LUMOLogging::LogInfo("SignalHandler: SIGTERM received.");
            mThreadDone.store(true);
            if (mStopFunction) {
                mStopFunction();
            }
            return;  // the handler may be gone once the stop function returns
        }
    }
}

}  // namespace signal_handler
