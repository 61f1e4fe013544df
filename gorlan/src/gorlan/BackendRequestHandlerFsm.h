#ifndef GORLAN_BACKENDREQUESTHANDLERFSM_H
#define GORLAN_BACKENDREQUESTHANDLERFSM_H

#include "fsm/FsmStreamCommunicatorIf.h"
#include "gorlan/BackendRequestHandlerFsmIf.h"

namespace gorlan {

class FsmFactory;

class BackendRequestHandlerFsm : public BackendRequestHandlerFsmIf {
public:
    BackendRequestHandlerFsm(const FsmFactory* factory, std::string name, std::uint32_t resultEventInfo,
                             std::string request);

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
    std::uint32_t mResultEventInfo;
    std::string mRequest;
};

}  // namespace gorlan

#endif
