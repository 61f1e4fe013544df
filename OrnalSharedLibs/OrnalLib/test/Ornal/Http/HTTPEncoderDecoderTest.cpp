// Content coding: which coding the headers choose, decoding request bodies,
// coding answers, and the cap on what a small coded body may inflate to.

#include "Ornal/Http/HTTPEncoderDecoder.h"

#include "Ornal/Http/ContentTooLargeException.h"

#include <Poco/DeflatingStream.h>
#include <Poco/InflatingStream.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using Ornal::Net::HTTPEncoderDecoder;

// close() must come before the result is read, as it flushes the pending data and writes the
// trailer. The level -1 selects zlib's default compression, and the type picks the zlib or the
// gzip wrapping.
std::string deflated(const std::string& text, Poco::DeflatingStreamBuf::StreamType type) {
    std::ostringstream out;
    Poco::DeflatingOutputStream deflater(out, type, -1);
    deflater << text;
    deflater.close();
    return out.str();
}

std::string inflated(const std::string& data, Poco::InflatingStreamBuf::StreamType type) {
    std::istringstream in(data);
    Poco::InflatingInputStream inflater(in, type);
    std::ostringstream out;
    Poco::StreamCopier::copyStream(inflater, out);
    return out.str();
}

// Reads to the end of the stream, so that decoding really happens. An error raised on the way
// reaches the caller, which the tests for oversized and corrupt bodies rely on.
std::string readAll(std::istream& in) {
    std::ostringstream out;
    Poco::StreamCopier::copyStream(in, out);
    return out.str();
}

TEST(HTTPEncoderDecoderTest, AcceptedCodingsChooseTheAnswerCodingDeflateFirst) {
    struct Case {
        const char* accept;
        const char* coding;
    };
    const Case cases[] = {{"gzip, deflate", "deflate"}, {"deflate;q=0, gzip", "deflate"}, {"gzip", "gzip"},
                          {"identity", ""},           {"*", ""},                          {nullptr, ""}};
    for (const Case& c : cases) {
        Poco::Net::HTTPRequest request("GET", "/svc");
        // The null row leaves the header out altogether, which is a different case from an empty
        // header.
        if (c.accept != nullptr) {
            request.set("Accept-Encoding", c.accept);
        }
        Poco::Net::HTTPResponse response;
        HTTPEncoderDecoder coder(request, response);
        // The constructor has already set the answer's header, before any output stream is asked
        // for.
        EXPECT_EQ(c.coding, response.get("Content-Encoding", "")) << (c.accept ? c.accept : "none");

        std::ostringstream sink;
        std::ostream& out = coder.getOutputStream(sink);
        out << "{\"status\":\"ok\"}";
        // The coder may still hold back data and the end of the coded stream, so the sink is
        // complete only after this call.
        coder.closeOutputStream();
        const std::string coded = sink.str();
        if (std::string(c.coding) == "deflate") {
            // The "deflate" coding carries the zlib wrapping, not a raw deflate stream, so the
            // data must be read back as zlib.
            EXPECT_EQ("{\"status\":\"ok\"}", inflated(coded, Poco::InflatingStreamBuf::STREAM_ZLIB));
        } else if (std::string(c.coding) == "gzip") {
            EXPECT_EQ("{\"status\":\"ok\"}", inflated(coded, Poco::InflatingStreamBuf::STREAM_GZIP));
        } else {
            // Without a coding the caller gets its own stream back, with no wrapper in between.
            EXPECT_EQ(&sink, &out);
            EXPECT_EQ("{\"status\":\"ok\"}", coded);
        }
    }
}

TEST(HTTPEncoderDecoderTest, CodedRequestBodiesAreDecodedAndOthersPassUnchanged) {
    const std::string text = "{\"a\":\"" + std::string(5000, 'x') + "\"}";
    struct Case {
        const char* coding;
        std::string body;
    };
    // The "x-" form is decoded like the plain name. "br" is not decoded, so its row holds the
    // plain text and expects the same text back.
    const Case cases[] = {
        {"gzip", deflated(text, Poco::DeflatingStreamBuf::STREAM_GZIP)},
        {"x-deflate", deflated(text, Poco::DeflatingStreamBuf::STREAM_ZLIB)},
        {"br", text},
    };
    for (const Case& c : cases) {
        Poco::Net::HTTPRequest request("POST", "/svc");
        request.set("Content-Encoding", c.coding);
        Poco::Net::HTTPResponse response;
        HTTPEncoderDecoder coder(request, response);
        std::istringstream body(c.body);
        EXPECT_EQ(text, readAll(coder.getInputStream(body))) << c.coding;
        // The request names no accepted coding, so the answer stays uncoded even though the body
        // arrived coded.
        EXPECT_FALSE(response.has("Content-Encoding"));
    }
}

TEST(HTTPEncoderDecoderTest, ABodyThatInflatesBeyondTheCapIsRefusedAndCorruptDataThrows) {
    // One byte above the cap. A run of equal bytes shrinks to under 8192 bytes, so the coded
    // length alone would give no hint of the decoded size.
    const std::string bomb =
        deflated(std::string(HTTPEncoderDecoder::MAX_DECODED_CONTENT_LENGTH + 1, '\0'), Poco::DeflatingStreamBuf::STREAM_GZIP);
    EXPECT_LT(bomb.size(), 8192u);
    Poco::Net::HTTPRequest request("POST", "/svc");
    request.set("Content-Encoding", "gzip");
    Poco::Net::HTTPResponse response;
    {
        HTTPEncoderDecoder coder(request, response);
        std::istringstream body(bomb);
        EXPECT_THROW(readAll(coder.getInputStream(body)), Ornal::Net::ContentTooLargeException);
    }
    {
        // The cap is inclusive: exactly the maximum still passes and arrives in full.
        const std::string exact = deflated(std::string(HTTPEncoderDecoder::MAX_DECODED_CONTENT_LENGTH, 'y'),
                                           Poco::DeflatingStreamBuf::STREAM_GZIP);
        HTTPEncoderDecoder coder(request, response);
        std::istringstream body(exact);
        EXPECT_EQ(HTTPEncoderDecoder::MAX_DECODED_CONTENT_LENGTH, readAll(coder.getInputStream(body)).size());
    }
    {
        // Each block builds its own coder from the shared request and response, so the refusal
        // above leaves no stream state behind for this one.
        HTTPEncoderDecoder coder(request, response);
        std::istringstream body("this is no gzip data at all");
        EXPECT_THROW(readAll(coder.getInputStream(body)), Poco::Exception);
    }
}

TEST(HTTPEncoderDecoderTest, TheCoderCompletesItsStreamWhenItEnds) {
    Poco::Net::HTTPRequest request("GET", "/svc");
    request.set("Accept-Encoding", "gzip");
    Poco::Net::HTTPResponse response;
    // Declared outside the block because the coder still writes to it while being destroyed.
    // Nothing calls closeOutputStream() here, so a readable gzip stream proves that the destructor
    // finishes it.
    std::ostringstream sink;
    {
        HTTPEncoderDecoder coder(request, response);
        coder.getOutputStream(sink) << "late";
    }
    EXPECT_EQ("late", inflated(sink.str(), Poco::InflatingStreamBuf::STREAM_GZIP));
}

}  // namespace
