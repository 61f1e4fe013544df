#ifndef ORNAL_SERVICE_SUBSCRIPTIONREQUEST_H
#define ORNAL_SERVICE_SUBSCRIPTIONREQUEST_H

// A subscribe request bound to the WebSocket it came from: the parsed request,
// the socket's two addresses with the serial of its connection's client
// record and, once a subscribing handler or the
// subscription manager refused it, the error the client receives. Base of
// every subscription object. cancel takes no lock: it is called on the thread
// that adds the subscription, before anyone else sees it.

#include "Ornal/Command/WebSocketRequestObject.h"
#include "Ornal/Net/ClientConnectionManager.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/WebSocket.h>

#include <cstdint>
#include <string>

namespace Ornal {
namespace Service {

// HTTP status codes a refused subscription is answered with.
enum SubscriptionError : std::uint16_t {
    SubscriptionOk = 0,
    SubscriptionBadRequest = 400,
    SubscriptionForbidden = 403,
    SubscriptionNotFound = 404,
    SubscriptionUnavailable = 503,
};

class SubscriptionRequest : public Command::WebSocketRequestObject {
public:
    SubscriptionRequest(const Command::WebSocketRequestObject& request, const Poco::Net::WebSocket& socket);
    // With the addresses a WebSocket handle took when it was made (a socket
    // that is already closed has none any more) and the serial of its
    // connection's client record (0: none).
    SubscriptionRequest(const Command::WebSocketRequestObject& request, const Poco::Net::SocketAddress& local,
                        const Poco::Net::SocketAddress& peer, std::uint64_t recordSerial = 0);
    ~SubscriptionRequest() override;

    virtual void cancel(SubscriptionError error, const std::string& message);

    bool isCancelled() const { return m_error != SubscriptionOk; }
    SubscriptionError getError() const { return m_error; }
    const std::string& getErrorText() const { return m_errorText; }
    const Poco::Net::SocketAddress& getLocalAddress() const { return m_localAddress; }
    const Poco::Net::SocketAddress& getPeerAddress() const { return m_peerAddress; }
    // The connection the request came on: who sent it is asked with this.
    Net::ClientConnection getConnection() const {
        return Net::ClientConnection{m_peerAddress, m_localAddress, m_recordSerial};
    }

protected:
    Poco::Net::SocketAddress m_localAddress;
    Poco::Net::SocketAddress m_peerAddress;
    std::uint64_t m_recordSerial = 0;
    SubscriptionError m_error = SubscriptionOk;
    std::string m_errorText;
};

}  // namespace Service
}  // namespace Ornal

#endif
