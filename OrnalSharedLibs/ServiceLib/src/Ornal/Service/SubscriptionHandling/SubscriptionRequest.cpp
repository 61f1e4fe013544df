/*
 * Keeps a subscription request together with the two addresses of its connection, and connects the
 * sources of updates to their receivers. A factory turns its source into a delegate for
 * sendUpdate, and the default factory hands out the source given to it.
 */
#include "Ornal/Service/SubscriptionHandling/SubscriptionRequest.h"

#include "Ornal/Service/SubscriptionHandling/SubscriptionInterfaces.h"

#include <Poco/Bugcheck.h>

namespace Ornal {
namespace Service {

SubscriptionRequest::SubscriptionRequest(const Command::WebSocketRequestObject& request,
                                         const Poco::Net::WebSocket& socket)
    : Command::WebSocketRequestObject(request), m_localAddress(socket.address()), m_peerAddress(socket.peerAddress()) {}

// Takes the addresses from the caller, so no socket is needed here.
SubscriptionRequest::SubscriptionRequest(const Command::WebSocketRequestObject& request,
                                         const Poco::Net::SocketAddress& local, const Poco::Net::SocketAddress& peer,
                                         std::uint64_t recordSerial)
    : Command::WebSocketRequestObject(request),
      m_localAddress(local),
      m_peerAddress(peer),
      m_recordSerial(recordSerial) {}

SubscriptionRequest::~SubscriptionRequest() = default;

// Only records the reason; it neither closes the connection nor informs the client.
void SubscriptionRequest::cancel(SubscriptionError error, const std::string& message) {
    m_error = error;
    m_errorText = message;
}

ISubscriptionDataSource::~ISubscriptionDataSource() = default;
ISubscriptionInterface::~ISubscriptionInterface() = default;

// Does nothing by default, so implementers override it only if they need it.
void ISubscriptionInterface::subscriptionAccepted(const SubscriptionObject& /*subscription*/) {}
ISubscriptionDelegateFactory::~ISubscriptionDelegateFactory() = default;

// The false makes the callback take the subscription alone, without a sender. The delegate refers
// to the source, which must outlive it.
Poco::Delegate<ISubscriptionInterface, SubscriptionObject*, false> ISubscriptionDelegateFactory::createDelegate() {
    return Poco::Delegate<ISubscriptionInterface, SubscriptionObject*, false>(&getSource(),
                                                                              &ISubscriptionInterface::sendUpdate);
}

DefaultSubscriptionDelegateFactory::DefaultSubscriptionDelegateFactory(ISubscriptionInterface* source)
    : m_source(source) {}

DefaultSubscriptionDelegateFactory::~DefaultSubscriptionDelegateFactory() = default;

// A null source passes the constructor and is caught only here, at first use.
ISubscriptionInterface& DefaultSubscriptionDelegateFactory::getSource() const {
    if (m_source == nullptr) {
        Poco::Bugcheck::bugcheck("SubscriptionTrigger not available", __FILE__, __LINE__);
    }
    return *m_source;
}

}  // namespace Service
}  // namespace Ornal
