/*
 * Turns read, find, create, update and delete calls into HTTP requests and their JSON answers into
 * objects. An operation builds its target from the service configuration and the descriptor and
 * sends it through exchange, which limits the body size and may repeat a GET. recordStatus then
 * stores the status before any JSON is parsed, decode copies the envelope fields into the caller's
 * TolmResponse, and the "data" part goes to the caller's factory. An HTTP error status is reported
 * through the response, while transport and parse failures leave as a TolmException by way of
 * converted.
 */
#include "tolm/HttpAccess.h"

#include "PathSegment.h"
#include "RequestText.h"
#include "SourceLocation.h"

#include "tolm/TolmException.h"
#include "tolmutil/JsonArray.h"
#include "tolmutil/JsonException.h"
#include "tolmutil/JsonFactory.h"

#include <Poco/Exception.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <streambuf>

namespace tolm {

namespace {

#define HTTP_ACCESS_LOCATION TOLM_LOCATION("Jorrin/src/HttpAccess")

// Thrown by the body buffer at its limit. A Poco exception, so that the
// session treats it as a failed exchange and drops the connection whose
// answer was not read to its end.
class AnswerTooLarge : public Poco::Exception {
public:
    // The text names the class constant, not the limit of the buffer that threw. The two agree
    // because exchange builds its BoundedBody with that same constant.
    AnswerTooLarge() : Poco::Exception("answer body exceeds " + std::to_string(HttpAccess::MAX_ANSWER_BODY_BYTES) + " bytes") {}
};

// Collects an answer body up to a limit.
class BoundedBody : public std::streambuf {
public:
    // No put area is ever set up, so single characters arrive through overflow and blocks through
    // xsputn, and the limit check in xsputn sees both.
    explicit BoundedBody(std::size_t limit) : m_limit(limit) {}
    // Stays true once the limit was hit, so exchange can recognise the cause whatever exception
    // finally reaches it.
    bool exceeded() const { return m_exceeded; }
    bool empty() const { return m_text.empty(); }
    // Moves the text out, so it is meant to be called once, after the exchange has ended well.
    std::string take() { return std::move(m_text); }

protected:
    int_type overflow(int_type c) override {
        // By the streambuf convention, eof as argument means there is no character to store; any
        // value other than eof reports success.
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        const char byte = traits_type::to_char_type(c);
        xsputn(&byte, 1);
        return c;
    }
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        // Comparing with the remaining room cannot wrap, because the stored size never passes
        // m_limit. With a limit of 10 and 8 bytes held, a block of 2 still fits (2 > 2 is false),
        // while a block of 3 throws and none of it is stored.
        if (static_cast<std::size_t>(count) > m_limit - m_text.size()) {
            // Must be set before the throw, since the layers between here and exchange may replace
            // the exception.
            m_exceeded = true;
            throw AnswerTooLarge();
        }
        m_text.append(data, static_cast<std::size_t>(count));
        return count;
    }

private:
    std::size_t m_limit;
    bool m_exceeded = false;
    std::string m_text;
};

// No answer byte came before the connection ended.
bool closedWithoutAnswer(const Poco::Exception& e) {
    // The decision rests on Poco's message texts. If the wording differs, neither text matches and
    // a GET on a stale connection is reported as failed instead of being repeated.
    const std::string text = e.displayText();
    return text.find("No message received") != std::string::npos ||
           text.find("Connection reset by peer") != std::string::npos;
}

// The connection ended inside the answer's body (the session's report of a
// body shorter than its Content-Length or without its last chunk).
bool closedMidBody(const Poco::Exception& e) {
    return e.displayText().find("connection closed after ") != std::string::npos;
}

// Selects what converted logs for failures other than JSON ones: nothing, the location, or the
// location with the exception's text. JSON failures are logged in all three modes, and the choice
// never affects what is thrown.
enum class HandlerLogs { JsonOnly, All, AllWithText };

// Runs one operation's steps and turns every failure into a TolmException
// with the operation's failure text.
template <typename F>
auto converted(const std::string& failure, HandlerLogs logs, tolmutil::ILogger& logger, F&& steps) -> decltype(steps()) {
    // The return type follows the steps, and returning a void call is legal, so updateElement and
    // deleteElement can use the same wrapper as the operations that return objects.
    try {
        return steps();
    } catch (const tolmutil::JsonException& e) {
        // This handler has to stay ahead of the std::exception one, which would otherwise take
        // JSON errors too and report them as "unknown".
        logger.error(HTTP_ACCESS_LOCATION);
        throw TolmException(failure, "JSONException", &e);
    } catch (const std::exception& e) {
        if (logs == HandlerLogs::All) {
            logger.error(HTTP_ACCESS_LOCATION);
        } else if (logs == HandlerLogs::AllWithText) {
            logger.error(HTTP_ACCESS_LOCATION + e.what());
        }
        throw TolmException(failure, "unknown", &e);
    } catch (...) {
        if (logs == HandlerLogs::All) {
            logger.error(HTTP_ACCESS_LOCATION);
        } else if (logs == HandlerLogs::AllWithText) {
            logger.error(HTTP_ACCESS_LOCATION + "...");
        }
        throw TolmException(failure + ", unknown exception", "unknown", nullptr);
    }
}

// The base path comes from configuration or the registry; it may be an
// absolute URI, but it must not end the request line.
const std::string& checkedBasePath(const std::string& path) {
    // In "GET /a b/ HTTP/1.1" the target would seem to end after "/a", so such a path is refused
    // before anything is sent.
    if (holdsBlankOrControl(path)) {
        throw std::invalid_argument("server base path holds a blank or control character");
    }
    return path;
}

// Adds the "?" only when there is a query: "/a/" with "x=1" gives "/a/?x=1", with an empty query
// it stays "/a/". The target must not hold a "?" of its own yet.
std::string withQuery(std::string target, const std::string& query) {
    if (!query.empty()) {
        target += "?";
        target += query;
    }
    return target;
}

// 201 counts only where something is created; updateElement and deleteElement pass false. 202
// counts for both, although loggingStatusCode logs it as a warning.
bool isSuccess(int status, bool createdCounts) {
    return status == 200 || status == 202 || (createdCounts && status == 201);
}

}  // namespace

// Before C++17 a static constexpr member needs this definition outside the class as soon as it is
// odr-used, for instance bound to a reference. Its value stays in the class.
constexpr std::size_t HttpAccess::MAX_ANSWER_BODY_BYTES;

// Members are initialised in the order the class declares them, so m_configManager must be
// declared before m_serviceConfiguration, and that before m_logger, which takes its name from it.
// The service configuration is copied once: later changes to the base URI or base path do not
// reach this object, while the separator is asked from the config manager for each target.
HttpAccess::HttpAccess(const std::string& serviceName, std::shared_ptr<const IConfigManager> configManager,
                       std::shared_ptr<tolmutil::LoggerFactory> loggerFactory,
                       std::shared_ptr<tolmutil::IHttpSessionFactory> sessionFactory)
    : m_configManager(std::move(configManager)),
      m_serviceConfiguration(m_configManager->getServiceConfiguration(serviceName)),
      m_sessionFactory(std::move(sessionFactory)),
      m_logger(loggerFactory->createLogger("HTTPAccess " + m_serviceConfiguration.serviceName)) {}

HttpAccess::~HttpAccess() = default;

// Only chooses the log level and text; the status itself is judged by the operations.
void HttpAccess::loggingStatusCode(int statusCode) {
    static const std::string prefix = "HTTP Response: Status ";
    switch (statusCode) {
    // 101 is the one status that leaves no log line.
    case 101: return;
    case 200: m_logger->info(prefix + "OK"); return;
    case 201: m_logger->info(prefix + "CREATED"); return;
    case 202: m_logger->warning(prefix + "HTTP_ACCEPTED"); return;
    case 300: m_logger->warning(prefix + "HTTP_MULTIPLE_CHOICES"); return;
    case 304: m_logger->warning(prefix + "HTTP_NOT_MODIFIED"); return;
    case 307: m_logger->info(prefix + "HTTP_TEMPORARY_REDIRECT"); return;
    case 400: m_logger->error(prefix + "HTTP_BAD_REQUEST"); return;
    case 401: m_logger->warning(prefix + "HTTP_UNAUTHORIZED"); return;
    case 403: m_logger->error(prefix + "HTTP_FORBIDDEN"); return;
    case 404: m_logger->error(prefix + "HTTP_NOT_FOUND"); return;
    case 408: m_logger->error(prefix + "HTTP_REQUEST_TIMEOUT"); return;
    case 409: m_logger->warning(prefix + "HTTP_CONFLICT"); return;
    case 410: m_logger->warning(prefix + "HTTP_GONE"); return;
    case 500: m_logger->warning(prefix + "HTTP_INTERNAL_SERVER_ERROR"); return;
    case 501: m_logger->warning(prefix + "HTTP_NOT_IMPLEMENTED"); return;
    case 503: m_logger->warning(prefix + "HTTP_SERVICE_UNAVAILABLE"); return;
    case 504: m_logger->warning(prefix + "HTTP_GATEWAY_TIMEOUT"); return;
    // A status without a case keeps its number in the log: 418 gives "HTTP Response: Status
    // unknown code 418".
    default: m_logger->warning(prefix + "unknown code " + std::to_string(statusCode)); return;
    }
}

// Copies the envelope fields that are present with the expected type. A missing or mistyped field
// is no error and leaves the response's earlier value alone, so {"event": 5} does not touch the
// event.
void HttpAccess::buildTolmResponseObject(std::shared_ptr<tolmutil::JsonObject> root,
                                         std::shared_ptr<TolmResponse> response) {
    // The null pointer stands for both "missing" and "not a string", which lets each caller below
    // test and use the value in one step.
    auto text = [&](const char* key) -> std::shared_ptr<std::string> {
        if (root->has(key) && root->isString(key)) {
            return std::make_shared<std::string>(root->getString(key));
        }
        return nullptr;
    };
    if (auto event = text("event")) {
        response->setEvent(event);
    }
    if (auto status = text("status")) {
        response->setStatus(status);
    }
    if (auto message = text("message")) {
        response->m_message = message;
    }
    if (auto type = text("type")) {
        response->setType(type);
    }
    if (auto service = text("service")) {
        response->setService(service);
    }
    if (root->has("timestamp") && root->isInt("timestamp")) {
        response->setTimestamp(std::make_shared<long>(root->getInt("timestamp")));
    }
    if (root->has("paging") && root->isObject("paging")) {
        response->setPaging(PagingObject::createFromJson(*root->getObject("paging"), 0));
    }
}

// Sends one request and returns the answer whatever its status; judging the status is left to the
// caller. Content is used for Post only. The loop ends by return or throw, after two attempts at
// the latest.
HttpAccess::Answer HttpAccess::exchange(Method method, const std::string& target, const std::string& content) {
    const std::string& uri = m_serviceConfiguration.serverBaseUri;
    for (int attempt = 1;; ++attempt) {
        // Asked for again on each attempt, so a repeated GET does not hold on to the session
        // object that has just failed.
        auto session = m_sessionFactory->createSession(uri);
        if (!session) {
            throw std::runtime_error("no HTTP session for server base uri \"" + uri + "\"");
        }
        // Buffer and answer are new for each attempt. Bytes from a GET that was cut short
        // therefore cannot end up in front of the repeated answer.
        BoundedBody body(MAX_ANSWER_BODY_BYTES);
        std::ostream out(&body);
        // An ostream catches what its buffer throws and merely sets badbit. With badbit in the
        // exception mask it rethrows, so AnswerTooLarge stops the transfer instead of being
        // swallowed.
        out.exceptions(std::ios::badbit);
        Answer answer;
        try {
            switch (method) {
            case Method::Get: session->sendGetRequest(target, out, answer.record); break;
            case Method::Post: session->sendPostRequest(target, content, out, answer.record); break;
            case Method::Delete: session->sendDeleteRequest(target, out, answer.record); break;
            }
            answer.body = body.take();
            return answer;
        } catch (const Poco::Exception& e) {
            // Tested ahead of the retry, so an oversized answer is not requested a second time.
            if (body.exceeded()) {
                throw std::length_error("answer body exceeds " + std::to_string(MAX_ANSWER_BODY_BYTES) + " bytes");
            }
            // A kept-alive connection that the server closed while it was
            // idle takes the request and ends without an answer (or with a
            // reset). A GET changes nothing, so it goes once more, on the
            // new connection the session opens. So does a GET whose answer
            // the connection's end cut inside the body (short of its
            // Content-Length or of its last chunk): the server may have
            // closed the kept-alive connection while it answered.
            if (attempt == 1 && method == Method::Get &&
                ((body.empty() && closedWithoutAnswer(e)) || closedMidBody(e))) {
                continue;
            }
            // Poco's what() is only the exception's class name.
            throw std::runtime_error(e.displayText());
        } catch (...) {
            // The limit may also surface as something other than a Poco exception; the flag gives
            // the same length_error in that case.
            if (body.exceeded()) {
                throw std::length_error("answer body exceeds " + std::to_string(MAX_ANSWER_BODY_BYTES) + " bytes");
            }
            throw;
        }
    }
}

// Called before decode, so the response holds the HTTP status even when the body then turns out
// not to be valid JSON and the operation throws.
void HttpAccess::recordStatus(const Answer& answer, TolmResponse& response) {
    loggingStatusCode(answer.record.statusCode);
    response.setStatusCode(answer.record.statusCode);
    if (answer.record.location.isSet()) {
        response.setLocation(answer.record.location);
    }
}

// Fills the response from the envelope and returns the root, from which the caller takes "data". A
// JsonException from here is what converted reports as "JSONException".
std::shared_ptr<tolmutil::JsonObject> HttpAccess::decode(const std::string& body,
                                                         const std::shared_ptr<TolmResponse>& response) {
    auto root = tolmutil::JsonFactory::createJsonParser()->parse(body)->getObject();
    buildTolmResponseObject(root, response);
    return root;
}

// The base path is joined without a slash, so it has to bring its own. Base "/api/", service "s",
// resource "r" and separator "/" give "/api/s/r/", if pathSegment leaves the names unchanged.
std::string HttpAccess::collectionTarget(const XObjectDescriptor& descriptor) const {
    return checkedBasePath(m_serviceConfiguration.serverBasePath) + pathSegment(descriptor.getService()) + "/" +
           pathSegment(descriptor.getResource()) + m_configManager->getSeparatorAfterResource(descriptor.getService());
}

// Reads the id's value, so callers check first that the id is set. Unlike a collection target it
// gets no configured separator, and it carries the query options without the property search.
std::string HttpAccess::elementTarget(const XObjectDescriptor& descriptor) const {
    return withQuery(checkedBasePath(m_serviceConfiguration.serverBasePath) + pathSegment(descriptor.getService()) + "/" +
                         pathSegment(descriptor.getResource()) + "/" + idPathSegment(descriptor.getId().getValue()),
                     descriptor.createQueryOptionsString());
}

// Converts the invalid_argument itself, because its callers build the target before read enters
// converted. The failure text is the one read uses, so callers see the same error either way.
std::string HttpAccess::serviceTarget(const std::string& serviceName) const {
    std::string checked;
    try {
        checked = checkedBasePath(m_serviceConfiguration.serverBasePath) + pathSegment(serviceName);
    } catch (const std::invalid_argument& e) {
        throw TolmException("read failed", "unknown", &e);
    }
    return checked + m_configManager->getSeparatorAfterResource(serviceName);
}

// Builds objects from the array and skips elements that fail, so one bad element does not cost the
// whole read. A limit of 0 means no limit.
ITpAccess::Objects HttpAccess::readable(const ObjectFactory& factory, const tolmutil::JsonArray& data,
                                        const std::string& target, std::size_t limit) {
    // Has to be tested before the loop: inside it, the handler would take the call of an empty
    // factory for a bad element and drop every element with a warning.
    if (!factory) {
        // A caller's fault, not the peer's: the read fails.
        throw std::bad_function_call();
    }
    Objects objects;
    // The limit counts objects built, not elements visited. With limit 1 and the data [7, {...},
    // {...}], element 0 is left out, element 1 is built and element 2 is not looked at.
    for (unsigned long i = 0; i < data.size() && (limit == 0 || objects.size() < limit); ++i) {
        try {
            if (!data.isObject(i)) {
                // Thrown only to reach the handler below, so a wrong type and a factory failure
                // are logged and skipped in the same way.
                throw tolmutil::JsonException("not an object");
            }
            objects.push_back(factory(data.getObject(i)));
        } catch (const std::exception& e) {
            if (m_logger->isWarning()) {
                m_logger->warning(HTTP_ACCESS_LOCATION + "left out element " + std::to_string(i) + " of " + target +
                                  ", it cannot be read: " + e.what());
            }
        }
    }
    return objects;
}

// Shared by readRoot, readService and resolveService, which differ only in target and factory. A
// status other than 200 gives an empty list, not an exception, as long as any body can be parsed.
ITpAccess::Objects HttpAccess::read(ObjectFactory factory, const std::string& target,
                                    std::shared_ptr<TolmResponse> response) {
    return converted("read failed", HandlerLogs::All, *m_logger, [&] {
        Objects objects;
        if (m_logger->isDebug()) {
            m_logger->debug("reading with base uri=" + m_serviceConfiguration.serverBaseUri);
            m_logger->debug("reading from path=" + target);
        }
        const Answer answer = exchange(Method::Get, target, "");
        if (m_logger->isDebug()) {
            m_logger->debug("read received response: " + answer.body);
        }
        recordStatus(answer, *response);
        const int status = answer.record.statusCode;
        // The choices are parsed here without decode, so event, message and the other envelope
        // fields of a 300 answer do not reach the response.
        if (status == 300) {
            auto root = tolmutil::JsonFactory::createJsonParser()->parse(answer.body)->getObject();
            if (root->has("data")) {
                auto data = root->getArray("data");
                auto choices = std::make_shared<std::vector<TolmResponse::MultipleChoice>>();
                for (unsigned long i = 0; i < data->size(); ++i) {
                    auto element = data->getObject(i);
                    TolmResponse::MultipleChoice choice;
                    if (element->has("description")) {
                        choice.description = std::make_shared<std::string>(element->getString("description"));
                    }
                    if (element->has("hostAddress")) {
                        choice.hostAddress = std::make_shared<std::string>(element->getString("hostAddress"));
                    }
                    if (element->has("versions")) {
                        choice.versions = std::make_shared<std::string>(element->getString("versions"));
                    }
                    choices->push_back(choice);
                }
                response->setMultipleChoices(choices);
            }
        } else if (!answer.body.empty()) {
            // Error answers are decoded as well, so that their message reaches the caller; only a
            // 200 has its data turned into objects.
            auto root = decode(answer.body, response);
            if (status == 200 && root->has("data")) {
                objects = readable(factory, *root->getArray("data"), target, 0);
            }
        }
        return objects;
    });
}

ITpAccess::Objects HttpAccess::readRoot(ObjectFactory factory, const XObjectDescriptor& descriptor,
                                        std::shared_ptr<TolmResponse> response) {
    std::string base;
    // The base path is checked before read starts and so outside its converted; the error is given
    // the same text here.
    try {
        base = checkedBasePath(m_serviceConfiguration.serverBasePath);
    } catch (const std::invalid_argument& e) {
        throw TolmException("read failed", "unknown", &e);
    }
    return read(std::move(factory), withQuery(base, descriptor.createPropertySearchAndQueryOptionsString()),
                std::move(response));
}

ITpAccess::Objects HttpAccess::readService(ObjectFactory factory, const TolmServiceDescriptor& descriptor,
                                           std::shared_ptr<TolmResponse> response) {
    const std::string target =
        withQuery(serviceTarget(descriptor.getService()), descriptor.createPropertySearchAndQueryOptionsString());
    return read(std::move(factory), target, std::move(response));
}

void HttpAccess::resolveService(const std::string& serviceName, std::shared_ptr<TolmResponse> response) {
    // Only the response matters to the caller. The factory returns null pointers, and the list
    // holding them is dropped.
    read([](std::shared_ptr<tolmutil::JsonObject>) { return std::unique_ptr<IXObject>(); }, serviceTarget(serviceName),
         std::move(response));
}

// Accepts "data" as a single object or as an array whose first element is used. Null means there
// is no element to return, and the response's status tells why. An exception from the factory is
// not skipped as in readable but fails the call.
std::unique_ptr<IXObject> HttpAccess::getElement(ObjectFactory factory, const XObjectDescriptor& descriptor,
                                                 std::shared_ptr<TolmResponse> response) {
    return converted("get Element failed", HandlerLogs::JsonOnly, *m_logger, [&]() -> std::unique_ptr<IXObject> {
        // Without an id there is no element target, so BadRequest is set locally and nothing is
        // sent.
        if (!descriptor.getId().isSet()) {
            response->setStatusCode(tolmutil::HttpResponse::BadRequest);
            return nullptr;
        }
        const std::string target = elementTarget(descriptor);
        m_logger->info("HttpAccess getElement: request: " + target);
        const Answer answer = exchange(Method::Get, target, "");
        if (m_logger->isDebug()) {
            m_logger->debug("getElement received response: " + answer.body);
        }
        recordStatus(answer, *response);
        if (answer.record.statusCode != 200) {
            // An error answer may come without a body, and an empty text is not handed to the
            // parser here. After a 200 the body is parsed in any case.
            if (!answer.body.empty()) {
                decode(answer.body, response);
            }
            return nullptr;
        }
        auto root = decode(answer.body, response);
        if (!root->has("data")) {
            return nullptr;
        }
        if (root->isObject("data")) {
            return factory(root->getObject("data"));
        }
        if (!root->isArray("data")) {
            return nullptr;
        }
        auto data = root->getArray("data");
        if (data->size() > 1) {
            m_logger->error("HttpAccess getElement: request: " + target +
                            " array provided with more than one elemnt using only first element!");
        }
        // Replaces the 200 recorded above: {"data": []} yields null with status Unknown, whereas
        // an answer without "data" yields null and keeps 200.
        if (data->isEmpty() || !data->isObject(0)) {
            response->setStatusCode(tolmutil::HttpResponse::Unknown);
            if (m_logger->isError()) {
                m_logger->error("HttpAccess getElement: request: " + target + " array provided without element!");
            }
            return nullptr;
        }
        return factory(data->getObject(0));
    });
}

// Returns the first element that can be read, which need not be the first in the array. If none
// can, the result is null and the status stays 200, unlike getElement with an empty array.
std::unique_ptr<IXObject> HttpAccess::findFirst(ObjectFactory factory, const XObjectDescriptor& descriptor,
                                                std::shared_ptr<TolmResponse> response) {
    return converted("find first failed", HandlerLogs::JsonOnly, *m_logger, [&]() -> std::unique_ptr<IXObject> {
        const std::string target =
            withQuery(collectionTarget(descriptor), descriptor.createPropertySearchAndQueryOptionsString());
        if (m_logger->isDebug()) {
            m_logger->debug("findFirst request=" + target);
        }
        const Answer answer = exchange(Method::Get, target, "");
        if (m_logger->isDebug()) {
            m_logger->debug("findFirst received response: " + answer.body);
        }
        recordStatus(answer, *response);
        if (answer.record.statusCode != 200) {
            if (!answer.body.empty()) {
                decode(answer.body, response);
            }
            return nullptr;
        }
        auto root = decode(answer.body, response);
        if (root->has("data")) {
            auto first = readable(factory, *root->getArray("data"), target, 1);
            if (!first.empty()) {
                // The front of the vector is an lvalue and a unique_ptr cannot be copied, so the
                // move has to be spelled out.
                return std::move(first.front());
            }
        }
        return nullptr;
    });
}

// Differs from read in that it also tells the caller how many elements were skipped, so a partial
// list can be told from a complete one.
ITpAccess::Objects HttpAccess::readResource(ObjectFactory factory, const XObjectDescriptor& descriptor,
                                            std::shared_ptr<TolmResponse> response) {
    return converted("readResource failed", HandlerLogs::JsonOnly, *m_logger, [&] {
        Objects objects;
        const std::string target =
            withQuery(collectionTarget(descriptor), descriptor.createPropertySearchAndQueryOptionsString());
        if (m_logger->isDebug()) {
            m_logger->debug("readResource request: " + target);
        }
        const Answer answer = exchange(Method::Get, target, "");
        if (m_logger->isDebug()) {
            m_logger->debug("readResource received response: " + answer.body);
        }
        recordStatus(answer, *response);
        if (answer.record.statusCode != 200) {
            if (!answer.body.empty()) {
                decode(answer.body, response);
            }
            return objects;
        }
        auto root = decode(answer.body, response);
        if (root->has("data")) {
            const auto data = root->getArray("data");
            objects = readable(factory, *data, target, 0);
            // Five elements of which two cannot be read give 3 objects and 5 - 3 = 2 left out. The
            // difference cannot go below zero, since an element adds at most one object.
            response->setLeftOut(data->size() - objects.size());
        }
        return objects;
    });
}

// Posts the descriptor's body to the collection target. The new object comes from the creator,
// which is given the location of the answer record and not its data.
std::unique_ptr<IXObject> HttpAccess::createElement(const XObjectDescriptor& descriptor, ObjectCreator creator,
                                                    std::shared_ptr<TolmResponse> response) {
    return converted("createElement failed", HandlerLogs::JsonOnly, *m_logger, [&]() -> std::unique_ptr<IXObject> {
        const std::string target = collectionTarget(descriptor);
        std::ostringstream body;
        descriptor.getAsTOLMBody()->stringify(body);
        if (m_logger->isDebug()) {
            m_logger->debug("createElement request: " + target + " " + body.str());
        }
        const Answer answer = exchange(Method::Post, target, body.str());
        if (m_logger->isDebug()) {
            m_logger->debug("createElement Received response: " + answer.body);
        }
        recordStatus(answer, *response);
        if (!isSuccess(answer.record.statusCode, true)) {
            if (!answer.body.empty()) {
                decode(answer.body, response);
            }
            return nullptr;
        }
        // Runs before the creator, so a success answer with unreadable JSON makes the call throw
        // although the server has already accepted the request.
        decode(answer.body, response);
        return creator(*answer.record.location);
    });
}

// Posts to the element's own target, which is what sets it apart from createElement. The outcome
// is visible only in the response or as an exception.
void HttpAccess::updateElement(const XObjectDescriptor& descriptor, std::shared_ptr<TolmResponse> response) {
    converted("update Element failed", HandlerLogs::AllWithText, *m_logger, [&] {
        if (!descriptor.getId().isSet()) {
            response->setStatusCode(tolmutil::HttpResponse::BadRequest);
            return;
        }
        const std::string target = elementTarget(descriptor);
        std::ostringstream body;
        descriptor.getAsTOLMBody()->stringify(body);
        if (m_logger->isDebug()) {
            m_logger->debug("updateElement request: " + target + " " + body.str());
        }
        const Answer answer = exchange(Method::Post, target, body.str());
        if (m_logger->isDebug()) {
            m_logger->debug("updateElement received response: " + answer.body);
        }
        recordStatus(answer, *response);
        // A success is decoded even with an empty body, any other status only when there is
        // something to parse. A 204 without a body is therefore left at its recorded status.
        if (isSuccess(answer.record.statusCode, false) || !answer.body.empty()) {
            decode(answer.body, response);
        }
    });
}

// Follows the same path as updateElement, without a request body: no id means BadRequest and no
// request.
void HttpAccess::deleteElement(const XObjectDescriptor& descriptor, std::shared_ptr<TolmResponse> response) {
    converted("delete Element failed", HandlerLogs::JsonOnly, *m_logger, [&] {
        if (!descriptor.getId().isSet()) {
            response->setStatusCode(tolmutil::HttpResponse::BadRequest);
            return;
        }
        const std::string target = elementTarget(descriptor);
        if (m_logger->isDebug()) {
            m_logger->debug("deleteElement request: " + target);
        }
        const Answer answer = exchange(Method::Delete, target, "");
        if (m_logger->isDebug()) {
            m_logger->debug("deleteElement received response: " + answer.body);
        }
        recordStatus(answer, *response);
        if (isSuccess(answer.record.statusCode, false) || !answer.body.empty()) {
            decode(answer.body, response);
        }
    });
}

HttpAccessFactory::HttpAccessFactory(std::shared_ptr<tolmutil::IHttpSessionFactory> sessionFactory)
    : m_sessionFactory(std::move(sessionFactory)) {}

// Gives a null pointer when the config manager or logger factory is missing, as the HttpAccess
// constructor dereferences both. The accesses created here share this factory's session factory.
std::shared_ptr<ITpAccess> HttpAccessFactory::createTpAccess(const std::string& serviceName,
                                                             std::shared_ptr<const IConfigManager> configManager,
                                                             std::shared_ptr<tolmutil::LoggerFactory> loggerFactory) {
    if (!configManager || !loggerFactory) {
        return nullptr;
    }
    return std::make_shared<HttpAccess>(serviceName, configManager, loggerFactory, m_sessionFactory);
}

// Reaches the sessions of all accesses made by this factory, because they share the one session
// factory.
void HttpAccessFactory::closeAllSessions() { m_sessionFactory->closeAll(); }

void HttpAccessFactory::serviceDisconnected(const std::string& serviceName,
                                            std::shared_ptr<const IConfigManager> configManager) {
    if (configManager && m_removeSessionOnServiceDisconnected) {
        // Sessions are removed by base URI, not by service name, so services configured with the
        // same URI are affected together. The URI is looked up now and may differ from the one an
        // existing HttpAccess copied when it was built.
        m_sessionFactory->removeSession(configManager->getServiceConfiguration(serviceName).serverBaseUri);
    }
}

}  // namespace tolm
