/*
 * Checks the codec purely in memory: the exact text it builds from its options, and the status,
 * header and body it takes from a response string. The table tests give each case a fresh object,
 * set options, then build or parse and compare whole strings. The others reuse one object for
 * several calls, because request options, the last built header and the last response all live in
 * it, and they pin down which of these a later call replaces or keeps. Refused requests and
 * unreadable status lines are also checked through the log.
 */
#include "yelvo_common/HttpProtocol.h"

#include "support/KelvardTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace yelvo_common {
namespace {

using ara::log::LogLevel;

class HttpProtocolTest : public kelvard_test::LoggedTest {};

TEST_F(HttpProtocolTest, BuildsGetPostAndPutWithTheHeadersInTheirFixedOrder) {
    // `request` is the full string the build returns, while `header` is what RequestHeader() gives
    // afterwards: the same text up to and including the blank line, without the payload.
    struct Case {
        std::string name;
        std::function<void(HttpProtocol&)> setup;
        std::function<std::string(HttpProtocol&)> build;
        std::string request;
        std::string header;
    };
    const std::vector<Case> cases = {
        {"post with host and payload",
         [](HttpProtocol& h) {
             // No content type is set, so text/html is expected as the default, and the length 3
             // is taken from the payload "abc".
             h.SetOption(HttpOption::kPath, "/x");
             h.SetOption(HttpOption::kHost, "h");
             h.SetOption(HttpOption::kPayload, "abc");
         },
         [](HttpProtocol& h) { return h.POST(); },
         "POST /x HTTP/1.1\r\nHost: h\r\nContent-Type: text/html\r\nContent-Length: 3\r\n\r\nabc",
         "POST /x HTTP/1.1\r\nHost: h\r\nContent-Type: text/html\r\nContent-Length: 3\r\n\r\n"},
        {"get with path only", [](HttpProtocol& h) { h.SetOption(HttpOption::kPath, "/p"); },
         [](HttpProtocol& h) { return h.GET(); },
         "GET /p HTTP/1.1\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n",
         "GET /p HTTP/1.1\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n"},
        {"put expects continue and keeps the payload back",
         [](HttpProtocol& h) {
             h.SetOption(HttpOption::kPath, "/p");
             // Content-Length announces the three bytes although the returned string ends at the
             // blank line. The owner sends them separately, from RequestPayload(), once the
             // interim answer is there.
             h.SetOption(HttpOption::kPayload, "abc");
         },
         [](HttpProtocol& h) { return h.PUT(); },
         "PUT /p HTTP/1.1\r\nContent-Type: text/html\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n",
         "PUT /p HTTP/1.1\r\nContent-Type: text/html\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"},
        {"put with the payload in the request",
         [](HttpProtocol& h) {
             h.SetOption(HttpOption::kPath, "/p");
             h.SetOption(HttpOption::kPayload, "abc");
             // This flag changes two things in a PUT together: the Expect header disappears and
             // the payload follows the header block directly.
             h.SetOption(HttpOption::kPayloadWithHeader);
         },
         [](HttpProtocol& h) { return h.PUT(); },
         "PUT /p HTTP/1.1\r\nContent-Type: text/html\r\nContent-Length: 3\r\n\r\nabc",
         "PUT /p HTTP/1.1\r\nContent-Type: text/html\r\nContent-Length: 3\r\n\r\n"},
        {"every header, authorization in post",
         [](HttpProtocol& h) {
             h.SetOption(HttpOption::kPath, "/a?b=c");
             h.SetOption(HttpOption::kHost, "backend.example:443");
             h.SetOption(HttpOption::kContentType, "application/x-protobuf");
             h.SetOption(HttpOption::kAccept, "application/x-protobuf; v=2");
             h.SetOption(HttpOption::kAuthorization, "Bearer tok.en-_~+/=");
             h.SetOption(HttpOption::kConnection, "close");
             // The payload may hold NUL and line ends, unlike the header values. Its own blank
             // line must not shift the end of RequestHeader(), and the explicit length 5 keeps the
             // leading NUL from emptying the string.
             h.SetOption(HttpOption::kPayload, std::string("\0\r\n\r\n", 5));
         },
         [](HttpProtocol& h) { return h.POST(); },
         std::string("POST /a?b=c HTTP/1.1\r\nHost: backend.example:443\r\nContent-Type: application/x-protobuf\r\n"
                     "Accept: application/x-protobuf; v=2\r\nAuthorization: Bearer tok.en-_~+/=\r\n"
                     "Connection: close\r\nContent-Length: 5\r\n\r\n") +
             std::string("\0\r\n\r\n", 5),
         "POST /a?b=c HTTP/1.1\r\nHost: backend.example:443\r\nContent-Type: application/x-protobuf\r\n"
         "Accept: application/x-protobuf; v=2\r\nAuthorization: Bearer tok.en-_~+/=\r\n"
         "Connection: close\r\nContent-Length: 5\r\n\r\n"},
        {"authorization never in put",
         [](HttpProtocol& h) {
             h.SetOption(HttpOption::kPath, "/p");
             // A valid token is accepted without an error, yet the PUT is built without an
             // Authorization line; the POST case above shows it being sent.
             h.SetOption(HttpOption::kAuthorization, "Bearer t");
             h.SetOption(HttpOption::kConnection, "keep-alive");
             h.SetOption(HttpOption::kAccept, "*/*");
         },
         [](HttpProtocol& h) { return h.PUT(); },
         "PUT /p HTTP/1.1\r\nContent-Type: text/html\r\nAccept: */*\r\nExpect: 100-continue\r\n"
         "Connection: keep-alive\r\nContent-Length: 0\r\n\r\n",
         "PUT /p HTTP/1.1\r\nContent-Type: text/html\r\nAccept: */*\r\nExpect: 100-continue\r\n"
         "Connection: keep-alive\r\nContent-Length: 0\r\n\r\n"},
        {"empty content type and length remove their headers",
         [](HttpProtocol& h) {
             h.SetOption(HttpOption::kPath, "/p");
             // An empty value leaves the header out instead of bringing back the default or the
             // computed length. The payload is still appended, so the request ends in "abc" with
             // no length announced.
             h.SetOption(HttpOption::kContentType, "");
             h.SetOption(HttpOption::kContentLength, "");
             h.SetOption(HttpOption::kPayload, "abc");
         },
         [](HttpProtocol& h) { return h.GET(); }, "GET /p HTTP/1.1\r\n\r\nabc", "GET /p HTTP/1.1\r\n\r\n"},
        {"a given content length is sent as it is",
         [](HttpProtocol& h) {
             h.SetOption(HttpOption::kPath, "/p");
             // A length given by the caller wins over the computed one and is not compared with
             // the payload: 17 goes out with three bytes.
             h.SetOption(HttpOption::kContentLength, "17");
             h.SetOption(HttpOption::kPayload, "abc");
         },
         [](HttpProtocol& h) { return h.POST(); },
         "POST /p HTTP/1.1\r\nContent-Type: text/html\r\nContent-Length: 17\r\n\r\nabc",
         "POST /p HTTP/1.1\r\nContent-Type: text/html\r\nContent-Length: 17\r\n\r\n"},
        {"out-of-range and mismatched options change nothing",
         [](HttpProtocol& h) {
             h.SetOption(HttpOption::kPath, "/p");
             // The values 0 and 11 match no option and must be ignored in both overloads.
             h.SetOption(static_cast<HttpOption>(0), "x");
             h.SetOption(static_cast<HttpOption>(11), "x");
             h.SetOption(static_cast<HttpOption>(0));
             h.SetOption(static_cast<HttpOption>(11));
             // kHost needs a value, so the call without one adds no header. The two flags below
             // take none: kPayloadWithHeader given "x" stays off, which shows in the Expect header
             // still being there.
             h.SetOption(HttpOption::kHost);
             h.SetOption(HttpOption::kPayloadWithHeader, "x");
             h.SetOption(HttpOption::kHeaderOnlyResponse, "x");
         },
         [](HttpProtocol& h) { return h.PUT(); },
         "PUT /p HTTP/1.1\r\nContent-Type: text/html\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n",
         "PUT /p HTTP/1.1\r\nContent-Type: text/html\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        HttpProtocol http;
        c.setup(http);
        // The build has to run before RequestHeader(), which returns the block left by the latest
        // build.
        EXPECT_EQ(c.build(http), c.request) << c.name;
        EXPECT_EQ(http.RequestHeader(), c.header) << c.name;
    }
}

TEST_F(HttpProtocolTest, OptionsStayUntilSetAgainAndDefaultsResetOnlyTheRequestOptions) {
    HttpProtocol http;
    http.SetOption(HttpOption::kPath, "/p");
    http.SetOption(HttpOption::kPayload, "abc");
    http.SetOption(HttpOption::kPayloadWithHeader);
    EXPECT_EQ(http.PUT(), "PUT /p HTTP/1.1\r\nContent-Type: text/html\r\nContent-Length: 3\r\n\r\nabc");
    // The same options serve a second build with another method. Here the flag makes no
    // difference, since a POST carries its payload anyway.
    EXPECT_EQ(http.POST(), "POST /p HTTP/1.1\r\nContent-Type: text/html\r\nContent-Length: 3\r\n\r\nabc");
    // Building does not use the payload up; an owner can still fetch it after the request string
    // was made.
    EXPECT_EQ(http.RequestPayload(), "abc");
    // Parsed before the reset, so the checks at the end can tell that status and body survive it.
    http.ParseResponse("HTTP/1.1 201 Created\r\n\r\nbody");
    http.SetDefaultValues();
    EXPECT_EQ(http.RequestPayload(), "");
    // The reset path is empty, which leaves two blanks in the request line. An empty path is not
    // refused; the default content type is back and the length is 0.
    EXPECT_EQ(http.GET(), "GET  HTTP/1.1\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(http.ResponseStatusCode(), 201);
    EXPECT_EQ(http.ResponsePayload(), "body");
}

// Path, host and token land in the request line and the headers: a value
// that could end a line or add a field is refused, and the build is empty.
TEST_F(HttpProtocolTest, RequestValuesThatCouldSplitTheRequestAreRefused) {
    struct Case {
        HttpOption option;
        std::string value;
    };
    // The authorization value must be two non-empty parts with exactly one blank between them:
    // "Bearer a b", "Bearer  t" and "Bearer " all fail, while "Bearer abc" passes further down.
    // Values with a NUL are built with an explicit length, as the literal alone would stop there.
    const std::vector<Case> refused = {
        {HttpOption::kPath, "/p HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET /q"},
        {HttpOption::kPath, "/p q"},
        {HttpOption::kPath, std::string("/p\0q", 4)},
        {HttpOption::kPath, "/p\tq"},
        {HttpOption::kPath, "/p\x7Fq"},
        {HttpOption::kHost, "h\r\nX: y"},
        {HttpOption::kHost, "h y"},
        {HttpOption::kHost, "h\n"},
        {HttpOption::kAuthorization, "Bearer t\r\nX: y"},
        {HttpOption::kAuthorization, "Bearer a b"},
        {HttpOption::kAuthorization, "Bearer  t"},
        {HttpOption::kAuthorization, " Bearer"},
        {HttpOption::kAuthorization, "Bearer "},
        {HttpOption::kAuthorization, std::string("Bearer t\0", 9)},
        {HttpOption::kConnection, "close\r\nX: y"},
        {HttpOption::kContentType, "a\nb"},
        {HttpOption::kAccept, "a\rb"},
        {HttpOption::kContentLength, "3\r\n"},
    };
    for (const Case& c : refused) {
        HttpProtocol http;
        // A valid path comes first, so in the cases for other options the refusal can only come
        // from the value under test.
        http.SetOption(HttpOption::kPath, "/ok");
        http.SetOption(c.option, c.value);
        // Cleared after the options are set, so the count below covers the builds alone.
        ClearLog();
        EXPECT_EQ(http.GET(), "") << c.value;
        EXPECT_EQ(http.POST(), "") << c.value;
        // PUT refuses a bad authorization value too, even though it would not send that header.
        EXPECT_EQ(http.PUT(), "") << c.value;
        EXPECT_EQ(http.RequestHeader(), "") << c.value;
        // One error for each of the three builds.
        EXPECT_EQ(Texts(LogLevel::kError).size(), 3U) << c.value;
    }
    // The counterpart with a well-formed token, so that a check refusing every authorization value
    // would not pass unnoticed.
    HttpProtocol http;
    http.SetOption(HttpOption::kPath, "/p");
    http.SetOption(HttpOption::kAuthorization, "Bearer abc");
    EXPECT_EQ(http.POST(), "POST /p HTTP/1.1\r\nContent-Type: text/html\r\nAuthorization: Bearer abc\r\n"
                           "Content-Length: 0\r\n\r\n");
}

TEST_F(HttpProtocolTest, ParsesStatusHeaderAndBody) {
    // `header` is expected without the blank line that ends it. `status` is 255 when the field
    // holds a number the codec does not list.
    struct Case {
        std::string name;
        std::string response;
        bool headerOnly;
        std::uint16_t status;
        std::string header;
        std::string payload;
    };
    // The status results fit a field of at most three characters after the first blank: "2001"
    // gives 200, and " 20x" is cut to " 20", a number that is not listed, hence 255. The body
    // starts behind the first blank line, so later ones belong to it. The binary case has length
    // 21: 19 bytes up to the body, then NUL and 0xff.
    const std::vector<Case> cases = {
        {"interim answer", "HTTP/1.1 100 Continue\r\n\r\n", false, 100, "HTTP/1.1 100 Continue", ""},
        {"ok with body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", false, 200,
         "HTTP/1.1 200 OK\r\nContent-Length: 2", "hi"},
        {"unknown status keeps the body", "HTTP/1.1 418 X\r\n\r\nteapot", false, 255, "HTTP/1.1 418 X", "teapot"},
        {"308 is not on the list", "HTTP/1.1 308 X\r\n\r\n", false, 255, "HTTP/1.1 308 X", ""},
        {"header only", "HTTP/1.1 200 OK\r\n\r\nbody", true, 200, "HTTP/1.1 200 OK", ""},
        {"separator inside the body", "HTTP/1.1 204 No\r\n\r\na\r\n\r\nb", false, 204, "HTTP/1.1 204 No",
         "a\r\n\r\nb"},
        {"binary body", std::string("HTTP/1.1 200 OK\r\n\r\n\0\xff", 21), false, 200, "HTTP/1.1 200 OK",
         std::string("\0\xff", 2)},
        {"limits of the list", "HTTP/1.1 505 V\r\n\r\n", false, 505, "HTTP/1.1 505 V", ""},
        {"two-digit status", "HTTP/1.1 20\r\n\r\n", false, 255, "HTTP/1.1 20", ""},
        {"signed status", "HTTP/1.1 -20\r\n\r\n", false, 255, "HTTP/1.1 -20", ""},
        {"digits cut after three", "HTTP/1.1 2001\r\n\r\n", false, 200, "HTTP/1.1 2001", ""},
        {"leading blank in the field", "HTTP/1.1  20x\r\n\r\n", false, 255, "HTTP/1.1  20x", ""},
    };
    for (const Case& c : cases) {
        HttpProtocol http;
        if (c.headerOnly) {
            // Has to be set before the parse. It suppresses only the body; status and header are
            // filled as usual.
            http.SetOption(HttpOption::kHeaderOnlyResponse);
        }
        http.ParseResponse(c.response);
        EXPECT_EQ(http.ResponseStatusCode(), c.status) << c.name;
        EXPECT_EQ(http.ResponseHeader(), c.header) << c.name;
        EXPECT_EQ(http.ResponsePayload(), c.payload) << c.name;
    }
}

TEST_F(HttpProtocolTest, IncompleteOrForeignResponseKeepsTheEarlierHeaderOrStatusAndDropsTheBody) {
    HttpProtocol http;
    http.ParseResponse("HTTP/1.1 201 Created\r\n\r\nfirst");
    ASSERT_EQ(http.ResponseStatusCode(), 201);

    // The text ends with a single line end, so the header block is incomplete. The status becomes
    // 4095 and the body is emptied, but the header of the earlier response remains.
    http.ParseResponse("HTTP/1.1 200 OK\r\nX: y\r\n");
    EXPECT_EQ(http.ResponseStatusCode(), 4095);
    EXPECT_EQ(http.ResponseHeader(), "HTTP/1.1 201 Created");
    EXPECT_EQ(http.ResponsePayload(), "");

    // Brings the status back to 201, so the next checks can show that it is left alone.
    http.ParseResponse("HTTP/1.1 201 Created\r\n\r\nagain");
    // The separator stands at the very start, so the header found is empty and replaces the old
    // one. With no status line to read, the status keeps its 201.
    http.ParseResponse("\r\n\r\nbody");
    EXPECT_EQ(http.ResponseStatusCode(), 201);
    EXPECT_EQ(http.ResponseHeader(), "");
    EXPECT_EQ(http.ResponsePayload(), "");

    // The header must begin with "HTTP"; finding it one character later does not count, so the 200
    // is not taken.
    http.ParseResponse("XHTTP/1.1 200 OK\r\n\r\nbody");
    EXPECT_EQ(http.ResponseStatusCode(), 201);
    EXPECT_EQ(http.ResponsePayload(), "");

    http.ParseResponse("");
    EXPECT_EQ(http.ResponseStatusCode(), 4095);

    // On an object that has parsed nothing before, the same rule leaves the initial status, which
    // is 0.
    HttpProtocol fresh;
    fresh.ParseResponse("SPDY 200\r\n\r\n");
    EXPECT_EQ(fresh.ResponseStatusCode(), 0);
}

// A status field that holds no number is an error the caller sees, not an
// exception that would escape its state machine.
TEST_F(HttpProtocolTest, StatusLineWithoutANumberGivesTheMalformedCode) {
    // The field is missing, a word, blank or a lone sign. In "OK 200" the later number is not
    // searched for. Compare "20" and "-20" in the table above, which are numbers and so give 255
    // instead.
    for (const std::string response : {"HTTP/1.1\r\n\r\nbody", "HTTP/1.1 OK 200\r\n\r\n", "HTTP/1.1 \r\n\r\n",
                                       "HTTP/1.1 +\r\n\r\n", "HTTP/1.1 - 1\r\n\r\n"}) {
        HttpProtocol http;
        // Without this, the message logged for an earlier response would satisfy the check for the
        // current one.
        ClearLog();
        http.ParseResponse(response);
        EXPECT_EQ(http.ResponseStatusCode(), HttpProtocol::kMalformedResponse) << response;
        EXPECT_EQ(http.ResponsePayload(), "") << response;
        EXPECT_TRUE(Logged(LogLevel::kError, "HttpProtocol: status line holds no status code")) << response;
    }
}

TEST_F(HttpProtocolTest, OneObjectCarriesAPutThroughItsInterimAndFinalAnswer) {
    HttpProtocol http;
    http.SetOption(HttpOption::kPath, "/register");
    http.SetOption(HttpOption::kPayload, "csr");
    // Kept to compare at the end: neither parse may disturb the request side.
    const std::string header = http.PUT();
    http.ParseResponse("HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(http.ResponseStatusCode(), 100);
    // The payload must outlast the interim answer, because this is the moment the owner sends it.
    EXPECT_EQ(http.RequestPayload(), "csr");
    // The second parse replaces the status 100 and the empty body without any reset in between.
    http.ParseResponse("HTTP/1.1 200 OK\r\n\r\ncert");
    EXPECT_EQ(http.ResponseStatusCode(), 200);
    EXPECT_EQ(http.ResponsePayload(), "cert");
    EXPECT_EQ(http.RequestHeader(), header);
}

}  // namespace
}  // namespace yelvo_common
