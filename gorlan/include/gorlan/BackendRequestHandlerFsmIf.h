#ifndef GORLAN_BACKENDREQUESTHANDLERFSMIF_H
#define GORLAN_BACKENDREQUESTHANDLERFSMIF_H

// One backend exchange: a socket through the connector state machine, one
// written request, the response read until the backend closes, reported
// to the parent as one BackendResponseEventData; then the machine stops.
// Dispatcher thread only.

#include "fsm/Fsm.h"
#include "gorlan/BackendHttp.h"

#include <memory>
#include <string>

namespace gorlan {

class CorvaneFsmIf;

class BackendResponseEventData : public fsm::FsmEventData {
public:
    BackendResponseEventData(BackendResponseStatus status, HttpResponse response)
        : status(status), response(std::move(response)) {}
    BackendResponseStatus status;
    HttpResponse response;
};

class BackendRequestHandlerFsmIf : public fsm::Fsm {
public:
    using fsm::Fsm::Fsm;

    // False (no result event follows) when the connector refused to open
    // a socket.
    virtual bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> parent,
                          int resultEventId, std::shared_ptr<CorvaneFsmIf> connector, const std::string& serviceId,
                          UrlData url) = 0;
};

}  // namespace gorlan

#endif
