#ifndef ZOLTRY_SOCKET_DAEMONENDPOINTS_H
#define ZOLTRY_SOCKET_DAEMONENDPOINTS_H

// Where the local daemons listen. Fixed by the platform; nothing configures
// them. Kept beside the stream connectors that reach them, below every layer
// that names a daemon (the SOCKS and identity-token clients, the connector
// core, the token service's OID/scope client), so that each includes down.

#include <cstdint>

namespace zoltry_socket {
namespace endpoints {

constexpr const char kDaemonDirectory[] = "/var/run/adaptive/lumo/solbrin-pald";

constexpr const char kServiceController[] = "/var/run/adaptive/lumo/solbrin-pald/sc-zeph/sczephdomainsocket";
constexpr const char kServiceControllerOidScope[] = "/var/run/adaptive/lumo/solbrin-pald/sc-zeph/sczephoidscopesocket";
constexpr const char kTokenDaemon[] = "/var/run/adaptive/lumo/solbrin-pald/svnd-zeph/svndzephdomainsocket";
constexpr const char kIdentityTokenDaemon[] = "/var/run/adaptive/lumo/solbrin-pald/wenra/wenradmanagementsocket";
constexpr const char kSocksProxy[] = "/var/run/adaptive/lumo/solbrin-pald/socks-zeph/sockszephdomainsocket";

// The MQTT proxy daemon listens on TCP, not on a UNIX socket.
constexpr const char kMqttProxyAddress[] = "::1";
constexpr std::uint16_t kMqttProxyPort = 1883;

}  // namespace endpoints
}  // namespace zoltry_socket

#endif
