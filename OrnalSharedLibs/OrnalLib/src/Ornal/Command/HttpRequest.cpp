#include "Ornal/Command/HttpRequest.h"

#include "Ornal/Http/BoundedInputStream.h"
#include "Ornal/Http/ContentTooLargeException.h"
#include "Ornal/Http/HTTPEncoderDecoder.h"
#include "Ornal/Http/IncompleteBodyException.h"
#include "Ornal/Util/JSONTools.h"

#include "Logging/Log.h"

#include <Poco/Ascii.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/HTTPSession.h>
#include <Poco/StreamCopier.h>

#include <algorithm>
#include <sstream>
#include <string>

namespace Ornal {
namespace Command {

const std::size_t HttpRequest::MAX_CONTENT_LENGTH = 1024 * 1024;

namespace {

// Poco's session reads a byte or a block of a connection's input for its
// own body streams only. The chunked stream ends alike at the last chunk and
// where the peer stopped sending; reading the framing here tells the two
// apart. (A pointer to a protected member named through a derived class may
// be used on any object of the base.)
class SessionInput : public Poco::Net::HTTPSession {
public:
    static int nextByte(Poco::Net::HTTPSession& session) { return (session.*&SessionInput::get)(); }
    static int readSome(Poco::Net::HTTPSession& session, char* buffer, std::streamsize length) {
        return (session.*&SessionInput::read)(buffer, length);
    }
};

// A chunk-size line or trailer field longer than this is no framing of a
// well-behaved client.
constexpr std::size_t kMaxFramingLine = 4096;
constexpr std::size_t kMaxTrailerFields = 100;
// As Poco's chunked stream: at most eight hex digits.
constexpr std::size_t kMaxChunkSizeDigits = 8;

// One line without its end (LF, or CR LF). Leading white space (the line end
// after a chunk's data, as Poco also takes it) is skipped when asked.
std::string framingLine(Poco::Net::HTTPSession& session, bool skipLeadingSpace) {
    constexpr int eof = std::char_traits<char>::eof();
    std::string line;
    std::size_t seen = 0;
    int next = SessionInput::nextByte(session);
    while (skipLeadingSpace && next != eof && Poco::Ascii::isSpace(next) && ++seen < kMaxFramingLine) {
        next = SessionInput::nextByte(session);
    }
    while (next != '\n') {
        if (next == eof) {
            throw Net::IncompleteBodyException("chunked body ends before its last chunk");
        }
        if (++seen > kMaxFramingLine) {
            throw Net::IncompleteBodyException("chunk framing line too long");
        }
        line += static_cast<char>(next);
        next = SessionInput::nextByte(session);
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// The chunks' data; ended tells whether the body's end was read (nothing
// of it left on the connection). A body over the cap is read on to its end
// for at most as much again, so that a client that sent it whole reads the
// refusal instead of a reset.
std::string readChunkedBody(Poco::Net::HTTPSession& session, bool& ended) {
    std::string body;
    std::size_t skipped = 0;
    char discard[8192];
    for (;;) {
        const std::string sizeLine = framingLine(session, true);
        std::size_t digits = 0;
        std::size_t size = 0;
        while (digits < sizeLine.size() && Poco::Ascii::isHexDigit(sizeLine[digits])) {
            const int digit = Poco::Ascii::toLower(sizeLine[digits]);
            size = size * 16 + static_cast<std::size_t>(Poco::Ascii::isDigit(digit) ? digit - '0' : digit - 'a' + 10);
            ++digits;
        }
        if (digits == 0 || digits > kMaxChunkSizeDigits ||
            (digits < sizeLine.size() && sizeLine[digits] != ';' && !Poco::Ascii::isSpace(sizeLine[digits]))) {
            throw Net::IncompleteBodyException("invalid chunk size line");
        }
        if (size == 0) {
            break;
        }
        const bool over = skipped > 0 || size > HttpRequest::MAX_CONTENT_LENGTH - body.size();
        if (over && size > HttpRequest::MAX_CONTENT_LENGTH - skipped) {
            throw Net::ContentTooLargeException("more than " + std::to_string(HttpRequest::MAX_CONTENT_LENGTH) +
                                                " bytes");
        }
        const std::size_t start = body.size();
        if (!over) {
            body.resize(start + size);
        }
        for (std::size_t got = 0; got < size;) {
            const std::size_t want = over ? std::min(sizeof(discard), size - got) : size - got;
            const int count = SessionInput::readSome(session, over ? discard : &body[start + got],
                                                     static_cast<std::streamsize>(want));
            if (count <= 0) {
                throw Net::IncompleteBodyException("chunked body ends inside a chunk");
            }
            got += static_cast<std::size_t>(count);
        }
        if (over) {
            skipped += size;
        }
    }
    // Trailer fields, then the empty line that ends the message.
    for (std::size_t fields = 0; !framingLine(session, false).empty(); ++fields) {
        if (fields == kMaxTrailerFields) {
            throw Net::IncompleteBodyException("too many trailer fields");
        }
    }
    ended = true;
    if (skipped > 0) {
        throw Net::ContentTooLargeException("more than " + std::to_string(HttpRequest::MAX_CONTENT_LENGTH) + " bytes");
    }
    return body;
}

}  // namespace

HttpRequest::HttpRequest(Poco::Net::HTTPServerRequest& request)
    : RequestBase(Poco::URI(request.getURI())), m_request(request) {
    initRequestType();
    readHttpServerRequestContent(nullptr);
}

HttpRequest::HttpRequest(Poco::Net::HTTPServerRequest& request, Net::HTTPEncoderDecoder& coder)
    : RequestBase(Poco::URI(request.getURI())), m_request(request) {
    initRequestType();
    readHttpServerRequestContent(&coder);
}

void HttpRequest::initRequestType() {
    const std::string& method = m_request.getMethod();
    if (method == Poco::Net::HTTPRequest::HTTP_GET) {
        m_type = REQUEST_GET;
    } else if (method == Poco::Net::HTTPRequest::HTTP_HEAD) {
        m_type = REQUEST_HEAD;
    } else if (method == Poco::Net::HTTPRequest::HTTP_POST) {
        m_type = REQUEST_POST;
    } else if (method == Poco::Net::HTTPRequest::HTTP_PUT) {
        m_type = REQUEST_PUT;
    } else if (method == Poco::Net::HTTPRequest::HTTP_DELETE) {
        m_type = REQUEST_DELETE;
    }
}

bool HttpRequest::hasContentLength() const {
    return m_request.has(Poco::Net::HTTPMessage::CONTENT_LENGTH);
}

HttpRequest::HttpRequest(Poco::Net::HTTPServerRequest& request, Net::HTTPEncoderDecoder& coder,
                         const std::string& rawBody)
    : RequestBase(Poco::URI(request.getURI())), m_request(request) {
    initRequestType();
    decodeBody(rawBody, &coder);
}

std::string HttpRequest::readRawBody(Poco::Net::HTTPServerRequest& request) {
    const std::streamsize announced = request.getContentLength();
    if (announced == 0 || (announced < 0 && request.has(Poco::Net::HTTPMessage::CONTENT_LENGTH))) {
        return std::string();
    }
    if (announced > static_cast<std::streamsize>(MAX_CONTENT_LENGTH)) {
        throw Net::ContentTooLargeException("announced " + std::to_string(announced) + " bytes");
    }
    auto* server = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (server != nullptr && request.getChunkedTransferEncoding()) {
        // Read here instead of through Poco's stream, which is then at its
        // end for whoever asks it once the body's end was read.
        struct EndOfStream {
            std::istream& stream;
            bool ended = false;
            ~EndOfStream() {
                if (ended) {
                    stream.setstate(std::ios::eofbit);
                }
            }
        } endOfStream{request.stream()};
        return readChunkedBody(server->session(), endOfStream.ended);
    }
    // Unannounced (unframed) bodies are cut off at the same cap.
    Net::BoundedInputStream raw(request.stream(), MAX_CONTENT_LENGTH);
    std::ostringstream content;
    Poco::StreamCopier::copyStream(raw, content, 8192);
    std::string body = content.str();
    // Poco's fixed-length stream ends where the peer stopped sending.
    if (announced > 0 && body.size() < static_cast<std::size_t>(announced)) {
        throw Net::IncompleteBodyException("body of " + std::to_string(announced) + " bytes ends after " +
                                           std::to_string(body.size()));
    }
    return body;
}

void HttpRequest::decodeBody(const std::string& rawBody, Net::HTTPEncoderDecoder* coder) {
    if (coder == nullptr || rawBody.empty()) {
        m_body = rawBody;
        return;
    }
    std::istringstream raw(rawBody);
    std::ostringstream content;
    Poco::StreamCopier::copyStream(coder->getInputStream(raw), content, 8192);
    m_body = content.str();
}

void HttpRequest::readHttpServerRequestContent(Net::HTTPEncoderDecoder* coder) {
    decodeBody(readRawBody(m_request), coder);
}

Poco::SharedPtr<Poco::JSON::Object> HttpRequest::asJson() const {
    if (m_body.empty()) {
        return Poco::SharedPtr<Poco::JSON::Object>();
    }
    Poco::SharedPtr<Poco::JSON::Object> object;
    if (!Util::JSONTools::parseJSONString(m_body, object)) {
        ORNAL_LOG_ERROR("Parsing JSON obj failed: <" << m_body.size() << " bytes>");
        return Poco::SharedPtr<Poco::JSON::Object>();
    }
    return object;
}

}  // namespace Command
}  // namespace Ornal
