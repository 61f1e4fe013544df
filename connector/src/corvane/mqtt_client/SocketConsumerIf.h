#ifndef CORVANE_MQTT_CLIENT_SOCKETCONSUMERIF_H
#define CORVANE_MQTT_CLIENT_SOCKETCONSUMERIF_H

#include <vector>

namespace corvane {
namespace mqtt_client {

// What the owner of the socket feeds to the MQTT session: every block of
// received bytes and every change of the socket state.
class SocketConsumerIf {
public:
    enum EConnectionStatus : int {
        eSocketDisconnected = 0,
        eSocketConnected = 1,
    };

    virtual ~SocketConsumerIf() = default;
    // False only when the bytes hold a malformed packet; the owner then
    // closes the socket.
    virtual bool Receive(std::vector<unsigned char>& data) = 0;
    virtual void ConnectionStatus(EConnectionStatus status) = 0;
};

}  // namespace mqtt_client
}  // namespace corvane

#endif
