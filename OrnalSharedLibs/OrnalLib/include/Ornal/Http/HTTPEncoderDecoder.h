#ifndef ORNAL_HTTP_HTTPENCODERDECODER_H
#define ORNAL_HTTP_HTTPENCODERDECODER_H

// Content coding of one REST request: decodes a deflate- or gzip-coded
// request body and codes the answer body with deflate or gzip when the
// client accepts one ("deflate" wins whenever it is named; quality values
// are not read). The answer's "Content-Encoding" is set at construction.
//
// A decoded body is capped at MAX_DECODED_CONTENT_LENGTH bytes: reading
// beyond throws Ornal::Net::ContentTooLargeException (answered 413), so a
// small compressed body cannot inflate without bound. A body that does not
// decode throws the decompressor's Poco exception.
//
// Built per request on the handler's stack; it must outlive the streams it
// hands out. One thread at a time.

#include <Poco/DeflatingStream.h>
#include <Poco/InflatingStream.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/SharedPtr.h>

#include <cstddef>
#include <istream>
#include <memory>
#include <ostream>

namespace Ornal {
namespace Net {

class BoundedInputStream;

class HTTPEncoderDecoder {
public:
    static const std::size_t MAX_DECODED_CONTENT_LENGTH;

    HTTPEncoderDecoder(const Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response);
    virtual ~HTTPEncoderDecoder();

    HTTPEncoderDecoder(const HTTPEncoderDecoder&) = delete;
    HTTPEncoderDecoder& operator=(const HTTPEncoderDecoder&) = delete;

    // The body itself, or a decoding stream over it.
    std::istream& getInputStream(std::istream& body);
    // The sink itself, or a coding stream that writes into it.
    std::ostream& getOutputStream(std::ostream& sink);
    // Completes the coded data in the sink; nothing without a coding stream.
    void closeOutputStream();

private:
    bool m_requestGzip = false;
    bool m_requestDeflate = false;
    bool m_answerGzip = false;
    bool m_answerDeflate = false;
    Poco::SharedPtr<Poco::DeflatingOutputStream> m_outputStream;
    Poco::SharedPtr<Poco::InflatingInputStream> m_inputStream;
    std::unique_ptr<BoundedInputStream> m_boundedStream;
};

}  // namespace Net
}  // namespace Ornal

#endif
