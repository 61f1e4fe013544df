#ifndef ZOLTRY_SOCKET_UNIXSTREAMCLIENTCONNECTOR_H
#define ZOLTRY_SOCKET_UNIXSTREAMCLIENTCONNECTOR_H

#include "zoltry_socket/StreamClientConnectorIf.h"

#include <sys/un.h>

#include <string>

namespace zoltry_socket {

// Opens UNIX-domain stream connections to one socket path.
class UnixStreamClientConnector : public StreamClientConnectorIf {
public:
    // A path longer than the address can hold is cut to 107 bytes;
    // timeoutMs is each stream's read time-out.
    UnixStreamClientConnector(std::string path, int timeoutMs, std::string name);

    std::shared_ptr<StreamCommunicatorIf> EstablishConnection() override;

private:
    sockaddr_un mAddress;
    int mReadTimeoutMs;
    std::string mName;
    std::string mLogPrefix;
};

}  // namespace zoltry_socket

#endif
