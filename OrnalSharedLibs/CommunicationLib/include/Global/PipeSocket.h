#ifndef ORNAL_GLOBAL_PIPESOCKET_H
#define ORNAL_GLOBAL_PIPESOCKET_H

// A Poco socket whose implementation is an anonymous pipe: its read end sits
// behind a Poco::Net::SocketImpl, so a Poco::Net::SocketReactor can watch it
// like any socket. The WebSocket connection manager writes one byte into it
// to wake its reactor. No locks: one-byte writes to a pipe are atomic, and
// the read end is read by one thread.

#include <Poco/Net/Socket.h>
#include <Poco/Net/SocketImpl.h>

class PipeSocketImpl : public Poco::Net::SocketImpl {
public:
    // Poco::CreateFileException "anonymous pipe" when no pipe can be made.
    PipeSocketImpl();

    void close() override;
    void shutdownReceive() override;
    void shutdownSend() override;
    // Flags are ignored; interrupted calls are repeated; other errors throw
    // Poco::WriteFileException / Poco::ReadFileException "anonymous pipe".
    int sendBytes(const void* buffer, int length, int flags = 0) override;
    int receiveBytes(void* buffer, int length, int flags = 0) override;
    // The address is ignored (send) or left untouched (receive).
    int sendTo(const void* buffer, int length, const Poco::Net::SocketAddress& address, int flags = 0) override;
    int receiveFrom(void* buffer, int length, Poco::Net::SocketAddress& address, int flags = 0) override;
    // Bytes waiting in the pipe.
    int available() override;

    void ioctl(int request, int& arg);
    void ioctl(int request, void* arg);

protected:
    ~PipeSocketImpl() override;
    // Makes the read end the descriptor that is polled; the argument is
    // ignored.
    void init(int af) override;

private:
    int m_readFd;
    int m_writeFd;
};

class PipeSocket : public Poco::Net::Socket {
public:
    PipeSocket();
    // Share the implementation of another pipe socket;
    // Poco::InvalidArgumentException "Cannot assign incompatible socket" for
    // any other kind.
    explicit PipeSocket(const Poco::Net::Socket& socket);
    explicit PipeSocket(Poco::Net::SocketImpl* impl);
    ~PipeSocket() override;
    PipeSocket& operator=(const Poco::Net::Socket& socket);

    void connect(const Poco::Net::SocketAddress& address);
    void bind(const Poco::Net::SocketAddress& address, bool reuseAddress = false);
    void bind(const Poco::Net::SocketAddress& address, bool reuseAddress, bool reusePort);
    int sendBytes(const void* buffer, int length, int flags = 0);
    int receiveBytes(void* buffer, int length, int flags = 0);
    int sendTo(const void* buffer, int length, const Poco::Net::SocketAddress& address, int flags = 0);
    int receiveFrom(void* buffer, int length, Poco::Net::SocketAddress& address, int flags = 0);
};

#endif
