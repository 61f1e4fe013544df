#ifndef CORVANE_PUBSUB_CLIENT_PUBSUBCLIENTIF_H
#define CORVANE_PUBSUB_CLIENT_PUBSUBCLIENTIF_H

#include "corvane/pubsub_client/PubSubClientWireMsgParams.h"

#include <string>
#include <vector>

namespace corvane {
namespace pubsub_client {

// The connection below the pub/sub front: one MQTT session over TCP to the
// local MQTT proxy daemon, with the wire envelope around every payload.
class PubSubClientIf {
public:
    // Result of Publish, Subscribe and Unsubscribe.
    enum EPubSubCommandResult : int {
        ePubSubOk = 0,             // the packet was written
        ePubSubRefused = 1,        // the MQTT client refused: QoS above 1, empty topic, no packet built
        ePubSubNotConnected = 2,   // no session open, or the write failed
        ePubSubEnvelopeError = 3,  // Publish only: the envelope was refused
    };

    // Result of StartConnecting.
    enum EStartResult : int {
        eStartConnecting = 0,   // connection open, CONNECT under way; the outcome follows as StatusChanged
        eStartSocketFailed = 1,  // the TCP connection failed
        eStartNoToken = 2,      // empty token; nothing done
    };

    virtual ~PubSubClientIf() = default;
    virtual int StartConnecting() = 0;
    virtual int StartConnecting(const std::string& token) = 0;
    virtual int Publish(const PubSubClientWireMsgParams& params, const std::string& topic,
                        const std::vector<unsigned char>& payload, bool qos, unsigned short packetId) = 0;
    virtual int Publish(const PubSubClientWireMsgParams& params, const std::string& topic,
                        const std::vector<unsigned char>& payload, bool qos, bool firstTransmission,
                        unsigned short packetId) = 0;
    virtual int Subscribe(const std::string& topic, bool qos, unsigned short packetId) = 0;
    virtual int Unsubscribe(const std::string& topic, unsigned short packetId) = 0;
};

}  // namespace pubsub_client
}  // namespace corvane

#endif
