/*
 * Wraps an anonymous pipe as a Poco socket, so that code built around sockets can poll it.
 * PipeSocketImpl owns both descriptors: what sendBytes writes to one end, receiveBytes reads from
 * the other. The base class is given only the read end, so waiting for the socket to become
 * readable means waiting for bytes in the pipe. PipeSocket is the handle: it forwards to the
 * implementation and refuses any other kind.
 */
#include "Global/PipeSocket.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The -1 left behind makes a second call do nothing, so the shutdown methods, close and the
// destructor may follow each other in any order.
void closeEnd(int& fd) {
    if (fd != -1) {
        ::close(fd);
        fd = -1;
    }
}

// A null pointer fails the cast as well and is refused with the same exception.
Poco::Net::SocketImpl* checkedPipe(Poco::Net::SocketImpl* impl) {
    if (dynamic_cast<PipeSocketImpl*>(impl) == nullptr) {
        throw Poco::InvalidArgumentException("Cannot assign incompatible socket");
    }
    return impl;
}

}  // namespace

PipeSocketImpl::PipeSocketImpl() : m_readFd(-1), m_writeFd(-1) {
    int ends[2];
    // Close-on-exec from the start: a program the process starts, from any
    // thread, must not inherit either end.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw Poco::CreateFileException("anonymous pipe");
    }
    m_readFd = ends[0];
    m_writeFd = ends[1];
    init(0);
}

PipeSocketImpl::~PipeSocketImpl() {
    close();
}

void PipeSocketImpl::init(int /*af*/) {
    reset(m_readFd);
}

void PipeSocketImpl::close() {
    shutdownReceive();
    shutdownSend();
}

void PipeSocketImpl::shutdownReceive() {
    closeEnd(m_readFd);
    // The base must not close the number again (it may be reused by then).
    reset(POCO_INVALID_SOCKET);
}

void PipeSocketImpl::shutdownSend() {
    closeEnd(m_writeFd);
}

// Returns the count the pipe took. A write interrupted by a signal before it took a byte is
// repeated; any other error becomes an exception.
int PipeSocketImpl::sendBytes(const void* buffer, int length, int /*flags*/) {
    poco_assert_msg(m_writeFd != -1, "_writefd != -1");
    ssize_t written = 0;
    do {
        written = ::write(m_writeFd, buffer, static_cast<size_t>(length));
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        throw Poco::WriteFileException("anonymous pipe");
    }
    return static_cast<int>(written);
}

// For a non-zero length, a result of 0 means that the write end is closed and the pipe is drained.
int PipeSocketImpl::receiveBytes(void* buffer, int length, int /*flags*/) {
    poco_assert_msg(m_readFd != -1, "_readfd != -1");
    ssize_t count = 0;
    do {
        count = ::read(m_readFd, buffer, static_cast<size_t>(length));
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        throw Poco::ReadFileException("anonymous pipe");
    }
    return static_cast<int>(count);
}

int PipeSocketImpl::sendTo(const void* buffer, int length, const Poco::Net::SocketAddress& /*address*/, int flags) {
    return sendBytes(buffer, length, flags);
}

int PipeSocketImpl::receiveFrom(void* buffer, int length, Poco::Net::SocketAddress& /*address*/, int flags) {
    return receiveBytes(buffer, length, flags);
}

// Asked of the read end: after two one-byte writes and no read the answer is 2.
int PipeSocketImpl::available() {
    int count = 0;
    ioctl(FIONREAD, count);
    return count;
}

void PipeSocketImpl::ioctl(int request, int& arg) {
    if (::ioctl(m_readFd, request, &arg) != 0) {
        error();
    }
}

void PipeSocketImpl::ioctl(int request, void* arg) {
    if (::ioctl(m_readFd, request, arg) != 0) {
        error();
    }
}

PipeSocket::PipeSocket() : Poco::Net::Socket(new PipeSocketImpl) {}

PipeSocket::PipeSocket(const Poco::Net::Socket& socket) : Poco::Net::Socket(socket) {
    // The base already shares the implementation here; a throw destroys the base and so gives that
    // reference back.
    checkedPipe(impl());
}

// The check runs before the base takes the pointer, so a refused implementation still belongs to
// the caller.
PipeSocket::PipeSocket(Poco::Net::SocketImpl* impl) : Poco::Net::Socket(checkedPipe(impl)) {}

PipeSocket::~PipeSocket() = default;

PipeSocket& PipeSocket::operator=(const Poco::Net::Socket& socket) {
    // Checked before the assignment, so that a refused socket leaves this handle on its former
    // pipe.
    checkedPipe(socket.impl());
    Poco::Net::Socket::operator=(socket);
    return *this;
}

void PipeSocket::connect(const Poco::Net::SocketAddress& address) {
    impl()->connect(address);
}

void PipeSocket::bind(const Poco::Net::SocketAddress& address, bool reuseAddress) {
    impl()->bind(address, reuseAddress);
}

void PipeSocket::bind(const Poco::Net::SocketAddress& address, bool reuseAddress, bool reusePort) {
    impl()->bind(address, reuseAddress, reusePort);
}

int PipeSocket::sendBytes(const void* buffer, int length, int flags) {
    return impl()->sendBytes(buffer, length, flags);
}

int PipeSocket::receiveBytes(void* buffer, int length, int flags) {
    return impl()->receiveBytes(buffer, length, flags);
}

int PipeSocket::sendTo(const void* buffer, int length, const Poco::Net::SocketAddress& address, int flags) {
    return impl()->sendTo(buffer, length, address, flags);
}

int PipeSocket::receiveFrom(void* buffer, int length, Poco::Net::SocketAddress& address, int flags) {
    return impl()->receiveFrom(buffer, length, address, flags);
}
