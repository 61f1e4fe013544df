#ifndef KELVARD_CORVANEFSMIF_H
#define KELVARD_CORVANEFSMIF_H

// The connector state machine: the program's only holder of the connector.
// It reports session, activation and connection state and the invocation
// URL to its target, and opens backend sockets for other machines.
// Dispatcher thread only.

#include "fsm/Fsm.h"
#include "fsm/FsmStreamCommunicatorIf.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kelvard {

class CorvaneFsmIf : public fsm::Fsm {
public:
    // Infos of the events raised to the target of StartFsm.
    enum ReportInfo {
        kSessionStatusReport = 0,
        kActivationStateReport = 1,
        kConnectionStateReport = 2,
        kInvocationUrlReport = 3,
    };

    class StateUpdateEventData : public fsm::FsmEventData {
    public:
        std::int32_t mSessionStatus = 0;
        std::uint8_t mConnectionState = 0;
        bool mActivated = false;
    };
    class InvocationUrlEventData : public fsm::FsmEventData {
    public:
        std::string mUrl;
        bool mValid = false;
    };
    class SocketConnectEventData : public fsm::FsmEventData {
    public:
        // Set only for a connected socket.
        std::shared_ptr<fsm::FsmStreamCommunicatorIf> mStream;
        std::int32_t mSocketStatus = 1;
    };

    using fsm::Fsm::Fsm;

    virtual bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> target,
                          int targetEventId) = 0;
    virtual void GetUrl() = 0;
    // The result reaches target as eventId with a SocketConnectEventData.
    virtual bool Connect(const std::string& host, std::uint16_t port, std::shared_ptr<fsm::Fsm> target,
                         int eventId) = 0;
};

}  // namespace kelvard

#endif
