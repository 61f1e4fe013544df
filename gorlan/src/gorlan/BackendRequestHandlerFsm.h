#ifndef GORLAN_BACKENDREQUESTHANDLERFSM_H
#define GORLAN_BACKENDREQUESTHANDLERFSM_H

#include "fsm/FsmStreamCommunicatorIf.h"
#include "gorlan/BackendRequestHandlerFsmIf.h"

#include <cstddef>

namespace gorlan {

class FsmFactory;

class BackendRequestHandlerFsm : public BackendRequestHandlerFsmIf {
public:
    // The most a backend's answer may hold; the rest is refused as a failed
    // download. Well above the largest container (the 20 MB one of the
    // install benchmark), and a bound on what a backend can make this
    // process hold.
    static constexpr std::size_t kResponseLimit = 64 * 1024 * 1024;

    // responseLimit: kResponseLimit but in tests, which check the bound
    // without pushing 64 MiB through a loaded machine.
    BackendRequestHandlerFsm(const FsmFactory* factory, std::string name, std::uint32_t resultEventInfo,
                             std::string request, std::size_t responseLimit = kResponseLimit);

    void OnTerminate() override;
    bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> parent,
                  int resultEventId, std::shared_ptr<CorvaneFsmIf> connector, const std::string& serviceId,
                  UrlData url) override;

private:
    void FsmStateWaitingConnect(int eventId, int eventInfo);
    void FsmStateWaitingResponse(int eventId, int eventInfo);
    void DefaultEventHandler(int eventId, int eventInfo);
    void EndFsm(HttpResponse response, BackendResponseStatus status);

    const FsmFactory* mFactory;
    std::shared_ptr<CorvaneFsmIf> mConnector;
    std::shared_ptr<fsm::FsmStreamCommunicatorIf> mStream;
    UrlData mUrl;
    std::string mResponseBuffer;
    std::size_t mResponseLimit;
    std::uint32_t mResultEventInfo;
    std::string mRequest;
};

}  // namespace gorlan

#endif
