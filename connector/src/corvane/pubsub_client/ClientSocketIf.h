#ifndef CORVANE_PUBSUB_CLIENT_CLIENTSOCKETIF_H
#define CORVANE_PUBSUB_CLIENT_CLIENTSOCKETIF_H

#include "corvane/pubsub_client/ClientSocketDataReceivedIf.h"

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {
namespace pubsub_client {

// The pub/sub client's connection: opens a stream, writes whole blocks and
// reads on a thread of its own.
class ClientSocketIf {
public:
    enum EConnectionStatus : int {
        eOk = 0,
        eFail = 1,
    };

    virtual ~ClientSocketIf() = default;
    virtual EConnectionStatus Connect(const std::string& address, int port) = 0;
    virtual EConnectionStatus Connect(const std::string& path) = 0;
    virtual void StartReceiver(ClientSocketDataReceivedIf* receiver) = 0;
    // The block's size once all of it is written; 0 for an empty block; 0 or
    // less when the stream is missing or a write failed.
    virtual std::int64_t Send(const std::vector<unsigned char>& data) = 0;
    virtual void CloseConnection() = 0;
    // Said by the receiver, on the reader thread, when nothing the current
    // connection still brings can reach a program (its session was
    // refused): the next Connect then joins the reader as it is, also under
    // a lock of the caller.
    virtual void MarkReaderQuiet() = 0;
};

}  // namespace pubsub_client
}  // namespace corvane

#endif
