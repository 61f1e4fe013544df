#ifndef LUMO_PEER_IDENT_SOCKETOWNER_H
#define LUMO_PEER_IDENT_SOCKETOWNER_H

// Finds the socket at the other end of a TCP connection on this machine
// through the kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag):
// its inode and the user id that owns it. The kernel attests both; the peer
// cannot choose them. Only a peer on this machine (a loopback connection)
// has such a socket.
//
// Every function logs through the sink it is given (lines without prefix;
// an empty sink drops them). No state; any thread may call.

#include <linux/netlink.h>
#include <netinet/in.h>

#include <functional>
#include <string>

namespace lumo_peer_ident {

enum class LogLevel { kVerbose, kInfo, kError };
using LogSink = std::function<void(LogLevel, const std::string&)>;

// Logs "enter <step>" and "exit <step>" at verbose level around a scope.
class StepTrace {
public:
    StepTrace(const LogSink& log, const char* step);
    ~StepTrace();
    StepTrace(const StepTrace&) = delete;
    StepTrace& operator=(const StepTrace&) = delete;

private:
    const LogSink& mLog;
    const char* mStep;
};

// A socket is the end of a connection when its family, both its addresses
// and both its ports are the connection's own, in any state the socket can
// be in while the connection lives (established, half-closed by either
// side, closing). IPv4 addresses, plain or mapped into IPv6 by a dual-stack
// socket, are one and the same address here.

// Asks the kernel, on an open NETLINK_SOCK_DIAG socket, for the one TCP
// socket whose own address is source and whose peer is destination: an
// exact look-up, not a dump of the table. Both are IPv6 socket addresses or
// IPv4 ones in a sockaddr_in6-sized buffer. device is the index of the
// device the socket may be bound to; with 0 the kernel finds only a socket
// bound to none. False when it cannot be sent, or when the two ends differ
// in family.
bool SendSockdiagRequest(int netlinkSocket, const sockaddr_in6& source, const sockaddr_in6& destination,
                         unsigned int device, const LogSink& log);

// Reads the kernel's answer to the request until its end, and
// compares every record with the socket asked for (source, destination).
// True with the inode and owner of the one matching socket held by a
// process; false when none matched, more than one matched, or the kernel
// reported an error.
bool CollectSocketDiagnostic(int netlinkSocket, const sockaddr_in6& source, const sockaddr_in6& destination,
                             unsigned int& uid, unsigned int& inode, const LogSink& log);

// What a question finds of the socket sought: one a process holds (its
// owner and inode are given), one that no process holds any more (closed,
// its connection ending), or none.
enum class Found { kNone, kOwnerless, kOwned };

// Where a question looks: as bound to no device (one exact look-up), or as
// bound to a device local traffic can be bound to: the loopback device
// and, for a scoped link-local source, its own device (one or two exact
// look-ups). A socket of this machine bound after its connect to any other
// index is found by neither: its program hid it. A socket no process holds
// tells a different story in each: bound to no device, it shares its
// addresses and ports with no later socket (the kernel refuses a connect
// that would, whatever the new socket is bound to); found on a device, a
// living socket that was bound to no device at its connect may share them
// and be hidden since.
enum class Reach { kBoundToNoDevice, kBoundToALocalDevice };

// What the socket sought may already have received: anything, or nothing
// yet. With kNothingYet a socket found that has received bytes is not the
// one sought (Found::kNone); the count is asked in the same question (the
// socket's tcp_info). A kernel whose tcp_info does not carry the count
// (before Linux 4.1) cannot tell, and the socket is then taken as found,
// as without the check.
enum class Received { kAnything, kNothingYet };

// The exact questions of one reach for the socket whose own end is source
// and whose other end is destination. Opens and closes its own netlink
// socket for each.
Found FindSocket(const sockaddr_in6& source, const sockaddr_in6& destination, Reach reach, Received received,
                 unsigned int& uid, unsigned int& inode, const LogSink& log);

// The whole query for a connection seen from this side: peer is the other
// end's address, local this end's: the exact look-up as bound to no
// device, then, when it finds no owner, as bound to a local device. Never
// a question per device, never a walk of the table.
bool QueryPeerSocketOwner(const sockaddr_in6& peer, const sockaddr_in6& local, unsigned int& uid,
                          unsigned int& inode, const LogSink& log);

// The inode of this end's socket of the connection while it lives (local
// its own address, peer the other end's, as the socket reports them).
// Whoever holds a descriptor compares it with the descriptor's inode to
// learn whether the addresses still name its own connection: once that has
// ended, a later one may hold them.
bool QueryEstablishedSocketInode(const sockaddr_in6& local, const sockaddr_in6& peer, unsigned int& inode,
                                 const LogSink& log);

// Whether the address is one of this machine's, in the caller's network
// namespace: the kernel's route to it is a local one. A peer on such an
// address is a program of this machine, which has a socket in its table.
// True also when the kernel cannot be asked.
bool IsAddressOfThisMachine(const sockaddr_in6& address, const LogSink& log);

}  // namespace lumo_peer_ident

#endif
