#include "zoltry_socket/StreamCommunicator.h"

#include "lumo_logging/LUMOLogging.h"
#include "utils/ReadFile.h"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace zoltry_socket {

using lumo_logging::ELUMOLogLevel;
using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

constexpr std::size_t kLinkBufferSize = 63;

using lumo_peer_ident::StepTrace;

class DirectoryGuard {
public:
    explicit DirectoryGuard(DIR* dir) : mDir(dir) {}
    ~DirectoryGuard() {
        if (mDir != nullptr) {
            closedir(mDir);
        }
    }
    DirectoryGuard(const DirectoryGuard&) = delete;
    DirectoryGuard& operator=(const DirectoryGuard&) = delete;

private:
    DIR* mDir;
};

int OwnProcessId() {
    static const int ownPid = static_cast<int>(getpid());
    return ownPid;
}

// A process id from a /proc entry name, or 0 when the name is not a number.
int ParseProcessId(const char* name) {
    if (*name < '0' || *name > '9') {
        return 0;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(name, &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0 || value > 0x7fffffffL) {
        return 0;
    }
    return static_cast<int>(value);
}

}  // namespace

StreamCommunicator::StreamCommunicator(int socket, int timeoutMs, std::string logPrefix, int writeTimeoutMs)
    : mSocket(socket),
      mReadTimeoutMs(timeoutMs),
      mWriteTimeoutMs(writeTimeoutMs),
      mLogPrefix(std::move(logPrefix)),
      mOwnershipGivenAway(false),
      mCloseHelper(std::make_unique<SocketCloseHelper>(socket)) {}

StreamCommunicator::~StreamCommunicator() {
    if (!mOwnershipGivenAway && mSocket.load() != -1) {
        Disconnect();
    }
}

void StreamCommunicator::LogWarning(const char* text) const {
    LUMOLogging::LogWarning(LUMOLogEntry(mLogPrefix) << text);
}

lumo_peer_ident::LogSink StreamCommunicator::PrefixedLog() const {
    return [this](lumo_peer_ident::LogLevel level, const std::string& text) {
        switch (level) {
            case lumo_peer_ident::LogLevel::kVerbose:
                LUMOLogging::LogVerbose(LUMOLogEntry(mLogPrefix) << text);
                break;
            case lumo_peer_ident::LogLevel::kInfo:
                LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix) << text);
                break;
            case lumo_peer_ident::LogLevel::kError:
                LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << text);
                break;
        }
    };
}

void StreamCommunicator::Disconnect() {
    // Taking the descriptor first makes a second Disconnect, also one racing
    // on another thread, a no-op, and lets readers see the stream as closed
    // before the number can be reused.
    const int fd = mSocket.exchange(-1);
    if (fd == -1) {
        return;
    }
    LUMOLogging::LogDebug(LUMOLogEntry(mLogPrefix) << "Closing socket: " << fd);
    // The close message goes first, so that a waiting reader wakes to it and
    // fails rather than to the end of stream that shutdown shows; shutdown
    // then ends a recv already in progress.
    mCloseHelper->SocketClosed();
    shutdown(fd, SHUT_RDWR);
    // The calls under way have been woken; the number goes once they are out.
    std::unique_lock<std::shared_mutex> inUse(mInUse);
    close(fd);
}

std::int64_t StreamCommunicator::Read(unsigned char* buffer, unsigned long size) const {
    std::shared_lock<std::shared_mutex> inUse(mInUse);
    const int fd = mSocket.load();
    if (fd == -1) {
        LogWarning("Trying to read from a closed socket");
        return -1;
    }
    if (size == 0) {
        LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix) << "Invalid buffer size on Read");
        return -1;
    }
    std::int64_t result = -1;
    if (mCloseHelper->Poll(-1) > 0) {
        result = recv(fd, buffer, size, MSG_NOSIGNAL);
    }
    // Once per block read: composed only when someone may see it.
    if (LUMOLogging::IsLoggingEnabled(ELUMOLogLevel::kVerbose)) {
        LUMOLogging::LogVerbose(LUMOLogEntry(mLogPrefix) << "Read " << static_cast<long>(result) << " byte(s)");
    }
    return result;
}

std::int64_t StreamCommunicator::ReadArrivedBlocks(unsigned char* buffer, unsigned long blockSize, unsigned count,
                                                   std::int64_t* sizes) const {
    std::shared_lock<std::shared_mutex> inUse(mInUse);
    const int fd = mSocket.load();
    if (fd == -1) {
        LogWarning("Trying to read from a closed socket");
        return -1;
    }
    if (blockSize == 0 || count == 0) {
        LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix) << "Invalid buffer size on Read");
        return -1;
    }
    // One system call for what would be count reads: on a stream socket each
    // entry is a read of its own block, taken in order.
    count = std::min(count, kMaxBlocks);
    iovec blocks[kMaxBlocks];
    mmsghdr reads[kMaxBlocks];
    std::memset(reads, 0, sizeof(reads));
    for (unsigned i = 0; i < count; ++i) {
        blocks[i].iov_base = buffer + static_cast<std::size_t>(i) * blockSize;
        blocks[i].iov_len = blockSize;
        reads[i].msg_hdr.msg_iov = &blocks[i];
        reads[i].msg_hdr.msg_iovlen = 1;
    }
    const int received = recvmmsg(fd, reads, count, MSG_DONTWAIT, nullptr);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return kNothingArrived;  // no read took place, so nothing to log
    }
    const bool verbose = LUMOLogging::IsLoggingEnabled(ELUMOLogLevel::kVerbose);
    std::int64_t taken = 0;
    // An entry of no bytes is the end of the stream; the ones behind it
    // read the same end.
    for (int i = 0; i < received && reads[i].msg_len > 0; ++i) {
        sizes[taken++] = reads[i].msg_len;
        if (verbose) {
            LUMOLogging::LogVerbose(LUMOLogEntry(mLogPrefix) << "Read " << static_cast<long>(reads[i].msg_len)
                                                             << " byte(s)");
        }
    }
    if (taken == 0) {
        const long result = received < 0 ? -1 : 0;
        if (verbose) {
            LUMOLogging::LogVerbose(LUMOLogEntry(mLogPrefix) << "Read " << result << " byte(s)");
        }
        return result;
    }
    return taken;
}

std::vector<unsigned char> StreamCommunicator::ReadNBytes(unsigned long n) const {
    std::shared_lock<std::shared_mutex> inUse(mInUse);
    const int fd = mSocket.load();
    if (fd == -1) {
        LogWarning("Trying to read from a closed socket");
        return {};
    }
    if (n == 0) {
        LogWarning("Trying to read zero bytes from a socket");
        return {};
    }
    std::vector<unsigned char> result(n);
    unsigned long received = 0;
    while (received < n) {
        const int ready = mCloseHelper->Poll(mReadTimeoutMs);
        if (ready == 0) {
            break;  // the caller sees the time-out as a short read
        }
        if (ready < 0) {
            LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix) << "Socket closed");
            break;
        }
        const ssize_t count = recv(fd, result.data() + received, n - received, MSG_NOSIGNAL);
        if (count > 0) {
            received += static_cast<unsigned long>(count);
        } else if (count == 0) {
            LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix) << "EOF received (socket closed from other end)");
            break;
        } else {
            LogWarning("Error in reading socket");
            break;
        }
    }
    result.resize(received);
    return result;
}

std::int64_t StreamCommunicator::Write(const unsigned char* data, unsigned long size) const {
    std::shared_lock<std::shared_mutex> inUse(mInUse);
    const int fd = mSocket.load();
    if (fd == -1) {
        LogWarning("Trying to write to a closed socket");
        return -1;
    }
    // Without a write time-out a partial send is reported as it is; the
    // codecs treat it as a failure.
    const std::int64_t result =
        mWriteTimeoutMs < 0 ? send(fd, data, size, MSG_NOSIGNAL) : WriteWithinTimeout(fd, data, size);
    if (LUMOLogging::IsLoggingEnabled(ELUMOLogLevel::kVerbose)) {
        LUMOLogging::LogVerbose(LUMOLogEntry(mLogPrefix) << "Wrote " << static_cast<long>(result) << " byte(s)");
    }
    return result;
}

std::int64_t StreamCommunicator::WriteWithinTimeout(int fd, const unsigned char* data, unsigned long size) const {
    // A blocking send would wait as long as the peer reads nothing, and one
    // that moves a little restarts the kernel's own send time-out each
    // time. Waiting for room with a bound and then sending what fits
    // without blocking bounds the stall itself: the time-out starts again
    // only when the peer took bytes. A shutdown from another thread ends
    // the wait at once (the socket turns writable and the send fails).
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(mWriteTimeoutMs);
    auto lastProgress = Clock::now();
    unsigned long written = 0;
    while (written < size) {
        const ssize_t sent = send(fd, data + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            written += static_cast<unsigned long>(sent);
            lastProgress = Clock::now();
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return -1;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lastProgress + period - Clock::now());
        pollfd writable{fd, POLLOUT, 0};
        // Rounded up, so that the wait does not end a little early and spin.
        const int ready = left.count() <= 0 ? 0 : poll(&writable, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno != EINTR) {
            return -1;
        }
        if (ready == 0) {
            // No room came up for the whole time-out. The few bytes a
            // last send might still squeeze into the buffer would not
            // mean the peer reads again, and would start another period.
            LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "The peer took no byte for " << mWriteTimeoutMs
                                                           << " ms, write given up after " << static_cast<long>(written)
                                                           << " of " << static_cast<long>(size) << " byte(s)");
            return -1;
        }
        if ((writable.revents & (POLLERR | POLLNVAL)) != 0) {
            return -1;
        }
    }
    return static_cast<std::int64_t>(written);
}

std::int64_t StreamCommunicator::Write(const std::vector<unsigned char>& message) const {
    if (message.empty()) {
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "Trying to send an empty message");
        return -1;
    }
    return Write(message.data(), message.size());
}

int StreamCommunicator::GetSocketHandle() {
    return mSocket.load();
}

int StreamCommunicator::TakeOwnershipOfSocketHandle() {
    mOwnershipGivenAway = true;
    return mSocket.load();
}

int StreamCommunicator::Poll(int timeoutMs) {
    // A closed descriptor's number may already belong to another file.
    if (mSocket.load() == -1) {
        return -1;
    }
    return mCloseHelper->Poll(timeoutMs);
}

bool StreamCommunicator::IsOpen() {
    return mSocket.load() != -1;
}

bool StreamCommunicator::DropTls() {
    return true;
}

std::string StreamCommunicator::GetAlpnProtocol() {
    return std::string();
}

int StreamCommunicator::GetProcessCredentials(ucred* credentials) {
    if (credentials == nullptr) {
        return -1;
    }
    std::shared_lock<std::shared_mutex> inUse(mInUse);
    const int fd = mSocket.load();
    sockaddr_in6 local{};
    sockaddr_in6 peer{};
    socklen_t localLength = sizeof(local);
    socklen_t peerLength = sizeof(peer);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
    const int peerResult = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (peerResult == 0 && (peer.sin6_family == AF_INET || peer.sin6_family == AF_INET6)) {
        return IdentifyConnectionClientFull(credentials, peer, local);
    }
    socklen_t credentialsLength = sizeof(ucred);
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, credentials, &credentialsLength) == 0 ? 0 : -1;
}

int StreamCommunicator::IdentifyConnectionClientFull(ucred* credentials, const sockaddr_in6& peer,
                                                     const sockaddr_in6& local) const {
    const lumo_peer_ident::LogSink log = PrefixedLog();
    const StepTrace trace(log, "IdentifyConnectionClientFull");
    unsigned int uid = 0;
    unsigned int inode = 0;
    // The peer's end of a connection just made may still wait in its
    // listener's queue: until its process accepts it, the kernel reports
    // it without an inode. A daemon busy for a moment is asked again for
    // up to a second before it is taken as unidentified.
    constexpr int kAttempts = 50;
    bool found = lumo_peer_ident::QueryPeerSocketOwner(peer, local, uid, inode, log);
    for (int attempt = 1; attempt < kAttempts && !found; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        found = lumo_peer_ident::QueryPeerSocketOwner(peer, local, uid, inode, log);
    }
    if (!found) {
        return 1;
    }
    const std::string linkTarget = "socket:[" + std::to_string(inode) + "]";
    const int pid = FindProcessWithFileOpen(linkTarget, uid);
    if (pid == -1) {
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "Could not find process with file open");
        return 1;
    }
    // Without its group the peer is not identified: reporting group 0 would
    // pass it off as root's.
    unsigned int gid = 0;
    if (!GetGidFromPid(pid, gid)) {
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "Could not read GID of process " << pid);
        return 1;
    }
    LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix) << "PID: " << pid << " UID: " << uid << " GID: " << gid);
    credentials->pid = pid;
    credentials->uid = uid;
    credentials->gid = gid;
    return 0;
}

bool StreamCommunicator::GetSocketDiagnostic(int netlinkSocket, const sockaddr_in6& source,
                                             const sockaddr_in6& destination, unsigned int& uid,
                                             unsigned int& inode) const {
    return lumo_peer_ident::CollectSocketDiagnostic(netlinkSocket, source, destination, uid, inode, PrefixedLog());
}

bool StreamCommunicator::HasProcessFileOpen(int pid, const std::string& linkTarget) const {
    const lumo_peer_ident::LogSink log = PrefixedLog();
    const StepTrace trace(log, "HasProcessFileOpen");
    const std::string directory = "/proc/" + std::to_string(pid) + "/fd/";
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) {
        return false;
    }
    const DirectoryGuard listingGuard(listing);
    while (const dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        const std::string path = directory + entry->d_name;
        char target[kLinkBufferSize];
        const ssize_t length = readlink(path.c_str(), target, sizeof(target));
        if (length >= 1 && length <= static_cast<ssize_t>(kLinkBufferSize)) {
            if (linkTarget.compare(0, std::string::npos, target, static_cast<std::size_t>(length)) == 0) {
                return true;
            }
        } else if (length == -1) {
            LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix) << "readlink() failed. path: " << path);
        } else {
            LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix) << "unexpected readlink() result. path: " << path
                                                          << " result: " << static_cast<long>(length));
        }
    }
    return false;
}

int StreamCommunicator::FindProcessWithFileOpen(const std::string& linkTarget, unsigned int uid) const {
    const lumo_peer_ident::LogSink log = PrefixedLog();
    const StepTrace trace(log, "FindProcessWithFileOpen");
    DIR* listing = opendir("/proc/");
    if (listing == nullptr) {
        return -1;
    }
    const DirectoryGuard listingGuard(listing);
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_type != DT_DIR) {
            continue;
        }
        const int pid = ParseProcessId(entry->d_name);
        if (pid == 0 || pid == OwnProcessId()) {
            continue;
        }
        if (uid != 0) {
            struct stat owner {};
            const std::string path = std::string("/proc/") + entry->d_name;
            if (stat(path.c_str(), &owner) != 0 || owner.st_uid != uid) {
                continue;
            }
        }
        if (HasProcessFileOpen(pid, linkTarget)) {
            LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix) << "FindProcessWithFileOpen: found pid: " << pid);
            return pid;
        }
    }
    return -1;
}

bool StreamCommunicator::GetGidFromPid(int pid, unsigned int& gid) const {
    const lumo_peer_ident::LogSink log = PrefixedLog();
    const StepTrace trace(log, "GetGidFromPid");
    std::string text;
    if (!utils::ReadFile("/proc/" + std::to_string(pid) + "/status", text)) {
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "Could not open to find GID /proc/" << pid << "/status");
        return false;
    }
    std::istringstream status(text);
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 4, "Gid:") != 0) {
            continue;
        }
        std::istringstream fields(line);
        std::string word;
        unsigned int realGid = 0;
        if (fields >> word >> realGid) {
            gid = realGid;
            return true;
        }
    }
    LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "No GID found in /proc/" << pid << "/status");
    return false;
}

}  // namespace zoltry_socket
