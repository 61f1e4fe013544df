/*
 * Wraps HTTP bodies in zlib or gzip streams as the request's headers ask. The constructor decides
 * both directions and already names the answer's coding in the response, so it must run before the
 * response headers are sent, and the body must then go through getOutputStream(). A body without
 * either coding uses the caller's own stream.
 */
#include "Ornal/Http/HTTPEncoderDecoder.h"

#include "Ornal/Http/BoundedInputStream.h"

#include <string>

namespace Ornal {
namespace Net {

const std::size_t HTTPEncoderDecoder::MAX_DECODED_CONTENT_LENGTH = 1024 * 1024;

namespace {
const std::string kContentEncoding = "Content-Encoding";
const std::string kAcceptEncoding = "Accept-Encoding";
const std::string kDeflate = "deflate";
const std::string kGzip = "gzip";
}  // namespace

HTTPEncoderDecoder::HTTPEncoderDecoder(const Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response) {
    if (request.has(kContentEncoding)) {
        const std::string& coding = request.get(kContentEncoding);
        if (coding.find(kDeflate) != std::string::npos) {
            m_requestDeflate = true;
        } else if (coding.find(kGzip) != std::string::npos) {
            m_requestGzip = true;
        }
    }
    if (request.has(kAcceptEncoding)) {
        const std::string& accepted = request.get(kAcceptEncoding);
        // A substring search that tries deflate first: "gzip, deflate" gives a deflate answer.
        if (accepted.find(kDeflate) != std::string::npos) {
            m_answerDeflate = true;
            response.set(kContentEncoding, kDeflate);
        } else if (accepted.find(kGzip) != std::string::npos) {
            m_answerGzip = true;
            response.set(kContentEncoding, kGzip);
        }
    }
}

HTTPEncoderDecoder::~HTTPEncoderDecoder() {
    if (!m_outputStream.isNull()) {
        try {
            m_outputStream->close();
        } catch (...) {
            // A failing sink at teardown has nothing left to tell.
        }
    }
    m_boundedStream.reset();
    m_inputStream = nullptr;
    m_outputStream = nullptr;
}

std::istream& HTTPEncoderDecoder::getInputStream(std::istream& body) {
    if (!m_requestDeflate && !m_requestGzip) {
        return body;
    }
    // The bounded stream reads from the old inflater by reference, so it goes before the inflater
    // is replaced.
    m_boundedStream.reset();
    m_inputStream = new Poco::InflatingInputStream(
        body, m_requestDeflate ? Poco::InflatingStreamBuf::STREAM_ZLIB : Poco::InflatingStreamBuf::STREAM_GZIP);
    // Decoding errors leave the read as exceptions, not as a short body.
    m_inputStream->exceptions(std::ios::badbit);
    // The limit counts decoded bytes: a small body that inflates beyond 1048576 bytes throws while
    // it is read.
    m_boundedStream.reset(new BoundedInputStream(*m_inputStream, MAX_DECODED_CONTENT_LENGTH));
    return *m_boundedStream;
}

std::ostream& HTTPEncoderDecoder::getOutputStream(std::ostream& sink) {
    if (!m_answerDeflate && !m_answerGzip) {
        return sink;
    }
    m_outputStream = new Poco::DeflatingOutputStream(
        sink, m_answerDeflate ? Poco::DeflatingStreamBuf::STREAM_ZLIB : Poco::DeflatingStreamBuf::STREAM_GZIP, -1);
    return *m_outputStream;
}

// Writes the end of the compressed data, which the deflater holds back until it is closed. The
// destructor does the same, but swallows a failure.
void HTTPEncoderDecoder::closeOutputStream() {
    if (!m_outputStream.isNull()) {
        m_outputStream->close();
    }
}

}  // namespace Net
}  // namespace Ornal
