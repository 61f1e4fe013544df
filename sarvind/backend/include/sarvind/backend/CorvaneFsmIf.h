#ifndef SARVIND_BACKEND_CORVANEFSMIF_H
#define SARVIND_BACKEND_CORVANEFSMIF_H

#include "fsm/EventDispatcher.h"
#include "fsm/Fsm.h"
#include "fsm/FsmEventData.h"
#include "fsm/FsmStreamCommunicatorIf.h"

#include <cstdint>
#include <memory>
#include <string>

namespace sarvind {
namespace backend {

// The connector as a connection service for the backend request handler:
// starts the connector session, follows the activation and connection state
// of one transaction type, and on Connect obtains the backend's invocation
// URL and a socket to it. Results go to the target machine under the event
// id given to StartFsm, with the infos below. Dispatcher thread only.
class CorvaneFsmIf : public fsm::Fsm {
public:
    enum TargetEventInfo {
        kConnectFail = 0,     // ConnectFailEventData
        kConnectSuccess = 1,  // ConnectSuccessEventData
        kStateUpdate = 2,     // StateUpdateEventData
    };

    class ConnectFailEventData : public fsm::FsmEventData {
    public:
        explicit ConnectFailEventData(bool isFinal) : mIsFinal(isFinal) {}
        bool mIsFinal;  // another attempt is not worth it
    };

    class ConnectSuccessEventData : public fsm::FsmEventData {
    public:
        std::shared_ptr<fsm::FsmStreamCommunicatorIf> mStreamCommunicator;  // owns the socket
        std::string mHost;
        std::string mPath;
        std::uint16_t mPort = 0;
    };

    class StateUpdateEventData : public fsm::FsmEventData {
    public:
        StateUpdateEventData(bool isConnected, bool isActivated)
            : mIsConnected(isConnected), mIsActivated(isActivated) {}
        bool mIsConnected;
        bool mIsActivated;
    };

    virtual bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> target,
                          int targetEvent, std::string oid, std::string tid) = 0;
    // True when an invocation URL request is under way.
    virtual bool Connect() = 0;
    // Abandons a connection attempt that waits for the URL or the socket by
    // restarting the connector; true when it did so (the activation and
    // connection state then start over as unknown), false when there was
    // nothing to abandon.
    virtual bool Cancel() = 0;

protected:
    explicit CorvaneFsmIf(std::string name) : fsm::Fsm(std::move(name)) {}
};

}  // namespace backend
}  // namespace sarvind

#endif
