/*
 * Carries out one backend exchange: ask the connector for a socket, send the prepared request over
 * the resulting stream, collect the answer until the peer closes, and report it to the parent.
 * Control moves from StartFsm to FsmStateWaitingConnect and on to FsmStateWaitingResponse; once
 * started, success, failure and timeout all leave through EndFsm, which raises one result event
 * and stops the machine. A start that fails raises no result event and is told by its return value
 * alone.
 */
#include "gorlan/BackendRequestHandlerFsm.h"

#include "gorlan/CorvaneFsmIf.h"
#include "lumo_logging/LUMOLogging.h"

namespace gorlan {

using lumo_logging::LUMOLogging;

namespace {
constexpr int kSocketEvent = 0;
constexpr int kStreamEvent = 2;
constexpr int kTimeoutEvent = 3;
// One limit for the whole exchange: the timer is armed once in StartFsm and not renewed by
// arriving data.
constexpr int kExchangeLimitMs = 30000;
constexpr unsigned long kReadChunk = 1024;
}  // namespace

BackendRequestHandlerFsm::BackendRequestHandlerFsm(const FsmFactory* factory, std::string name,
                                                   std::uint32_t resultEventInfo, std::string request,
                                                   std::size_t responseLimit)
    : BackendRequestHandlerFsmIf(name),
      mFactory(factory),
      mResponseLimit(responseLimit),
      mResultEventInfo(resultEventInfo),
      mRequest(std::move(request)) {
    (void)mFactory;
}

// On false the machine has already stopped itself, and the caller must handle the failure without
// waiting for an event. On true the outcome arrives at the parent as resultEventId with
// mResultEventInfo as its info, which lets the parent tell several requests apart.
bool BackendRequestHandlerFsm::StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher,
                                        std::shared_ptr<fsm::Fsm> parent, int resultEventId,
                                        std::shared_ptr<CorvaneFsmIf> connector, const std::string& serviceId,
                                        UrlData url) {
    SetupFsm(std::move(dispatcher), std::move(parent), resultEventId);
    mConnector = std::move(connector);
    mUrl.host = std::move(url.host);
    mUrl.path = std::move(url.path);
    mUrl.valid = url.valid;
    mUrl.port = url.port;
    LUMOLogging::LogInfo(mLogPrefix + "Connecting to " + mUrl.host + ":" + std::to_string(mUrl.port));
    // A request that the builder refused is never sent; no socket is asked
    // for.
    if (mRequest.empty() || !mConnector ||
        !mConnector->Connect(mUrl.host, mUrl.port, serviceId, shared_from_this(), kSocketEvent)) {
        LUMOLogging::LogError(mLogPrefix + "Connect() failed");
        StopFsm();
        return false;
    }
    RaiseTimerEvent(kTimeoutEvent, 0, kExchangeLimitMs);
    SetFsmState(&BackendRequestHandlerFsm::FsmStateWaitingConnect, "FsmStateWaitingConnect");
    return true;
}

// Takes the event data out of the dispatcher, since the stream inside it has to be moved into this
// object. Missing data or data of another type counts as a failed connection.
void BackendRequestHandlerFsm::FsmStateWaitingConnect(int eventId, int eventInfo) {
    if (eventId != kSocketEvent) {
        DefaultEventHandler(eventId, eventInfo);
        return;
    }
    std::unique_ptr<fsm::FsmEventData> data;
    if (const auto dispatcher = GetDispatcher()) {
        data = std::move(dispatcher->mCurrentEventData);
    }
    auto* socket = dynamic_cast<CorvaneFsmIf::SocketConnectEventData*>(data.get());
    if (socket == nullptr || socket->mSocketStatus != 0) {
        if (socket != nullptr) {
            // Kept even on failure so that OnTerminate stops it.
            mStream = std::move(socket->mStream);
        }
        LUMOLogging::LogError(mLogPrefix + "Connection failed!");
        EndFsm(HttpResponse(), BackendResponseStatus::kConnectionError);
        return;
    }
    mStream = std::move(socket->mStream);
    // The stream must be started with this machine as its target before anything is written,
    // because its data and close events come back as kStreamEvent.
    if (!mStream || !mStream->StartFsm(GetDispatcher(), shared_from_this(), kStreamEvent)) {
        LUMOLogging::LogError(mLogPrefix + "Cannot start FsmStreamCommunicator!");
        EndFsm(HttpResponse(), BackendResponseStatus::kInternalError);
        return;
    }
    const long written =
        mStream->Write(reinterpret_cast<const unsigned char*>(mRequest.data()), mRequest.size(), nullptr);
    // A short write is not continued; anything but the full size ends the exchange as a connection
    // error.
    if (written != static_cast<long>(mRequest.size())) {
        LUMOLogging::LogError(mLogPrefix + "Write error: " + std::to_string(mRequest.size()) + "!");
        EndFsm(HttpResponse(), BackendResponseStatus::kConnectionError);
        return;
    }
    LUMOLogging::LogInfo(mLogPrefix + "The GRLN HTTP Request was sent successfully.");
    mStream->SetupReadContinued(kReadChunk);
    SetFsmState(&BackendRequestHandlerFsm::FsmStateWaitingResponse, "FsmStateWaitingResponse");
}

// Chunks are gathered until the connection closes, and only then is the answer parsed. Its own
// Content-Length is not consulted. Any other stream event ends the exchange as a read error.
void BackendRequestHandlerFsm::FsmStateWaitingResponse(int eventId, int eventInfo) {
    if (eventId != kStreamEvent) {
        DefaultEventHandler(eventId, eventInfo);
        return;
    }
    if (eventInfo == fsm::FsmStreamCommunicatorIf::eReadContinuedData) {
        const auto dispatcher = GetDispatcher();
        auto* chunk = dispatcher ? dynamic_cast<fsm::FsmEventDataStreamCommunicator*>(dispatcher->mCurrentEventData.get())
                                 : nullptr;
        if (chunk == nullptr) {
            return;
        }
        // The subtraction cannot wrap, because the buffer never grows past the limit. With a limit
        // of 10 and 8 bytes held, a chunk of 2 is taken and one of 3 is refused.
        if (chunk->mData.size() > mResponseLimit - mResponseBuffer.size()) {
            LUMOLogging::LogError(mLogPrefix + "Response exceeds " + std::to_string(mResponseLimit) + " bytes!");
            EndFsm(HttpResponse(), BackendResponseStatus::kResponseParseError);
            return;
        }
        mResponseBuffer.append(chunk->mData.begin(), chunk->mData.end());
        return;
    }
    if (eventInfo == fsm::FsmStreamCommunicatorIf::eConnectionClosed) {
        LUMOLogging::LogInfo(mLogPrefix + "The GRLN HTTP Response was received successfully.");
        auto parsed = ParseHttpResponse(std::move(mResponseBuffer));
        // The string was moved from, so its content is unspecified until it is cleared.
        mResponseBuffer.clear();
        if (parsed.first) {
            // kResponseOk says that the answer could be parsed; a 404 also arrives this way, with
            // its code in the response.
            EndFsm(std::move(parsed.second), BackendResponseStatus::kResponseOk);
        } else {
            LUMOLogging::LogError("GRLN HTTP response parsing failed!");
            EndFsm(HttpResponse(), BackendResponseStatus::kResponseParseError);
        }
        return;
    }
    LUMOLogging::LogError(mLogPrefix + "Read error!");
    EndFsm(HttpResponse(), BackendResponseStatus::kConnectionError);
}

// Serves both states. An event that does not belong to the current state, such as a stream event
// while connecting, ends the exchange as an internal error.
void BackendRequestHandlerFsm::DefaultEventHandler(int eventId, int /*eventInfo*/) {
    if (eventId == kTimeoutEvent) {
        LUMOLogging::LogError(mLogPrefix + "Response timeout!");
        EndFsm(HttpResponse(), BackendResponseStatus::kResponseTimeout);
        return;
    }
    LUMOLogging::LogError(mLogPrefix + "Unknown event " + std::to_string(eventId) + "!");
    EndFsm(HttpResponse(), BackendResponseStatus::kInternalError);
}

// The timeout is withdrawn first so that it cannot follow a finished exchange, and stopping comes
// last because raising the result still uses the target and its event id.
void BackendRequestHandlerFsm::EndFsm(HttpResponse response, BackendResponseStatus status) {
    if (const auto dispatcher = GetDispatcher()) {
        dispatcher->ClearEvent(shared_from_this(), kTimeoutEvent, true);
    }
    auto data = std::make_unique<BackendResponseEventData>(status, std::move(response));
    RaiseEvent(mTargetFsm, mTargetEventId, static_cast<int>(mResultEventInfo), std::move(data));
    StopFsm();
}

// The stream is stopped before its reference is dropped. It may be missing when the exchange ended
// before a socket was delivered.
void BackendRequestHandlerFsm::OnTerminate() {
    if (mStream) {
        mStream->StopFsm();
        mStream.reset();
    }
    mConnector.reset();
}

}  // namespace gorlan
