#ifndef CORVANE_MQTT_CLIENT_SOCKETPROVIDERIF_H
#define CORVANE_MQTT_CLIENT_SOCKETPROVIDERIF_H

#include <cstdint>
#include <vector>

namespace corvane {
namespace mqtt_client {

// The way the MQTT session writes: the owner of the socket lends it.
class SocketProviderIf {
public:
    virtual ~SocketProviderIf() = default;
    // Writes the whole block; returns the bytes written, 0 or less on failure.
    virtual std::int64_t Send(const std::vector<unsigned char>& data) = 0;
    // Drops the connection, which the owner then reports as lost like any
    // other loss; for a link the session finds dead (no answer to PINGREQ).
    virtual void CloseConnection() = 0;
};

}  // namespace mqtt_client
}  // namespace corvane

#endif
