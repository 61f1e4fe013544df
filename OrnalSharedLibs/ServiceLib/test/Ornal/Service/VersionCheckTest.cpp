// The API version check: parsing of version texts, reading the version out
// of an Accept header, and the compatibility rule (same major and minor,
// requested patch at most the offered one). The last test sends real requests
// from python3's http.client to a server on loopback, so that header names,
// repeated headers and the request object are those of a real exchange.

#include "Ornal/Service/VersionCheck.h"

#include "VersionCheckTestSupport.h"
#include "lumo_test/TestSupport.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Ornal::Service::VersionCheck;

using ornal_service_test::HeaderOnlyRequest;

// Builds the media type that carries a version: "1.4.0" becomes
// "application/vnd.ornal.v1.4.0+json". The text is not checked, which lets the tests below also
// ask for malformed or oversized versions.
std::string Versioned(const std::string& version) { return "application/vnd.ornal.v" + version + "+json"; }

// Compares the return value for every row, but the parsed fields only where parsing should
// succeed, so nothing is laid down about the output after a refusal.
TEST(VersionCheckTest, VersionTextsParseOnlyAsThreeUnsignedNumbers) {
    struct Case {
        std::string text;
        bool parses;
        VersionCheck::VersionTuple expected;
    };
    // A single trailing dot is tolerated, yet a fourth number, an empty part, a sign or a leading
    // letter is not. 4294967295 is the largest 32-bit unsigned value; one more must be refused
    // rather than wrap around to 0, which would make 4294967296.0.0 pass as 0.0.0.
    const std::vector<Case> cases = {
        {"1.2.3", true, {1, 2, 3}},
        {"1.2.3.", true, {1, 2, 3}},
        {"0.0.0", true, {0, 0, 0}},
        {"4294967295.0.1", true, {4294967295u, 0, 1}},
        {"1..3", false, {}},
        {"1.2", false, {}},
        {"", false, {}},
        {"1.2.3.4", false, {}},
        {"1.2.x", false, {}},
        {"-1.2.3", false, {}},
        {"4294967296.0.0", false, {}},
        {"v1.2.3", false, {}},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that fields left by an earlier row cannot make a later one
        // pass.
        VersionCheck::VersionTuple out;
        EXPECT_EQ(VersionCheck::parseVersionString(c.text, out), c.parses) << c.text;
        if (c.parses) {
            EXPECT_EQ(out.major, c.expected.major) << c.text;
            EXPECT_EQ(out.minor, c.expected.minor) << c.text;
            EXPECT_EQ(out.patch, c.expected.patch) << c.text;
        }
    }
}

// Runs each row through both overloads, the one for plain strings and the one for shared pointers,
// so that the two cannot drift apart in their answers.
TEST(VersionCheckTest, ServiceServesItsMajorAndMinorVersionUpToItsPatchLevel) {
    struct Case {
        // Each string is one Accept field of the request: an empty vector sends none, and two
        // entries repeat the header.
        std::vector<std::string> accept;
        std::string serviceVersion;
        bool accepted;
    };
    // With a service at 1.4.2, a request for 1.4.1 passes because patch 1 is not above 2, while
    // 1.4.3 fails. The minor number must be equal, not merely lower, so 1.3.0 is refused by a
    // service at 1.4.0. A request that names no version passes whatever the service offers.
    const std::vector<Case> cases = {
        {{}, "1.4.0", true},
        {{"application/json"}, "1.4.0", true},
        {{Versioned("1.4.0")}, "1.4.0", true},
        {{Versioned("1.4.1")}, "1.4.0", false},
        {{Versioned("1.3.0")}, "1.4.0", false},
        {{Versioned("2.4.0")}, "1.4.0", false},
        {{Versioned("1.4.0")}, "1.4.2", true},
        {{Versioned("1.4.1")}, "1.4.2", true},
        {{Versioned("1.4.2")}, "1.4.2", true},
        {{Versioned("1.4.3")}, "1.4.2", false},
        // The versioned media type decides wherever it stands; of two, the first.
        {{"application/json, " + Versioned("1.4.0")}, "1.4.0", true},
        {{"application/json, " + Versioned("2.0.0")}, "1.4.0", false},
        {{Versioned("1.4.0") + ", " + Versioned("2.0.0")}, "1.4.0", true},
        {{Versioned("2.0.0") + ", " + Versioned("1.4.0")}, "1.4.0", false},
        // Only the first Accept field is read.
        {{"application/json", Versioned("2.0.0")}, "1.4.0", true},
        // Upper case, or numbers that do not fit, name no version at all.
        {{"APPLICATION/VND.ORNAL.V2.0.0+JSON"}, "1.4.0", true},
        {{Versioned("99999999999.0.0")}, "1.4.0", true},
        // A service version that does not parse refuses every versioned request.
        {{Versioned("1.4.0")}, "1.4", false},
        {{Versioned("1.4.0")}, "v1.4.0", false},
        {{"application/json"}, "1.4", true},
        {{}, "v1.4.0", true},
    };
    for (const auto& c : cases) {
        HeaderOnlyRequest request(c.accept);
        // front() on an empty vector is undefined, hence the placeholder for rows without a
        // header. For repeated headers the label shows just the first field.
        const std::string label = (c.accept.empty() ? std::string("(none)") : c.accept.front()) + " / " + c.serviceVersion;
        EXPECT_EQ(VersionCheck::acceptedVersionMatches(request, std::vector<std::string>{c.serviceVersion}), c.accepted)
            << label;
        const VersionCheck::SharedVersionList shared{new std::string(c.serviceVersion)};
        EXPECT_EQ(VersionCheck::acceptedVersionMatches(request, shared), c.accepted) << label;
    }
}

// The number of offered versions matters only once a request names one. Plain and shared lists
// must behave alike: none raises a RuntimeException, two a NotImplementedException.
TEST(VersionCheckTest, ServiceListsWithoutOneVersionFailOnlyForVersionedRequests) {
    const std::vector<std::string> none;
    const std::vector<std::string> two{"1.4.0", "2.0.0"};
    const VersionCheck::SharedVersionList sharedNone;
    const VersionCheck::SharedVersionList sharedTwo{new std::string("1.4.0"), new std::string("2.0.0")};

    HeaderOnlyRequest unversioned({"application/json"});
    EXPECT_TRUE(VersionCheck::acceptedVersionMatches(unversioned, none));
    EXPECT_TRUE(VersionCheck::acceptedVersionMatches(unversioned, two));
    EXPECT_TRUE(VersionCheck::acceptedVersionMatches(unversioned, sharedNone));
    EXPECT_TRUE(VersionCheck::acceptedVersionMatches(unversioned, sharedTwo));

    // Version 1.4.0 is itself in the list of two, so the exception expected there shows that the
    // list is refused for its length before any entry is matched.
    HeaderOnlyRequest versioned({Versioned("1.4.0")});
    try {
        VersionCheck::acceptedVersionMatches(versioned, none);
        // Reached only if the call returns. An exception of a type not caught here leaves the test
        // body, and googletest reports that as a failure too.
        FAIL() << "no exception for an empty version list";
    } catch (const Poco::RuntimeException& e) {
        // The catch clause also takes classes derived from RuntimeException, so the class name is
        // compared to pin the exact type.
        EXPECT_STREQ(e.className(), Poco::RuntimeException().className());
        EXPECT_EQ(e.message(), "Service does not support any API versions");
        EXPECT_EQ(e.code(), 0);
    }
    try {
        VersionCheck::acceptedVersionMatches(versioned, two);
        FAIL() << "no exception for two versions";
    } catch (const Poco::NotImplementedException& e) {
        EXPECT_EQ(e.message(), "Handling of multiple API versions simultaneously not implemented");
    }
    EXPECT_THROW(VersionCheck::acceptedVersionMatches(versioned, sharedNone), Poco::RuntimeException);
    EXPECT_THROW(VersionCheck::acceptedVersionMatches(versioned, sharedTwo), Poco::NotImplementedException);

    // An unset shared entry is no version: refused, not dereferenced.
    const VersionCheck::SharedVersionList unset{Poco::SharedPtr<std::string>()};
    // The list has one entry, so it passes the length check that makes an empty list throw, and
    // the answer is a plain refusal instead of an exception.
    EXPECT_FALSE(VersionCheck::acceptedVersionMatches(versioned, unset));
}

TEST(VersionCheckTest, RefusalBodyIsTheVersionErrorObject) {
    // Compared as exact text, so a change in key order or spacing fails as well. CheckingHandler
    // below sends this text as its whole body.
    EXPECT_EQ(VersionCheck::msgVersionNotImplemented,
              "{\"type\":\"error\",\"code\":404,\"message\":\"Requested version not implemented\"}");
}

// Answers 200 or, as the callers do, 404 with the refusal text.
class CheckingHandler : public Poco::Net::HTTPRequestHandler {
public:
    // Plays a service at 1.4.2, the version against which the expected answers of the last test
    // are worked out. Status and content type have to be set before send(), which writes the
    // header and returns the body stream.
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        const bool accepted = VersionCheck::acceptedVersionMatches(request, std::vector<std::string>{"1.4.2"});
        response.setStatus(accepted ? Poco::Net::HTTPResponse::HTTP_OK : Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
        response.setContentType("text/plain");
        response.send() << (accepted ? std::string("served") : VersionCheck::msgVersionNotImplemented);
    }
};

class CheckingFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    // The server deletes the handler after the request, so each call must return a new one.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new CheckingHandler;
    }
};

TEST(VersionCheckTest, RealClientsHeadersAreReadWhateverTheCaseOfTheirName) {
    // Port 0 makes the system choose a free port; the script is given the real number, read back
    // from this socket.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    // The server takes ownership of the factory and the parameters, so neither is deleted here.
    Poco::Net::HTTPServer server(new CheckingFactory, socket, new Poco::Net::HTTPServerParams);
    server.start();

    // One keep-alive connection; each line: status and body of one request.
    const std::string script =
        "import http.client, sys\n"
        "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=60)\n"
        "def ask(headers):\n"
        "    c.putrequest('GET', '/svc/res', skip_accept_encoding=True)\n"
        "    for k, v in headers: c.putheader(k, v)\n"
        "    c.endheaders()\n"
        "    r = c.getresponse()\n"
        "    print(r.status, r.read().decode())\n"
        "ask([])\n"
        "ask([('accept', 'application/vnd.ornal.v1.4.1+json')])\n"
        "ask([('ACCEPT', 'application/vnd.ornal.v1.5.0+json')])\n"
        "ask([('Accept', 'text/html, application/vnd.ornal.v1.4.3+json;q=0.9')])\n";
    // The script reads its port from sys.argv[1], so a line put in front of it fills sys.argv by
    // hand, with an empty entry in the place of the program name.
    const std::string output =
        lumo_test::RunPython("import sys\nsys.argv = ['', '" + std::to_string(socket.address().port()) + "']\n" + script);
    // The output has been collected by now, so all four requests are answered before the server
    // stops.
    server.stop();

    // No header is served, and 1.4.1 is served as its patch is below 2. 1.5.0 fails on the minor
    // number and 1.4.3 on the patch. The last one also shows that the versioned type is found
    // behind text/html and with a q parameter attached; had it been overlooked, the request would
    // count as unversioned and get 200.
    EXPECT_EQ(output, "200 served\n"
                      "200 served\n"
                      "404 " + VersionCheck::msgVersionNotImplemented + "\n"
                      "404 " + VersionCheck::msgVersionNotImplemented + "\n");
}

}  // namespace
