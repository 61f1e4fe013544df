#ifndef ZOLTRY_SOCKET_STREAMCLIENTCONNECTORIF_H
#define ZOLTRY_SOCKET_STREAMCLIENTCONNECTORIF_H

#include "zoltry_socket/StreamCommunicatorIf.h"

#include <memory>

namespace zoltry_socket {

// Opens a new connected stream per call; held through shared pointers.
class StreamClientConnectorIf {
public:
    virtual ~StreamClientConnectorIf() = default;

    // Empty when the socket could not be created or connected.
    virtual std::shared_ptr<StreamCommunicatorIf> EstablishConnection() = 0;
};

}  // namespace zoltry_socket

#endif
