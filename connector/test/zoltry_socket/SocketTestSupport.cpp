/*
 * Builds live peers from plain POSIX calls, so that code under test meets the kernel's own socket
 * behaviour. The classes acquire their descriptors, directory or process in the constructor, throw
 * std::runtime_error when that fails, and release them in the destructor. A listener must be
 * listening before a ConnectingChild gets its port, because the child tries to connect only once.
 * Descriptors returned by Accept and TakeLocal belong to the caller. Sockets and pipes are opened
 * close-on-exec, so a spawned child holds no stray copy that would delay an end of stream.
 */
#include "zoltry_socket/SocketTestSupport.h"

#include "lumo_test/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zoltry_socket {
namespace testing_support {

TcpListener::TcpListener(const std::string& address, unsigned short port) : mFd(-1), mPort(0) {
    const bool v6 = address.find(':') != std::string::npos;
    mFd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd < 0) {
        throw std::runtime_error("socket");
    }
    const int enable = 1;
    // Lets a fixed port be bound again while connections of an earlier listener are still in
    // TIME_WAIT.
    setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof(enable));
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        length = sizeof(sockaddr_in);
    }
    if (bind(mFd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(mFd, 8) != 0) {
        close(mFd);
        throw std::runtime_error(std::string("bind/listen: ") + std::strerror(errno));
    }
    // With port 0 the kernel picks the port during bind, and only getsockname tells which one it
    // chose.
    getsockname(mFd, reinterpret_cast<sockaddr*>(&storage), &length);
    mPort = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

TcpListener::~TcpListener() {
    close(mFd);
}

int TcpListener::Accept() const {
    return accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
}

UnixListener::UnixListener(const std::string& path) : mFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)), mPath(path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused too, since the copy below relies on at least one zero byte of the
    // cleared structure remaining as the terminator.
    if (path.size() >= sizeof(address.sun_path)) {
        throw std::runtime_error("path too long for a listener");
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    if (bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(mFd, 8) != 0) {
        close(mFd);
        throw std::runtime_error(std::string("unix bind/listen: ") + std::strerror(errno));
    }
}

UnixListener::~UnixListener() {
    close(mFd);
    // Closing the socket leaves its file behind, and a later bind to the same path would fail with
    // EADDRINUSE.
    unlink(mPath.c_str());
}

int UnixListener::Accept() const {
    return accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
}

bool UnixListener::Pending() const {
    pollfd waiting{mFd, POLLIN, 0};
    // A listening socket polls readable once a connection is queued. The connection stays queued
    // for Accept, and a failed poll counts as nothing pending.
    return poll(&waiting, 1, 0) > 0;
}

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and is copied
    // only afterwards.
    char pattern[] = "/tmp/zsockXXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp");
    }
    mPath = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the program.
    std::filesystem::remove_all(mPath, ignored);
}

ConnectingChild::ConnectingChild(const std::string& address, unsigned short port) : mPid(-1), mStdin(-1) {
    int in[2];
    // If the child inherited the write end, its own copy would keep its stdin open, and the
    // destructor would wait forever.
    if (pipe2(in, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    const std::string script =
        "import socket, sys\n"
        "family = socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET\n"
        "s = socket.socket(family, socket.SOCK_STREAM)\n"
        "s.connect((sys.argv[1], int(sys.argv[2])))\n"
        "s.sendall(b'!')\n"
        "sys.stdin.read()\n";
    const std::string portText = std::to_string(port);
    // Under "-c" Python sees the address as sys.argv[1] and the port as sys.argv[2]. The pointers
    // refer to the strings above, which must live until posix_spawn returns.
    std::vector<char*> argv = {const_cast<char*>(LUMO_PYTHON3), const_cast<char*>("-c"),
                               const_cast<char*>(script.c_str()), const_cast<char*>(address.c_str()),
                               const_cast<char*>(portText.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate made by dup2 is not close-on-exec, so it survives as the child's stdin while
    // both original pipe ends vanish.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    const int result = posix_spawn(&mPid, LUMO_PYTHON3, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    mStdin = in[1];
    if (result != 0) {
        close(mStdin);
        throw std::runtime_error("posix_spawn");
    }
}

ConnectingChild::~ConnectingChild() {
    // Must come before waitpid: the end of file on stdin is what lets the child exit and be
    // reaped.
    close(mStdin);
    int status = 0;
    waitpid(mPid, &status, 0);
}

SocketPair::SocketPair() : local(-1), peer(-1) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw std::runtime_error("socketpair");
    }
    local = ends[0];
    peer = ends[1];
}

SocketPair::~SocketPair() {
    if (local >= 0) {
        close(local);
    }
    if (peer >= 0) {
        close(peer);
    }
}

int SocketPair::TakeLocal() {
    const int fd = local;
    // Marks the end as given away, so the destructor leaves it alone. A second call returns -1.
    local = -1;
    return fd;
}

void SocketPair::WritePeer(const std::vector<unsigned char>& bytes) const {
    // One send has to take everything, and a short count throws as well; WriteAll is the variant
    // that continues. MSG_NOSIGNAL turns a broken pipe into an error return instead of SIGPIPE.
    if (!bytes.empty() && send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("peer write");
    }
}

void SocketPair::WritePeer(const std::string& bytes) const {
    WritePeer(std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

void SocketPair::ShutdownPeerWrite() const {
    shutdown(peer, SHUT_WR);
}

void SocketPair::PeerSendsThenStops(const std::vector<unsigned char>& bytes) const {
    WritePeer(bytes);
    ShutdownPeerWrite();
}

std::vector<unsigned char> SocketPair::PeerReceived() const {
    return Available(peer);
}

void SocketPair::ClosePeer() {
    close(peer);
    // Keeps the destructor from closing the number again after it may have been reused.
    peer = -1;
}

void WriteAll(int fd, const std::vector<unsigned char>& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        // A send may take only part: if 4096 of 10000 bytes go out, the next round sends 5904 from
        // offset 4096.
        const ssize_t count = send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (count <= 0) {
            throw std::runtime_error("write to a peer");
        }
        written += static_cast<std::size_t>(count);
    }
}

std::vector<unsigned char> Available(int fd) {
    std::vector<unsigned char> all;
    unsigned char buffer[4096];
    for (;;) {
        const ssize_t count = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        // An empty socket, an end of stream and an error all end the loop alike, so the caller
        // cannot tell them apart.
        if (count <= 0) {
            return all;
        }
        all.insert(all.end(), buffer, buffer + count);
    }
}

pid_t CurrentThreadId() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

bool WaitUntilBlocked(pid_t threadId, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // 'S' is the kernel's state letter for interruptible sleep, whatever the thread sleeps on.
        // With a limit of zero the state is not looked at and the result is false.
        if (lumo_test::ThreadState(threadId) == 'S') {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace testing_support
}  // namespace zoltry_socket
