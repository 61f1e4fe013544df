#ifndef CORVANE_PUBSUB_CLIENT_PUBSUBCLIENTRESULTIF_H
#define CORVANE_PUBSUB_CLIENT_PUBSUBCLIENTRESULTIF_H

#include "corvane/pubsub_client/PubSubClientWireMsgParams.h"

#include <string>
#include <vector>

namespace corvane {
namespace pubsub_client {

// What the pub/sub client reports to the pub/sub front. Called on the socket
// reader thread, or on a writing thread when a write fails.
class PubSubClientResultIf {
public:
    enum EStatus : int {
        ePubSubConnected = 0,
        ePubSubNotAuthorized = 1,
        ePubSubIdentifierRejected = 2,
        ePubSubConnectFailed = 4,
        ePubSubSocketClosed = 5,
    };

    enum ESubscribeResponse : int {
        eSubscribeSucceeded = 0,
        eSubscribeRejected = 1,
    };

    virtual ~PubSubClientResultIf() = default;
    virtual void StatusChanged(EStatus status) = 0;
    virtual void MessageReceived(const PubSubClientWireMsgParams& params, const std::string& topic,
                                 std::vector<unsigned char>& payload) = 0;
    virtual void PublishResponse(const std::string& topic, unsigned short packetId) = 0;
    virtual void SubscribeResponse(const std::string& topic, ESubscribeResponse response,
                                   unsigned short packetId) = 0;
    virtual void UnsubscribeResponse(const std::string& topic, unsigned short packetId) = 0;
};

}  // namespace pubsub_client
}  // namespace corvane

#endif
