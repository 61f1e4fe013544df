#ifndef ORNAL_HTTPREQUESTHANDLERBASE_H
#define ORNAL_HTTPREQUESTHANDLERBASE_H

// Base of every HTTP request handler of an Ornal service. The web server's
// factory creates one handler per request and calls handleRequest on a
// connection thread; the base moves the request onto the service's message
// worker, so that request processing and every change of the data cache run
// on that one thread, and blocks the connection thread until the worker has
// answered. Derived handlers supply the four method operations; they run on
// the worker only and need no lock against the data cache or each other.
//
// A handler may take some requests on the connection thread instead
// (processesOnConnectionThread): they run there under a shared view of the
// worker (Util::MessageSync::SharedView), so they read the data cache while
// no message changes it and never change it themselves; whatever such a
// request must write it carries to the worker and waits for (with the view
// paused). The answer is then sent on the connection thread, after the view
// is let go.
//
// The body of a request is read on the connection thread, whole, before the
// request waits for the worker or a view of it, so a peer that sends slowly
// holds nobody else. A body that has not arrived within kBodyTimeLimit is
// refused with 408 and its connection closed; one that ended before its end
// (shorter than its Content-Length, chunked without its last chunk) with
// 400, and none of it reaches a handler.
//
// Every request gets an answer: one that the worker never processed
// (drained at shutdown, or refused by a closed queue) is answered 503.
// HEAD answers carry headers only, 204 and 304 answers no body, so that a
// keep-alive connection stays framed.

#include "Ornal/Command/HttpRequest.h"
#include "Ornal/Command/HttpResponse.h"
#include "Ornal/Net/CorsRequestHandler.h"
#include "Ornal/Util/DataMessage.h"
#include "Ornal/Util/IUncopyable.h"
#include "Ornal/Util/MessageSync.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/URI.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace Ornal {

class HttpRequestHandlerBase : public Poco::Net::HTTPRequestHandler, public Util::IUncopyable {
public:
    using HTTPStatus = Poco::Net::HTTPResponse::HTTPStatus;
    using PathSegments = std::vector<std::string>;

    // How long a request's body may take to arrive, from its header on.
    static constexpr std::chrono::milliseconds kBodyTimeLimit{10000};

    // A request's body as sent, read before the request is processed.
    struct RequestBody {
        std::string raw;
        // Beyond the cap (answered 413 where the request is processed).
        bool tooLarge = false;
    };

    // The synchroniser is the service's worker; it outlives every handler.
    explicit HttpRequestHandlerBase(Util::MessageSync& messageSync);
    ~HttpRequestHandlerBase() override;

    // Connection thread: returns when the answer was sent.
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    // Worker thread. Each fills the response's data and returns the status
    // of the answer; an exception becomes a 500.
    virtual HTTPStatus processGetRequest(const Command::HttpRequest& request, Command::HttpResponse& response,
                                         const Poco::URI& uri, const PathSegments& segments) const = 0;
    virtual HTTPStatus processHeadRequest(const Command::HttpRequest& request, Command::HttpResponse& response,
                                          const Poco::URI& uri, const PathSegments& segments) const = 0;
    virtual HTTPStatus processPostRequest(const Command::HttpRequest& request, Command::HttpResponse& response,
                                          const Poco::URI& uri, const PathSegments& segments) const = 0;
    virtual HTTPStatus processDeleteRequest(const Command::HttpRequest& request, Command::HttpResponse& response,
                                            const Poco::URI& uri, const PathSegments& segments) const = 0;

    // The processing on the worker thread (called by TOLMDataMessage), with
    // the body read before; without one it is read here.
    void processRequestSync(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                            const RequestBody* body = nullptr);

    // Connection thread, before anything else of the request: true to
    // process it right there under a shared view rather than on the worker.
    // Only for requests whose processing writes nothing of the worker's but
    // through the worker. Default: none.
    virtual bool processesOnConnectionThread(const Poco::Net::HTTPServerRequest& request) const;

    // The methods announced in CORS preflight answers.
    static const std::vector<std::string>& allowedMethods();

protected:
    // Cross-origin requests are refused unless the owner configures origins
    // here (before the server runs).
    Net::CorsRequestHandler& corsHandler() { return m_corsHandler; }

private:
    // withView: hold a shared view of the worker around the method
    // operation (connection thread); without it the caller is the worker.
    void processRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                        const RequestBody& body, bool withView);
    // CORS and the preconditions that are refused before the body is read;
    // true when the request was answered by them.
    bool answeredBeforeBody(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    // Reads the body within kBodyTimeLimit; false when it did not arrive
    // whole (answered 408, or 400 when it ended before its end; the
    // connection to be closed).
    static bool readBody(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                         RequestBody& body);
    void sendAnswer(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                    Net::HTTPEncoderDecoder& coder, Command::HttpResponse& answer) const;

    Net::CorsRequestHandler m_corsHandler;
    Util::MessageSync& m_messageSync;
};

// Carries one request to the worker. Owns none of the three pointers: they
// belong to the connection thread, which waits until the message is done.
class TOLMDataMessage : public Util::DataWaitMessageBase {
public:
    TOLMDataMessage(HttpRequestHandlerBase* handler, Poco::Net::HTTPServerRequest* request,
                    Poco::Net::HTTPServerResponse* response, Poco::SharedPtr<Poco::SynchronizedObject> syncObject);
    TOLMDataMessage(HttpRequestHandlerBase* handler, Poco::Net::HTTPServerRequest* request,
                    Poco::Net::HTTPServerResponse* response);

    // The body read before (owned by the waiting thread), or none.
    void setBody(const HttpRequestHandlerBase::RequestBody* body) { m_body = body; }

    void processData() override;
    // True once processData ran; read by the waiting thread after the wait.
    bool wasProcessed() const { return m_processed.load(); }

protected:
    ~TOLMDataMessage() override;

private:
    HttpRequestHandlerBase* m_handler;
    Poco::Net::HTTPServerRequest* m_request;
    Poco::Net::HTTPServerResponse* m_response;
    const HttpRequestHandlerBase::RequestBody* m_body = nullptr;
    std::atomic<bool> m_processed{false};
};

}  // namespace Ornal

#endif
