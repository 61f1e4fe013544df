/*
 * Carries token requests over one stream: each goes out as an HTTP POST with a protobuf body, and
 * its answer is collected from one-shot reads until head and body are complete. The machine
 * alternates between idle and waiting, so one exchange runs at a time and the connection serves
 * the next one too. Received bytes pass from ProcessReadOnceEventData through ProcessBuffer to
 * DecodeAndReport, with mRxBuffer and mReceived as shared state. Outcomes reach the target machine
 * under a single event id, and the event info tells them apart. A lost connection, a timeout or an
 * oversized answer is reported and stops the machine.
 */
#include "sarvind/backend/BackendProtocolFsm.h"

#include "sarvind/backend/EventPayload.h"

#include "GenericError.pb.h"
#include "TokenRequest.pb.h"
#include "TokenResponse.pb.h"

#include "lumo_logging/LUMOLogging.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>

#include <exception>
#include <sstream>
#include <utility>

namespace sarvind {
namespace backend {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;
namespace proto = domain::backend::oauth_v2::proto;

namespace {

const char kAccept[] = "application/oauth_v2_tokenResponse_V1M0B1+proto";
const char kContentType[] = "application/oauth_v2_tokenRequest_V1M0B1+proto";

// Where the head ends (just after its empty line), or npos. A head may end
// with CR LF CR LF or with LF LF alone; whichever shows first ends it, so
// that a body byte sequence cannot be taken for the end of an LF-only head.
std::size_t FindHeadEnd(const std::string& buffer) {
    // Looking for LF CR LF finds the CR LF ending as well, because the CR before it needs no test.
    // In "HTTP/1.1 200 OK\r\n\r\n" the match starts at 16, so the head ends at 19, the full
    // length.
    const std::size_t crlf = buffer.find("\n\r\n");
    const std::size_t lf = buffer.find("\n\n");
    if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
        return crlf + 3;
    }
    return lf == std::string::npos ? std::string::npos : lf + 2;
}

// The status code as it stands in the status line, or -1 when it is not a
// three-digit code from 100 to 599. Read from the text rather than from
// Poco's parsed head: Poco keeps the code as an enumeration, and reading a
// code it has no name for is undefined behaviour.
int StatusCodeOf(const std::string& head) {
    // Steps over leading white space, the version word and the gap after it, then reads digits.
    // "HTTP/1.1 200 OK" gives 200, while "HTTP/1.1 20x" and "HTTP/1.1 099" give -1.
    std::size_t pos = 0;
    const auto skipSpaces = [&] {
        while (pos < head.size() && (head[pos] == ' ' || head[pos] == '\t' || head[pos] == '\r' || head[pos] == '\n')) {
            ++pos;
        }
    };
    skipSpaces();
    while (pos < head.size() && head[pos] != ' ' && head[pos] != '\t' && head[pos] != '\r' && head[pos] != '\n') {
        ++pos;
    }
    skipSpaces();
    int code = 0;
    std::size_t digits = 0;
    for (; pos < head.size() && head[pos] >= '0' && head[pos] <= '9'; ++pos, ++digits) {
        // A fourth digit ends the scan before it is added, so a long run of digits cannot overflow
        // the int.
        if (digits == 3) {
            return -1;
        }
        code = code * 10 + (head[pos] - '0');
    }
    const bool ended = pos == head.size() || head[pos] == ' ' || head[pos] == '\t' || head[pos] == '\r' ||
                       head[pos] == '\n';
    if (digits != 3 || !ended || code < 100 || code > 599) {
        return -1;
    }
    return code;
}

}  // namespace

// The zeros stand only until StartFsm, which refuses a port or a size limit of zero.
BackendProtocolFsm::BackendProtocolFsm()
    : BackendProtocolFsmIf("BackendProtocolFsm"), mPort(0), mResponseTimeoutMs(0), mMaxResponseSize(0) {}

// Takes over the stream and ends in the idle state with a read armed. The machine must already be
// held by a shared_ptr, since it hands itself to the communicator with shared_from_this. The
// arguments and the state are checked before any member changes.
bool BackendProtocolFsm::StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> target,
                                  int targetEvent, std::shared_ptr<fsm::FsmStreamCommunicatorIf> communicator,
                                  BackendProtocolFsmConfig config) {
    if (!dispatcher || !target || !communicator) {
        return false;
    }
    if (mFsmState != &Fsm::FsmStateNotStarted) {
        return false;
    }
    // A response timeout of zero passes this test; only a negative one is refused.
    if (config.mPath.empty() || config.mHost.empty() || config.mPort == 0 || config.mResponseTimeoutMs < 0 ||
        config.mMaxResponseSize == 0) {
        LUMOLogging::LogError(mLogPrefix + "Invalid configuration");
        return false;
    }
    mPath = std::move(config.mPath);
    mHost = std::move(config.mHost);
    mPort = config.mPort;
    mResponseTimeoutMs = config.mResponseTimeoutMs;
    mMaxResponseSize = config.mMaxResponseSize;
    mStreamCommunicator = std::move(communicator);
    SetupFsm(dispatcher, std::move(target), targetEvent);
    // Stream events come back to this machine as kStreamEvent. A communicator that did not start
    // is dropped before StopFsm, so that OnTerminate finds none to stop.
    if (!mStreamCommunicator->StartFsm(dispatcher, shared_from_this(), kStreamEvent)) {
        mStreamCommunicator.reset();
        StopFsm();
        return false;
    }
    if (!ArmRead()) {
        StopFsm();
        return false;
    }
    SetFsmState(&BackendProtocolFsm::FsmStateIdle, "FsmStateIdle");
    return true;
}

// The message is serialised first because the head has to state its length. An empty result means
// failure, which StartRequest treats like a failed write.
std::string BackendProtocolFsm::ComposeRequest(const TokenRequest& request, const std::string& path,
                                               const std::string& host, std::uint16_t port) {
    proto::TokenRequest message;
    message.set_scope(request.mScope);
    // The cast relies on both enumerations using the same numbers; changing one alone would send
    // the wrong grant type.
    message.set_granttype(static_cast<proto::TokenRequest_GrantTypeType>(request.mGrantType));
    message.set_token(request.mToken);
    std::string body;
    if (!message.SerializeToString(&body)) {
        return {};
    }
    Poco::Net::HTTPRequest head(Poco::Net::HTTPRequest::HTTP_POST, path, Poco::Net::HTTPMessage::HTTP_1_1);
    head.setHost(host, port);
    head.set("Accept", kAccept);
    head.setContentType(kContentType);
    head.setContentLength64(static_cast<Poco::Int64>(body.size()));
    std::ostringstream out;
    // Poco ends the written head with the empty line, so the body can follow directly.
    head.write(out);
    return out.str() + body;
}

// Accepts a request only in the idle state; in any other state it is dropped with a warning and
// nothing is reported, so the caller has to wait for the previous outcome.
void BackendProtocolFsm::StartRequest(TokenRequest request) {
    if (mFsmState != static_cast<FsmStateMethod>(&BackendProtocolFsm::FsmStateIdle)) {
        LUMOLogging::LogWarning(mLogPrefix + "StartRequest called when not in idle state");
        return;
    }
    const std::string bytes = ComposeRequest(request, mPath, mHost, mPort);
    // Surplus bytes of the previous answer go now; the read is armed afresh
    // for the whole size of the coming answer.
    mRxBuffer.clear();
    mReceived = 0;
    bool written = false;
    // The read is armed before the write, so nothing is sent when the answer could not be read. A
    // short write counts as a failure, as the unsent rest is not kept for later.
    if (!bytes.empty() && ArmRead()) {
        const long sent = mStreamCommunicator->Write(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                     bytes.size(), nullptr);
        written = sent == static_cast<long>(bytes.size());
    }
    if (!written) {
        LUMOLogging::LogInfo(mLogPrefix + "failed to write token request");
        Report(kConnectionFailed);
        StopFsm();
        return;
    }
    LUMOLogging::LogDebug(mLogPrefix + "writing to socket done");
    // One timer spans the whole exchange. Partial reads and interim answers do not restart it, so
    // a peer that sends slowly is still cut off.
    RaiseTimerEvent(kTimeoutEvent, 0, mResponseTimeoutMs);
    SetFsmState(&BackendProtocolFsm::FsmStateWaitTokenResponse, "FsmStateWaitTokenResponse");
}

bool BackendProtocolFsm::ArmRead() {
    // With a limit of 1000 and 400 bytes received, the read may take 601, and a full read then
    // gives 1001, which trips the limit check. The other branch keeps the unsigned subtraction
    // from wrapping below zero.
    const std::uint64_t room = mReceived <= mMaxResponseSize ? mMaxResponseSize - mReceived + 1 : 1;
    return mStreamCommunicator && mStreamCommunicator->SetupReadOnce(static_cast<unsigned long>(room));
}

void BackendProtocolFsm::Report(int info, std::unique_ptr<fsm::FsmEventData> data) {
    if (mTargetFsm) {
        RaiseEvent(mTargetFsm, mTargetEventId, info, std::move(data));
    }
}

// The waiting state passes true because the timer from StartRequest is still pending there; the
// idle state has none to clear.
void BackendProtocolFsm::FailAndStop(bool clearTimeout) {
    Report(kConnectionFailed);
    if (clearTimeout) {
        const auto dispatcher = GetDispatcher();
        if (dispatcher) {
            dispatcher->ClearEvent(shared_from_this(), kTimeoutEvent, false);
        }
    }
    StopFsm();
}

void BackendProtocolFsm::FsmStateIdle(int eventId, int eventInfo) {
    if (eventId == kStreamEvent) {
        // Anything on an idle connection (the peer closing it, unasked-for
        // bytes, an error) leaves it unusable for the next exchange.
        FailAndStop(false);
        return;
    }
    DefaultEventHandler(eventId, eventInfo);
}

void BackendProtocolFsm::FsmStateWaitTokenResponse(int eventId, int eventInfo) {
    if (eventId == kStreamEvent) {
        // Both kRunning and kSettled end the handling here: either another read is armed, or the
        // outcome has been reported and the state is already settled. Other stream events, and a
        // failed read, end the connection.
        if (eventInfo == fsm::FsmStreamCommunicatorIf::eReadOnceData &&
            ProcessReadOnceEventData() != Progress::kFailed) {
            return;
        }
        FailAndStop(true);
        return;
    }
    if (eventId == kTimeoutEvent) {
        LUMOLogging::LogInfo(mLogPrefix + "reading token response timed out, closing socket");
        // Has its own info value because the request handler reconnects at once after a timeout,
        // but waits first after a lost connection.
        Report(kResponseTimeout);
        StopFsm();
        return;
    }
    DefaultEventHandler(eventId, eventInfo);
}

BackendProtocolFsm::Progress BackendProtocolFsm::ProcessReadOnceEventData() {
    const auto data = TakePayload<fsm::FsmEventDataStreamCommunicator>(*this);
    if (!data) {
        LUMOLogging::LogError(mLogPrefix + "Communication error: event data missing");
        return Progress::kFailed;
    }
    if (data->mErrno != 0) {
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "Communication error: " << data->mErrno);
        return Progress::kFailed;
    }
    mRxBuffer.append(data->mData.begin(), data->mData.end());
    mReceived += data->mData.size();
    // The limit covers heads and bodies together and is tested before parsing, so a complete
    // answer that is too large is refused as well.
    if (mReceived > mMaxResponseSize) {
        LUMOLogging::LogError(mLogPrefix + "Response size exceeds buffer max limit");
        mRxBuffer.clear();
        Report(kResponseTooLarge);
        const auto dispatcher = GetDispatcher();
        if (dispatcher) {
            dispatcher->ClearEvent(shared_from_this(), kTimeoutEvent, false);
        }
        StopFsm();
        // Already reported; kFailed would make the waiting state report a second outcome through
        // FailAndStop.
        return Progress::kSettled;
    }
    return ProcessBuffer();
}

// Looks at the buffer from its start after each read. kRunning means the answer is incomplete and
// another read is armed, kFailed leaves the report to the caller, and kSettled means it has been
// made here.
BackendProtocolFsm::Progress BackendProtocolFsm::ProcessBuffer() {
    for (;;) {
        const std::size_t headEnd = FindHeadEnd(mRxBuffer);
        if (headEnd == std::string::npos) {
            return ArmRead() ? Progress::kRunning : Progress::kFailed;
        }
        Poco::Net::HTTPResponse head;
        Poco::Int64 contentLength = -1;
        const int status = StatusCodeOf(mRxBuffer.substr(0, headEnd));
        try {
            std::istringstream in(mRxBuffer.substr(0, headEnd));
            head.read(in);
            if (status < 0) {
                throw Poco::Net::MessageException("invalid status code");
            }
            // An interim 100 answer has no body, so its length is not asked for.
            if (status != Poco::Net::HTTPResponse::HTTP_CONTINUE) {
                contentLength = head.getContentLength64();
            }
        } catch (const Poco::Exception& e) {
            LUMOLogging::LogError(mLogPrefix + "Malformed response head: " + e.displayText());
            return Progress::kFailed;
        } catch (const std::exception& e) {
            LUMOLogging::LogError(mLogPrefix + "Malformed response head: " + e.what());
            return Progress::kFailed;
        }
        if (status == Poco::Net::HTTPResponse::HTTP_CONTINUE) {
            // The final answer may have come in the same read: look again
            // at once instead of waiting for a read that may never come.
            mRxBuffer.erase(0, headEnd);
            continue;
        }
        // Poco gives -1 when the header is absent, so a chunked answer without a length ends here.
        // A length of 0 is valid and gives an empty body.
        if (contentLength < 0) {
            LUMOLogging::LogError(LUMOLogEntry(mLogPrefix)
                                  << "Invalid or no Content-Length in response: " << static_cast<long>(contentLength));
            return Progress::kFailed;
        }
        const std::size_t length = static_cast<std::size_t>(contentLength);
        // With a head of 120 bytes, a length of 50 and 150 bytes in the buffer, 30 is less than 50
        // and another read follows. Subtracting headEnd, which is within the buffer, avoids the
        // overflow that adding a huge length to it could cause.
        if (mRxBuffer.size() - headEnd < length) {
            return ArmRead() ? Progress::kRunning : Progress::kFailed;
        }
        // Surplus bytes are only logged; they stay in the buffer until the next StartRequest
        // clears it.
        const std::size_t surplus = mRxBuffer.size() - headEnd - length;
        if (surplus > 0) {
            LUMOLogging::LogWarning(LUMOLogEntry(mLogPrefix)
                                    << static_cast<long>(surplus) << " extra characters in received backend response");
        }
        const std::string body = mRxBuffer.substr(headEnd, length);
        mRxBuffer.erase(0, headEnd + length);
        DecodeAndReport(status, head.getReason(), body);
        // The timer must be gone before the idle state is entered: a timeout arriving there would
        // count as an unknown event and stop the machine.
        const auto dispatcher = GetDispatcher();
        if (dispatcher) {
            dispatcher->ClearEvent(shared_from_this(), kTimeoutEvent, false);
        }
        // Watch the idle connection, so that its loss is noticed before the
        // next request.
        if (ArmRead()) {
            SetFsmState(&BackendProtocolFsm::FsmStateIdle, "FsmStateIdle");
        } else {
            // This comes in addition to the answer reported above, so one exchange can yield two
            // events to the target.
            Report(kConnectionFailed);
            StopFsm();
        }
        return Progress::kSettled;
    }
}

// Sorts the answer by status: a 200 that parses becomes kTokenResponse, anything else
// kErrorResponse. Whether the token fits the request is left to the target.
void BackendProtocolFsm::DecodeAndReport(int status, const std::string& reason, const std::string& body) {
    if (status == Poco::Net::HTTPResponse::HTTP_OK) {
        proto::TokenResponse message;
        if (message.ParseFromString(body)) {
            auto data = std::make_unique<TokenResponseEventData>();
            data->mExpiresInSeconds = message.expiresinseconds();
            data->mExpiresInSecondsRT = message.expiresinsecondsrt();
            data->mScope = message.scope();
            data->mSsoid = message.ssoid();
            data->mAccessToken = message.accesstoken();
            data->mRefreshToken = message.refresh_token();
            Report(kTokenResponse, std::move(data));
            return;
        }
        LUMOLogging::LogError(mLogPrefix + "Failed to parse protobuf from response string");
        auto data = std::make_unique<TokenResponseErrorEventData>();
        // An unreadable 200 is passed on as a 500, so the request handler treats it as a server
        // error and may retry it.
        data->mStatus = Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR;
        Report(kErrorResponse, std::move(data));
        return;
    }
    auto data = std::make_unique<TokenResponseErrorEventData>();
    data->mStatus = status;
    data->mReason = reason;
    proto::GenericError error;
    // Protobuf can accept empty input as a message of default values, so an empty body is ruled
    // out first and mHasGenericError stays unset.
    if (!body.empty() && error.ParseFromString(body)) {
        LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix)
                             << "GenericError errorCode: " << error.errorcode()
                             << " errorDescription: " << error.errordescription()
                             << " transactionID: " << error.transactionid());
        data->mTransactionId = error.transactionid();
        data->mErrorDescription = error.errordescription();
        data->mErrorCode = error.errorcode();
        data->mHasGenericError = true;
    } else {
        LUMOLogging::LogError(mLogPrefix + "Could not parse protobuf of error response from backend");
    }
    Report(kErrorResponse, std::move(data));
}

void BackendProtocolFsm::DefaultEventHandler(int eventId, int eventInfo) {
    LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "Unknown event: " << eventId << ", eventInfo: " << eventInfo);
    StopFsm();
}

// The communicator may be missing after a failed start. Once it is dropped here, ArmRead returns
// false.
void BackendProtocolFsm::OnTerminate() {
    if (mStreamCommunicator) {
        mStreamCommunicator->StopFsm();
        mStreamCommunicator.reset();
    }
    mRxBuffer.clear();
}

}  // namespace backend
}  // namespace sarvind
