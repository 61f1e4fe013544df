#ifndef ZOLTRY_SOCKET_UNIXSTREAMCLIENTCONNECTOR_H
#define ZOLTRY_SOCKET_UNIXSTREAMCLIENTCONNECTOR_H

#include "zoltry_socket/StreamClientConnectorIf.h"

#include <sys/un.h>

#include <string>

namespace zoltry_socket {

// Opens UNIX-domain stream connections to one socket path.
class UnixStreamClientConnector : public StreamClientConnectorIf {
public:
    // A path longer than the address can hold (107 bytes) is refused with
    // an error line, and every connection attempt then fails: connecting to
    // the path cut short would reach another socket. timeoutMs is each
    // stream's read time-out, writeTimeoutMs its write time-out (see
    // StreamCommunicator; -1 blocks without limit).
    UnixStreamClientConnector(std::string path, int timeoutMs, std::string name, int writeTimeoutMs = -1);

    std::shared_ptr<StreamCommunicatorIf> EstablishConnection() override;

private:
    sockaddr_un mAddress;
    int mReadTimeoutMs;
    int mWriteTimeoutMs;
    std::string mName;
    std::string mLogPrefix;
    bool mPathValid;
};

}  // namespace zoltry_socket

#endif
