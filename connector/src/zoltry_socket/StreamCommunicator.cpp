#include "zoltry_socket/StreamCommunicator.h"

#include "lumo_logging/LUMOLogging.h"
#include "utils/ReadFile.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace zoltry_socket {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

// The peer's socket is in one of these states while we talk to it.
constexpr unsigned int kDiagStates = (1U << TCP_ESTABLISHED) | (1U << TCP_SYN_SENT) | (1U << TCP_SYN_RECV);
constexpr std::size_t kDiagReceiveSize = 512;
constexpr std::size_t kLinkBufferSize = 63;

// Logs entering and leaving one identification step.
class StepTrace {
public:
    StepTrace(const std::string& prefix, const char* step) : mPrefix(prefix), mStep(step) {
        LUMOLogging::LogVerbose(LUMOLogEntry(mPrefix) << "enter " << mStep);
    }
    ~StepTrace() { LUMOLogging::LogVerbose(LUMOLogEntry(mPrefix) << "exit " << mStep); }
    StepTrace(const StepTrace&) = delete;
    StepTrace& operator=(const StepTrace&) = delete;

private:
    const std::string& mPrefix;
    const char* mStep;
};

// Closes a descriptor on every path out of a scope.
class DescriptorGuard {
public:
    explicit DescriptorGuard(int fd) : mFd(fd) {}
    ~DescriptorGuard() {
        if (mFd >= 0) {
            close(mFd);
        }
    }
    DescriptorGuard(const DescriptorGuard&) = delete;
    DescriptorGuard& operator=(const DescriptorGuard&) = delete;

private:
    int mFd;
};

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

// The address and port of a TCP socket address as sock_diag wants them. An
// IPv4 peer (plain, or mapped into IPv6 by a dual-stack socket) lives in the
// kernel's table as an IPv4 socket and is only found under that family.
struct DiagEndpoint {
    unsigned char family;
    std::uint16_t portNetworkOrder;
    unsigned char address[16];
};

DiagEndpoint ToDiagEndpoint(const sockaddr_in6& address) {
    DiagEndpoint endpoint{};
    endpoint.portNetworkOrder = address.sin6_port;  // same place in sockaddr_in
    if (address.sin6_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, &address, sizeof(v4));
        endpoint.family = AF_INET;
        std::memcpy(endpoint.address, &v4.sin_addr, sizeof(v4.sin_addr));
    } else if (IN6_IS_ADDR_V4MAPPED(&address.sin6_addr)) {
        endpoint.family = AF_INET;
        std::memcpy(endpoint.address, &address.sin6_addr.s6_addr[12], 4);
    } else {
        endpoint.family = AF_INET6;
        std::memcpy(endpoint.address, &address.sin6_addr, sizeof(address.sin6_addr));
    }
    return endpoint;
}

std::string AddressText(const DiagEndpoint& endpoint) {
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(endpoint.family, endpoint.address, text, sizeof(text)) == nullptr) {
        return std::string();
    }
    return text;
}

}  // namespace

StreamCommunicator::StreamCommunicator(int socket, int timeoutMs, std::string logPrefix)
    : mSocket(socket),
      mReadTimeoutMs(timeoutMs),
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
    close(fd);
}

std::int64_t StreamCommunicator::Read(unsigned char* buffer, unsigned long size) const {
    return ReadOnce(buffer, size, true);
}

std::int64_t StreamCommunicator::ReadArrived(unsigned char* buffer, unsigned long size) const {
    return ReadOnce(buffer, size, false);
}

std::int64_t StreamCommunicator::ReadOnce(unsigned char* buffer, unsigned long size, bool wait) const {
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
    if (!wait) {
        result = recv(fd, buffer, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return kNothingArrived;  // no read took place, so nothing to log
        }
    } else if (mCloseHelper->Poll(-1) > 0) {
        result = recv(fd, buffer, size, MSG_NOSIGNAL);
    }
    LUMOLogging::LogVerbose(LUMOLogEntry(mLogPrefix) << "Read " << static_cast<long>(result) << " byte(s)");
    return result;
}

std::vector<unsigned char> StreamCommunicator::ReadNBytes(unsigned long n) const {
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
    const int fd = mSocket.load();
    if (fd == -1) {
        LogWarning("Trying to write to a closed socket");
        return -1;
    }
    // A partial send is reported as it is; the codecs treat it as a failure.
    const std::int64_t result = send(fd, data, size, MSG_NOSIGNAL);
    LUMOLogging::LogVerbose(LUMOLogEntry(mLogPrefix) << "Wrote " << static_cast<long>(result) << " byte(s)");
    return result;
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
    const StepTrace trace(mLogPrefix, "IdentifyConnectionClientFull");
    const int netlinkSocket = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (netlinkSocket < 0) {
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "could not open netlink socket");
        return 1;
    }
    unsigned int uid = 0;
    unsigned int inode = 0;
    {
        const DescriptorGuard netlinkGuard(netlinkSocket);
        if (!SendSockdiagRequest(netlinkSocket, peer, local)) {
            LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "could not send SockDiagMessage");
            return 1;
        }
        if (!GetSocketDiagnostic(netlinkSocket, uid, inode)) {
            LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "GetSocketDiagnostic failed");
            return 1;
        }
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

bool StreamCommunicator::SendSockdiagRequest(int netlinkSocket, const sockaddr_in6& source,
                                             const sockaddr_in6& destination) const {
    const StepTrace trace(mLogPrefix, "SendSockdiagRequest");
    // Source and destination are the peer's view of the connection, so the
    // one socket that matches is the peer's own.
    const DiagEndpoint from = ToDiagEndpoint(source);
    const DiagEndpoint to = ToDiagEndpoint(destination);

    nlmsghdr header{};
    header.nlmsg_len = sizeof(nlmsghdr) + sizeof(inet_diag_req_v2);
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    inet_diag_req_v2 request{};
    request.sdiag_family = from.family;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = kDiagStates;
    request.id.idiag_sport = from.portNetworkOrder;
    request.id.idiag_dport = to.portNetworkOrder;
    std::memcpy(request.id.idiag_src, from.address, sizeof(request.id.idiag_src));
    std::memcpy(request.id.idiag_dst, to.address, sizeof(request.id.idiag_dst));

    LUMOLogging::LogVerbose(LUMOLogEntry(mLogPrefix) << "source address: " << AddressText(from)
                                                     << " port: " << ntohs(from.portNetworkOrder));
    LUMOLogging::LogVerbose(LUMOLogEntry(mLogPrefix) << "destination address: " << AddressText(to)
                                                     << " port: " << ntohs(to.portNetworkOrder));

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    iovec parts[2] = {{&header, sizeof(header)}, {&request, sizeof(request)}};
    msghdr message{};
    message.msg_name = &kernel;
    message.msg_namelen = sizeof(kernel);
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    if (sendmsg(netlinkSocket, &message, MSG_NOSIGNAL) < 0) {
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "cannot send netlink sock_diag message");
        return false;
    }
    return true;
}

long StreamCommunicator::ReceiveSockdiagMessage(int netlinkSocket, char* buffer, unsigned long size) const {
    const StepTrace trace(mLogPrefix, "ReceiveSockdiagMessage");
    iovec part{buffer, size};
    sockaddr_nl sender{};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof(sender);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    return static_cast<long>(recvmsg(netlinkSocket, &message, 0));
}

bool StreamCommunicator::EvaluateDiagnosticMessage(const nlmsghdr* message, unsigned int& uid,
                                                   unsigned int& inode) const {
    const StepTrace trace(mLogPrefix, "EvaluateDiagnosticMessage");
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix) << "sock_diag record too short: " << message->nlmsg_len);
        return true;
    }
    inet_diag_msg record{};
    std::memcpy(&record, NLMSG_DATA(message), sizeof(record));
    if (record.idiag_inode == 0) {
        return true;
    }
    if (inode != 0) {
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "socket diagnostic returned multiple matches");
        return false;
    }
    inode = record.idiag_inode;
    uid = record.idiag_uid;
    return true;
}

bool StreamCommunicator::GetSocketDiagnostic(int netlinkSocket, unsigned int& uid, unsigned int& inode) const {
    const StepTrace trace(mLogPrefix, "GetSocketDiagnostic");
    unsigned int foundUid = 0;
    unsigned int foundInode = 0;
    alignas(nlmsghdr) char buffer[kDiagReceiveSize];
    bool done = false;
    while (!done) {
        std::memset(buffer, 0, sizeof(buffer));
        const long count = ReceiveSockdiagMessage(netlinkSocket, buffer, sizeof(buffer));
        if (count <= 0) {
            break;
        }
        // Never more than the buffer, also when the datagram was cut.
        const std::size_t received = std::min(static_cast<std::size_t>(count), sizeof(buffer));
        const auto* first = reinterpret_cast<const nlmsghdr*>(buffer);
        LUMOLogging::LogVerbose(LUMOLogEntry(mLogPrefix)
                                << "nlmsghdr->nlmsg_len: " << first->nlmsg_len
                                << " nlmsghdr->nlmsg_type: " << first->nlmsg_type
                                << " nlmsghdr->nlmsg_flags: " << first->nlmsg_flags
                                << " nlmsghdr->nlmsg_seq: " << first->nlmsg_seq
                                << " nlmsghdr->nlmsg_pid: " << first->nlmsg_pid);
        std::size_t offset = 0;
        while (!done && received - offset >= sizeof(nlmsghdr)) {
            const auto* message = reinterpret_cast<const nlmsghdr*>(buffer + offset);
            const std::size_t length = message->nlmsg_len;
            if (length < sizeof(nlmsghdr) || length > received - offset) {
                break;
            }
            switch (message->nlmsg_type) {
                case SOCK_DIAG_BY_FAMILY:
                    LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix) << "messagetype SOCK_DIAG_BY_FAMILY");
                    if (!EvaluateDiagnosticMessage(message, foundUid, foundInode)) {
                        return false;
                    }
                    break;
                case NLMSG_DONE:
                    LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix) << "messagetype NLMSG_DONE");
                    done = true;
                    break;
                case NLMSG_ERROR:
                    // The kernel sends nothing after an error; waiting for
                    // more would block for ever.
                    LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix) << "netlink error message");
                    done = true;
                    break;
                default:
                    LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix) << "unexpected netlink message type");
                    break;
            }
            offset += NLMSG_ALIGN(length);
            if (offset > received) {
                break;
            }
        }
    }
    if (foundInode == 0) {
        return false;
    }
    LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix)
                         << "GetSocketDiagnostic: found inode: " << foundInode << " uid: " << foundUid);
    uid = foundUid;
    inode = foundInode;
    return true;
}

bool StreamCommunicator::HasProcessFileOpen(int pid, const std::string& linkTarget) const {
    const StepTrace trace(mLogPrefix, "HasProcessFileOpen");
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
    const StepTrace trace(mLogPrefix, "FindProcessWithFileOpen");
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
    const StepTrace trace(mLogPrefix, "GetGidFromPid");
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
