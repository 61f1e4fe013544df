/*
 * Sends one HTTP PUT over a stream obtained from the CorvaneFsmIf and reports the outcome to a
 * target state machine as a BackendResponseEventData. The states run in a fixed order: connect,
 * send the header alone, wait for status 100, send the payload, then collect bytes until the peer
 * closes the connection. mHttp holds the built request across these states and later parses what
 * mResponse has gathered. Once started, success, failure and timeout all leave through EndFsm,
 * which reports at most once.
 */
#include "kelvard/BackendRequestHandlerFsm.h"

#include "lumo_logging/LUMOLogging.h"

#include <exception>

namespace kelvard {

using lumo_logging::LUMOLogging;
using yelvo_common::HttpOption;
using yelvo_common::HttpProtocol;

namespace {

// The ids under which answers come back: kSocketEvent is handed to Connect and kStreamEvent to the
// stream's StartFsm. Each state accepts a single id and passes the others to DefaultEventHandler.
// For kStreamEvent, eventInfo tells data, close and failure apart.
enum Event {
    kStartEvent = 0,
    kSocketEvent = 1,
    kStreamEvent = 2,
    kTimeoutEvent = 3,
};

constexpr unsigned long kReadChunk = 1024;
const char* const kRequestType = "application/Pyrm_CO_QuarnRegisterAndPairingRequest_v1+proto";
// Both response types are offered in the Accept header and later searched for in the response
// header to tell what the payload is. The search is an exact, case-sensitive substring match, so a
// changed version suffix here changes both.
const char* const kCertificateResponseType = "application/Pyrm_CT_QuarnCertificateResponse_v2+proto";
const char* const kErrorResponseType = "application/GenericError_v2+proto";
const char* const kHeaderEnd = "\r\n\r\n";

}  // namespace

BackendRequestHandlerFsm::BackendRequestHandlerFsm(std::chrono::milliseconds exchangeLimit)
    : BackendRequestHandlerFsmIf("BackendRequestHandler"), mExchangeLimit(exchangeLimit) {}

// False means that no exchange began, and this method raises no result event for it. True means
// only that the exchange is under way: later failures, a refused connection included, reach the
// target as an event.
bool BackendRequestHandlerFsm::StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher,
                                        std::shared_ptr<fsm::Fsm> target, int targetEventId, std::string body,
                                        std::shared_ptr<CorvaneFsmIf> corvaneFsm, const UrlData& urlData) {
    SetupFsm(std::move(dispatcher), std::move(target), targetEventId);
    if (!corvaneFsm) {
        LUMOLogging::LogError(mLogPrefix + "corvaneFsm is null");
        StopFsm();
        return false;
    }
    mHost = urlData.host;
    mPort = urlData.port;
    mPath = urlData.path;
    mCorvaneFsm = std::move(corvaneFsm);
    mBody = std::move(body);
    // Armed once for the whole exchange and not renewed by any state. With a limit of 30000 ms, a
    // connect of 10 s and a wait of 5 s for status 100 leave 15 s for the response.
    RaiseTimerEvent(kTimeoutEvent, 0, static_cast<int>(mExchangeLimit.count()));
    RaiseEvent(kStartEvent, 0);
    SetFsmState(&BackendRequestHandlerFsm::FsmStateConnect, "FsmStateConnect");
    return true;
}

// Only the emptiness of the built text is tested here. The header and the payload stay in mHttp
// and are sent separately, by FsmStateWaitingConnect and FsmStateWaitHttpConfirmation.
bool BackendRequestHandlerFsm::CreateHttpRequest() {
    mHttp.SetOption(HttpOption::kContentType, kRequestType);
    mHttp.SetOption(HttpOption::kAccept, std::string(kCertificateResponseType) + ";" + kErrorResponseType);
    // Asking the server to close is what lets FsmStateWaitingResponse take the end of the
    // connection as the end of the response.
    mHttp.SetOption(HttpOption::kConnection, "close");
    mHttp.SetOption(HttpOption::kPayload, mBody);
    mHttp.SetOption(HttpOption::kPath, mPath);
    // An IPv6 literal is written in brackets in the Host field.
    mHttp.SetOption(HttpOption::kHost, mHost.find(':') == std::string::npos ? mHost : "[" + mHost + "]");
    // The builder refuses (with an empty text) parts that could end a line
    // or split a field.
    return !mHttp.PUT().empty();
}

void BackendRequestHandlerFsm::FsmStateConnect(int eventId, int eventInfo) {
    if (eventId != kStartEvent) {
        DefaultEventHandler(eventId, eventInfo);
        return;
    }
    if (!CreateHttpRequest()) {
        LUMOLogging::LogError(mLogPrefix + "Cannot build the HTTP request!");
        EndFsm(std::string(), kReturnInternalError);
        return;
    }
    LUMOLogging::LogInfo(mLogPrefix + "Connecting to " + mHost + ":" + std::to_string(mPort));
    // The host goes to Connect without brackets: "::1" is passed as it stands, while the Host
    // header carries "[::1]". The outcome of the attempt arrives later as kSocketEvent.
    if (!mCorvaneFsm->Connect(mHost, mPort, shared_from_this(), kSocketEvent)) {
        EndFsm(std::string(), kReturnConnectRefused);
        return;
    }
    SetFsmState(&BackendRequestHandlerFsm::FsmStateWaitingConnect, "FsmStateWaitingConnect");
}

// True only when the stream took the whole text. A short write counts as a failure and the rest is
// not retried.
bool BackendRequestHandlerFsm::Write(const std::string& bytes) {
    fsm::FsmStreamCommunicatorIf::WriteError error = fsm::FsmStreamCommunicatorIf::eWriteFailed;
    const long written = mStream->Write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &error);
    return written == static_cast<long>(bytes.size());
}

void BackendRequestHandlerFsm::FsmStateWaitingConnect(int eventId, int eventInfo) {
    if (eventId != kSocketEvent) {
        DefaultEventHandler(eventId, eventInfo);
        return;
    }
    std::unique_ptr<fsm::FsmEventData> data;
    if (const auto dispatcher = GetDispatcher()) {
        // Takes the event data out of the dispatcher, because the stream inside it is moved into
        // this machine below.
        data = std::move(dispatcher->mCurrentEventData);
    }
    auto* socket = dynamic_cast<CorvaneFsmIf::SocketConnectEventData*>(data.get());
    // The cast of a null pointer yields null, so this one test also covers a missing dispatcher,
    // an event without data and data of another type.
    if (socket == nullptr || socket->mSocketStatus != 0 || !socket->mStream) {
        LUMOLogging::LogError(mLogPrefix + "Connection failed!");
        EndFsm(std::string(), kReturnNotConnected);
        return;
    }
    // Stored in the member before it is started, so that OnTerminate can stop it if a later step
    // fails.
    mStream = std::move(socket->mStream);
    if (!mStream->StartFsm(GetDispatcher(), shared_from_this(), kStreamEvent)) {
        LUMOLogging::LogError(mLogPrefix + "Cannot start FsmStreamCommunicator!");
        EndFsm(std::string(), kReturnInternalError);
        return;
    }
    const std::string& header = mHttp.RequestHeader();
    if (!Write(header)) {
        LUMOLogging::LogError(mLogPrefix + "Write error: " + std::to_string(header.size()) + "!");
        EndFsm(std::string(), kReturnIoError);
        return;
    }
    LUMOLogging::LogInfo(mLogPrefix + "The HTTP Header was sent successfully.");
    LUMOLogging::LogDebug(mLogPrefix + "Sent Header \n-----\n" + header + "\n-----\n\n");
    mStream->SetupReadContinued(kReadChunk);
    SetFsmState(&BackendRequestHandlerFsm::FsmStateWaitHttpConfirmation, "FsmStateWaitHttpConfirmation");
}

// False means that the limit was passed and EndFsm has already run, so the caller must just
// return. An event without chunk data counts as success and leaves mResponse as it was.
bool BackendRequestHandlerFsm::AppendReceived() {
    const auto dispatcher = GetDispatcher();
    auto* chunk =
        dispatcher ? dynamic_cast<fsm::FsmEventDataStreamCommunicator*>(dispatcher->mCurrentEventData.get()) : nullptr;
    if (chunk == nullptr) {
        return true;
    }
    // Compares with the room left instead of adding the sizes. mResponse grows only below this
    // check, so the subtraction cannot wrap. With a limit of 100 and 90 bytes held, a chunk of 10
    // fits and one of 11 ends the exchange.
    if (chunk->mData.size() > kResponseLimit - mResponse.size()) {
        LUMOLogging::LogError(mLogPrefix + "Response exceeds " + std::to_string(kResponseLimit) + " bytes!");
        EndFsm(std::string(), kReturnIoError);
        return false;
    }
    mResponse.append(chunk->mData.begin(), chunk->mData.end());
    return true;
}

// True says only that the parser did not throw. Malformed text is reported through the status
// code, which callers must check themselves.
bool BackendRequestHandlerFsm::Parse() {
    try {
        mHttp.ParseResponse(mResponse);
        return true;
    } catch (const std::exception& e) {
        LUMOLogging::LogError(mLogPrefix + "Unparsable HTTP response: " + e.what());
    }
    return false;
}

// The header block may arrive in pieces, so each chunk is appended and the whole text parsed
// again. "HTTP/1.1 100 Con" has no blank line yet, so it parses as malformed and the state keeps
// waiting.
void BackendRequestHandlerFsm::FsmStateWaitHttpConfirmation(int eventId, int eventInfo) {
    if (eventId != kStreamEvent) {
        DefaultEventHandler(eventId, eventInfo);
        return;
    }
    // A close or a read failure here: the time bound ends the exchange.
    if (eventInfo != fsm::FsmStreamCommunicatorIf::eReadContinuedData || !AppendReceived()) {
        return;
    }
    if (!Parse()) {
        EndFsm(std::string(), kReturnHttpError);
        return;
    }
    const auto status = mHttp.ResponseStatusCode();
    // The parser reports an incomplete header block and a status line
    // without a number alike; only the first is worth waiting on.
    if (status == HttpProtocol::kMalformedResponse && mResponse.find(kHeaderEnd) == std::string::npos) {
        return;
    }
    // Anything but 100 ends the exchange before the payload is sent, and the target gets an empty
    // text with kReturnHttpError.
    if (status != 100) {
        LUMOLogging::LogError(mLogPrefix + "Unexpected HTTP response: " + std::to_string(status) + "!");
        EndFsm(std::string(), kReturnHttpError);
        return;
    }
    LUMOLogging::LogDebug(mLogPrefix + "Received Response\n-----\n" + mHttp.ResponseHeader() + "\n-----\n\n");
    // Drops the interim response, so that the final one is parsed from its own status line and the
    // size limit counts it afresh.
    mResponse.clear();
    if (!Write(mHttp.RequestPayload())) {
        LUMOLogging::LogError(mLogPrefix + "Write error: " + std::to_string(mHttp.RequestPayload().size()) + "!");
        EndFsm(std::string(), kReturnIoError);
        return;
    }
    LUMOLogging::LogInfo(mLogPrefix + "The Payload was sent successfully.");
    SetFsmState(&BackendRequestHandlerFsm::FsmStateWaitingResponse, "FsmStateWaitingResponse");
}

void BackendRequestHandlerFsm::FsmStateWaitingResponse(int eventId, int eventInfo) {
    if (eventId != kStreamEvent) {
        DefaultEventHandler(eventId, eventInfo);
        return;
    }
    if (eventInfo == fsm::FsmStreamCommunicatorIf::eReadContinuedData) {
        // The result can be ignored: past the limit AppendReceived has already ended the exchange,
        // and nothing follows here.
        AppendReceived();
        return;
    }
    if (eventInfo == fsm::FsmStreamCommunicatorIf::eConnectionClosed) {
        LUMOLogging::LogInfo(mLogPrefix + "The HTTP Response was received successfully.");
        HandleHttpResponse();
        return;
    }
    LUMOLogging::LogError(mLogPrefix + "Read error!");
    EndFsm(std::string(), kReturnIoError);
}

// Judges the complete response in order: status, then emptiness, then type. A response cut off
// inside its header parses as status 0xFFF (4095), so it takes the branch for statuses other than
// 200.
void BackendRequestHandlerFsm::HandleHttpResponse() {
    if (!Parse()) {
        EndFsm(std::string(), kReturnHttpError);
        return;
    }
    LUMOLogging::LogDebug(mLogPrefix + "Received Response\n-----\n" + mHttp.ResponseHeader() + "\n-----\n\n");
    const auto status = mHttp.ResponseStatusCode();
    const std::string& header = mHttp.ResponseHeader();
    if (status != 200) {
        LUMOLogging::LogError(mLogPrefix + "Unexpected HTTP response: " + std::to_string(status) + "!");
        // Only a payload of the known error type is passed on, so with kReturnHttpError the target
        // must expect either error bytes or an empty text.
        if (header.find(kErrorResponseType) != std::string::npos) {
            EndFsm(mHttp.ResponsePayload(), kReturnHttpError);
        } else {
            LUMOLogging::LogInfo(mLogPrefix + "Unknown type of payload received");
            EndFsm(std::string(), kReturnHttpError);
        }
        return;
    }
    // Tested before the type, so an empty 200 response gives kReturnEmptyResponse whatever type
    // its header names.
    if (mHttp.ResponsePayload().empty()) {
        LUMOLogging::LogError(mLogPrefix + "Empty HTTP Response received!");
        EndFsm(std::string(), kReturnEmptyResponse);
        return;
    }
    if (header.find(kCertificateResponseType) != std::string::npos) {
        LUMOLogging::LogInfo(mLogPrefix + "HTTP response received successfully");
        EndFsm(mHttp.ResponsePayload(), kReturnOk);
        return;
    }
    LUMOLogging::LogInfo(mLogPrefix + "Unknown type of payload received");
    EndFsm(std::string(), kReturnUnknownPayload);
}

// Serves all states: the timeout is expected in each of them, while any other id the current state
// did not accept ends the exchange as an internal error.
void BackendRequestHandlerFsm::DefaultEventHandler(int eventId, int /*eventInfo*/) {
    if (eventId == kTimeoutEvent) {
        EndFsm(std::string(), kReturnTimeout);
        return;
    }
    LUMOLogging::LogError(mLogPrefix + "Unknown event " + std::to_string(eventId) + "!");
    EndFsm(std::string(), kReturnInternalError);
}

// The common exit of a started exchange. mEnded lets only the first call report, and nothing here
// resets it, so one object serves one exchange. Callers return straight after it, since the
// machine is stopped by then.
void BackendRequestHandlerFsm::EndFsm(std::string payload, ReturnCode result) {
    if (mEnded) {
        return;
    }
    mEnded = true;
    if (const auto dispatcher = GetDispatcher()) {
        // Removes the pending time limit, so that it does not fire for an exchange that is already
        // over.
        dispatcher->ClearEvent(shared_from_this(), kTimeoutEvent, false);
    }
    if (mTargetFsm) {
        RaiseEvent(mTargetFsm, mTargetEventId, 0, std::make_unique<BackendResponseEventData>(std::move(payload), result));
    }
    StopFsm();
}

// The stream was given this machine as its event target, so it is stopped before its handle is
// released. It is null when the exchange ended before a connection was made.
void BackendRequestHandlerFsm::OnTerminate() {
    LUMOLogging::LogInfo(mLogPrefix + "OnTerminate");
    if (mStream) {
        mStream->StopFsm();
        mStream.reset();
    }
    mCorvaneFsm.reset();
}

}  // namespace kelvard
