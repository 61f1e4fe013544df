#ifndef ZOLTRY_SOCKET_STREAMCOMMUNICATOR_H
#define ZOLTRY_SOCKET_STREAMCOMMUNICATOR_H

#include "zoltry_socket/SocketCloseHelper.h"
#include "zoltry_socket/StreamCommunicatorIf.h"

#include "lumo_peer_ident/SocketOwner.h"

#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>

namespace zoltry_socket {

// A connected stream socket that it owns and closes (see
// StreamCommunicatorIf for the threading rule). For a loopback TCP peer it
// can name the local process at the other end through the kernel's socket
// diagnostics and /proc.
class StreamCommunicator : public StreamCommunicatorIf {
public:
    // logPrefix goes in front of every log line of this stream. With a
    // writeTimeoutMs of 0 or more a write waits at most that long for the
    // peer to take the next byte and fails when it takes none (-1: a write
    // blocks for as long as the peer does not read).
    StreamCommunicator(int socket, int timeoutMs, std::string logPrefix, int writeTimeoutMs = -1);
    ~StreamCommunicator() override;
    StreamCommunicator(const StreamCommunicator&) = delete;
    StreamCommunicator& operator=(const StreamCommunicator&) = delete;

    void Disconnect() override;
    std::int64_t Read(unsigned char* buffer, unsigned long size) const override;
    // At most kMaxBlocks blocks a call.
    std::int64_t ReadArrivedBlocks(unsigned char* buffer, unsigned long blockSize, unsigned count,
                                   std::int64_t* sizes) const override;
    static constexpr unsigned kMaxBlocks = 64;
    std::vector<unsigned char> ReadNBytes(unsigned long n) const override;
    std::int64_t Write(const unsigned char* data, unsigned long size) const override;
    std::int64_t Write(const std::vector<unsigned char>& message) const override;
    int GetSocketHandle() override;
    int TakeOwnershipOfSocketHandle() override;
    int Poll(int timeoutMs) override;
    int GetProcessCredentials(ucred* credentials) override;
    bool IsOpen() override;
    bool DropTls() override;
    std::string GetAlpnProtocol() override;

private:
    // Tests drive the identification steps with crafted kernel answers.
    friend class StreamCommunicatorPeerTest;

    // The answer to the look-up of the socket whose own end is source and
    // whose other end is destination.
    bool GetSocketDiagnostic(int netlinkSocket, const sockaddr_in6& source, const sockaddr_in6& destination,
                             unsigned int& uid, unsigned int& inode) const;
    bool HasProcessFileOpen(int pid, const std::string& linkTarget) const;
    int FindProcessWithFileOpen(const std::string& linkTarget, unsigned int uid) const;
    // False when the real group id cannot be read: the process is gone or
    // its status has no group line.
    bool GetGidFromPid(int pid, unsigned int& gid) const;
    int IdentifyConnectionClientFull(ucred* credentials, const sockaddr_in6& peer,
                                     const sockaddr_in6& local) const;

    // Write with a write time-out: the whole block, or -1 once the peer has
    // taken no byte for the time-out (counted from the last byte it took)
    // or the socket failed.
    std::int64_t WriteWithinTimeout(int fd, const unsigned char* data, unsigned long size) const;
    void LogWarning(const char* text) const;
    // The identification's lines, with this stream's prefix.
    lumo_peer_ident::LogSink PrefixedLog() const;

    // Atomic because Disconnect may run on another thread than a reader.
    std::atomic<int> mSocket;
    // Held shared while a call uses the descriptor, and alone by Disconnect
    // before it closes it: a number closed under a read or write could be
    // reused by another file before that call reaches the kernel.
    mutable std::shared_mutex mInUse;
    int mReadTimeoutMs;  // -1: ReadNBytes waits without limit
    int mWriteTimeoutMs;  // -1: Write blocks without limit
    std::string mLogPrefix;
    bool mOwnershipGivenAway;
    std::unique_ptr<SocketCloseHelper> mCloseHelper;
};

}  // namespace zoltry_socket

#endif
