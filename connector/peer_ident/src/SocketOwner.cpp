#include "lumo_peer_ident/SocketOwner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace lumo_peer_ident {

namespace {

// Every state a socket of a living connection can be in: established,
// half-closed by either side, or closing. A socket that is only waiting out
// its time (TIME_WAIT) or is a listener is not the end of a connection; the
// kernel reports such entries without an owner (user id 0, which would read
// as root's).
constexpr unsigned int kLiveStates = (1U << TCP_ESTABLISHED) | (1U << TCP_FIN_WAIT1) | (1U << TCP_FIN_WAIT2) |
                                     (1U << TCP_CLOSE_WAIT) | (1U << TCP_LAST_ACK) | (1U << TCP_CLOSING);
constexpr std::size_t kDiagReceiveSize = 512;

void Log(const LogSink& log, LogLevel level, const std::string& text) {
    if (log) {
        log(level, text);
    }
}

// The address and port of a TCP socket address as sock_diag wants them. An
// IPv4 peer (plain, or mapped into IPv6 by a dual-stack socket) lives in the
// kernel's table as an IPv4 socket and is only found under that family.
struct DiagEndpoint {
    unsigned char family;
    std::uint16_t portNetworkOrder;
    unsigned char address[16];
};

bool SameEndpoint(const DiagEndpoint& a, const DiagEndpoint& b) {
    const std::size_t length = a.family == AF_INET ? 4 : 16;
    return a.family == b.family && a.portNetworkOrder == b.portNetworkOrder &&
           std::memcmp(a.address, b.address, length) == 0;
}

// The same normal form for one end of a kernel record: an IPv4 socket keeps
// its address in the first four bytes, a dual-stack IPv6 socket talking IPv4
// reports the mapped form.
DiagEndpoint RecordEndpoint(unsigned char family, std::uint16_t portNetworkOrder, const std::uint32_t address[4]) {
    DiagEndpoint endpoint{};
    endpoint.portNetworkOrder = portNetworkOrder;
    if (family == AF_INET6) {
        in6_addr v6{};
        std::memcpy(&v6, address, sizeof(v6));
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            endpoint.family = AF_INET;
            std::memcpy(endpoint.address, &v6.s6_addr[12], 4);
        } else {
            endpoint.family = AF_INET6;
            std::memcpy(endpoint.address, &v6, sizeof(v6));
        }
    } else {
        endpoint.family = family;
        std::memcpy(endpoint.address, address, 4);
    }
    return endpoint;
}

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

long ReceiveSockdiagMessage(int netlinkSocket, char* buffer, unsigned long size, const LogSink& log) {
    const StepTrace trace(log, "ReceiveSockdiagMessage");
    iovec part{buffer, size};
    sockaddr_nl sender{};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof(sender);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    return static_cast<long>(recvmsg(netlinkSocket, &message, 0));
}

// Takes the record when it is the sought socket: its family, both its
// addresses and both its ports are the wanted ones, it is in a state of a
// living connection and a process holds it (inode not 0). Any other record
// (a listener the kernel fell back to, a socket of other addresses) is
// passed over. False only for a second match.
bool EvaluateDiagnosticMessage(const nlmsghdr* message, const DiagEndpoint& source, const DiagEndpoint& destination,
                               unsigned int& uid, unsigned int& inode, const LogSink& log) {
    const StepTrace trace(log, "EvaluateDiagnosticMessage");
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        Log(log, LogLevel::kInfo, "sock_diag record too short: " + std::to_string(message->nlmsg_len));
        return true;
    }
    inet_diag_msg record{};
    std::memcpy(&record, NLMSG_DATA(message), sizeof(record));
    const DiagEndpoint own = RecordEndpoint(record.idiag_family, record.id.idiag_sport, record.id.idiag_src);
    const DiagEndpoint other = RecordEndpoint(record.idiag_family, record.id.idiag_dport, record.id.idiag_dst);
    if (!SameEndpoint(own, source) || !SameEndpoint(other, destination)) {
        Log(log, LogLevel::kInfo, "sock_diag record of another socket passed over");
        return true;
    }
    if (record.idiag_state >= 32 || (kLiveStates & (1U << record.idiag_state)) == 0) {
        Log(log, LogLevel::kInfo,
            "sock_diag record in state " + std::to_string(record.idiag_state) + " is no living connection");
        return true;
    }
    if (record.idiag_inode == 0) {
        return true;
    }
    if (inode != 0) {
        Log(log, LogLevel::kError, "socket diagnostic returned multiple matches");
        return false;
    }
    inode = record.idiag_inode;
    uid = record.idiag_uid;
    return true;
}

// Sends one sock_diag request to the kernel.
bool SendDiagRequest(int netlinkSocket, nlmsghdr& header, inet_diag_req_v2& request, const LogSink& log) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    iovec parts[2] = {{&header, sizeof(header)}, {&request, sizeof(request)}};
    msghdr message{};
    message.msg_name = &kernel;
    message.msg_namelen = sizeof(kernel);
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    if (sendmsg(netlinkSocket, &message, MSG_NOSIGNAL) < 0) {
        Log(log, LogLevel::kError, "cannot send netlink sock_diag message");
        return false;
    }
    return true;
}

}  // namespace

StepTrace::StepTrace(const LogSink& log, const char* step) : mLog(log), mStep(step) {
    Log(mLog, LogLevel::kVerbose, std::string("enter ") + mStep);
}

StepTrace::~StepTrace() {
    Log(mLog, LogLevel::kVerbose, std::string("exit ") + mStep);
}

bool SendSockdiagRequest(int netlinkSocket, const sockaddr_in6& source, const sockaddr_in6& destination,
                         unsigned int device, const LogSink& log) {
    const StepTrace trace(log, "SendSockdiagRequest");
    const DiagEndpoint from = ToDiagEndpoint(source);
    const DiagEndpoint to = ToDiagEndpoint(destination);

    // One socket asked for by its full identity: without NLM_F_DUMP the
    // kernel looks it up in its connection table (no walk of the whole
    // table) and answers with that socket alone, or with an error when
    // there is none. The acknowledgement ends the answer either way.
    nlmsghdr header{};
    header.nlmsg_len = sizeof(nlmsghdr) + sizeof(inet_diag_req_v2);
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    inet_diag_req_v2 request{};
    request.sdiag_family = from.family;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = kLiveStates;
    request.id.idiag_sport = from.portNetworkOrder;
    request.id.idiag_dport = to.portNetworkOrder;
    std::memcpy(request.id.idiag_src, from.address, sizeof(request.id.idiag_src));
    std::memcpy(request.id.idiag_dst, to.address, sizeof(request.id.idiag_dst));
    request.id.idiag_if = device;
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    Log(log, LogLevel::kVerbose,
        "source address: " + AddressText(from) + " port: " + std::to_string(ntohs(from.portNetworkOrder)));
    Log(log, LogLevel::kVerbose,
        "destination address: " + AddressText(to) + " port: " + std::to_string(ntohs(to.portNetworkOrder)));
    if (from.family != to.family) {
        Log(log, LogLevel::kError, "the two ends of a connection differ in family");
        return false;
    }
    return SendDiagRequest(netlinkSocket, header, request, log);
}

bool CollectSocketDiagnostic(int netlinkSocket, const sockaddr_in6& source, const sockaddr_in6& destination,
                             unsigned int& uid, unsigned int& inode, const LogSink& log) {
    const StepTrace trace(log, "GetSocketDiagnostic");
    const DiagEndpoint from = ToDiagEndpoint(source);
    const DiagEndpoint to = ToDiagEndpoint(destination);
    unsigned int foundUid = 0;
    unsigned int foundInode = 0;
    alignas(nlmsghdr) char buffer[kDiagReceiveSize];
    bool done = false;
    while (!done) {
        std::memset(buffer, 0, sizeof(buffer));
        const long count = ReceiveSockdiagMessage(netlinkSocket, buffer, sizeof(buffer), log);
        if (count <= 0) {
            break;
        }
        // Never more than the buffer, also when the datagram was cut.
        const std::size_t received = std::min(static_cast<std::size_t>(count), sizeof(buffer));
        const auto* first = reinterpret_cast<const nlmsghdr*>(buffer);
        Log(log, LogLevel::kVerbose,
            "nlmsghdr->nlmsg_len: " + std::to_string(first->nlmsg_len) +
                " nlmsghdr->nlmsg_type: " + std::to_string(first->nlmsg_type) +
                " nlmsghdr->nlmsg_flags: " + std::to_string(first->nlmsg_flags) +
                " nlmsghdr->nlmsg_seq: " + std::to_string(first->nlmsg_seq) +
                " nlmsghdr->nlmsg_pid: " + std::to_string(first->nlmsg_pid));
        std::size_t offset = 0;
        while (!done && received - offset >= sizeof(nlmsghdr)) {
            const auto* message = reinterpret_cast<const nlmsghdr*>(buffer + offset);
            const std::size_t length = message->nlmsg_len;
            if (length < sizeof(nlmsghdr) || length > received - offset) {
                break;
            }
            switch (message->nlmsg_type) {
                case SOCK_DIAG_BY_FAMILY:
                    Log(log, LogLevel::kInfo, "messagetype SOCK_DIAG_BY_FAMILY");
                    if (!EvaluateDiagnosticMessage(message, from, to, foundUid, foundInode, log)) {
                        return false;
                    }
                    break;
                case NLMSG_DONE:
                    Log(log, LogLevel::kInfo, "messagetype NLMSG_DONE");
                    done = true;
                    break;
                case NLMSG_ERROR:
                    // The acknowledgement of the request, or its error (no
                    // such socket): the kernel sends nothing after it, and
                    // waiting for more would block for ever.
                    Log(log, LogLevel::kInfo, "netlink error message");
                    done = true;
                    break;
                default:
                    Log(log, LogLevel::kInfo, "unexpected netlink message type");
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
    Log(log, LogLevel::kInfo,
        "GetSocketDiagnostic: found inode: " + std::to_string(foundInode) + " uid: " + std::to_string(foundUid));
    uid = foundUid;
    inode = foundInode;
    return true;
}

namespace {

// One exact look-up of the socket whose own end is source and whose other
// end is destination, asked with one device, on a netlink socket of its own.
bool LookUpSocketOn(const sockaddr_in6& source, const sockaddr_in6& destination, unsigned int device,
                    unsigned int& uid, unsigned int& inode, const LogSink& log) {
    const int netlinkSocket = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (netlinkSocket < 0) {
        Log(log, LogLevel::kError, "could not open netlink socket");
        return false;
    }
    bool found = false;
    if (!SendSockdiagRequest(netlinkSocket, source, destination, device, log)) {
        Log(log, LogLevel::kError, "could not send SockDiagMessage");
    } else if (CollectSocketDiagnostic(netlinkSocket, source, destination, uid, inode, log)) {
        found = true;
    }
    close(netlinkSocket);
    return found;
}

// The socket asked for, whatever device it is bound to. Any user may bind
// an unbound socket to a device (SO_BINDTODEVICE), and the kernel finds such
// a socket only when asked with that device; asked with none, it finds
// sockets bound to none. So the question goes first without a device (the
// common case), then with each device of this machine until one answers.
// Every answer is still compared with the addresses and ports asked for.
bool LookUpSocket(const sockaddr_in6& source, const sockaddr_in6& destination, unsigned int& uid,
                  unsigned int& inode, const LogSink& log) {
    if (LookUpSocketOn(source, destination, 0, uid, inode, log)) {
        return true;
    }
    struct if_nameindex* const devices = if_nameindex();
    if (devices == nullptr) {
        Log(log, LogLevel::kError, "GetSocketDiagnostic failed");
        return false;
    }
    bool found = false;
    for (const struct if_nameindex* device = devices; !found && device->if_index != 0; ++device) {
        found = LookUpSocketOn(source, destination, device->if_index, uid, inode, log);
    }
    if_freenameindex(devices);
    if (!found) {
        Log(log, LogLevel::kError, "GetSocketDiagnostic failed");
    }
    return found;
}

}  // namespace

bool QueryPeerSocketOwner(const sockaddr_in6& peer, const sockaddr_in6& local, unsigned int& uid,
                          unsigned int& inode, const LogSink& log) {
    // Source and destination are the peer's view of the connection, so the
    // one socket that matches is the peer's own.
    return LookUpSocket(peer, local, uid, inode, log);
}

bool QueryEstablishedSocketInode(const sockaddr_in6& local, const sockaddr_in6& peer, unsigned int& inode,
                                 const LogSink& log) {
    unsigned int uid = 0;
    return LookUpSocket(local, peer, uid, inode, log);
}

}  // namespace lumo_peer_ident
