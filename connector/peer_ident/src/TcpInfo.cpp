/*
 * Copies the count of received bytes out of a raw tcp_info report by the field's offset.
 */
#include "TcpInfo.h"

#include <linux/tcp.h>

#include <cstring>

namespace lumo_peer_ident {

bool BytesReceivedInTcpInfo(const void* info, std::size_t length, std::uint64_t& received) {
    static_assert(sizeof(tcp_info::tcpi_bytes_received) == sizeof(received), "a 64-bit count");
    constexpr std::size_t at = offsetof(tcp_info, tcpi_bytes_received);
    if (info == nullptr || length < at + sizeof(received)) {
        return false;
    }
    // Netlink aligns attribute data to 4 bytes only, so a direct 64-bit read could be misaligned.
    std::memcpy(&received, static_cast<const char*>(info) + at, sizeof(received));
    return true;
}

}  // namespace lumo_peer_ident
