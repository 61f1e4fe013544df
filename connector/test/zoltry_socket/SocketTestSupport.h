#ifndef ZOLTRY_SOCKET_SOCKETTESTSUPPORT_H
#define ZOLTRY_SOCKET_SOCKETTESTSUPPORT_H

// Real peers for the socket tests: listeners on loopback and temporary UNIX
// paths, a child process that connects from outside this process, and the
// log capture.

#include "support/LogTestSupport.h"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace zoltry_socket {
namespace testing_support {

using test_support::LogRecorder;

// A listening TCP socket on a loopback address and an ephemeral port (or
// the port given).
class TcpListener {
public:
    explicit TcpListener(const std::string& address, unsigned short port = 0);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    unsigned short Port() const { return mPort; }
    int Accept() const;

private:
    int mFd;
    unsigned short mPort;
};

// A listening UNIX stream socket at a path (the directory must exist).
class UnixListener {
public:
    explicit UnixListener(const std::string& path);
    ~UnixListener();
    UnixListener(const UnixListener&) = delete;
    UnixListener& operator=(const UnixListener&) = delete;
    int Accept() const;
    // Whether a connection waits to be accepted, without waiting.
    bool Pending() const;

private:
    int mFd;
    std::string mPath;
};

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
};

// A python3 child that connects to address:port over TCP, writes one byte
// and then holds the connection until its stdin closes.
class ConnectingChild {
public:
    ConnectingChild(const std::string& address, unsigned short port);
    ~ConnectingChild();
    ConnectingChild(const ConnectingChild&) = delete;
    ConnectingChild& operator=(const ConnectingChild&) = delete;
    pid_t Pid() const { return mPid; }

private:
    pid_t mPid;
    int mStdin;
};

// Both ends of a connected UNIX stream socket pair.
struct SocketPair {
    SocketPair();
    ~SocketPair();
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    // The end handed to a stream, which then owns it.
    int TakeLocal();
    void WritePeer(const std::vector<unsigned char>& bytes) const;
    void WritePeer(const std::string& bytes) const;
    void ShutdownPeerWrite() const;
    // The peer writes the bytes and shuts its sending side: a read that asks
    // for more than they hold comes back short.
    void PeerSendsThenStops(const std::vector<unsigned char>& bytes) const;
    // Everything that has arrived at the peer so far.
    std::vector<unsigned char> PeerReceived() const;
    void ClosePeer();

    int local;
    int peer;
};

// Everything readable from the descriptor now, without waiting.
std::vector<unsigned char> Available(int fd);
// Writes all the bytes to a connected socket, in as many writes as the
// reader at the other end needs to make room; throws when it fails.
void WriteAll(int fd, const std::vector<unsigned char>& bytes);

// Blocks until the thread is asleep in the kernel (waiting in a system call),
// or the limit passed.
bool WaitUntilBlocked(pid_t threadId, std::chrono::milliseconds limit = std::chrono::seconds(5));
pid_t CurrentThreadId();

}  // namespace testing_support
}  // namespace zoltry_socket

#endif
