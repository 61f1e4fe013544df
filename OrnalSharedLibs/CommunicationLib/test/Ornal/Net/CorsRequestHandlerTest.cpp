/*
 * Sends hand-made preflights and plain requests to a running server and compares status, reason
 * and CORS headers with exact text. Each test configures the handler object that the fixture has
 * already given to the server, then passes Python calls to probe(), which appends them to the
 * shared script and returns what it printed. The test and the server hold the same object, so a
 * setting changed between two probes applies to the next request without a restart.
 */
#include "Ornal/Net/CorsRequestHandler.h"

#include "ServerTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace ornal_net_test {
namespace {

using Ornal::Net::CorsRequestHandler;

// Sends each request (method, origin, requested method, requested headers;
// None leaves a header out) and prints status, reason and the CORS headers.
const char* const kCorsProbe = R"(
import http.client
def probe(method, origin, want=None, headers=None):
    c = http.client.HTTPConnection("::1", PORT, timeout=20)
    h = {}
    if origin is not None: h["Origin"] = origin
    if want is not None: h["Access-Control-Request-Method"] = want
    if headers is not None: h["Access-Control-Request-Headers"] = headers
    c.request(method, "/", headers=h)
    r = c.getresponse()
    r.read()
    names = ("Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
             "Access-Control-Allow-Credentials", "Access-Control-Expose-Headers", "Vary")
    print(r.status, r.reason, "|", "; ".join("%s=%s" % (n.split("-")[-1], r.getheader(n)) for n in names if r.getheader(n) is not None))
)";

class CorsRequestHandlerTest : public ::testing::Test {
protected:
    CorsRequestHandlerTest() {
        cors = std::make_shared<CorsRequestHandler>();
        cors->setAllowedMethods({"GET", "HEAD"});
        server.handlers->cors = cors;
    }
    // The script prints only the last word of each header name, so Access-Control-Allow-Headers
    // and Access-Control-Expose-Headers both appear as "Headers", in that order. Calls must start
    // at the left margin, since they become top-level Python.
    std::string probe(const std::string& calls) {
        return RunPythonWithPort(std::string(kCorsProbe) + calls, server.port);
    }

    HostEnvironment env;
    RunningServer server;
    std::shared_ptr<CorsRequestHandler> cors;
};

// Without configured origins the server behaves as if CORS did not exist: a
// request is served whatever origin it names, and carries no CORS header, so
// a browser keeps the answer from a page of another origin; a preflight is
// refused, so the browser never sends what it asked for.
TEST_F(CorsRequestHandlerTest, WithoutConfiguredOriginsRequestsAreServedWithoutCorsHeaders) {
    EXPECT_EQ(
        "403 Origin not allowed | \n"
        "200 OK | \n"
        "200 OK | \n",
        probe(R"(
probe("OPTIONS", "http://evil.example", "GET")
probe("GET", "http://evil.example")
probe("GET", None)
)"));
    EXPECT_TRUE(env.waitLog("CORS preflight from origin http://evil.example refused: origin not allowed"));
}

TEST_F(CorsRequestHandlerTest, OnlyAConfiguredOriginWithAllowedMethodAndHeadersIsAnswered) {
    cors->setAllowedOrigin("http://app.local");
    cors->addAllowedHeader("X-SWID");
    cors->addAllowedHeader("Content-Type");
    // The lines follow the order of the probes. "x-swid" passes against the configured "X-SWID",
    // so case does not count, and the answer uses the configured spelling. An empty list of
    // requested headers gives 400 but still carries the origin and the methods. An origin that
    // merely begins with the allowed one gets no CORS header, so the whole value has to match. An
    // empty Origin is an error, unlike a missing one.
    EXPECT_EQ(
        "200 OK | Origin=http://app.local; Methods=GET, HEAD; Headers=X-SWID, Content-Type; Credentials=true; "
        "Headers=Location; Vary=Origin\n"
        "403 Origin not allowed | \n"
        "403 Method not allowed | \n"
        "403 Header not allowed | \n"
        "400 HTTP header field Access-Control-Request-Headers is empty | Origin=http://app.local; Methods=GET, HEAD; "
        "Vary=Origin\n"
        "400 Bad Request | \n"
        "200 OK | Origin=http://app.local; Headers=Location; Vary=Origin\n"
        "200 OK | \n"
        "400 HTTP header field Origin is empty | \n",
        probe(R"(
probe("OPTIONS", "http://app.local", "GET", "x-swid, content-type")
probe("OPTIONS", "http://evil.example", "GET")
probe("OPTIONS", "http://app.local", "PUT")
probe("OPTIONS", "http://app.local", "GET", "X-SWID, Authorization")
probe("OPTIONS", "http://app.local", "GET", "")
probe("OPTIONS", "http://app.local")
probe("GET", "http://app.local")
probe("GET", "http://app.local.evil.example")
probe("GET", "")
)"));
    EXPECT_TRUE(env.waitLog("CORS preflight from origin http://evil.example refused: origin not allowed"));
    EXPECT_TRUE(env.waitLog("No valid OPTION request to handle"));
}

TEST_F(CorsRequestHandlerTest, AnyOriginIsAnsweredOnlyWithoutCredentials) {
    cors->setAllowedOrigin("*");
    // Credentials are still on here, and browsers reject "*" for requests with credentials, so the
    // request is served without any CORS header.
    EXPECT_EQ("200 OK | \n", probe(R"(probe("GET", "http://app.local"))"));
    cors->setAllowedCredentials(false);
    // With credentials off, "*" is sent instead of the caller's origin. The answer is then the
    // same for every origin, and no Vary is expected. "Headers=Location" is the exposed header, as
    // no request header was allowed.
    EXPECT_EQ(
        "200 OK | Origin=*; Methods=GET, HEAD; Credentials=false; Headers=Location\n"
        "200 OK | Origin=*; Headers=Location\n",
        probe(R"(
probe("OPTIONS", "http://app.local", "HEAD")
probe("GET", "http://app.local")
)"));
}

}  // namespace
}  // namespace ornal_net_test
