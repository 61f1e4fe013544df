#ifndef ZOLTRY_SOCKET_SOCKETCLOSEHELPER_H
#define ZOLTRY_SOCKET_SOCKETCLOSEHELPER_H

#include <mutex>
#include "corvane/CallbackGate.h"

namespace zoltry_socket {

// Lets a thread that closes a socket wake a thread waiting for data on it:
// waits poll the socket together with a pipe, and SocketClosed writes a
// close message into the pipe. Owned by the stream it serves.
class SocketCloseHelper {
public:
    explicit SocketCloseHelper(int socket);
    ~SocketCloseHelper();
    SocketCloseHelper(const SocketCloseHelper&) = delete;
    SocketCloseHelper& operator=(const SocketCloseHelper&) = delete;

    // Waits until the socket is readable or closed. -1 when the close
    // message arrived; otherwise the poll result (0 on time-out, negative on
    // error, positive when the socket is readable or hung up).
    int Poll(int timeoutMs) const;
    void SocketClosed();

private:
    int mSocket;
    int mPipeRead;
    int mPipeWrite;
    corvane::ConnectorMutex mMutex{"SocketCloseHelper::mMutex"};  // guards writing to the pipe and closing it
};

}  // namespace zoltry_socket

#endif
