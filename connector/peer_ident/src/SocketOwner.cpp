#include "lumo_peer_ident/SocketOwner.h"

#include "TcpInfo.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace lumo_peer_ident {

namespace {

// Every state a socket of a living connection can be in: established,
// half-closed by either side, or closing. A socket that is only waiting out
// its time (TIME_WAIT) or is a listener is not the end of a connection; the
// kernel reports such entries without an owner (user id 0, which would read
// as root's).
constexpr unsigned int kLiveStates = (1U << TCP_ESTABLISHED) | (1U << TCP_FIN_WAIT1) | (1U << TCP_FIN_WAIT2) |
                                     (1U << TCP_CLOSE_WAIT) | (1U << TCP_LAST_ACK) | (1U << TCP_CLOSING);
// What the first read of an answer takes; a longer datagram is read whole
// into a larger buffer (the kernel may write up to 32 KiB at once).
constexpr std::size_t kDiagReceiveSize = 8192;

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

// One whole datagram of the kernel's answer into buffer, grown to its
// length: a record cut off would be lost, and with it the socket sought.
long ReceiveSockdiagMessage(int netlinkSocket, std::vector<char>& buffer, const LogSink& log) {
    const StepTrace trace(log, "ReceiveSockdiagMessage");
    for (;;) {
        iovec part{buffer.data(), buffer.size()};
        sockaddr_nl sender{};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof(sender);
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        const long length = static_cast<long>(recvmsg(netlinkSocket, &message, MSG_PEEK | MSG_TRUNC));
        if (length < 0 && errno == EINTR) {
            continue;
        }
        if (length <= 0) {
            return length;
        }
        if (static_cast<std::size_t>(length) > buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            continue;
        }
        long count = -1;
        do {
            count = static_cast<long>(recvmsg(netlinkSocket, &message, 0));
        } while (count < 0 && errno == EINTR);
        return count;
    }
}

// The bytes the record's socket has received, from its tcp_info
// (INET_DIAG_INFO); false when the record carries none long enough to hold
// the count.
bool BytesReceivedByRecord(const nlmsghdr* message, std::uint64_t& received) {
    if (message->nlmsg_len < NLMSG_SPACE(sizeof(inet_diag_msg))) {
        return false;
    }
    int remaining = static_cast<int>(message->nlmsg_len - NLMSG_SPACE(sizeof(inet_diag_msg)));
    const auto* attribute =
        reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(message) + NLMSG_SPACE(sizeof(inet_diag_msg)));
    for (; RTA_OK(attribute, remaining); attribute = RTA_NEXT(attribute, remaining)) {
        if (attribute->rta_type == INET_DIAG_INFO) {
            return BytesReceivedInTcpInfo(RTA_DATA(attribute), RTA_PAYLOAD(attribute), received);
        }
    }
    return false;
}

// Takes the record when it is the sought socket: its family, both its
// addresses and both its ports are the wanted ones, it is in a state of a
// living connection, it has received what the question allows, and a
// process holds it (inode not 0). Such a socket that no process holds any
// more (closed, waiting for its end) is noted in ownerless. Any other
// record (a listener the kernel fell back to, a socket of other addresses,
// one that has received bytes where none may have been) is passed over.
// False only for a second match.
bool EvaluateDiagnosticMessage(const nlmsghdr* message, const DiagEndpoint& source, const DiagEndpoint& destination,
                               Received allowed, unsigned int& uid, unsigned int& inode, bool& ownerless,
                               const LogSink& log) {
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
    if (allowed == Received::kNothingYet) {
        std::uint64_t received = 0;
        if (!BytesReceivedByRecord(message, received)) {
            Log(log, LogLevel::kInfo, "sock_diag record tells no count of bytes received; taken as found");
        } else if (received > 0) {
            Log(log, LogLevel::kError,
                "sock_diag record has received " + std::to_string(received) +
                    " bytes where none may have been sent yet: another connection's socket, passed over");
            return true;
        }
    }
    if (record.idiag_inode == 0) {
        ownerless = true;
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

namespace {

// Sends the exact question for the one TCP socket whose own end is source
// and whose other end is destination, in the states of a living
// connection, as bound to device (0: to none); with the socket's tcp_info
// when what it has received is to be checked.
bool SendQuestion(int netlinkSocket, const sockaddr_in6& source, const sockaddr_in6& destination,
                  unsigned int device, Received allowed, const LogSink& log) {
    const StepTrace trace(log, "SendSockdiagRequest");
    const DiagEndpoint from = ToDiagEndpoint(source);
    const DiagEndpoint to = ToDiagEndpoint(destination);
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
    if (allowed == Received::kNothingYet) {
        request.idiag_ext = 1U << (INET_DIAG_INFO - 1);
    }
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

}  // namespace

bool SendSockdiagRequest(int netlinkSocket, const sockaddr_in6& source, const sockaddr_in6& destination,
                         unsigned int device, const LogSink& log) {
    // One socket asked for by its full identity: without NLM_F_DUMP the
    // kernel looks it up in its connection table (no walk of the whole
    // table) and answers with that socket alone, or with an error when
    // there is none. The acknowledgement ends the answer either way.
    return SendQuestion(netlinkSocket, source, destination, device, Received::kAnything, log);
}

namespace {

// Reads an answer to the end and names what it holds of the socket sought.
Found Collect(int netlinkSocket, const sockaddr_in6& source, const sockaddr_in6& destination, Received allowed,
              unsigned int& uid, unsigned int& inode, const LogSink& log);

}  // namespace

bool CollectSocketDiagnostic(int netlinkSocket, const sockaddr_in6& source, const sockaddr_in6& destination,
                             unsigned int& uid, unsigned int& inode, const LogSink& log) {
    return Collect(netlinkSocket, source, destination, Received::kAnything, uid, inode, log) == Found::kOwned;
}

namespace {

Found Collect(int netlinkSocket, const sockaddr_in6& source, const sockaddr_in6& destination, Received allowed,
              unsigned int& uid, unsigned int& inode, const LogSink& log) {
    const StepTrace trace(log, "GetSocketDiagnostic");
    const DiagEndpoint from = ToDiagEndpoint(source);
    const DiagEndpoint to = ToDiagEndpoint(destination);
    unsigned int foundUid = 0;
    unsigned int foundInode = 0;
    bool ownerless = false;
    // The vector's storage is aligned for any object, a netlink header too.
    std::vector<char> buffer(kDiagReceiveSize);
    bool done = false;
    while (!done) {
        const long count = ReceiveSockdiagMessage(netlinkSocket, buffer, log);
        if (count <= 0) {
            break;
        }
        // Never more than the buffer, also when the datagram was cut.
        const std::size_t received = std::min(static_cast<std::size_t>(count), buffer.size());
        if (received < sizeof(nlmsghdr)) {
            break;
        }
        const auto* first = reinterpret_cast<const nlmsghdr*>(buffer.data());
        Log(log, LogLevel::kVerbose,
            "nlmsghdr->nlmsg_len: " + std::to_string(first->nlmsg_len) +
                " nlmsghdr->nlmsg_type: " + std::to_string(first->nlmsg_type) +
                " nlmsghdr->nlmsg_flags: " + std::to_string(first->nlmsg_flags) +
                " nlmsghdr->nlmsg_seq: " + std::to_string(first->nlmsg_seq) +
                " nlmsghdr->nlmsg_pid: " + std::to_string(first->nlmsg_pid));
        std::size_t offset = 0;
        while (!done && received - offset >= sizeof(nlmsghdr)) {
            const auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data() + offset);
            const std::size_t length = message->nlmsg_len;
            if (length < sizeof(nlmsghdr) || length > received - offset) {
                break;
            }
            switch (message->nlmsg_type) {
                case SOCK_DIAG_BY_FAMILY:
                    Log(log, LogLevel::kInfo, "messagetype SOCK_DIAG_BY_FAMILY");
                    if (!EvaluateDiagnosticMessage(message, from, to, allowed, foundUid, foundInode, ownerless, log)) {
                        return Found::kNone;
                    }
                    break;
                case NLMSG_DONE:
                    Log(log, LogLevel::kInfo, "messagetype NLMSG_DONE");
                    done = true;
                    break;
                case NLMSG_ERROR:
                    // The acknowledgement of an exact request, or the error
                    // of any (no such socket): the kernel sends nothing
                    // after it, and waiting for more would block for ever.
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
        return ownerless ? Found::kOwnerless : Found::kNone;
    }
    Log(log, LogLevel::kInfo,
        "GetSocketDiagnostic: found inode: " + std::to_string(foundInode) + " uid: " + std::to_string(foundUid));
    uid = foundUid;
    inode = foundInode;
    return Found::kOwned;
}

// One question on a netlink socket of its own, as bound to device (0: to
// none), about the socket whose own end is source and whose other end is
// destination.
Found Ask(unsigned int device, const sockaddr_in6& source, const sockaddr_in6& destination, Received allowed,
          unsigned int& uid, unsigned int& inode, const LogSink& log) {
    const int netlinkSocket = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (netlinkSocket < 0) {
        Log(log, LogLevel::kError, "could not open netlink socket");
        return Found::kNone;
    }
    Found found = Found::kNone;
    if (!SendQuestion(netlinkSocket, source, destination, device, allowed, log)) {
        Log(log, LogLevel::kError, "could not send SockDiagMessage");
    } else {
        found = Collect(netlinkSocket, source, destination, allowed, uid, inode, log);
    }
    close(netlinkSocket);
    return found;
}

// The second reach: the exact look-up again, as bound to the loopback
// device, and, for a link-local address, as bound to that address's
// device. Traffic between two sockets of this machine travels over the
// loopback device, so a socket bound to another device before its connect
// cannot reach this machine's addresses at all; one bound to another index
// after its connect was hidden by its program (and the accept refuses it).
// Only a link-local address ties its socket to its own device at its bind.
// At most two hash look-ups, whatever the devices and the table's size;
// the family as asked also covers a dual-stack socket talking IPv4 (the
// kernel keeps both in one table).
Found AskOnLocalDevices(const sockaddr_in6& source, const sockaddr_in6& destination, Received allowed,
                        unsigned int& uid, unsigned int& inode, const LogSink& log) {
    static const unsigned int loopback = [] {
        const unsigned int index = if_nametoindex("lo");
        return index != 0 ? index : 1U;
    }();
    Found found = Ask(loopback, source, destination, allowed, uid, inode, log);
    const unsigned int scope = source.sin6_family == AF_INET6 ? source.sin6_scope_id : 0;
    if (found == Found::kNone && scope != 0 && scope != loopback) {
        found = Ask(scope, source, destination, allowed, uid, inode, log);
    }
    return found;
}

}  // namespace

Found FindSocket(const sockaddr_in6& source, const sockaddr_in6& destination, Reach reach, Received received,
                 unsigned int& uid, unsigned int& inode, const LogSink& log) {
    // The exact look-up, as bound to no device, is one question.
    return reach == Reach::kBoundToNoDevice ? Ask(0, source, destination, received, uid, inode, log)
                                            : AskOnLocalDevices(source, destination, received, uid, inode, log);
}

namespace {

// The socket asked for: the exact look-up first (a socket bound to no
// device, the common case), the devices of local traffic only when that
// finds no socket a process holds.
bool LookUpSocket(const sockaddr_in6& source, const sockaddr_in6& destination, unsigned int& uid,
                  unsigned int& inode, const LogSink& log) {
    if (FindSocket(source, destination, Reach::kBoundToNoDevice, Received::kAnything, uid, inode, log) ==
            Found::kOwned ||
        FindSocket(source, destination, Reach::kBoundToALocalDevice, Received::kAnything, uid, inode, log) ==
            Found::kOwned) {
        return true;
    }
    Log(log, LogLevel::kError, "GetSocketDiagnostic failed");
    return false;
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

bool IsAddressOfThisMachine(const sockaddr_in6& address, const LogSink& log) {
    const StepTrace trace(log, "IsAddressOfThisMachine");
    const DiagEndpoint endpoint = ToDiagEndpoint(address);
    const std::size_t length = endpoint.family == AF_INET ? 4 : 16;
    const int netlinkSocket = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (netlinkSocket < 0) {
        // Not knowing, the address is taken for this machine's: a peer of
        // this machine must never pass for one from outside.
        Log(log, LogLevel::kError, "could not open netlink route socket");
        return true;
    }
    // The route the kernel would take to the address: one of type "local"
    // when the address is this machine's (any address on any device, and
    // whole ranges routed locally such as 127/8).
    struct {
        nlmsghdr header;
        rtmsg route;
        rtattr destination;
        unsigned char address[16];
    } request{};
    request.header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof(rtmsg)) + RTA_LENGTH(length));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.route.rtm_family = endpoint.family;
    request.route.rtm_dst_len = static_cast<unsigned char>(length * 8);
    request.destination.rta_type = RTA_DST;
    request.destination.rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    std::memcpy(request.address, endpoint.address, length);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool local = true;
    if (sendto(netlinkSocket, &request, request.header.nlmsg_len, MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0) {
        Log(log, LogLevel::kError, "cannot send netlink route request");
    } else {
        std::vector<char> buffer(kDiagReceiveSize);
        const long count = ReceiveSockdiagMessage(netlinkSocket, buffer, log);
        const auto* answer = reinterpret_cast<const nlmsghdr*>(buffer.data());
        if (count >= static_cast<long>(NLMSG_LENGTH(sizeof(rtmsg))) && answer->nlmsg_type == RTM_NEWROUTE &&
            answer->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg)) && answer->nlmsg_len <= static_cast<std::size_t>(count)) {
            rtmsg route{};
            std::memcpy(&route, NLMSG_DATA(answer), sizeof(route));
            // Anycast too: a forwarding machine holds the subnet-router
            // address of each of its prefixes, delivers packets to it here,
            // and lets any program bind to it (IPV6_FREEBIND) and connect.
            local = route.rtm_type == RTN_LOCAL || route.rtm_type == RTN_ANYCAST;
        } else if (count >= static_cast<long>(NLMSG_LENGTH(sizeof(nlmsgerr))) && answer->nlmsg_type == NLMSG_ERROR) {
            // No route at all (unreachable) names an address of no one
            // here; any other refusal leaves it unknown, and unknown is
            // taken for this machine's.
            nlmsgerr error{};
            std::memcpy(&error, NLMSG_DATA(answer), sizeof(error));
            local = error.error != -ENETUNREACH && error.error != -EHOSTUNREACH;
        } else {
            Log(log, LogLevel::kError, "unexpected answer to a netlink route request");
        }
    }
    close(netlinkSocket);
    Log(log, LogLevel::kVerbose, AddressText(endpoint) + (local ? " is" : " is not") + " an address of this machine");
    return local;
}

}  // namespace lumo_peer_ident
