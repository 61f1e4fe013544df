#ifndef CORVANE_PUBSUB_CLIENT_WIREMESSAGEHANDLER_H
#define CORVANE_PUBSUB_CLIENT_WIREMESSAGEHANDLER_H

// Wraps a payload in the wire envelope for publishing and splits a received
// envelope into its metadata and payload. The payload is copied unchanged in
// both directions; compression and encryption are markers only. Stateless:
// any number of threads may use one object.

#include "corvane/pubsub_client/PubSubClientWireMsgParams.h"

#include <cstddef>
#include <vector>

namespace corvane {
namespace pubsub_client {

class WireMessageHandler {
public:
    // False when a parameter lies outside the envelope's schema. The
    // envelope's bytes go in front of whatever output holds. An empty output
    // is written in place (its capacity reused) with room for spare more
    // bytes, so that a header put in front of the envelope later (the MQTT
    // packet's) finds room in the same buffer.
    bool CreateWireMessage(const PubSubClientWireMsgParams& params, const std::vector<unsigned char>& payload,
                           std::vector<unsigned char>& output, std::size_t spare = 0) const;
    // False when the bytes are not an envelope (invalid UTF-8 in a text field
    // included); values outside the schema are logged and marked in params.
    bool GetPayloadAndParams(const std::vector<unsigned char>& envelope, PubSubClientWireMsgParams& params,
                             std::vector<unsigned char>& payload) const;
    // The same for an envelope no longer needed: once it is parsed, its
    // buffer carries the payload (moved into an empty payload output), so a
    // large payload needs no new buffer. A refused envelope stays as it was.
    bool GetPayloadAndParams(std::vector<unsigned char>&& envelope, PubSubClientWireMsgParams& params,
                             std::vector<unsigned char>& payload) const;
};

}  // namespace pubsub_client
}  // namespace corvane

#endif
