#ifndef TOLMUTIL_POCOHTTPSESSION_H
#define TOLMUTIL_POCOHTTPSESSION_H

// The HTTP session on Poco's client session. Speaks plain HTTP only: an
// address whose scheme is not "http" is refused when the session opens.
//
// Its mutex serialises opening, closing and whole exchanges, so any thread
// may use it; a second request waits until the first has read its answer.
// closeSession ends the exchange under way at once (it fails with an
// ExchangeCancelledException's text), without waiting for the peer.
// A failed exchange drops the connection and throws a Poco::Exception; the
// session stays open and the next request connects anew. An exchange in
// which the server moves fewer than SERVER_PROGRESS_BYTES within
// SERVER_EXCHANGE_LIMIT (connecting included), or that takes longer than
// SERVER_EXCHANGE_OUTER_LIMIT in all, fails so, with a
// Poco::TimeoutException's text.

#include "tolmutil/IHttpSession.h"
#include "tolmutil/Optional.h"
#include "tolmutil/SharedSetting.h"
#include "tolmutil/TolmUtilExport.h"

#include <Poco/URI.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Poco {
namespace Net {
class HTTPClientSession;
class HTTPRequest;
}  // namespace Net
}  // namespace Poco

namespace tolmutil {

class CancelToken;

class TOLMUTIL_EXPORT PocoHttpSession : public IHttpSession {
public:
    explicit PocoHttpSession(const std::string& uri);
    ~PocoHttpSession() override;

    // Creates the client session (it connects on the first request); throws
    // std::invalid_argument for an address that is not plain http.
    void openSession() override;
    void closeSession() override;
    bool isSessionOpened() const override;
    void sendGetRequest(const std::string& path, std::ostream& out, HttpResponse& response) override;
    void sendPostRequest(const std::string& path, const std::string& content, std::ostream& out,
                         HttpResponse& response) override;
    void sendDeleteRequest(const std::string& path, std::ostream& out, HttpResponse& response) override;

    // One request or one answer, without the lock: for callers that hold the
    // exchange together themselves.
    void sendRequest_GET(const std::string& path);
    void sendRequest_POST(const std::string& path, const std::string& content);
    void sendRequest_DELETE(const std::string& path);
    void waitForResponse(std::ostream& out, HttpResponse& response);

    // Milliseconds; -1 while closed, else the client session's time-out.
    std::int64_t getTimeout() const;
    // Sent as "User-Agent" by every session of the process from its next
    // request on; any thread may set and read it. A text with a control
    // character (CR and LF would end the header line) is refused with
    // std::invalid_argument and changes nothing.
    static void setUserAgent(const std::string& text);
    // Back to no "User-Agent" header, as at load.
    static void clearUserAgent();
    static Optional<std::string> getUserAgent();

private:
    // Written only by the setters above, so only checked texts reach a
    // request.
    static SharedSetting<Optional<std::string>> userAgent;

    void send(Poco::Net::HTTPRequest& request, const std::string* content, const char* closedMessage);

    class EndNotingSocket;

    Poco::URI m_uri;
    std::unique_ptr<Poco::Net::HTTPClientSession> m_session;
    // The socket of m_session, which owns it; null while closed.
    EndNotingSocket* m_socket = nullptr;
    // Mirrors m_session for isSessionOpened(), which reads without the lock.
    std::atomic<bool> m_opened{false};
    mutable std::mutex m_mutex;
    // The cancel token of m_socket, reachable without m_mutex, which an
    // exchange holds while it waits on its peer. Lock order: m_mutex before
    // m_cancelMutex; nothing is waited for under m_cancelMutex.
    std::shared_ptr<CancelToken> m_cancel;
    std::mutex m_cancelMutex;
};

}  // namespace tolmutil

#endif
