// REST answers through the framework's commands behind a real server: content
// coding both ways with real clients, the decoded-size cap, entity tags.
#include "Ornal/Net/HTTPCacheHandler.h"

#include "ServerTestSupport.h"
#include "lumo_test/TestSupport.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <gtest/gtest.h>

namespace ornal_net_test {
namespace {

// Member order matters: env is constructed before server and destroyed after it, so the host
// environment outlasts the server.
class ContentCodingTest : public ::testing::Test {
protected:
    ContentCodingTest() { server.handlers->commands = true; }

    HostEnvironment env;
    RunningServer server;
};

TEST_F(ContentCodingTest, AnswersAreCodedAsTheClientAcceptsAndDeflateWinsWhenBothAreNamed) {
    // http.client hands over the body still coded, so the script decodes it by the
    // Content-Encoding it finds and compares Content-Length with the coded bytes. zlib.decompress
    // expects the zlib wrapper and fails on a raw deflate stream. Given no Accept-Encoding,
    // http.client sends "identity" by itself, so the None round asks for the same as the one
    // before it.
    const std::string output = RunPythonWithPort(R"(
import gzip, http.client, json, zlib
for accept in ("gzip", "deflate", "gzip, deflate", "deflate;q=0, gzip", "identity", None):
    c = http.client.HTTPConnection("::1", PORT, timeout=20)
    c.request("GET", "/rest/item", headers={"Accept-Encoding": accept} if accept else {})
    r = c.getresponse()
    raw = r.read()
    coding = r.getheader("Content-Encoding")
    text = {"gzip": gzip.decompress, "deflate": zlib.decompress}.get(coding, lambda b: b)(raw)
    print(accept, coding, json.loads(text)["path"], int(r.getheader("Content-Length")) == len(raw))
)",
                                                 server.port);
    EXPECT_EQ(
        "gzip gzip /rest/item True\n"
        "deflate deflate /rest/item True\n"
        "gzip, deflate deflate /rest/item True\n"
        "deflate;q=0, gzip deflate /rest/item True\n"
        "identity None /rest/item True\n"
        "None None /rest/item True\n",
        output);
    // With --compressed curl names the codings it knows and prints the decoded body, so the plain
    // JSON can be searched for. The -g option keeps it from taking the brackets of an IPv6 host
    // for a pattern.
    const std::string curl =
        lumo_test::RunCommand("curl -sg --max-time 20 --compressed '" + server.url("/rest/curl") + "'");
    EXPECT_NE(std::string::npos, curl.find("\"path\":\"/rest/curl\"")) << curl;
}

TEST_F(ContentCodingTest, CodedRequestBodiesAreReadDecoded) {
    // The "br" round sends the plain body under a coding name the server is expected to leave
    // undecoded: the body must come back unchanged with 200, not be refused.
    const std::string output = RunPythonWithPort(R"(
import gzip, http.client, json, zlib
body = json.dumps({"subscribe": "x" * 5000}).encode()
for coding, coded in (("gzip", gzip.compress(body)), ("deflate", zlib.compress(body)), ("br", body)):
    c = http.client.HTTPConnection("::1", PORT, timeout=20)
    c.request("POST", "/rest/item", body=coded, headers={"Content-Encoding": coding})
    r = c.getresponse()
    print(coding, r.status, json.loads(r.read())["echo"] == body.decode())
)",
                                                 server.port);
    EXPECT_EQ("gzip 200 True\ndeflate 200 True\nbr 200 True\n", output);
    // printf adds no newline, so the file decodes to exactly the seven bytes {"a":1}. It has to be
    // sent with --data-binary, because -d would drop newline bytes from the gzip stream.
    lumo_test::RunCommand("printf '{\"a\":1}' | gzip > /tmp/ornal-body.gz");
    const std::string curl = lumo_test::RunCommand(
        "curl -sg --max-time 20 -H 'Content-Encoding: gzip' --data-binary @/tmp/ornal-body.gz '" +
        server.url("/rest/post") + "'");
    EXPECT_NE(std::string::npos, curl.find("\"echo\":\"{\\\"a\\\":1}\"")) << curl;
}

// A small coded body that inflates far beyond the cap is refused with 413
// before it fills the memory; the server goes on serving.
TEST_F(ContentCodingTest, ACompressionBombIsRefusedWith413) {
    // 64 MiB of zeros shrink about a thousandfold, well below the 1 MiB the script checks, so the
    // decoded size has to trigger the refusal. The second request uses a new connection and a
    // two-byte body.
    const std::string output = RunPythonWithPort(R"(
import gzip, http.client, zlib
bomb = gzip.compress(b"\0" * (64 * 1024 * 1024), 9)
c = http.client.HTTPConnection("::1", PORT, timeout=60)
c.request("POST", "/rest/item", body=bomb, headers={"Content-Encoding": "gzip"})
r = c.getresponse()
r.read()
print(len(bomb) < 1024 * 1024, r.status)
c = http.client.HTTPConnection("::1", PORT, timeout=20)
c.request("POST", "/rest/item", body=zlib.compress(b"{}"), headers={"Content-Encoding": "deflate"})
print(c.getresponse().status)
)",
                                                 server.port);
    EXPECT_EQ("True 413\n200\n", output);
}

// A body refused with 413 before it was read to its end leaves its rest on
// the connection: the server closes the connection after the answer instead
// of reading that rest as the next request.
TEST_F(ContentCodingTest, ARefusedBodyThatWasNotReadToItsEndClosesTheConnection) {
    // A thread keeps sending while the answer is read; a single thread could block in sendall on
    // full buffers before it saw the 413. The first exchange sends 65536-byte chunks and never a
    // last one. The second announces 35 * 100000 = 3500000 bytes made of complete requests, so
    // reading the rest as requests would produce further status lines. A reset counts as a close;
    // 30 seconds of silence add "<still open>".
    const std::string output = RunPythonWithPort(R"(
import socket, threading
def exchange(head, feed):
    s = socket.create_connection(("::1", PORT), timeout=30)
    s.sendall(head)
    stop = threading.Event()
    def sender():
        try:
            while not stop.is_set() and feed(s):
                pass
        except OSError:
            pass
    writer = threading.Thread(target=sender)
    writer.start()
    answer = b""
    try:
        while True:
            part = s.recv(65536)
            if not part:
                break
            answer += part
    except ConnectionResetError:
        pass
    except socket.timeout:
        answer += b"\r\n<still open>"
    stop.set()
    s.close()
    writer.join()
    lines = [l for l in answer.split(b"\r\n") if l.startswith(b"HTTP/1.1 ") or l == b"<still open>"]
    print(b" | ".join(lines).decode())
chunk = b"10000\r\n" + b"}" * 0x10000 + b"\r\n"
exchange(b"POST /rest/item HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
         lambda s: s.sendall(chunk) is None)
# An announced body over the cap, then a request of its own.
body = b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n" * 100000
sent = []
def once(s):
    if sent:
        return False
    sent.append(1)
    s.sendall(body + b"GET /after HTTP/1.1\r\nHost: x\r\n\r\n")
    return False
exchange(b"POST /rest/item HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body), once)
)",
                                                 server.port);
    EXPECT_EQ("HTTP/1.1 413 Request Entity Too Large\nHTTP/1.1 413 Request Entity Too Large\n", output);
    // An absence cannot be waited for as waitLog waits for a line, so the log is flushed before it
    // is searched.
    env.flushLog();
    EXPECT_TRUE(env.logsWith("/smuggled").empty());
    EXPECT_TRUE(env.logsWith("/after").empty());
}

TEST_F(ContentCodingTest, AnUnchangedAnswerIsNotModifiedForItsEntityTag) {
    // The pause lets the timestamp in the body change; equal tags for the two differing bodies
    // show that the tag leaves it out.
    const std::string output = RunPythonWithPort(R"(
import http.client, json, time
c = http.client.HTTPConnection("::1", PORT, timeout=20)
def get(headers={}, method="GET"):
    c.request(method, "/rest/element", headers=headers)
    r = c.getresponse()
    return r.status, r.getheader("ETag"), r.read()
status, tag, body = get()
time.sleep(0.01)
status2, tag2, body2 = get()
print(status, status2, tag == tag2, json.loads(body)["timestamp"] != json.loads(body2)["timestamp"])
print(get({"If-None-Match": tag})[0:2] == (304, tag), len(get({"If-None-Match": tag})[2]))
print(get({"If-None-Match": str(int(tag) + 1)})[0])
print(get({"If-None-Match": '"%s"' % tag})[0])
print(get({"If-None-Match": tag}, "HEAD")[0])
print(get({"If-None-Match": tag}, "POST")[0])
print(tag.isdigit())
)",
                                                 server.port);
    // A matching tag gives 304 with the same ETag and no body. A tag one higher gives the full
    // 200, and so does the quoted form, which fails to parse. With the matching tag, HEAD gives
    // 304 and POST 412.
    EXPECT_EQ("200 200 True True\nTrue 0\n200\n200\n304\n412\nTrue\n", output);
    EXPECT_TRUE(env.waitLog("Parsing of HTTP header field \"If-None-Match\" failed. Content: \""));
    EXPECT_TRUE(env.waitLog("HTTP Cache Requests are only allowed for GET and HEAD requests."));
}

TEST(HTTPCacheHandlerTest, TagsAreAdler32InPlainDecimal) {
    HostEnvironment env;
    // The low half is 1 plus the byte values of "Wikipedia", 920 or 0x398; the high half adds up
    // the running sums, 4582 or 0x11E6.
    EXPECT_EQ(0x11E60398u, Ornal::Net::HTTPCacheHandler::calculateETag(std::string("Wikipedia")));
    // Standard Adler-32 gives 1 for no bytes, but 0 is expected here for an empty string, a null
    // pointer even with length 3, and a null object.
    EXPECT_EQ(0u, Ornal::Net::HTTPCacheHandler::calculateETag(std::string()));
    EXPECT_EQ(0u, Ornal::Net::HTTPCacheHandler::calculateETag(nullptr, 3));
    EXPECT_EQ(0u, Ornal::Net::HTTPCacheHandler::calculateETag(Poco::SharedPtr<Poco::JSON::Object>()));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_DELETE, "/");
    Poco::Net::HTTPResponse response;
    // The check goes by the header's presence, not the method: even a DELETE passes once
    // If-None-Match is set.
    EXPECT_FALSE(Ornal::Net::HTTPCacheHandler::checkRequestHeader(request));
    request.set("If-None-Match", "1");
    EXPECT_TRUE(Ornal::Net::HTTPCacheHandler::checkRequestHeader(request));
    Ornal::Net::HTTPCacheHandler::insertETag(response, 0);
    EXPECT_EQ("0", response.get("ETag"));
    EXPECT_TRUE(env.waitLog("ETag with value 0 added to HTTP header!"));
}

}  // namespace
}  // namespace ornal_net_test
