/*
 * Talks HTTP to the local service registry: PUT registers a service and takes its id from the
 * Location header, DELETE removes it by that id, and GET reads the list as JSON. Each request
 * function runs one exchange on the caller's session: send, receive the headers, log them, then
 * read the body. Bodies go through readAnswer, which bounds their size and lets a time-out surface
 * as an exception. Poco exceptions during an exchange are logged and end in the return value.
 * ServiceRegistrySession supplies the socket that holds each exchange to one deadline.
 */
#include "Ornal/ServiceRegistryConnection.h"

#include "ExchangeDeadlineSocketImpl.h"

#include "Logging/Log.h"
#include "Ornal/Util/JSONTools.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/URI.h>

#include <memory>
#include <streambuf>
#include <utility>

namespace Ornal {

const std::string ServiceRegistryConnection::ADDRESS = "::1";
// The value stands in the class; this definition gives the constant storage for uses that bind it
// to a reference.
const Poco::UInt16 ServiceRegistryConnection::PORT;
// The registry is a local process on loopback: it answers in milliseconds.
// These bounds keep a stalled one from holding up shutdown (each kept
// registration is removed in its own exchange).
const Poco::Timespan ServiceRegistryConnection::CONNECT_TIMEOUT(2, 0);
const Poco::Timespan ServiceRegistryConnection::EXCHANGE_TIMEOUT(3, 0);
// A list of a few hundred services fits many times over.
const std::size_t ServiceRegistryConnection::MAX_ANSWER_SIZE = 1024 * 1024;

namespace {

const std::size_t kBlockSize = 8192;
// Bytes that are reserved in a path segment or a query value (RFC 3986
// gen-delims and sub-delims); Poco encodes the rest of what is not
// unreserved by itself.
const std::string kReserved = ":/?#[]@!$&'()*+,;=";

}  // namespace

// Returns a null pointer when no connection was made, so the result must be tested. Network errors
// and time-outs are logged as warnings, other Poco exceptions as errors. Their handlers must stay
// ahead of the one for Poco::Exception, the base of both, which would otherwise take them.
Poco::SharedPtr<Poco::Net::StreamSocket> ServiceRegistryConnection::connect(const Poco::Timespan& timeout) {
    const Poco::Net::SocketAddress address(ADDRESS, PORT);
    ORNAL_LOG_INFO("Connecting to ServiceRegistry: " << address.toString());
    try {
        Poco::SharedPtr<Poco::Net::StreamSocket> socket(new Poco::Net::StreamSocket(address.family()));
        socket->connect(address, timeout);
        return socket;
    } catch (const Poco::Net::NetException& e) {
        ORNAL_LOG_WARNING("caught exception in " << "connect" << ": " << e.what());
    } catch (const Poco::TimeoutException& e) {
        ORNAL_LOG_WARNING("caught exception in " << "connect" << ": " << e.what());
    } catch (const Poco::Exception& e) {
        ORNAL_LOG_ERROR("caught exception in " << "connect" << ": " << e.what());
    }
    return Poco::SharedPtr<Poco::Net::StreamSocket>();
}

// Makes a name fit for one path segment or one query value: "a/b" becomes "a%2Fb" and "b&c"
// becomes "b%26c". Control characters give false and leave encoded unchanged; an empty name is
// accepted.
bool ServiceRegistryConnection::encodeName(const std::string& name, std::string& encoded) {
    for (const char c : name) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, fall below 0x20 and
        // be taken for a control character.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return false;
        }
    }
    // URI::encode appends to its output, so a fresh string is needed to replace what encoded held
    // before.
    std::string result;
    Poco::URI::encode(name, kReserved, result);
    encoded = std::move(result);
    return true;
}

// Only the first path segment counts, so a bare path and an absolute location both work. No
// segment, or one that is no UUID, gives false; a location that is no valid URI throws from the
// Poco::URI constructor.
bool ServiceRegistryConnection::uuidFromLocation(const std::string& location, Poco::UUID& id) {
    const Poco::URI uri(location);
    std::vector<std::string> segments;
    uri.getPathSegments(segments);
    return !segments.empty() && id.tryParse(segments.front());
}

// Appends to text, without clearing it, until the body ends (true) or holds more than limit bytes
// (false, with the first limit bytes kept). A body of exactly limit bytes gives true. A stream
// without a buffer counts as an empty body.
bool ServiceRegistryConnection::readAnswer(std::istream& body, std::string& text, std::size_t limit) {
    // Straight from the buffer: the stream itself would turn a time-out of
    // the session into a quiet end of the body.
    std::streambuf* source = body.rdbuf();
    if (source == nullptr) {
        return true;
    }
    char block[kBlockSize];
    std::size_t taken = 0;
    for (;;) {
        const std::streamsize count = source->sgetn(block, static_cast<std::streamsize>(kBlockSize));
        if (count <= 0) {
            return true;
        }
        const auto size = static_cast<std::size_t>(count);
        // taken never exceeds limit, so the subtraction cannot wrap, whereas taken + size could.
        // With a limit of 10000 and two full blocks, the second meets 10000 - 8192 = 1808, so 1808
        // of its bytes are kept and the rest is refused.
        if (size > limit - taken) {
            text.append(block, limit - taken);
            return false;
        }
        text.append(block, size);
        taken += size;
    }
}

// Reads the body even if the priority is not logged: on a kept connection, unread bytes would
// stand in front of the next answer.
void ServiceRegistryConnection::copyAnswerToLog(Poco::Net::HTTPClientSession& session, std::istream& body,
                                                Poco::Message::Priority priority) {
    std::string text;
    if (!readAnswer(body, text)) {
        ORNAL_LOG_WARNING("Answer of ServiceRegistry exceeds " << MAX_ANSWER_SIZE << " bytes, the rest is dropped");
        // The unread rest would be taken for the start of the next answer, so the connection is
        // dropped and the next request opens a new one.
        session.reset();
    }
    if (!text.empty() && Logging::Log::IsLogLevelActive(priority)) {
        // One message: the answer's own line breaks reach the log escaped.
        Logging::LogStream stream(Logging::Log::Logger(), priority);
        stream.addDefaultOutput(__FILE__, __LINE__) << text << '\n';
    }
}

ServiceRegistrySession::ServiceRegistrySession()
    : ServiceRegistrySession(ServiceRegistryConnection::ADDRESS, ServiceRegistryConnection::PORT) {}

// Hands the session an unconnected socket of the deadline type, which it connects at the first
// request. The socket object owns the implementation.
ServiceRegistrySession::ServiceRegistrySession(const std::string& address, Poco::UInt16 port)
    : HTTPClientSession(
          Poco::Net::StreamSocket(new ExchangeDeadlineSocketImpl(ServiceRegistryConnection::EXCHANGE_TIMEOUT))) {
    setHost(address);
    setPort(port);
    // These time-outs bound the connection attempt and single socket calls; the total time of an
    // exchange is bounded by the socket implementation.
    setTimeout(ServiceRegistryConnection::CONNECT_TIMEOUT, ServiceRegistryConnection::EXCHANGE_TIMEOUT,
               ServiceRegistryConnection::EXCHANGE_TIMEOUT);
}

// True without a connection, and also when Poco would replace the present one at the next request,
// for instance because its keep-alive time has run out.
bool ServiceRegistrySession::needsReconnect() const {
    return !connected() || mustReconnect();
}

void ServiceRegistrySession::limitTo(const Poco::Clock& end) {
    // Finds the implementation that the constructor installed. If the session was given another
    // socket since, this throws instead of going on without the limit.
    auto* impl = dynamic_cast<ExchangeDeadlineSocketImpl*>(socket().impl());
    if (impl == nullptr) {
        throw Poco::IllegalStateException("ServiceRegistry session without its own socket");
    }
    impl->limitTo(end);
}

// The socket keeps the address of limit, not a copy, so limit must outlive every connection and
// exchange of this session.
void ServiceRegistrySession::follow(const ServiceRegistryTimeLimit& limit) {
    auto* impl = dynamic_cast<ExchangeDeadlineSocketImpl*>(socket().impl());
    if (impl == nullptr) {
        throw Poco::IllegalStateException("ServiceRegistry session without its own socket");
    }
    impl->follow(limit);
}

// True means that the registry created the entry and info now holds its id. False alone does not
// say that nothing was stored; only *refused set to true does. A null refused is allowed and is
// pointed at a local, so that the code below can write to it untested.
bool registerServicePriv(Poco::Net::HTTPClientSession& session, MicroServiceInfo& info, bool* refused) {
    bool idSet = false;
    bool refusedHere = false;
    if (refused == nullptr) {
        refused = &refusedHere;
    }
    *refused = false;
    try {
        const std::string name = info.getName();
        std::string segment;
        // Tested before anything is sent, so the registry cannot have stored the service and the
        // refusal is certain.
        if (!ServiceRegistryConnection::encodeName(name, segment)) {
            *refused = true;
            ORNAL_LOG_ERROR("Registering service failed. The service name holds control characters");
            return false;
        }
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_PUT, "/" + segment,
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        // The JSON is written straight to the connection and its length is not known beforehand,
        // so it goes out in chunks.
        request.setChunkedTransferEncoding(true);
        std::ostream& out = session.sendRequest(request);
        const Poco::JSON::Object::Ptr json = info.toJSON(0);
        if (json.isNull()) {
            throw Poco::NullPointerException("no JSON form of service " + name);
        }
        json->stringify(out, 0);
        out << '\n';
        out.flush();

        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);
        logResponse(response);
        // The body is read before the status is judged, so that success and failure both leave the
        // connection ready for another request.
        ServiceRegistryConnection::copyAnswerToLog(session, in, Poco::Message::PRIO_TRACE);
        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_CREATED) {
            // Only a 4xx or a 503 says that nothing was stored: a 500, a 504
            // or a 2xx may come from a registry that stored the entry and
            // then failed to answer for it.
            const int status = static_cast<int>(response.getStatus());
            *refused = (status >= 400 && status < 500) || status == 503;
            ORNAL_LOG_ERROR("Registering service failed. Server responded with status "
                            << static_cast<int>(response.getStatus()));
            return false;
        }
        // get() throws if the header is missing. The handler below then returns false with
        // *refused still false, since a 201 means the entry may exist.
        const std::string& location = response.get("Location");
        Poco::UUID id;
        if (ServiceRegistryConnection::uuidFromLocation(location, id)) {
            // unregisterServicePriv builds its request path from this id, so without it the entry
            // could not be removed.
            info.getAttributeContainer().setValue(Data::XObjectBase::KEY_ID,
                                                  Data::AttributeValueStringable<Poco::UUID>(id));
            idSet = true;
            ORNAL_LOG_INFO("Registered Service with Name: " << name);
            return true;
        }
        ORNAL_LOG_ERROR("Registering service failed. Server responded with status HTTP_CREATED"
                        << " but did not provide UUID information in the correct format. Location info is: '"
                        << location << "'");
        return false;
    } catch (const Poco::Exception& e) {
        ORNAL_LOG_ERROR(e.displayText());
        // True only if the exception came after the id was stored, such as from the log call: the
        // service is registered then, and reporting a failure would be wrong.
        return idSet;
    }
}

bool unregisterServicePriv(Poco::Net::HTTPClientSession& session, const MicroServiceInfo& info) {
    // The name only serves the log messages here; the registry finds the entry by its id.
    const std::string name = info.hasValue(Data::XObjectBase::KEY_NAME) ? info.getName() : std::string();
    ORNAL_LOG_DEBUG("De-register service on ServiceRegistry with name: " << name);
    if (!info.hasValue(Data::XObjectBase::KEY_ID)) {
        ORNAL_LOG_ERROR("Missing attribute '" << Data::XObjectBase::KEY_ID << "' in service object");
        return false;
    }
    try {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_DELETE, "/" + info.getIdString(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        // States that no body follows, so the registry does not have to wait for one.
        request.setContentLength(0);
        session.sendRequest(request).flush();

        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);
        logResponse(response);
        ServiceRegistryConnection::copyAnswerToLog(session, in, Poco::Message::PRIO_TRACE);
        if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK) {
            return true;
        }
        // The registry does not know the id (it lost its entries): there is
        // nothing left to remove, and keeping the description would only
        // repeat this request at every removal.
        if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_NOT_FOUND) {
            ORNAL_LOG_INFO("Service registration for service " << name << " is not known to ServiceRegistry");
            return true;
        }
    } catch (const Poco::Exception& e) {
        ORNAL_LOG_ERROR("Exception occured while removal of service registration: " << e.displayText());
    }
    // Reached after an exception and after any status but 200 and 404; the entry may still be
    // registered then.
    ORNAL_LOG_ERROR("Failed to remove service registration for service " << name);
    return false;
}

void logResponse(const Poco::Net::HTTPResponse& response) {
    // Tested once up front, so that the loop over the headers is skipped when nothing would be
    // logged.
    if (!Logging::Log::IsLogLevelActive(Poco::Message::PRIO_TRACE)) {
        return;
    }
    ORNAL_LOG_TRACE(static_cast<int>(response.getStatus()) << " " << response.getReason());
    for (const auto& header : response) {
        ORNAL_LOG_TRACE(header.first << ":" << header.second);
    }
}

// Appends the objects of the "data" array to out. An answer without that array counts as an empty
// list, unless requireList is set, which makes it a failure.
bool extractServiceEntriesFromResponse(std::vector<Poco::JSON::Object::Ptr>& out, std::istream& body,
                                       bool requireList) {
    std::string text;
    if (!ServiceRegistryConnection::readAnswer(body, text)) {
        ORNAL_LOG_ERROR("Service list from ServiceRegistry exceeds " << ServiceRegistryConnection::MAX_ANSWER_SIZE
                                                                       << " bytes");
        return false;
    }
    Poco::SharedPtr<Poco::JSON::Object> json;
    if (!Util::JSONTools::parseJSONString(text, json) || json.isNull()) {
        ORNAL_LOG_ERROR("Failed to parse response from ServiceRegistry.");
        return false;
    }
    try {
        const Poco::JSON::Array::Ptr data = json->getArray("data");
        if (data.isNull()) {
            if (requireList) {
                ORNAL_LOG_ERROR("Service list from ServiceRegistry holds no list");
            }
            return !requireList;
        }
        out.reserve(out.size() + data->size());
        for (std::size_t i = 0; i < data->size(); ++i) {
            // extract() throws for an element that is no object: [{}, 5] leaves the first entry in
            // out and returns false.
            out.push_back(data->get(static_cast<unsigned int>(i)).extract<Poco::JSON::Object::Ptr>());
        }
        return true;
    } catch (const Poco::Exception& e) {
        ORNAL_LOG_ERROR("Invalid service list returned from ServiceRegistry: " << e.displayText());
        return false;
    }
}

// An entry that FromJson cannot convert is left out, so one bad description does not cost the
// others.
void appendMicroServiceInfos(const std::vector<Poco::JSON::Object::Ptr>& entries, std::vector<MicroServiceInfo>& out) {
    out.reserve(out.size() + entries.size());
    for (const Poco::JSON::Object::Ptr& entry : entries) {
        const std::unique_ptr<MicroServiceInfo> info(MicroServiceInfo::FromJson(entry));
        if (info) {
            out.push_back(std::move(*info));
        }
    }
}

bool extractMicroServiceInfosFromResponse(std::vector<MicroServiceInfo>& out, std::istream& body) {
    std::vector<Poco::JSON::Object::Ptr> entries;
    const bool read = extractServiceEntriesFromResponse(entries, body);
    // Runs even if reading failed, so out may have grown although the result is false.
    appendMicroServiceInfos(entries, out);
    return read;
}

// An empty name asks for all services with the target "/", while the name "a&b" gives
// "/?name=a%26b". Entries are appended to out, and only a 200 with a readable list gives true.
bool readServiceEntriesPriv(Poco::Net::HTTPClientSession& session, const std::string& name,
                            std::vector<Poco::JSON::Object::Ptr>& out, bool requireList) {
    std::string target = "/";
    if (!name.empty()) {
        std::string value;
        if (!ServiceRegistryConnection::encodeName(name, value)) {
            ORNAL_LOG_ERROR("Reading service list failed. The service name holds control characters");
            return false;
        }
        target += "?name=" + value;
    }
    try {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request).flush();
        Poco::Net::HTTPResponse response;
        std::istream& body = session.receiveResponse(response);
        logResponse(response);
        if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK) {
            // Called inside the try because the body is still arriving here: a time-out while
            // reading it is logged below and ends in false.
            return extractServiceEntriesFromResponse(out, body, requireList);
        }
        // Any other status ends in false; its body goes to the log at debug level, as it may say
        // why.
        ServiceRegistryConnection::copyAnswerToLog(session, body, Poco::Message::PRIO_DEBUG);
    } catch (const Poco::Exception& e) {
        ORNAL_LOG_ERROR("Exception occured while reading service list: " << e.displayText());
    }
    return false;
}

}  // namespace Ornal
