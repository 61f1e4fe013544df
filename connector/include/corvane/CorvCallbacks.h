#ifndef CORVANE_CORVCALLBACKS_H
#define CORVANE_CORVCALLBACKS_H

// Callback interfaces that programs implement. The connector calls them on
// threads of its own; an implementation copies the data, hands it to the
// program's own thread and returns. Calling the connector from inside any
// of these callbacks is refused.

#include "corvane/CorvaneExport.h"
#include "corvane/CorvaneTypes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

class CORVANE_EXPORT CorvSessionCallbackIf {
public:
    virtual ~CorvSessionCallbackIf() = default;
    virtual void CorvaneStatus(SessionStatus status) = 0;
};

class CORVANE_EXPORT CorvServiceControllerCallbackIf {
public:
    // The daemon's connection states 2, 3 and 4, in that order; every other
    // daemon value is kSCConnectionOther. Programs treat 2 and 3 as connected.
    enum SCConnectionState : std::uint8_t {
        kSCConnectionOther = 0,
        kSCConnectionDaemonState2 = 1,
        kSCConnectionDaemonState3 = 2,
        kSCConnectionDaemonState4 = 3,
    };

    struct SCDisabledReasonInfo {
        std::uint8_t reason = 3;  // daemon values 1, 2, 3 become 0, 1, 2; others 3
        std::uint8_t detail = 0;
    };

    struct SCConnectionStateUpdate {
        std::uint8_t status = sc_status::kSuccess;
        std::uint32_t requestId = 0;
        std::uint32_t subscriberId = 0;
        std::string transactionTypeId;
        SCConnectionState connectionState = kSCConnectionOther;
    };

    struct SCActivationStateUpdate {
        std::uint8_t status = sc_status::kSuccess;
        std::uint32_t requestId = 0;
        std::uint32_t subscriberId = 0;
        std::string transactionTypeId;
        std::vector<SCDisabledReasonInfo> disabledReasons;  // empty: activated
    };

    virtual ~CorvServiceControllerCallbackIf() = default;
    virtual void CorvSCSessionStatus(SCSessionStatus status) = 0;
    virtual void CorvSCInvocationURL(SCUrlResult result) = 0;
    virtual void CorvSCActivationState(SCActivationStateUpdate update) = 0;
    virtual void CorvSCConnectionState(SCConnectionStateUpdate update) = 0;
};

class CORVANE_EXPORT CorvSocketCallbackIf {
public:
    virtual ~CorvSocketCallbackIf() = default;
    virtual void CorvSocketResult(SocketResult result) = 0;
};

class CORVANE_EXPORT CorvTokenCallbackIf {
public:
    virtual ~CorvTokenCallbackIf() = default;
    virtual void CorvToken(CorvTokenResult& result) = 0;
};

class CORVANE_EXPORT CorvPersonalizedTokenCallbackIf {
public:
    virtual ~CorvPersonalizedTokenCallbackIf() = default;
    virtual void CorvPersonalizedToken(PersonalizedTokenResult& result) = 0;
};

class CORVANE_EXPORT CorvPubSubCallbackIf {
public:
    enum PubSubConnectionState : std::uint32_t {
        kPubSubReconnected = 0,
        kPubSubConnectionLost = 1,    // reconnection attempts every 2 s
        kPubSubReconnectEnded = 2,    // no further attempts
    };

    enum SubscriptionStatus : std::uint32_t {
        kSubscribed = 0,
        kSubscriptionFailed = 1,
    };

    virtual ~CorvPubSubCallbackIf() = default;
    virtual void CorvPubSubConnectionState(PubSubConnectionState state) = 0;
    // value is always 0.
    virtual void CorvPublishReceived(const std::string& topic, const std::vector<std::uint8_t>& payload,
                                     std::uint32_t value) = 0;
    virtual void CorvPublishAcknowledgeReceived(const std::string& topic, std::uint16_t packetId) = 0;
    virtual void CorvSubscribeAcknowledgeReceived(const std::string& topic, SubscriptionStatus status,
                                                  std::uint16_t packetId) = 0;
    virtual void CorvUnsubscribeAcknowledgeReceived(const std::string& topic, std::uint16_t packetId) = 0;
    // A stored request was given up (expired or evicted).
    virtual void CorvPublishFailed(const std::string& topic, std::uint16_t packetId) = 0;
    virtual void CorvSubscribeFailed(const std::string& topic, std::uint16_t packetId) = 0;
    virtual void CorvUnsubscribeFailed(const std::string& topic, std::uint16_t packetId) = 0;
};

// As CorvPubSubCallbackIf, but a received message carries the envelope's
// message id.
class CORVANE_EXPORT CorvPubSubCallbackV2If {
public:
    using PubSubConnectionState = CorvPubSubCallbackIf::PubSubConnectionState;
    using SubscriptionStatus = CorvPubSubCallbackIf::SubscriptionStatus;

    virtual ~CorvPubSubCallbackV2If() = default;
    virtual void CorvPubSubConnectionState(PubSubConnectionState state) = 0;
    virtual void CorvPublishReceived(const std::string& topic, const std::vector<std::uint8_t>& payload,
                                     const std::string& messageId) = 0;
    virtual void CorvPublishAcknowledgeReceived(const std::string& topic, std::uint16_t packetId) = 0;
    virtual void CorvSubscribeAcknowledgeReceived(const std::string& topic, SubscriptionStatus status,
                                                  std::uint16_t packetId) = 0;
    virtual void CorvUnsubscribeAcknowledgeReceived(const std::string& topic, std::uint16_t packetId) = 0;
    virtual void CorvPublishFailed(const std::string& topic, std::uint16_t packetId) = 0;
    virtual void CorvSubscribeFailed(const std::string& topic, std::uint16_t packetId) = 0;
    virtual void CorvUnsubscribeFailed(const std::string& topic, std::uint16_t packetId) = 0;
};

}  // namespace corvane

#endif
