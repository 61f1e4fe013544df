#include "zoltry_socket/SocketCloseHelper.h"
#include "corvane/CallbackGate.h"

#include "lumo_logging/LUMOLogging.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace zoltry_socket {

namespace {
constexpr unsigned char kClosedMessage = 1;
}

SocketCloseHelper::SocketCloseHelper(int socket) : mSocket(socket), mPipeRead(-1), mPipeWrite(-1) {
    int ends[2];
    // Without a pipe the helper polls the socket alone; shutdown() still ends
    // a blocked recv, only a wait in poll is not woken early.
    if (pipe2(ends, O_CLOEXEC) == 0) {
        mPipeRead = ends[0];
        mPipeWrite = ends[1];
    }
}

SocketCloseHelper::~SocketCloseHelper() {
    std::lock_guard<corvane::ConnectorMutex> lock(mMutex);
    if (mPipeRead >= 0) {
        close(mPipeRead);
    }
    if (mPipeWrite >= 0) {
        close(mPipeWrite);
    }
    mPipeRead = -1;
    mPipeWrite = -1;
}

int SocketCloseHelper::Poll(int timeoutMs) const {
    pollfd fds[2] = {{mSocket, POLLIN, 0}, {mPipeRead, POLLIN, 0}};
    const nfds_t count = mPipeRead >= 0 ? 2 : 1;
    const int result = poll(fds, count, timeoutMs);
    if (result <= 0) {
        return result;
    }
    if (count == 2 && (fds[1].revents & POLLIN) != 0) {
        unsigned char message = 0;
        if (read(mPipeRead, &message, 1) == 1 && message == kClosedMessage) {
            lumo_logging::LUMOLogging::LogVerbose("CLOSED_MSG in pipe => socket closed");
            return -1;
        }
        return result;
    }
    if ((fds[0].revents & POLLIN) != 0) {
        return 1;
    }
    return result;
}

void SocketCloseHelper::SocketClosed() {
    std::lock_guard<corvane::ConnectorMutex> lock(mMutex);
    if (mPipeWrite > 0) {
        const ssize_t written = write(mPipeWrite, &kClosedMessage, 1);
        (void)written;  // a full pipe already holds a close message
    }
}

}  // namespace zoltry_socket
