#ifndef ZOLTRY_SOCKET_TCPCLIENTCONNECTOR_H
#define ZOLTRY_SOCKET_TCPCLIENTCONNECTOR_H

#include "zoltry_socket/StreamClientConnectorIf.h"

#include <netinet/in.h>

#include <string>

namespace zoltry_socket {

// Opens TCP connections to one numeric IPv4 or IPv6 address (an address
// text with a colon is IPv6). Host names are not resolved.
class TcpClientConnector : public StreamClientConnectorIf {
public:
    // interfaceName gives the scope of an IPv6 address (none when no such
    // interface exists); timeoutMs is each stream's read time-out,
    // writeTimeoutMs its write time-out (see StreamCommunicator; -1 blocks
    // without limit).
    TcpClientConnector(std::string address, unsigned int port, int timeoutMs, std::string interfaceName,
                       std::string name, int writeTimeoutMs = -1);

    std::shared_ptr<StreamCommunicatorIf> EstablishConnection() override;

private:
    sockaddr_in6 mAddressV6;
    sockaddr_in mAddressV4;
    unsigned short mFamily;
    int mReadTimeoutMs;
    int mWriteTimeoutMs;
    std::string mName;
    std::string mLogPrefix;
    // An address text that did not convert leaves the zero address, which
    // Linux takes for this host: such a connector never connects.
    bool mAddressValid;
};

}  // namespace zoltry_socket

#endif
