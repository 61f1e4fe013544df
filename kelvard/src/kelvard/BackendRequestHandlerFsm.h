#ifndef KELVARD_BACKENDREQUESTHANDLERFSM_H
#define KELVARD_BACKENDREQUESTHANDLERFSM_H

#include "kelvard/BackendRequestHandlerFsmIf.h"
#include "yelvo_common/HttpProtocol.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kelvard {

// One certificate request: PUT with "Expect: 100-continue", the body after
// the interim 100, the answer read until the peer closes, all within one
// time bound. Reports once, then stops; a new request uses a new instance.
class BackendRequestHandlerFsm : public BackendRequestHandlerFsmIf {
public:
    // An answer may not grow beyond this many octets: far above a
    // certificate chain with its two signed lists, and the bound the other
    // backend programs keep, so memory stays bounded against a peer that
    // never stops sending.
    static constexpr std::size_t kResponseLimit = 1024 * 1024;

    explicit BackendRequestHandlerFsm(std::chrono::milliseconds exchangeLimit = std::chrono::milliseconds(30000));

    bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> target,
                  int targetEventId, std::string body, std::shared_ptr<CorvaneFsmIf> corvaneFsm,
                  const UrlData& urlData) override;
    void OnTerminate() override;

private:
    void FsmStateConnect(int eventId, int eventInfo);
    void FsmStateWaitingConnect(int eventId, int eventInfo);
    void FsmStateWaitHttpConfirmation(int eventId, int eventInfo);
    void FsmStateWaitingResponse(int eventId, int eventInfo);
    void DefaultEventHandler(int eventId, int eventInfo);
    bool CreateHttpRequest();
    void HandleHttpResponse();
    // Appends the chunk of the event being delivered; false (and ended
    // with 8) when the answer grows beyond the limit.
    bool AppendReceived();
    // ParseResponse that never throws; false when it did.
    bool Parse();
    bool Write(const std::string& bytes);
    void EndFsm(std::string payload, ReturnCode result);

    std::shared_ptr<CorvaneFsmIf> mCorvaneFsm;
    std::shared_ptr<fsm::FsmStreamCommunicatorIf> mStream;
    std::string mBody;
    std::string mResponse;
    std::string mHost;
    std::uint16_t mPort = 0;
    std::string mPath;
    yelvo_common::HttpProtocol mHttp;
    std::chrono::milliseconds mExchangeLimit;
    bool mEnded = false;
};

}  // namespace kelvard

#endif
