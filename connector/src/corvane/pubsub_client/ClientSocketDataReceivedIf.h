#ifndef CORVANE_PUBSUB_CLIENT_CLIENTSOCKETDATARECEIVEDIF_H
#define CORVANE_PUBSUB_CLIENT_CLIENTSOCKETDATARECEIVEDIF_H

#include <vector>

namespace corvane {
namespace pubsub_client {

// Receives what the client socket reads, on its reader thread, and the end
// of the connection (on the reader thread after a failed read, on the
// writing thread after a failed write).
class ClientSocketDataReceivedIf {
public:
    enum ESocketErrorCode : int {
        eSocketClosed = 0,
    };

    virtual ~ClientSocketDataReceivedIf() = default;
    virtual void DataReceived(std::vector<unsigned char>& data) = 0;
    virtual void SocketError(ESocketErrorCode code, bool seenByReader) = 0;
};

}  // namespace pubsub_client
}  // namespace corvane

#endif
