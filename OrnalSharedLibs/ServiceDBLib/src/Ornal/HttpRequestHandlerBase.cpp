#include "Ornal/HttpRequestHandlerBase.h"

#include "Logging/Log.h"
#include "Ornal/Http/ContentTooLargeException.h"
#include "Ornal/Http/HTTPEncoderDecoder.h"
#include "Ornal/Http/HTTPServerResponseLog.h"
#include "Ornal/Http/IncompleteBodyException.h"
#include "Ornal/Net/HTTPCacheHandler.h"
#include "Ornal/Net/OrnalHttpCacheHandler.h"
#include "lumo_logging/LogEscape.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/StreamSocket.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace Ornal {

namespace {

using Poco::Net::HTTPRequest;
using Poco::Net::HTTPResponse;

const std::string kTimestamp = "timestamp";

void logResponseHeader(const Poco::Net::HTTPServerResponse& response) {
    if (Logging::Log::IsLogLevelActive(Poco::Message::PRIO_TRACE)) {
        std::ostringstream header;
        ::operator<<(header, response);
        ORNAL_LOG_TRACE("HTTP Response:\t" << header.str());
    }
}

// Answers that carry no body by definition: anything written after their
// header would be read as the start of the next answer on the connection.
bool isBodyless(HTTPResponse::HTTPStatus status) {
    return status < HTTPResponse::HTTP_OK || status == HTTPResponse::HTTP_NO_CONTENT ||
           status == HTTPResponse::HTTP_NOT_MODIFIED;
}

void sendHeaderOnly(Poco::Net::HTTPServerResponse& response, HTTPResponse::HTTPStatus status) {
    response.setStatusAndReason(status);
    response.setChunkedTransferEncoding(false);
    if (status != HTTPResponse::HTTP_NO_CONTENT && status >= HTTPResponse::HTTP_OK) {
        response.setContentLength(0);
    }
    response.send();
    logResponseHeader(response);
}

void sendUnavailable(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                     const std::string& message) {
    Net::HTTPEncoderDecoder coder(request, response);
    Command::HttpResponse::createError(HTTPResponse::HTTP_SERVICE_UNAVAILABLE, message)
        .send(response, coder, request.getMethod() == HTTPRequest::HTTP_HEAD);
}

// Ends the reading of request bodies that have not arrived whole by their
// deadline: the receiving side of the connection is shut, so the read on the
// connection's thread returns however the peer spreads its bytes (the
// socket's receive time-out only bounds each single read).
class BodyDeadlines {
public:
    static BodyDeadlines& instance() {
        static BodyDeadlines deadlines;
        return deadlines;
    }

    ~BodyDeadlines() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    BodyDeadlines(const BodyDeadlines&) = delete;
    BodyDeadlines& operator=(const BodyDeadlines&) = delete;

    // The socket stays open until release: the caller holds the connection.
    std::uint64_t watch(const Poco::Net::StreamSocket& socket, std::chrono::steady_clock::time_point until) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_thread.joinable()) {
            m_thread = std::thread([this] {
                // Named, so that the program's thread list accounts for it.
                pthread_setname_np(pthread_self(), "httpBodyGuard");
                run();
            });
        }
        const std::uint64_t ticket = ++m_lastTicket;
        m_entries.emplace(ticket, Entry{until, socket, false});
        m_changed.notify_all();
        return ticket;
    }

    // Whether the deadline passed (and the receiving side was shut).
    bool release(std::uint64_t ticket) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_entries.find(ticket);
        if (found == m_entries.end()) {
            return false;
        }
        const bool expired = found->second.expired;
        m_entries.erase(found);
        return expired;
    }

private:
    struct Entry {
        std::chrono::steady_clock::time_point until;
        Poco::Net::StreamSocket socket;
        bool expired;
    };

    BodyDeadlines() = default;

    void run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop) {
            const auto now = std::chrono::steady_clock::now();
            auto next = std::chrono::steady_clock::time_point::max();
            for (auto& entry : m_entries) {
                if (entry.second.expired) {
                    continue;
                }
                if (entry.second.until <= now) {
                    entry.second.expired = true;
                    try {
                        entry.second.socket.shutdownReceive();
                    } catch (const Poco::Exception&) {
                        // Already closed by the peer: the read ends anyway.
                    }
                } else if (entry.second.until < next) {
                    next = entry.second.until;
                }
            }
            if (next == std::chrono::steady_clock::time_point::max()) {
                m_changed.wait(lock);
            } else {
                m_changed.wait_until(lock, next);
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::uint64_t, Entry> m_entries;
    std::uint64_t m_lastTicket = 0;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace

bool HttpRequestHandlerBase::readBody(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                      RequestBody& body) {
    auto* server = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    std::optional<std::uint64_t> ticket;
    if (server != nullptr) {
        ticket = BodyDeadlines::instance().watch(server->socket(),
                                                 std::chrono::steady_clock::now() + kBodyTimeLimit);
    }
    bool failed = false;
    bool incomplete = false;
    try {
        body.raw = Command::HttpRequest::readRawBody(request);
    } catch (const Net::ContentTooLargeException&) {
        // Refused for its size, possibly before its end was read (a chunk
        // announced beyond the cap): what follows on the connection is no
        // request of its own, so the 413 ends the connection.
        body.tooLarge = true;
        response.setKeepAlive(false);
    } catch (const Net::IncompleteBodyException&) {
        incomplete = true;
    } catch (const std::exception&) {
        failed = true;
    }
    const bool late = ticket && BodyDeadlines::instance().release(*ticket);
    if (!late && !failed && !incomplete) {
        return true;
    }
    // Its rest, if any comes, is no request of its own.
    response.setKeepAlive(false);
    HTTPResponse::HTTPStatus status = HTTPResponse::HTTP_REQUEST_TIMEOUT;
    if (late) {
        ORNAL_LOG_WARNING("Body of the request from " << request.clientAddress().toString() << " did not arrive within "
                                                      << kBodyTimeLimit.count() << " ms: refused");
    } else if (incomplete) {
        // What came of it is no request: none of it reaches a handler.
        ORNAL_LOG_WARNING("Body of the request from " << request.clientAddress().toString()
                                                      << " ended before its end: refused");
        status = HTTPResponse::HTTP_BAD_REQUEST;
    } else {
        ORNAL_LOG_WARNING("Body of the request from " << request.clientAddress().toString()
                                                      << " could not be read: refused");
    }
    try {
        Net::HTTPEncoderDecoder coder(request, response);
        Command::HttpResponse::createError(status, "")
            .send(response, coder, request.getMethod() == HTTPRequest::HTTP_HEAD);
    } catch (const Poco::Exception&) {
        // The peer is gone: nobody to answer.
    }
    return false;
}

const std::vector<std::string>& HttpRequestHandlerBase::allowedMethods() {
    static const std::vector<std::string> kMethods{HTTPRequest::HTTP_GET,    HTTPRequest::HTTP_HEAD,
                                                   HTTPRequest::HTTP_POST,   HTTPRequest::HTTP_DELETE,
                                                   HTTPRequest::HTTP_OPTIONS, HTTPRequest::HTTP_PATCH};
    return kMethods;
}

HttpRequestHandlerBase::HttpRequestHandlerBase(Util::MessageSync& messageSync) : m_messageSync(messageSync) {
    m_corsHandler.setAllowedMethods(allowedMethods());
}

HttpRequestHandlerBase::~HttpRequestHandlerBase() = default;

void HttpRequestHandlerBase::handleRequest(Poco::Net::HTTPServerRequest& request,
                                           Poco::Net::HTTPServerResponse& response) {
    response.setStatus(HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
    if (m_messageSync.m_queueOverflow.load(std::memory_order_relaxed)) {
        sendUnavailable(request, response, "message data queue overflow");
        return;
    }

    // The whole request is here before it waits for the worker or a view
    // of it: a peer that sends its body slowly holds its own connection
    // only.
    if (answeredBeforeBody(request, response)) {
        return;
    }
    RequestBody body;
    if (!readBody(request, response, body)) {
        return;
    }
    // A stopped worker answers every request 503, also those that would not
    // need it.
    if (m_messageSync.isOpen() && processesOnConnectionThread(request)) {
        // A failure (a client gone in mid-send) is logged as the worker
        // would log it.
        Util::MessageSync::runGuarded([&] { processRequest(request, response, body, true); });
        return;
    }

    Poco::SharedPtr<Poco::SynchronizedObject> done(new Poco::SynchronizedObject);
    Poco::AutoPtr<TOLMDataMessage> message(new TOLMDataMessage(this, &request, &response, done));
    message->setBody(&body);
    if (m_messageSync.enqueueDataMessage(Poco::AutoPtr<Util::DataMessageBase>(message), Util::MESSAGE_PRIO_NORMAL)) {
        done->wait();
    } else {
        ORNAL_LOG_WARNING("handleRequest" << " Could not enqueue message!");
    }
    // A request the worker never ran (queue closed, or drained at shutdown)
    // would otherwise leave its client waiting for the idle time-out.
    if (!message->wasProcessed() && !response.sent()) {
        sendUnavailable(request, response, "");
    }
}

bool HttpRequestHandlerBase::processesOnConnectionThread(const Poco::Net::HTTPServerRequest&) const {
    return false;
}

void HttpRequestHandlerBase::processRequestSync(Poco::Net::HTTPServerRequest& request,
                                                Poco::Net::HTTPServerResponse& response, const RequestBody* body) {
    if (body != nullptr) {
        processRequest(request, response, *body, false);
        return;
    }
    RequestBody read;
    if (!answeredBeforeBody(request, response) && readBody(request, response, read)) {
        processRequest(request, response, read, false);
    }
}

bool HttpRequestHandlerBase::answeredBeforeBody(Poco::Net::HTTPServerRequest& request,
                                                Poco::Net::HTTPServerResponse& response) {
    if (!m_corsHandler.handleRequest(request, response)) {
        return true;
    }
    if (Net::HTTPCacheHandler::checkRequestHeader(request)) {
        ORNAL_LOG_WARNING("HTTP Cache Requests are only allowed for GET and HEAD requests.");
        response.setStatusAndReason(HTTPResponse::HTTP_PRECONDITION_FAILED);
        response.setContentLength(0);
        response.send();
        logResponseHeader(response);
        return true;
    }
    return false;
}

void HttpRequestHandlerBase::processRequest(Poco::Net::HTTPServerRequest& request,
                                            Poco::Net::HTTPServerResponse& response, const RequestBody& body,
                                            bool withView) {
    ORNAL_LOG_INFO("Request from " << request.clientAddress().toString());

    Net::HTTPEncoderDecoder coder(request, response);

    Poco::SharedPtr<Command::HttpRequest> bodyRequest;
    try {
        if (body.tooLarge) {
            throw Net::ContentTooLargeException("beyond the cap");
        }
        bodyRequest = new Command::HttpRequest(request, coder, body.raw);
    } catch (const Poco::SyntaxException&) {
        // Poco::URISyntaxException is a Poco::SyntaxException.
        Command::HttpResponse::createError(HTTPResponse::HTTP_BAD_REQUEST, "wrong URI syntax")
            .send(response, coder, false);
        ORNAL_LOG_WARNING("Failed to parse URI (" << lumo_logging::EscapeForLog(request.getURI()) << ")");
        return;
    } catch (const Net::ContentTooLargeException&) {
        Command::HttpResponse::createError(HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE, "").send(response, coder, false);
        ORNAL_LOG_WARNING("Request body too large (" << lumo_logging::EscapeForLog(request.getURI()) << ")");
        return;
    } catch (...) {
        Command::HttpResponse::createError(HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, "").send(response, coder, false);
        ORNAL_LOG_WARNING("Unknown exception while parsing URI (" << lumo_logging::EscapeForLog(request.getURI())
                                                                  << ")");
        return;
    }

    const Poco::URI uri(request.getURI());
    PathSegments segments;
    uri.getPathSegments(segments);
    Command::HttpResponse answer;

    const std::string& method = request.getMethod();
    ORNAL_LOG_DEBUG("HTTP getMethod is:\t" << method);
    HTTPStatus status = HTTPResponse::HTTP_METHOD_NOT_ALLOWED;
    // Let go before the answer is sent: a client slow to read must not hold
    // the worker up.
    std::optional<Util::MessageSync::SharedView> view;
    if (withView) {
        view.emplace(m_messageSync);
    }
    try {
        if (method == HTTPRequest::HTTP_HEAD) {
            status = processHeadRequest(Command::HttpRequest(request, coder, std::string()), answer, uri, segments);
        } else if (method == HTTPRequest::HTTP_GET) {
            status = processGetRequest(Command::HttpRequest(request, coder, std::string()), answer, uri, segments);
        } else if (method == HTTPRequest::HTTP_DELETE) {
            status = processDeleteRequest(Command::HttpRequest(request, coder, std::string()), answer, uri, segments);
        } else if (method == HTTPRequest::HTTP_POST) {
            status = processPostRequest(*bodyRequest, answer, uri, segments);
        }
    } catch (const Poco::Exception& e) {
        ORNAL_LOG_ERROR("Error in processRequest. POCO::Message: " << e.displayText());
        status = HTTPResponse::HTTP_INTERNAL_SERVER_ERROR;
    } catch (const std::exception& e) {
        ORNAL_LOG_ERROR("Error in processRequest. STD::Message: " << e.what());
        status = HTTPResponse::HTTP_INTERNAL_SERVER_ERROR;
    } catch (...) {
        ORNAL_LOG_ERROR("Unknown Error in processRequest");
        status = HTTPResponse::HTTP_INTERNAL_SERVER_ERROR;
    }
    view.reset();
    answer.setStatus(status);
    sendAnswer(request, response, coder, answer);
}

void HttpRequestHandlerBase::sendAnswer(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                        Net::HTTPEncoderDecoder& coder, Command::HttpResponse& answer) const {
    const HTTPStatus status = answer.getStatus();
    const bool head = request.getMethod() == HTTPRequest::HTTP_HEAD;
    if (isBodyless(status)) {
        sendHeaderOnly(response, status);
        return;
    }
    if (Command::HttpResponse::isSuccess(status)) {
        if (head || request.getMethod() == HTTPRequest::HTTP_GET) {
            // A JSON answer without time stamp is tagged over the very text
            // it is sent as: rendered once for both. One with a time stamp
            // is tagged without it (OrnalHttpCacheHandler).
            if (answer.hasJsonContent() && !answer.getJson()->has(kTimestamp)) {
                const std::string rendered = answer.renderJson();
                if (Net::OrnalHttpCacheHandler::handleRequest(request, response, rendered)) {
                    sendHeaderOnly(response, HTTPResponse::HTTP_NOT_MODIFIED);
                    return;
                }
                answer.send(response, coder, head, rendered);
                return;
            }
            if (Net::OrnalHttpCacheHandler::handleRequest(request, response, answer)) {
                sendHeaderOnly(response, HTTPResponse::HTTP_NOT_MODIFIED);
                return;
            }
        }
        if (!answer.hasContent()) {
            answer = Command::HttpResponse::createStatusOk(status);
        }
    } else if (!answer.hasContent()) {
        answer = Command::HttpResponse::createError(status, "");
    }
    answer.send(response, coder, head);
}

TOLMDataMessage::TOLMDataMessage(HttpRequestHandlerBase* handler, Poco::Net::HTTPServerRequest* request,
                                 Poco::Net::HTTPServerResponse* response,
                                 Poco::SharedPtr<Poco::SynchronizedObject> syncObject)
    : Util::DataWaitMessageBase(std::move(syncObject)), m_handler(handler), m_request(request), m_response(response) {}

TOLMDataMessage::TOLMDataMessage(HttpRequestHandlerBase* handler, Poco::Net::HTTPServerRequest* request,
                                 Poco::Net::HTTPServerResponse* response)
    : TOLMDataMessage(handler, request, response, Poco::SharedPtr<Poco::SynchronizedObject>()) {}

TOLMDataMessage::~TOLMDataMessage() = default;

void TOLMDataMessage::processData() {
    // Set first: a handler that throws still ran, and its answer (or the
    // worker's error line) stands.
    m_processed.store(true);
    m_handler->processRequestSync(*m_request, *m_response, m_body);
}

}  // namespace Ornal
