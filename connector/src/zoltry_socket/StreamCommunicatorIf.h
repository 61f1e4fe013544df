#ifndef ZOLTRY_SOCKET_STREAMCOMMUNICATORIF_H
#define ZOLTRY_SOCKET_STREAMCOMMUNICATORIF_H

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zoltry_socket {

// One connected stream socket. Held through shared pointers by the clients
// and codecs that talk over it. One thread uses a stream at a time, except
// that Disconnect may come from another thread while a thread waits in Read,
// ReadNBytes, Poll or Write: that wait then ends with a failure.
class StreamCommunicatorIf {
public:
    virtual ~StreamCommunicatorIf() = default;

    virtual void Disconnect() = 0;
    // ReadArrivedBlocks' answer when no byte has arrived.
    static constexpr std::int64_t kNothingArrived = -2;

    // Waits without limit; the byte count, 0 at end of stream, -1 on failure.
    virtual std::int64_t Read(unsigned char* buffer, unsigned long size) const = 0;
    // Reads without the wait, for a reader that drains what has arrived: up
    // to count reads of blockSize bytes each, made in one call, into
    // consecutive blocks of buffer (count * blockSize bytes). The number of
    // blocks read, their byte counts in sizes; before the first block, 0 at
    // end of stream, -1 on failure, kNothingArrived when no byte is there
    // yet. An end or failure after a block is left for the next read to meet.
    virtual std::int64_t ReadArrivedBlocks(unsigned char* buffer, unsigned long blockSize, unsigned count,
                                           std::int64_t* sizes) const = 0;
    // Up to n bytes; fewer (possibly none) when the peer closed, a wait for
    // data timed out or the read failed.
    virtual std::vector<unsigned char> ReadNBytes(unsigned long n) const = 0;
    virtual std::int64_t Write(const unsigned char* data, unsigned long size) const = 0;
    virtual std::int64_t Write(const std::vector<unsigned char>& message) const = 0;
    virtual int GetSocketHandle() = 0;
    // The caller takes over the descriptor: destroying the stream leaves it open.
    virtual int TakeOwnershipOfSocketHandle() = 0;
    virtual int Poll(int timeoutMs) = 0;
    // Process id, user id and group id of the process at the other end;
    // 0 on success.
    virtual int GetProcessCredentials(ucred* credentials) = 0;
    virtual bool IsOpen() = 0;
    virtual bool DropTls() = 0;
    virtual std::string GetAlpnProtocol() = 0;
};

}  // namespace zoltry_socket

#endif
