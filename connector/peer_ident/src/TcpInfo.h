#ifndef LUMO_PEER_IDENT_TCPINFO_H
#define LUMO_PEER_IDENT_TCPINFO_H

#include <cstddef>
#include <cstdint>

namespace lumo_peer_ident {

// The bytes a socket has received, read from the tcp_info the kernel
// reports of it (info: length bytes as the kernel sent them). False when
// that report is too short to hold the count: a kernel older than the
// field (before Linux 4.1) sends a shorter tcp_info. Its own file: the
// kernel's <linux/tcp.h>, which has the field, cannot be included beside
// the C library's <netinet/tcp.h>.
bool BytesReceivedInTcpInfo(const void* info, std::size_t length, std::uint64_t& received);

}  // namespace lumo_peer_ident

#endif
