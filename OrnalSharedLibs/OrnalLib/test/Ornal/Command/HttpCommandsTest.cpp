// HTTP request and response commands behind a real Poco HTTP server on
// loopback, driven by Python's http.client and raw sockets: reading bodies
// (framed, chunked, unframed, coded, over the caps), request types, coded
// answers with exact lengths, HEAD, Location, and what reaches the log.

#include "Ornal/Command/HttpRequest.h"
#include "Ornal/Command/HttpResponse.h"

#include "Ornal/Http/ContentTooLargeException.h"
#include "Ornal/Http/HTTPEncoderDecoder.h"

#include "Logging/Log.h"
#include "Logging/LogCaptureTestSupport.h"
#include "lumo_test/TestSupport.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace Ornal::Command;
using Poco::Net::HTTPResponse;

// Writes two lower-case digits for each byte, high half first, so a carriage return (0x0d) gives
// "0d". The loop takes bytes as unsigned char because a negative char would shift to an index
// outside the digit table.
std::string hexOf(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0f];
    }
    return hex;
}

// What the handler saw of the last request.
struct Seen {
    // These defaults are what seenReset() restores, and a request refused before it is recorded
    // leaves them in place. The type therefore tells "never recorded" apart from "recorded with an
    // empty body", as long as the method is one that has a type.
    HttpRequest::RequestType type = HttpRequest::REQUEST_UNDEFINED;
    std::string body;
    bool hasContentLength = false;
    bool jsonParsed = false;
    std::string url;
};

// A loopback server whose answers the test chooses. The test thread sets a behaviour, a client
// sends a request, and a server thread builds the HttpRequest, records it in m_seen, runs the
// behaviour and sends its answer. The test then reads the record back through seen(). m_behaviour
// and m_seen cross between threads, so they are touched only under m_mutex.
class Server {
public:
    using Behaviour = std::function<HttpResponse(HttpRequest&)>;

    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // socket is bound here in the initialiser list, which is why port() can already give the real
    // number when the constructor returns.
    Server() : m_socket(Poco::Net::SocketAddress("127.0.0.1", 0)) {
        Poco::Net::HTTPServerParams::Ptr params(new Poco::Net::HTTPServerParams);
        // One request per connection: the raw socket clients read until the server closes, and
        // with keep-alive they would wait for that close until a timeout.
        params->setKeepAlive(false);
        // The HTTPServer takes ownership of the factory. The factory and its handlers hold a plain
        // reference back to this Server, so it must stay where it is and outlive them.
        m_server = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), m_socket, params);
        m_server->start();
    }
    // Stops the server in the destructor body, while the mutex, the behaviour and the record still
    // exist. They are declared after m_server and would otherwise be destroyed before it.
    ~Server() { m_server->stopAll(true); }

    unsigned short port() const { return m_socket.address().port(); }
    // Replaces the behaviour for requests that come later. A handler that has already taken its
    // copy goes on with the old one.
    void behave(Behaviour behaviour) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_behaviour = std::move(behaviour);
    }
    // Returns a copy, so the caller can compare its fields without holding the lock while the next
    // request overwrites the record.
    Seen seen() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    void seenReset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen = Seen();
    }

private:
    // Plays the data cache's request handler: coder, command, answer; a body
    // over its cap is answered 413 and the connection closed, since its
    // unread rest would otherwise be read as the next request.
    class Handler : public Poco::Net::HTTPRequestHandler {
    public:
        explicit Handler(Server& server) : m_server(server) {}
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
            // One coder serves both directions: the command reads the request body through it and
            // send() codes the answer with it. It must be built before the command and live until
            // the last send.
            Ornal::Net::HTTPEncoderDecoder coder(request, response);
            // Declared outside the try block so that the normal path and both error paths leave
            // through the same send calls below.
            HttpResponse answer;
            try {
                HttpRequest command(request, coder);
                Behaviour behaviour;
                {
                    std::lock_guard<std::mutex> lock(m_server.m_mutex);
                    // The record is built completely before it is assigned, so an exception while
                    // it is being built leaves the previous m_seen untouched. It is written before
                    // the answer goes out, so a client that has its reply can rely on seen()
                    // showing this request. The asJson() call here is also the first of the two
                    // parses that the log test counts.
                    m_server.m_seen = Seen{command.getType(), command.getMessage(), command.hasContentLength(),
                                           !command.asJson().isNull(), command.getUrl()};
                    // Copied under the lock and called after it is released, so a slow behaviour
                    // does not block seen() or behave() on the test thread.
                    behaviour = m_server.m_behaviour;
                }
                // Without a behaviour the answer is a plain 200, which is enough for the tests
                // that only look at how the request was read.
                answer = behaviour ? behaviour(command) : HttpResponse::createStatusOk(HTTPResponse::HTTP_OK);
            } catch (const Ornal::Net::ContentTooLargeException&) {
                // The empty message makes createError fill in the default text for the status, and
                // the envelope's code becomes the status itself, 413.
                answer = HttpResponse::createError(HTTPResponse::HTTP_REQUESTENTITYTOOLARGE, "");
                response.setKeepAlive(false);
                // Closing with unread request bytes makes the kernel reset
                // the connection, which can destroy the answer before the
                // client reads it: the rest of a framed body is read first.
                request.stream().ignore(std::numeric_limits<std::streamsize>::max());
            } catch (const Poco::Exception& e) {
                // Other Poco errors raised while the request is read, such as a body cut short or
                // a corrupt gzip stream, become a 400 that carries the exception's text.
                answer = HttpResponse::createError(HTTPResponse::HTTP_BAD_REQUEST, e.displayText());
            }
            // The last argument tells send() that the request was a HEAD, so the headers, with the
            // length the body would have, go out without the body.
            answer.send(response, coder, request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD);
            // A deliberate second send on the same response. It must put nothing more on the wire
            // and only log a warning, and the Location test counts exactly one such line for its
            // request. Without this call that test would find none.
            answer.send(response, coder, false);
        }

    private:
        Server& m_server;
    };

    class Factory : public Poco::Net::HTTPRequestHandlerFactory {
    public:
        explicit Factory(Server& server) : m_server(server) {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
            // The HTTP server deletes the handler once the request is done, so each request gets a
            // new one and anything that must last is kept in the Server.
            return new Handler(m_server);
        }

    private:
        Server& m_server;
    };

    // Declared before m_server because the constructor hands it to the HTTPServer, and members are
    // initialised in the order of declaration.
    Poco::Net::ServerSocket m_socket;
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
    // Guards m_behaviour and m_seen. It is mutable so that the const seen() can lock it.
    mutable std::mutex m_mutex;
    Behaviour m_behaviour;
    Seen m_seen;
};

// Each test gets its own fixture and so its own server and port, which means no behaviour or
// record carries over from one test to the next. Requests come from a separate Python process, so
// what is checked is what really went over the socket.
class HttpCommandsTest : public ::testing::Test {
protected:
    // install() returns a reference to the capture. The fixture keeps only its address and does
    // not delete it.
    void SetUp() override { m_log = &ornal_test::LogCapture::install(); }

    // Runs a Python client; "PORT" in the script is the server's port. The
    // script prints one JSON value.
    Poco::Dynamic::Var client(const std::string& body) {
        // The imports and the PORT assignment come first, so the given body can use both. Scripts
        // must start at column zero, since the text is joined on as it is.
        std::string script = "import http.client, json, socket, gzip, zlib\nPORT = " +
                             std::to_string(m_server.port()) + "\n" + body;
        const std::string output = lumo_test::RunPython(script);
        try {
            return Poco::JSON::Parser().parse(output);
        } catch (const Poco::Exception&) {
            // A script that failed or printed something else is reported with its output. The
            // callers then extract an array from the empty value, which throws and ends the test
            // instead of letting it go on with made-up data.
            ADD_FAILURE() << "client printed: " << output;
            return Poco::Dynamic::Var();
        }
    }

    // One request on a new connection: [status, headers, body as latin-1].
    // Headers naming chunked coding get a chunk-coded body.
    Poco::Dynamic::Var request(const std::string& method, const std::string& path, const std::string& bodyExpression,
                               const std::string& headers) {
        // headers is the text of a Python dict, so a search for the word is enough. When the
        // caller names the transfer coding itself, http.client writes the body unframed unless
        // encode_chunked is set as well.
        const bool chunked = headers.find("chunked") != std::string::npos;
        // bodyExpression and headers are pasted in as Python source, which is why callers pass
        // text such as "b'x' * 10" or "None". Header names are lower-cased, so header() must be
        // asked for them in lower case. Latin-1 gives every byte a character, so a body of any
        // bytes gets through the JSON.
        return client("c = http.client.HTTPConnection('127.0.0.1', PORT, timeout=60)\n"
                      "c.request('" + method + "', '" + path + "', body=" + bodyExpression + ", headers=" + headers +
                      (chunked ? ", encode_chunked=True" : "") + ")\n"
                      "r = c.getresponse()\n"
                      "data = r.read()\n"
                      "print(json.dumps([r.status, dict((k.lower(), v) for k, v in r.getheaders()), "
                      "data.decode('latin-1')]))\n");
    }

    static int status(const Poco::Dynamic::Var& reply) {
        return reply.extract<Poco::JSON::Array::Ptr>()->getElement<int>(0);
    }
    // A header that is missing gives an empty string, so comparing with "" is how tests check that
    // it was not sent.
    static std::string header(const Poco::Dynamic::Var& reply, const std::string& name) {
        return reply.extract<Poco::JSON::Array::Ptr>()->getObject(1)->optValue<std::string>(name, "");
    }
    // Bytes above 0x7f come back as two bytes of UTF-8, because they travelled as latin-1
    // characters. Compare only ASCII bodies with this, and use a script of its own for others, as
    // the UTF-8 test does.
    static std::string body(const Poco::Dynamic::Var& reply) {
        return reply.extract<Poco::JSON::Array::Ptr>()->getElement<std::string>(2);
    }

    Server m_server;
    ornal_test::LogCapture* m_log = nullptr;
};

TEST_F(HttpCommandsTest, MethodsGiveRequestTypes) {
    // Methods without a type of their own are still served and give REQUEST_UNDEFINED. The
    // lower-case "get" is among them because HTTP methods are case-sensitive.
    const std::vector<std::pair<std::string, HttpRequest::RequestType>> cases = {
        {"GET", HttpRequest::REQUEST_GET},       {"HEAD", HttpRequest::REQUEST_HEAD},
        {"POST", HttpRequest::REQUEST_POST},     {"PUT", HttpRequest::REQUEST_PUT},
        {"DELETE", HttpRequest::REQUEST_DELETE}, {"OPTIONS", HttpRequest::REQUEST_UNDEFINED},
        {"PATCH", HttpRequest::REQUEST_UNDEFINED}, {"get", HttpRequest::REQUEST_UNDEFINED},
    };
    for (const auto& c : cases) {
        // An empty framed body: a request without any framing would be read
        // to the end of its connection.
        const auto reply = request(c.first, "/svc/res?$q=a", "b''", "{}");
        EXPECT_EQ(200, status(reply)) << c.first;
        EXPECT_EQ(c.second, m_server.seen().type) << c.first;
        // The URL is handed on as it stood in the request line, query included.
        EXPECT_EQ("/svc/res?$q=a", m_server.seen().url);
    }
}

TEST_F(HttpCommandsTest, BodiesAreReadFramedChunkedUnframedAndDecoded) {
    // The text is pasted between single quotes in Python source, so it must not contain a single
    // quote or a backslash.
    const std::string json = R"({"oid":"1.2.3","scope":"a b"})";
    struct Case {
        const char* label;
        std::string body;
        std::string headers;
        std::string expected;
        bool hasContentLength;
    };
    // The coded bodies show that the handler sees the decoded text, although Content-Length
    // counted the coded bytes. A coding that is not known, here "br", does not fail the request:
    // the bytes are passed on as they came. Only the chunked case reports no content length.
    const std::vector<Case> cases = {
        {"framed", "'" + json + "'", "{}", json, true},
        {"chunked", "iter([b'" + json.substr(0, 5) + "', b'" + json.substr(5) + "'])", "{'Transfer-Encoding': 'chunked'}",
         json, false},
        {"empty", "b''", "{'Content-Length': '0'}", "", true},
        {"gzip", "gzip.compress(b'" + json + "')", "{'Content-Encoding': 'gzip'}", json, true},
        {"deflate", "zlib.compress(b'" + json + "')", "{'Content-Encoding': 'deflate'}", json, true},
        {"unknown coding", "'" + json + "'", "{'Content-Encoding': 'br'}", json, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto reply = request("POST", "/svc/res", c.body, c.headers);
        EXPECT_EQ(200, status(reply));
        const Seen seen = m_server.seen();
        EXPECT_EQ(c.expected, seen.body);
        EXPECT_EQ(c.hasContentLength, seen.hasContentLength);
        // An empty body counts as no JSON at all, so only the cases with text are expected to
        // parse.
        EXPECT_EQ(!c.expected.empty(), seen.jsonParsed);
    }

    // No length and no chunks: the body runs to the end of the stream.
    const auto unframed = client(
        "s = socket.create_connection(('127.0.0.1', PORT), timeout=60)\n"
        "s.sendall(b'POST /svc/res HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n" + json + "')\n"
        "s.shutdown(socket.SHUT_WR)\n"
        "data = b''\n"
        "while True:\n"
        "    part = s.recv(4096)\n"
        "    if not part:\n"
        "        break\n"
        "    data += part\n"
        "print(json.dumps([data.split(b' ')[1].decode()]))\n");
    // The status is the second word of the raw status line, "HTTP/1.1 200 ...", and stays a string
    // here. The script shuts its sending side first, since that is the only thing that marks the
    // end of such a body.
    EXPECT_EQ("200", unframed.extract<Poco::JSON::Array::Ptr>()->getElement<std::string>(0));
    EXPECT_EQ(json, m_server.seen().body);
}

// A body that ends before its end (the client shuts its sending side) is
// refused, never handed on as the part that came; whole bodies in every
// framing a client may use are read.
TEST_F(HttpCommandsTest, BodiesThatEndBeforeTheirEndAreRefusedAndWholeOnesRead) {
    // This text is 15 bytes long, and the sizes below depend on it: "f" and "Content-Length: 15"
    // are exact. Changing the text means changing them too.
    const std::string json = R"({"oid":"1.2.3"})";
    const std::string head = "POST /svc/res HTTP/1.1\r\nHost: x\r\n";
    struct Case {
        const char* label;
        std::string request;  // sent whole, then the sending side is shut
        int status;
        std::string expected;  // the body the handler saw, for 200
    };
    // Length 100 with 15 bytes sent, or chunk size 20, which is 32 in hex, leaves the body short.
    // A chunked body is whole only with its zero chunk and the empty line after it, so leaving out
    // either gives 400. In the case with extensions the sizes 5 and A (10) add up to the 15 bytes,
    // and the space after the A must be tolerated.
    const std::vector<Case> cases = {
        {"framed, short of its length", head + "Content-Length: 100\r\n\r\n" + json, 400, ""},
        {"chunked, without the last chunk", head + "Transfer-Encoding: chunked\r\n\r\nf\r\n" + json + "\r\n", 400,
         ""},
        {"chunked, cut inside a chunk", head + "Transfer-Encoding: chunked\r\n\r\n20\r\n" + json, 400, ""},
        {"chunked, cut in a size line", head + "Transfer-Encoding: chunked\r\n\r\nf\r\n" + json + "\r\n1", 400, ""},
        {"chunked, without the empty line after the last chunk",
         head + "Transfer-Encoding: chunked\r\n\r\nf\r\n" + json + "\r\n0\r\n", 400, ""},
        {"chunked, a size that is no number", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + json + "\r\n0\r\n\r\n",
         400, ""},
        {"framed, whole", head + "Content-Length: 15\r\n\r\n" + json, 200, json},
        {"chunked, whole, with extensions, upper-case sizes and trailer fields",
         head + "Transfer-Encoding: chunked\r\n\r\n5;x=y\r\n" + json.substr(0, 5) + "\r\nA \r\n" + json.substr(5) +
             "\r\n0\r\nX-Trailer: 1\r\n\r\n",
         200, json},
        {"chunked, whole, lines ended by LF alone",
         head + "Transfer-Encoding: chunked\r\n\r\nf\n" + json + "\n0\n\n", 200, json},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_server.behave([](HttpRequest&) { return HttpResponse::createStatusOk(HTTPResponse::HTTP_OK); });
        // Marks what a request that reaches the handler leaves behind.
        m_server.seenReset();
        // Sent as hex so that the line ends and quotes of the raw request need no escaping in the
        // Python source. Shutting the sending side lets the server see the end of the input while
        // the client can still read the answer.
        const auto reply = client("s = socket.create_connection(('127.0.0.1', PORT), timeout=60)\n"
                                  "s.sendall(bytes.fromhex('" + hexOf(c.request) + "'))\n"
                                  "s.shutdown(socket.SHUT_WR)\n"
                                  "data = b''\n"
                                  "while True:\n"
                                  "    part = s.recv(4096)\n"
                                  "    if not part:\n"
                                  "        break\n"
                                  "    data += part\n"
                                  "print(json.dumps([int(data.split(b' ')[1])]))\n");
        EXPECT_EQ(c.status, reply.extract<Poco::JSON::Array::Ptr>()->getElement<int>(0));
        // For the refused cases this is the empty body left by seenReset(), as the exception comes
        // before the record is written.
        EXPECT_EQ(c.expected, m_server.seen().body);
        // The type shows whether the request was recorded at all, which an empty body alone would
        // not prove.
        EXPECT_EQ(c.status == 200, m_server.seen().type == HttpRequest::REQUEST_POST);
    }
}

// The caps hold for the decoded size, not only for what is announced or sent, and a body of
// exactly the maximum is still accepted.
TEST_F(HttpCommandsTest, BodiesBeyondTheirCapsAreAnswered413EvenWhenTheyInflateFromLittle) {
    const std::string limit = std::to_string(HttpRequest::MAX_CONTENT_LENGTH);
    struct Case {
        const char* label;
        std::string body;
        std::string headers;
        int status;
    };
    // Both bombs are 50 MiB of zeros that shrink to about a thousandth of that, so their
    // Content-Length looks harmless and only counting while inflating stops them. The chunked body
    // announces no total; it sends 20 * 65536 = 1310720 bytes, so the case needs a cap below that.
    // One byte over the maximum is refused by its length.
    const std::vector<Case> cases = {
        {"gzip bomb", "gzip.compress(bytes(50 * 1024 * 1024))", "{'Content-Encoding': 'gzip'}", 413},
        {"deflate bomb", "zlib.compress(bytes(50 * 1024 * 1024), 9)", "{'Content-Encoding': 'deflate'}", 413},
        {"announced too long", "b'x' * (" + limit + " + 1)", "{}", 413},
        {"chunked too long", "iter([b'x' * 65536] * 20)", "{'Transfer-Encoding': 'chunked'}", 413},
        {"at the cap", "b'x' * " + limit, "{}", 200},
        {"corrupt gzip", "b'no gzip here'", "{'Content-Encoding': 'gzip'}", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto reply = request("POST", "/svc/res", c.body, c.headers);
        EXPECT_EQ(c.status, status(reply));
        if (c.status == 413) {
            // The client must receive the complete envelope and not merely a status, which depends
            // on the handler reading the rest of the request before the connection closes.
            const auto envelope = Poco::JSON::Parser().parse(body(reply)).extract<Poco::JSON::Object::Ptr>();
            EXPECT_EQ(413, envelope->getValue<int>("code"));
            EXPECT_EQ("error", envelope->getValue<std::string>("status"));
        }
    }
}

TEST_F(HttpCommandsTest, AnswersAreCodedAsAcceptedWithTheExactLength) {
    const std::string text(3000, 'z');
    // By value: the server's threads, which run it, outlive the test body.
    m_server.behave([text](HttpRequest&) {
        HttpResponse answer;
        answer.setDataFromText(text, "text/plain");
        return answer;
    });
    // http.client does not undo content codings, so data holds the coded bytes and their count can
    // be compared with Content-Length. If either header that is converted or read were missing,
    // the script would fail and print no JSON.
    const auto gzipped = client(
        "c = http.client.HTTPConnection('127.0.0.1', PORT, timeout=60)\n"
        "c.request('GET', '/svc/res', headers={'Accept-Encoding': 'gzip'})\n"
        "r = c.getresponse()\n"
        "data = r.read()\n"
        "print(json.dumps([r.getheader('Content-Encoding'), int(r.getheader('Content-Length')), len(data), "
        "gzip.decompress(data).decode(), r.getheader('Content-Type')]))\n");
    const auto reply = gzipped.extract<Poco::JSON::Array::Ptr>();
    EXPECT_EQ("gzip", reply->getElement<std::string>(0));
    EXPECT_EQ(reply->getElement<int>(1), reply->getElement<int>(2));
    // 3000 equal letters compress well, so a size below 3000 shows that the body really was coded
    // and not just labelled so.
    EXPECT_LT(reply->getElement<int>(2), 3000);
    EXPECT_EQ(text, reply->getElement<std::string>(3));
    EXPECT_EQ("text/plain", reply->getElement<std::string>(4));

    // A HEAD answer names the coding and length that a GET would get, but has no body. With
    // "deflate, gzip" accepted, deflate is the one used.
    const auto head = client(
        "c = http.client.HTTPConnection('127.0.0.1', PORT, timeout=60)\n"
        "c.request('HEAD', '/svc/res', headers={'Accept-Encoding': 'deflate, gzip'})\n"
        "r = c.getresponse()\n"
        "print(json.dumps([r.getheader('Content-Encoding'), int(r.getheader('Content-Length')), len(r.read())]))\n");
    const auto headReply = head.extract<Poco::JSON::Array::Ptr>();
    EXPECT_EQ("deflate", headReply->getElement<std::string>(0));
    EXPECT_EQ(0, headReply->getElement<int>(2));
    // http.client sends "Accept-Encoding: identity" when the caller names none, so the length is
    // that of the uncoded text.
    const auto plainHead = request("HEAD", "/svc/res", "None", "{}");
    EXPECT_EQ("3000", header(plainHead, "content-length"));
    EXPECT_EQ("", body(plainHead));
}

TEST_F(HttpCommandsTest, BodiesDeclaredUtf8AreValidUtf8WhateverBytesTheQueryDecodedTo) {
    // The handler echoes the percent-decoded query value, as an error
    // message does that names what was asked for.
    const std::vector<std::string> contentTypes{"json", "text/plain; charset=utf-8"};
    for (const std::string& contentType : contentTypes) {
        m_server.behave([contentType](HttpRequest& command) {
            // Splitting the query also decodes the percent escapes, so value holds the raw bytes
            // FF FE C3 A4. The first two can never occur in UTF-8, and the last two are the letter
            // "ä".
            const Poco::URI::QueryParameters query = Poco::URI(command.getUrl()).getQueryParameters();
            const std::string value = query.empty() ? std::string() : query.front().second;
            if (contentType == "json") {
                return HttpResponse::createError(HTTPResponse::HTTP_NOT_FOUND, 404, "no element named " + value);
            }
            HttpResponse answer;
            answer.setDataFromText("no element named " + value, contentType);
            return answer;
        });
        // The script decodes strictly and turns a failure into text, so a bad answer shows up as a
        // failed comparison with the reason in it and not as a broken script.
        const auto reply = client(
            "c = http.client.HTTPConnection('127.0.0.1', PORT, timeout=60)\n"
            "c.request('GET', '/svc/res?name=%FF%FE%C3%A4')\n"
            "r = c.getresponse()\n"
            "data = r.read()\n"
            "try:\n"
            "    text = data.decode('utf-8')\n"
            "except UnicodeDecodeError as e:\n"
            "    text = 'invalid: ' + str(e)\n"
            "print(json.dumps([r.getheader('Content-Type'), text]))\n");
        const auto answer = reply.extract<Poco::JSON::Array::Ptr>();
        EXPECT_NE(std::string::npos, answer->getElement<std::string>(0).find("charset=utf-8")) << contentType;
        // Each ill-formed byte is U+FFFD; the well-formed character stays.
        EXPECT_NE(std::string::npos,
                  answer->getElement<std::string>(1).find("no element named \xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA4"))
            << contentType << ": " << answer->getElement<std::string>(1);
    }
}

TEST_F(HttpCommandsTest, TheLocationIsSentOnlyWith201AndASecondSendOnlyWarns) {
    m_server.behave([](HttpRequest&) {
        HttpResponse answer = HttpResponse::createStatusOk(HTTPResponse::HTTP_CREATED);
        answer.m_location = "/svc/res/6ba7b810-9dad-11d1-80b4-00c04fd430c8";
        return answer;
    });
    const auto created = request("POST", "/svc/res", "'{}'", "{}");
    EXPECT_EQ(201, status(created));
    EXPECT_EQ("/svc/res/6ba7b810-9dad-11d1-80b4-00c04fd430c8", header(created, "location"));
    EXPECT_EQ(R"({"status":"ok"})", body(created));
    EXPECT_EQ("application/json; charset=utf-8", header(created, "content-type"));
    // One request was made and the handler sent its answer twice, so there is exactly one warning.
    EXPECT_EQ(1u, m_log->linesWith("Warning: HTTP response was already send!").size());

    // The same field set on a 200 answer must be left out of the headers.
    m_server.behave([](HttpRequest&) {
        HttpResponse answer = HttpResponse::createStatusOk(HTTPResponse::HTTP_OK);
        answer.m_location = "/elsewhere";
        return answer;
    });
    EXPECT_EQ("", header(request("GET", "/svc/res", "None", "{}"), "location"));
}

TEST_F(HttpCommandsTest, BodiesNeverReachTheLogOnlyTheirLengths) {
    // Both the answer and the request hold a value starting with "eyJ", so a single search at the
    // end finds a leak from either side.
    m_server.behave([](HttpRequest& request) {
        HttpResponse answer;
        answer.setDataFromText(R"({"access_token":"eyJanswer"})", "application/json; charset=utf-8");
        // The second parse of the broken body. It logs its error and the request still ends with
        // 200, so a failed parse does not throw.
        request.asJson();
        return answer;
    });
    // The header and body lines are written at trace level, so without this the checks below would
    // find nothing to count.
    Logging::Log::SetLogLevel(Poco::Message::PRIO_TRACE, "test");
    // Drops what was logged before, since the counts below are exact and meant for this one
    // request.
    m_log->clear();
    // The body lacks its closing quote and brace, so parsing must fail. It is 28 bytes long, which
    // is the number expected in the error line.
    const auto reply = request("POST", "/svc/res", "'{\"refresh_token\":\"eyJrequest'", "{'Accept-Encoding': 'gzip'}");
    // Set back before the first check, so that a failing ASSERT cannot leave trace logging on for
    // later tests.
    Logging::Log::SetLogLevel(Poco::Message::PRIO_INFORMATION, "test");
    EXPECT_EQ(200, status(reply));
    EXPECT_EQ(2u, m_log->linesWith("Error: Parsing JSON obj failed: <28 bytes>").size())
        << "once by the handler's record, once by the service";
    const auto headerLines = m_log->linesWith("Trace: HTTP Response:\t{");
    ASSERT_EQ(1u, headerLines.size());
    EXPECT_NE(std::string::npos, headerLines[0].text.find("\"Content-Encoding\"=\"gzip\""));
    EXPECT_NE(std::string::npos, headerLines[0].text.find("\"Content-Type\"=\"application/json; charset=utf-8\""));
    // The "<" right after the tab is where the length is written in place of the body. One line is
    // expected although the handler calls send() twice.
    EXPECT_EQ(1u, m_log->linesWith("Trace: HTTP Response-Body:\t<").size());
    EXPECT_TRUE(m_log->linesWith("eyJ").empty());
}

TEST(HttpResponseTest, ErrorsTakeDefaultMessagesAndCodes) {
    struct Case {
        HTTPResponse::HTTPStatus status;
        std::string message;
    };
    // 409 and 410 share one text, as do 200 and 202.
    const std::vector<Case> cases = {
        {HTTPResponse::HTTP_OK, "ok"},
        {HTTPResponse::HTTP_ACCEPTED, "ok"},
        {HTTPResponse::HTTP_BAD_REQUEST, "invalid request"},
        {HTTPResponse::HTTP_FORBIDDEN, "access forbidden"},
        {HTTPResponse::HTTP_NOT_FOUND, "element not found"},
        {HTTPResponse::HTTP_CONFLICT, "element has gone"},
        {HTTPResponse::HTTP_GONE, "element has gone"},
        {HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, "internal processing error"},
        {HTTPResponse::HTTP_NOT_IMPLEMENTED, "operation not available"},
        {HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "service unavailable"},
        {HTTPResponse::HTTP_REQUESTENTITYTOOLARGE, "request entity too large"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.message, Ornal::getDefaultMessage(c.status)) << c.status;
    }
    // With an empty message and no code, the default text and the numeric status fill the
    // envelope.
    const HttpResponse notFound = HttpResponse::createError(HTTPResponse::HTTP_NOT_FOUND, "");
    EXPECT_EQ(HTTPResponse::HTTP_NOT_FOUND, notFound.getStatus());
    EXPECT_EQ(404, notFound.getJson()->getValue<int>("code"));
    EXPECT_EQ("element not found", notFound.getJson()->getValue<std::string>("message"));
    EXPECT_EQ("error", notFound.getJson()->getValue<std::string>("status"));
    // The overload with a code keeps the two apart: the HTTP status stays 400 while the envelope
    // says 7.
    const HttpResponse coded = HttpResponse::createError(HTTPResponse::HTTP_BAD_REQUEST, 7, "bad");
    EXPECT_EQ(HTTPResponse::HTTP_BAD_REQUEST, coded.getStatus());
    EXPECT_EQ(7, coded.getJson()->getValue<int>("code"));

    // Success here is narrower than the 2xx class: 203 and 204 do not count.
    for (int status : {200, 201, 202}) {
        EXPECT_TRUE(HttpResponse::isSuccess(static_cast<HTTPResponse::HTTPStatus>(status)));
    }
    for (int status : {203, 204, 400}) {
        EXPECT_FALSE(HttpResponse::isSuccess(static_cast<HTTPResponse::HTTPStatus>(status)));
    }
}

TEST(HttpResponseTest, OneBodyAtATime) {
    // A response holds either text or JSON. Setting one drops the other and brings its own content
    // type, while status and location are independent of the body.
    HttpResponse response(HTTPResponse::HTTP_CREATED);
    response.m_location = "/x";
    EXPECT_FALSE(response.hasContent());
    // Reading a body that is not there throws and does not return an empty value, so callers need
    // hasTextContent() or hasJsonContent() first.
    EXPECT_THROW(response.getText(), Poco::InvalidAccessException);
    EXPECT_THROW(response.getJson(), Poco::InvalidAccessException);
    response.setDataFromObject(Poco::SharedPtr<Poco::JSON::Object>(new Poco::JSON::Object));
    response.setDataFromText("t", "text/plain");
    EXPECT_FALSE(response.hasJsonContent());
    EXPECT_EQ("text/plain", response.m_contentType);
    const ResponseObject envelope;
    response.setDataFromObject(envelope);
    EXPECT_FALSE(response.hasTextContent());
    // The same pointer comes back, so the response shares the envelope's object and does not copy
    // it. Later changes to one are seen in the other.
    EXPECT_EQ(envelope.getObject().get(), response.getJson().get());
    EXPECT_EQ("application/json; charset=utf-8", response.m_contentType);
    // The cast gives the null a type, so that the overload taking a ResponseObject pointer is the
    // one called.
    EXPECT_THROW(response.setDataFromObject(static_cast<const ResponseObject*>(nullptr)), Poco::NullPointerException);
    // Clears the body and its content type only. The location and status set at the top must
    // survive.
    response.clearData();
    EXPECT_FALSE(response.hasContent());
    EXPECT_EQ("", response.m_contentType);
    EXPECT_EQ("/x", response.m_location);
    EXPECT_EQ(HTTPResponse::HTTP_CREATED, response.getStatus());

    Poco::JSON::Array::Ptr list(new Poco::JSON::Array);
    Poco::JSON::Object::Ptr paging(new Poco::JSON::Object);
    response.setDataFromArray(list, paging);
    // The list and the paging object are put into a new envelope as they are, by pointer, next to
    // a timestamp.
    EXPECT_EQ(list.get(), response.getJson()->getArray("data").get());
    EXPECT_EQ(paging.get(), response.getJson()->getObject("paging").get());
    EXPECT_TRUE(response.getJson()->has("timestamp"));

    // Both temporaries live until the comparison is done, so equal addresses mean one shared
    // object. The JSON of a createStatusOk answer must therefore not be modified, or other ok
    // answers would change with it.
    EXPECT_EQ(HttpResponse::createStatusOk(HTTPResponse::HTTP_OK).getJson().get(),
              HttpResponse::createStatusOk(HTTPResponse::HTTP_ACCEPTED).getJson().get());
}

}  // namespace
