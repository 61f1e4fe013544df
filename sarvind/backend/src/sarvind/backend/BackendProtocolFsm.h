#ifndef SARVIND_BACKEND_BACKENDPROTOCOLFSM_H
#define SARVIND_BACKEND_BACKENDPROTOCOLFSM_H

#include "sarvind/backend/BackendProtocolFsmIf.h"

#include <string>

namespace sarvind {
namespace backend {

class BackendProtocolFsm : public BackendProtocolFsmIf {
public:
    // Events the machine receives.
    static constexpr int kStreamEvent = 0;
    static constexpr int kTimeoutEvent = 1;

    BackendProtocolFsm();

    void OnTerminate() override;
    bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> target,
                  int targetEvent, std::shared_ptr<fsm::FsmStreamCommunicatorIf> communicator,
                  BackendProtocolFsmConfig config) override;
    void StartRequest(TokenRequest request) override;

    void FsmStateIdle(int eventId, int eventInfo);
    void FsmStateWaitTokenResponse(int eventId, int eventInfo);

    // The request bytes as written: head, then the serialised message. Empty
    // when the message cannot be serialised.
    static std::string ComposeRequest(const TokenRequest& request, const std::string& path, const std::string& host,
                                      std::uint16_t port);

private:
    enum class Progress { kSettled, kRunning, kFailed };

    Progress ProcessReadOnceEventData();
    // Works through the received bytes; more than one answer head may have
    // arrived in one read ("100 Continue" and the final answer).
    Progress ProcessBuffer();
    void DecodeAndReport(int status, const std::string& reason, const std::string& body);
    // Arms one read of what the buffer may still take before the limit is
    // crossed (one byte more, so that crossing it shows).
    bool ArmRead();
    void Report(int info, std::unique_ptr<fsm::FsmEventData> data = nullptr);
    void FailAndStop(bool clearTimeout);
    void DefaultEventHandler(int eventId, int eventInfo);

    std::string mPath;
    std::string mHost;
    std::uint16_t mPort;
    std::int32_t mResponseTimeoutMs;
    std::uint64_t mMaxResponseSize;
    std::string mRxBuffer;
    // Bytes received for the current request, interim answers included, so
    // that a peer cannot stretch one exchange past the limit with them.
    std::uint64_t mReceived = 0;
    std::shared_ptr<fsm::FsmStreamCommunicatorIf> mStreamCommunicator;
};

}  // namespace backend
}  // namespace sarvind

#endif
