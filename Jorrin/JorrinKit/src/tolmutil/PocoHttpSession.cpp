#include "tolmutil/PocoHttpSession.h"

#include "tolmutil/DeadlineSocket.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Timespan.h>

#include <chrono>
#include <stdexcept>

namespace tolmutil {

SharedSetting<Optional<std::string>> PocoHttpSession::userAgent;

namespace {

constexpr std::size_t kBodyPiece = 8192;

HttpResponse::StatusCode statusCodeOf(int status) {
    switch (status) {
    case 100: case 101:
    case 200: case 201: case 202:
    case 300: case 304: case 307:
    case 400: case 401: case 403: case 404: case 408: case 409: case 410: case 429: case 431: case 451:
    case 500: case 503: case 504: case 511:
        return static_cast<HttpResponse::StatusCode>(status);
    case 42: case 1337: case 1895: case 31415:
        return HttpResponse::BadRequest;
    default:
        // A status without a name here keeps its number (a 204 DELETE must
        // not read as "no answer"); only what is no HTTP status is Unknown.
        return status >= 100 && status <= 599 ? static_cast<HttpResponse::StatusCode>(status)
                                              : HttpResponse::Unknown;
    }
}

}  // namespace

// The connection's socket, noting when the peer ended the stream. The
// library ends a chunked body quietly at the end of the stream, whether or
// not the last chunk came; it reads no further than the last chunk's line,
// so an end seen while a chunked body is read means the body was cut.
class PocoHttpSession::EndNotingSocket : public DeadlineSocket {
public:
    explicit EndNotingSocket(std::shared_ptr<CancelToken> token) : DeadlineSocket(std::move(token)) {}
    using DeadlineSocket::receiveBytes;
    int receiveBytes(void* buffer, int length, int flags) override {
        const int received = DeadlineSocket::receiveBytes(buffer, length, flags);
        if (received == 0 && length > 0) {
            m_ended = true;
        }
        return received;
    }
    bool ended() const { return m_ended; }
    void forget() { m_ended = false; }

protected:
    ~EndNotingSocket() override = default;

private:
    bool m_ended = false;
};

namespace {

// The HTTP library's failure as the plain Poco::Exception the callers catch.
[[noreturn]] void rethrowPlain(const Poco::Exception& e) {
    throw Poco::Exception(e.displayText(), e.code());
}

}  // namespace

PocoHttpSession::PocoHttpSession(const std::string& uri) : m_uri(uri) {}

PocoHttpSession::~PocoHttpSession() = default;

void PocoHttpSession::openSession() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_session) {
        return;
    }
    if (m_uri.getScheme() != "http") {
        throw std::invalid_argument("could not open session, because only http is spoken, not \"" +
                                    m_uri.getScheme() + "\"");
    }
    // The socket object lives as long as the client session; each new
    // connection of the session opens on it again. Its token is the one
    // closeSession cancels.
    auto token = std::make_shared<CancelToken>();
    {
        std::lock_guard<std::mutex> cancelLock(m_cancelMutex);
        m_cancel = token;
    }
    m_socket = new EndNotingSocket(std::move(token));
    m_session = std::make_unique<Poco::Net::HTTPClientSession>(Poco::Net::StreamSocket(m_socket));
    m_session->setHost(m_uri.getHost());
    m_session->setPort(m_uri.getPort());
    m_session->setKeepAlive(true);
    // Connecting, and each wait for a byte, within the exchange's limit too
    // (the library's own default is a minute).
    m_session->setTimeout(Poco::Timespan(std::chrono::microseconds(SERVER_EXCHANGE_LIMIT).count()));
    m_opened = true;
}

void PocoHttpSession::closeSession() {
    // First, without the exchange's lock: the exchange under way ends at
    // once, whatever its peer does, and so does every one that takes the
    // lock before this close does (the token stays cancelled). Then the
    // lock is only held for that end, not for the peer.
    {
        std::lock_guard<std::mutex> cancelLock(m_cancelMutex);
        if (m_cancel) {
            m_cancel->cancel();
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    {
        std::lock_guard<std::mutex> cancelLock(m_cancelMutex);
        m_cancel.reset();
    }
    m_session.reset();
    m_socket = nullptr;
    m_opened = false;
}

bool PocoHttpSession::isSessionOpened() const { return m_opened; }

std::int64_t PocoHttpSession::getTimeout() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_session ? m_session->getTimeout().totalMilliseconds() : -1;
}

void PocoHttpSession::setUserAgent(const std::string& text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            throw std::invalid_argument("control character in the User-Agent");
        }
    }
    Optional<std::string> value;
    value.setValue(text);
    userAgent.set(value);
}

void PocoHttpSession::clearUserAgent() { userAgent.set(Optional<std::string>()); }

Optional<std::string> PocoHttpSession::getUserAgent() { return userAgent.get(); }

void PocoHttpSession::sendGetRequest(const std::string& path, std::ostream& out, HttpResponse& response) {
    std::lock_guard<std::mutex> lock(m_mutex);
    sendRequest_GET(path);
    waitForResponse(out, response);
}

void PocoHttpSession::sendPostRequest(const std::string& path, const std::string& content, std::ostream& out,
                                      HttpResponse& response) {
    std::lock_guard<std::mutex> lock(m_mutex);
    sendRequest_POST(path, content);
    waitForResponse(out, response);
}

void PocoHttpSession::sendDeleteRequest(const std::string& path, std::ostream& out, HttpResponse& response) {
    std::lock_guard<std::mutex> lock(m_mutex);
    sendRequest_DELETE(path);
    waitForResponse(out, response);
}

void PocoHttpSession::sendRequest_GET(const std::string& path) {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("Accept", "application/json");
    send(request, nullptr, "could not send get request, because session is not opened");
}

void PocoHttpSession::sendRequest_POST(const std::string& path, const std::string& content) {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, path, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setContentType("application/json");
    request.setContentLength64(static_cast<Poco::Int64>(content.size()));
    send(request, &content, "could not send post request, because session is not opened");
}

void PocoHttpSession::sendRequest_DELETE(const std::string& path) {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_DELETE, path, Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("Accept", "application/json");
    send(request, nullptr, "could not send delete request, because session is not opened");
}

void PocoHttpSession::send(Poco::Net::HTTPRequest& request, const std::string* content, const char* closedMessage) {
    if (!m_session) {
        throw std::runtime_error(closedMessage);
    }
    const Optional<std::string> agent = userAgent.get();
    if (agent.isSet()) {
        request.set("User-Agent", agent.getValue());
    }
    request.setHost(m_uri.getHost(), m_uri.getPort());
    // The exchange fails once the server has moved too few bytes within the
    // limit (connecting, the request, the answer's first bytes, and each
    // further stretch of a long answer), however it stalls or trickles; an
    // answer that keeps moving goes on up to the outer limit.
    m_socket->setMovingDeadline(SERVER_EXCHANGE_LIMIT, SERVER_PROGRESS_BYTES,
                                DeadlineSocket::Clock::now() + SERVER_EXCHANGE_OUTER_LIMIT);
    try {
        std::ostream& body = m_session->sendRequest(request);
        if (content != nullptr) {
            body << *content;
        }
    } catch (const Poco::Exception& e) {
        m_socket->clearDeadline();
        m_session->reset();
        rethrowPlain(e);
    }
}

void PocoHttpSession::waitForResponse(std::ostream& out, HttpResponse& response) {
    if (!m_session) {
        throw std::runtime_error("could not wait for request, because session is not opened");
    }
    Poco::Net::HTTPResponse answer;
    m_socket->forget();
    // Whatever the outcome, the deadline was this exchange's.
    struct Cleared {
        DeadlineSocket& socket;
        ~Cleared() { socket.clearDeadline(); }
    } cleared{*m_socket};
    try {
        std::istream& body = m_session->receiveResponse(answer);
        // A broken connection mid-body must surface as the library's error,
        // not as a short body that looks complete.
        body.exceptions(std::ios::badbit);
        char piece[kBodyPiece];
        std::int64_t received = 0;
        while (body.read(piece, sizeof piece) || body.gcount() > 0) {
            out.write(piece, body.gcount());
            received += body.gcount();
        }
        const std::int64_t announced = answer.getContentLength64();
        if (announced != Poco::Net::HTTPMessage::UNKNOWN_CONTENT_LENGTH && received < announced &&
            answer.getStatus() != Poco::Net::HTTPResponse::HTTP_NO_CONTENT &&
            answer.getStatus() != Poco::Net::HTTPResponse::HTTP_NOT_MODIFIED) {
            throw Poco::Net::MessageException("connection closed after " + std::to_string(received) + " of " +
                                              std::to_string(announced) + " body bytes");
        }
        if (answer.getChunkedTransferEncoding() && m_socket->ended()) {
            throw Poco::Net::MessageException("connection closed after " + std::to_string(received) +
                                              " body bytes, before the last chunk");
        }
    } catch (const Poco::Exception& e) {
        m_session->reset();
        rethrowPlain(e);
    } catch (const std::ios::failure&) {
        // The stream's own report of a failure it could not name.
        m_session->reset();
        throw Poco::Exception("could not read the answer body");
    }
    response.contentLength = answer.getContentLength64();
    response.contentType.setValue(answer.getContentType());
    if (answer.has("Location")) {
        response.location.setValue(answer.get("Location"));
    }
    response.statusCode = statusCodeOf(answer.getStatus());
}

}  // namespace tolmutil
