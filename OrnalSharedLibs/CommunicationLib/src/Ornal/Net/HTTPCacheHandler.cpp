/*
 * Lets a client reuse its cached copy of a response by comparing checksums of the content. Each
 * handleRequest overload for text, raw data or JSON turns the content into a tag with
 * calculateETag and passes it to the overload taking a tag, which writes the ETag header and
 * compares the tag with the one in the request. A true result means the response is set to "not
 * modified" but not yet sent; on false the caller sends the full content. No state is kept between
 * calls.
 */
#include "Ornal/Net/HTTPCacheHandler.h"

#include "Logging/Log.h"
#include "Ornal/Net/Header.h"

#include <Poco/Checksum.h>
#include <Poco/NumberParser.h>

#include <sstream>

namespace Ornal {
namespace Net {

namespace {

// Adler-32 keeps two sums, starting at 1 and 0. For the single byte "a" (97) they become 1 + 97 =
// 98 and 0 + 98 = 98, giving 98 * 65536 + 98 = 6422626.
unsigned adler32(const char* data, std::size_t length) {
    Poco::Checksum checksum(Poco::Checksum::TYPE_ADLER32);
    checksum.update(data, static_cast<unsigned>(length));
    return checksum.checksum();
}

}  // namespace

bool HTTPCacheHandler::checkRequestHeader(const Poco::Net::HTTPRequest& request) {
    const std::string& method = request.getMethod();
    if (method == Poco::Net::HTTPRequest::HTTP_GET || method == Poco::Net::HTTPRequest::HTTP_HEAD) {
        return false;
    }
    return request.has(Header::FIELD_REQUEST_IF_NONE_MATCH);
}

bool HTTPCacheHandler::extractIfNoneMatch(const Poco::Net::HTTPRequest& request, unsigned& tag) {
    if (!request.has(Header::FIELD_REQUEST_IF_NONE_MATCH)) {
        return false;
    }
    const std::string& value = request.get(Header::FIELD_REQUEST_IF_NONE_MATCH);
    if (value.empty()) {
        return false;
    }
    // Parsed into a local variable so that the caller's tag stays untouched on failure. Text such
    // as "abc" is logged and treated as if no tag had been sent.
    unsigned parsed = 0;
    if (!Poco::NumberParser::tryParseUnsigned(value, parsed, ',')) {
        ORNAL_LOG_WARNING("Parsing of HTTP header field \"" << Header::FIELD_REQUEST_IF_NONE_MATCH
                                                            << "\" failed. Content: " << value);
        return false;
    }
    tag = parsed;
    return true;
}

unsigned HTTPCacheHandler::calculateETag(const char* data, unsigned length) {
    // A length of 0 is handled like a null pointer: both give tag 0 and the same warning.
    if (data == nullptr || length == 0) {
        ORNAL_LOG_WARNING("Nullpointer used for ETag calculation, ignore...");
        return 0;
    }
    return adler32(data, length);
}

unsigned HTTPCacheHandler::calculateETag(const std::string& text) {
    if (text.empty()) {
        ORNAL_LOG_WARNING("Empty string used for ETag calculation, ignore...");
        return 0;
    }
    return adler32(text.data(), text.size());
}

unsigned HTTPCacheHandler::calculateETag(Poco::SharedPtr<Poco::JSON::Object> object) {
    if (!object) {
        ORNAL_LOG_WARNING("Nullpointer used for ETag calculation, ignore...");
        return 0;
    }
    std::ostringstream text;
    // The tag comes from the rendered text, so two objects that render alike share a tag. An empty
    // object still renders as "{}" and takes the normal path; only a null pointer gives 0.
    object->stringify(text, 0, -1);
    const std::string rendered = text.str();
    return adler32(rendered.data(), rendered.size());
}

void HTTPCacheHandler::insertETag(Poco::Net::HTTPResponse& response, unsigned tag) {
    if (tag == 0) {
        ORNAL_LOG_WARNING("ETag with value 0 added to HTTP header!");
    }
    // set() replaces an earlier ETag, so repeated calls leave one header. A tag of 0 is written as
    // well, after the warning.
    response.set(Header::FIELD_RESPONSE_ETAG, std::to_string(tag));
}

bool HTTPCacheHandler::handleRequest(const Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response,
                                     unsigned tag) {
    // Written before the comparison so that both outcomes carry the current tag.
    insertETag(response, tag);
    unsigned requested = 0;
    if (extractIfNoneMatch(request, requested) && requested == tag) {
        // A 304 answer has no body, so it must not announce a chunked one.
        response.setChunkedTransferEncoding(false);
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_MODIFIED);
        return true;
    }
    return false;
}

bool HTTPCacheHandler::handleRequest(const Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response,
                                     const std::string& text) {
    return handleRequest(request, response, calculateETag(text));
}

bool HTTPCacheHandler::handleRequest(const Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response,
                                     const char* data, unsigned length) {
    return handleRequest(request, response, calculateETag(data, length));
}

bool HTTPCacheHandler::handleRequest(const Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response,
                                     const Poco::SharedPtr<Poco::JSON::Object>& object) {
    return handleRequest(request, response, calculateETag(object));
}

}  // namespace Net
}  // namespace Ornal
