// The REST transport against the Tolm server simulator over real loopback
// sockets: the request line and headers of every operation, the status
// mapping and its log lines, how answers become objects and responses, and
// how every failure of the exchange surfaces.

#include "tolm/ConfigManager.h"
#include "tolm/HttpAccess.h"
#include "tolm/TolmException.h"
#include "tolm/XObject.h"

#include "LogCapture.h"
#include "TolmSim.h"

#include "lumo_test/TestSupport.h"
#include "tolmutil/PocoHttpSession.h"
#include "tolmutil/PocoHttpSessionFactory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <thread>

namespace tolm {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Generic = XObject<XObjectDescriptor>;

// Set during static initialisation, before any test runs. Several tests have the peer reset or
// close a connection; a write to such a socket raises SIGPIPE, whose default action ends the whole
// process. Ignored, the write returns an error instead, which the session can report.
const bool kSigpipeIgnored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// Serves as the object factory wherever a test does not care about the type. It throws for JSON it
// cannot turn into an object, such as {"id": 5}, and the list tests rely on that.
std::unique_ptr<IXObject> makeGeneric(std::shared_ptr<tolmutil::JsonObject> json) {
    return std::make_unique<Generic>(json);
}

std::string header(const test::SeenRequest& request, const std::string& name) {
    for (const auto& h : request.headers) {
        if (Poco::icompare(h.first, name) == 0) {
            return h.second;
        }
    }
    return "<none>";
}

// Turns text into a JSON string literal by escaping quotes and backslashes: {"a"} becomes
// "{\"a\"}" with its outer quotes. Control characters pass through unescaped and would make the
// command invalid JSON, so the text must not contain line breaks.
std::string jsonText(const std::string& text) {
    std::string quoted;
    for (char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return "\"" + quoted + "\"";
}

// Each test gets its own simulator, configuration, session factory and access, so connection
// counts and recorded requests start at zero. Tests first tell the simulator what to answer, then
// call the access, then look at the response, the log and the requests seen.
class HttpAccessTest : public ::testing::Test {
protected:
    // The simulator comes up in the initialiser list because its base URI, with the port it got,
    // is needed for the configuration below.
    HttpAccessTest() : sim("/tolm/") {
        config = std::make_shared<ConfigManager>();
        config->getDefaultConfig().serverBaseUri.setValue(sim.baseUri());
        config->getDefaultConfig().serverBasePath.setValue("/tolm/");
        ConfigManager::ServiceConfig bare;
        // Gives the service "bare" targets without the closing slash: /tolm/bare/res, where "svc"
        // has /tolm/svc/res/.
        bare.separatorAfterResource.setValue(false);
        config->getServiceConfigs()["bare"] = bare;
        sessions = std::make_shared<tolmutil::PocoHttpSessionFactory>();
        factory = std::make_shared<HttpAccessFactory>(sessions);
        logs = std::make_shared<test::LogCapture>();
        // The factory returns the interface; the table of failing answers calls its operations on
        // an HttpAccess&, hence the cast.
        access = std::dynamic_pointer_cast<HttpAccess>(factory->createTpAccess("svc", config, logs));
    }

    // The next request of any method gets this answer.
    void script(const std::string& answer) {
        // Splices the answer into a command by dropping its opening brace: {"status": 404} becomes
        // {"cmd": "script", "method": "*", "status": 404}. The answer must therefore start with
        // the brace, without blanks before it, and have at least one member, or the comma before
        // it is left dangling. A "count" member makes the answer serve that many requests.
        sim.ok(R"({"cmd": "script", "method": "*", )" + answer.substr(1));
    }
    // A new response per call, so that a check sees only what that call recorded and nothing left
    // from an earlier one.
    std::shared_ptr<TolmResponse> fresh() { return std::make_shared<TolmResponse>(); }

    // Declared first and so destroyed last: the access and the session factory are gone before the
    // server they talk to.
    test::TolmSim sim;
    std::shared_ptr<ConfigManager> config;
    std::shared_ptr<tolmutil::PocoHttpSessionFactory> sessions;
    std::shared_ptr<HttpAccessFactory> factory;
    std::shared_ptr<test::LogCapture> logs;
    std::shared_ptr<HttpAccess> access;
};

// Names an element by id in resource "res". An id passed as "" counts as set and is refused with
// an exception, while a descriptor without setId is answered with 400.
XObjectDescriptor element(const std::string& id, const std::string& service = "svc") {
    XObjectDescriptor d(service, "res");
    d.setId(id);
    return d;
}

// Walks through a table of calls and compares what the server received, not what the calls
// returned. Each row must send exactly one request, because the loop waits for the request count
// to grow by one per row.
TEST_F(HttpAccessTest, EveryOperationSendsItsTargetAndHeadersByteForByte) {
    sim.ok(R"({"cmd": "resource", "service": "svc", "resource": "res", "elements": [{"id": "42", "name": "n"}]})");
    sim.ok(R"({"cmd": "services", "entries": [{"id": "1", "name": "svc", "uri": "/tolm/svc"}]})");
    auto bare = factory->createTpAccess("bare", config, logs);
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* line;
        const char* body;
    };
    // The filter and the limit go into the query in the order $limit=1&name=a%20b, with the blank
    // as %20. Both findFirst and readResource are given this descriptor and must produce the same
    // target.
    XObjectDescriptor search("svc", "res");
    search.setName("a b");
    search.setQueryOptionsLimit({}, QueryOptions::EXPAND_LEVEL_0, {}, {}, 1);
    // Used by a read and an update, to show that the paging limit ends up in the query of both.
    XObjectDescriptor limited = element("42");
    limited.getQueryOptions().setPagingLimit(3);
    XObjectDescriptor creating("svc", "res");
    creating.setName("new");
    // The id must leave no trace: the create goes to the resource, not to an element, and its body
    // is {"name":"new"} alone.
    creating.setId("ignored");
    XObjectDescriptor root;
    root.getQueryOptions().setFieldsFilter({"port"});
    XObjectDescriptor bareSearch("bare", "res");
    const std::vector<Case> cases = {
        {"root", [&] { access->readRoot(makeGeneric, XObjectDescriptor(), fresh()); }, "GET /tolm/ HTTP/1.1", ""},
        {"root with fields", [&] { access->readRoot(makeGeneric, root, fresh()); }, "GET /tolm/?$fields=port HTTP/1.1", ""},
        {"service", [&] { access->readService(makeGeneric, TolmServiceDescriptor("svc"), fresh()); },
         "GET /tolm/svc/ HTTP/1.1", ""},
        {"resolve", [&] { access->resolveService("svc", fresh()); }, "GET /tolm/svc/ HTTP/1.1", ""},
        {"resolve without separator", [&] { bare->resolveService("bare", fresh()); }, "GET /tolm/bare HTTP/1.1", ""},
        {"find first", [&] { access->findFirst(makeGeneric, search, fresh()); },
         "GET /tolm/svc/res/?$limit=1&name=a%20b HTTP/1.1", ""},
        {"read resource", [&] { access->readResource(makeGeneric, search, fresh()); },
         "GET /tolm/svc/res/?$limit=1&name=a%20b HTTP/1.1", ""},
        {"read resource without separator", [&] { bare->readResource(makeGeneric, bareSearch, fresh()); },
         "GET /tolm/bare/res HTTP/1.1", ""},
        {"get element ignores the filter", [&] { access->getElement(makeGeneric, element("42"), fresh()); },
         "GET /tolm/svc/res/42 HTTP/1.1", ""},
        {"get element with query", [&] { access->getElement(makeGeneric, limited, fresh()); },
         "GET /tolm/svc/res/42?$limit=3 HTTP/1.1", ""},
        {"create", [&] { access->createElement(creating, [](const std::string&) { return nullptr; }, fresh()); },
         "POST /tolm/svc/res/ HTTP/1.1", R"({"name":"new"})"},
        {"update", [&] { access->updateElement(limited, fresh()); }, "POST /tolm/svc/res/42?$limit=3 HTTP/1.1", "{}"},
        {"delete", [&] { access->deleteElement(element("42"), fresh()); }, "DELETE /tolm/svc/res/42 HTTP/1.1", ""},
        // Ids and names are path segments: nothing in them can climb out of
        // the resource, start a query or end the request line.
        {"id climbing up", [&] { access->deleteElement(element("../x"), fresh()); }, "DELETE /tolm/svc/res/..%2Fx HTTP/1.1", ""},
        {"id with query", [&] { access->deleteElement(element("a?b"), fresh()); }, "DELETE /tolm/svc/res/a%3Fb HTTP/1.1", ""},
        {"id with CR LF",
         [&] { access->getElement(makeGeneric, element("1 HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET /x"), fresh()); },
         "GET /tolm/svc/res/1%20HTTP%2F1.1%0D%0AX-Evil%3A%201%0D%0A%0D%0AGET%20%2Fx HTTP/1.1", ""},
        {"service name with slash", [&] { access->resolveService("a/../b", fresh()); }, "GET /tolm/a%2F..%2Fb/ HTTP/1.1", ""},
    };
    int seen = 0;
    for (const auto& c : cases) {
        try {
            c.call();
        } catch (const TolmException&) {
            // Some answers of the simulator do not fit the operation; the request is what counts here.
        }
        // Waits for this row's request before last() is read; otherwise last() could still be the
        // request of the row before.
        sim.waitRequests(++seen);
        const auto request = sim.last();
        EXPECT_EQ(request.line, c.line) << c.name;
        EXPECT_EQ(request.body, c.body) << c.name;
        // True if the line starts with POST, which create and update both use. Reads and the
        // delete carry Accept and no body headers, a POST the other way round.
        const bool post = request.line.rfind("POST", 0) == 0;
        EXPECT_EQ(header(request, "Accept"), post ? "<none>" : "application/json") << c.name;
        EXPECT_EQ(header(request, "Content-Type"), post ? "application/json" : "<none>") << c.name;
        // Computed from the expected body: {"name":"new"} gives 14 and the update's {} gives 2.
        // Requests without a body must not send the header at all, not even as 0.
        EXPECT_EQ(header(request, "Content-Length"), post ? std::to_string(std::string(c.body).size()) : "<none>")
            << c.name;
        EXPECT_EQ(header(request, "Host"), "127.0.0.1:" + std::to_string(sim.port())) << c.name;
    }
    // One keep-alive connection carried all of them.
    EXPECT_EQ(sim.accepted(), 1);
}

// "." and ".." hold no character that percent-encoding would change, so escaping cannot defuse
// them as it does "../x" in the test above; they have to be refused. An empty id would turn an
// element's target into that of its resource.
TEST_F(HttpAccessTest, RefusedSegmentsAndBasePathsNeverReachTheServer) {
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"dot dot id", [&] { access->deleteElement(element(".."), fresh()); }},
        {"dot id", [&] { access->updateElement(element("."), fresh()); }},
        {"empty id", [&] { access->getElement(makeGeneric, element(""), fresh()); }},
        {"dot dot resource", [&] { access->findFirst(makeGeneric, XObjectDescriptor("svc", ".."), fresh()); }},
        {"dot dot service", [&] { access->readService(makeGeneric, TolmServiceDescriptor(".."), fresh()); }},
    };
    for (const auto& c : cases) {
        try {
            c.second();
            ADD_FAILURE() << c.first << ": no exception";
        } catch (const TolmException& e) {
            // "unknown" is the reason for failures other than an unreadable answer; those carry
            // "JSONException".
            EXPECT_EQ(e.getReason(), "unknown") << c.first;
        }
    }
    // A base path is used as written and not as a segment to escape, so one with a blank or CR LF
    // cannot be repaired. Creating the access still succeeds; each operation on it then throws.
    config->getDefaultConfig().serverBasePath.setValue("/a b\r\n/");
    auto broken = factory->createTpAccess("svc", config, logs);
    EXPECT_THROW(broken->readRoot(makeGeneric, XObjectDescriptor(), fresh()), TolmException);
    EXPECT_THROW(broken->findFirst(makeGeneric, XObjectDescriptor("svc", "res"), fresh()), TolmException);
    // Covers every call above, those of the broken base path included: the exception comes before
    // anything is sent.
    EXPECT_TRUE(sim.requests().empty());
}

// The three operations that address one element need an id. Without one they neither throw nor
// connect: the caller finds 400 in the response, and the log stays empty because there was no
// exchange to report.
TEST_F(HttpAccessTest, MissingIdAnswers400WithoutARequest) {
    for (auto call : std::vector<std::function<void(std::shared_ptr<TolmResponse>)>>{
             [&](std::shared_ptr<TolmResponse> r) { access->getElement(makeGeneric, XObjectDescriptor("svc", "res"), r); },
             [&](std::shared_ptr<TolmResponse> r) { access->updateElement(XObjectDescriptor("svc", "res"), r); },
             [&](std::shared_ptr<TolmResponse> r) { access->deleteElement(XObjectDescriptor("svc", "res"), r); }}) {
        auto response = fresh();
        call(response);
        EXPECT_EQ(response->getStatusCode(), 400);
    }
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_TRUE(logs->lines().empty());
}

// Checks through resolveService that no status in the table raises an exception as long as the
// body is readable JSON. Callers therefore learn of a 404 or 500 from the response, not from a
// catch block.
TEST_F(HttpAccessTest, EveryStatusIsRecordedAndLoggedAtItsLevel) {
    using L = tolmutil::ILogger::LogLevel;
    struct Case {
        int sent;
        int recorded;
        L level;
        const char* text;
    };
    const std::vector<Case> cases = {
        {200, 200, L::Info, "HTTP Response: Status OK"},
        {201, 201, L::Info, "HTTP Response: Status CREATED"},
        {202, 202, L::Warning, "HTTP Response: Status HTTP_ACCEPTED"},
        {304, 304, L::Warning, "HTTP Response: Status HTTP_NOT_MODIFIED"},
        {307, 307, L::Info, "HTTP Response: Status HTTP_TEMPORARY_REDIRECT"},
        {400, 400, L::Error, "HTTP Response: Status HTTP_BAD_REQUEST"},
        {401, 401, L::Warning, "HTTP Response: Status HTTP_UNAUTHORIZED"},
        {403, 403, L::Error, "HTTP Response: Status HTTP_FORBIDDEN"},
        {404, 404, L::Error, "HTTP Response: Status HTTP_NOT_FOUND"},
        {408, 408, L::Error, "HTTP Response: Status HTTP_REQUEST_TIMEOUT"},
        {409, 409, L::Warning, "HTTP Response: Status HTTP_CONFLICT"},
        {410, 410, L::Warning, "HTTP Response: Status HTTP_GONE"},
        {429, 429, L::Warning, "HTTP Response: Status unknown code 429"},
        {500, 500, L::Warning, "HTTP Response: Status HTTP_INTERNAL_SERVER_ERROR"},
        {503, 503, L::Warning, "HTTP Response: Status HTTP_SERVICE_UNAVAILABLE"},
        {504, 504, L::Warning, "HTTP Response: Status HTTP_GATEWAY_TIMEOUT"},
        // Statuses the session has no name for keep their number.
        {501, 501, L::Warning, "HTTP Response: Status HTTP_NOT_IMPLEMENTED"},
        {302, 302, L::Warning, "HTTP Response: Status unknown code 302"},
    };
    for (const auto& c : cases) {
        // Emptied for each row, so that a line logged for an earlier status cannot satisfy this
        // one.
        logs->clear();
        // HTTP allows no body in a 304, so that row is scripted without JSON and its common fields
        // are not checked.
        const bool bodyless = c.sent == 304;
        script(R"({"status": )" + std::to_string(c.sent) +
               (bodyless ? std::string("}") : R"(, "json": {"status": "S", "message": "M", "timestamp": 17}})"));
        auto response = fresh();
        access->resolveService("svc", response);
        EXPECT_EQ(response->getStatusCode(), c.recorded) << c.sent;
        EXPECT_TRUE(logs->has(c.level, c.text)) << c.sent;
        if (!bodyless) {
            // An assertion and not an expectation, since the lines after it dereference optional
            // fields.
            ASSERT_TRUE(response->getMessage()) << c.sent;
            EXPECT_EQ(*response->getMessage(), "M");
            EXPECT_EQ(*response->getStatus(), "S");
            EXPECT_EQ(*response->getTimestamp(), 17);
        }
    }
    EXPECT_EQ(logs->facilities().front(), "HTTPAccess svc");
}

// A field of the wrong type is treated as absent and not converted: the number 5 is no status
// text, the string "9" no timestamp, and null no paging. The fields next to them are still taken.
// The 404 without a data list gives an empty result, not an exception.
TEST_F(HttpAccessTest, CommonFieldsAreTakenOnlyWithTheirTypes) {
    script(R"({"status": 404, "json": {"status": 5, "timestamp": "9", "paging": null, "event": "e", "type": "t", "service": "s"}})");
    auto response = fresh();
    EXPECT_TRUE(access->readResource(makeGeneric, XObjectDescriptor("svc", "res"), response).empty());
    EXPECT_FALSE(response->getStatus());
    EXPECT_FALSE(response->getTimestamp());
    EXPECT_FALSE(response->getPaging());
    EXPECT_EQ(*response->getEvent(), "e");
    EXPECT_EQ(*response->getType(), "t");
    EXPECT_EQ(*response->getService(), "s");
}

// With pages of two, the three elements give one page of a and b, total 3 and two pages (3 / 2
// rounded up). The single request at the end shows that the read stops at the first page; fetching
// the others is up to the caller.
TEST_F(HttpAccessTest, CollectionsBecomeObjectsInOrderWithTheirPaging) {
    sim.ok(R"({"cmd": "resource", "service": "svc", "resource": "res", "page_size": 2, "elements": [{"id": "a"}, {"id": "b"}, {"id": "c"}]})");
    auto response = fresh();
    int calls = 0;
    auto objects = access->readResource(
        [&](std::shared_ptr<tolmutil::JsonObject> json) {
            ++calls;
            // A factory that returns null keeps its place in the list, as opposed to one that
            // throws, whose element is left out. Callers must therefore expect null entries.
            return calls == 2 ? nullptr : makeGeneric(json);
        },
        XObjectDescriptor("svc", "res"), response);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0]->getId().getValue(), "a");
    EXPECT_EQ(objects[1], nullptr);
    ASSERT_TRUE(response->getPaging());
    EXPECT_EQ(response->getPaging()->total.getValue(), 3);
    EXPECT_EQ(response->getPaging()->totalPages.getValue(), 2);
    EXPECT_EQ(sim.requests().size(), 1u);

    calls = 0;
    auto first = access->findFirst(makeGeneric, XObjectDescriptor("svc", "res"), fresh());
    EXPECT_EQ(first->getId().getValue(), "a");
    // An empty list is a valid answer: the find returns null and the status stays 200, so null
    // alone does not mean failure.
    script(R"({"status": 200, "json": {"data": []}})");
    auto none = fresh();
    EXPECT_EQ(access->findFirst(makeGeneric, XObjectDescriptor("svc", "res"), none), nullptr);
    EXPECT_EQ(none->getStatusCode(), 200);
}

// A list answer's element that cannot be read (not an object, or one the
// factory cannot make) is left out with a warning; the others are read, and
// a find takes the first readable one. The read's response counts what was
// left out, for a caller that must know whether the list is whole.
TEST_F(HttpAccessTest, AListElementThatCannotBeReadIsLeftOutAndTheRestAreRead) {
    // Positions 0 and 3 are no objects and position 1 has an id of the wrong type, which makes
    // three left out. Positions 2 and 4 remain and become entries 0 and 1 of the result.
    sim.ok(R"({"cmd": "resource", "service": "svc", "resource": "res", "elements": [7, {"id": 5}, {"id": "a"}, null, {"id": "b"}]})");
    auto response = fresh();
    auto objects = access->readResource(makeGeneric, XObjectDescriptor("svc", "res"), response);
    EXPECT_EQ(response->getLeftOut(), 3u);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0]->getId().getValue(), "a");
    EXPECT_EQ(objects[1]->getId().getValue(), "b");
    // The warnings name the position in the server's list, not in the returned one, so they can be
    // matched with the raw answer.
    for (const char* index : {"left out element 0 ", "left out element 1 ", "left out element 3 "}) {
        EXPECT_TRUE(logs->has(tolmutil::ILogger::Warning, index)) << index;
    }
    // The same list makes the find pass over positions 0 and 1 before it reaches "a".
    auto first = access->findFirst(makeGeneric, XObjectDescriptor("svc", "res"), fresh());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getId().getValue(), "a");
}

// getElement accepts data as an object or as an array whose first entry is an object. Only that
// first entry counts: [3, {"id": "1"}] builds nothing, although a list read would skip the 3 and
// take the next one.
TEST_F(HttpAccessTest, ElementAnswerFormsOfGetElement) {
    // The status is the one left in the response after the call. An array without a usable first
    // entry leaves 0 even though the server sent 200, while null or absent data leaves 200; in
    // both cases the returned object is null.
    struct Case {
        const char* name;
        const char* json;
        bool built;
        int status;
        bool longer;
        bool missing;
    };
    const std::vector<Case> cases = {
        {"object", R"({"data": {"id": "1"}})", true, 200, false, false},
        {"array of two", R"({"data": [{"id": "1"}, {"id": "2"}]})", true, 200, true, false},
        {"empty array", R"({"data": []})", false, 0, false, true},
        {"number first", R"({"data": [3]})", false, 0, false, true},
        {"number then object", R"({"data": [3, {"id": "1"}]})", false, 0, true, true},
        {"null", R"({"data": null})", false, 200, false, false},
        {"no data", R"({"status": "x"})", false, 200, false, false},
    };
    for (const auto& c : cases) {
        logs->clear();
        script(R"({"status": 200, "json": )" + std::string(c.json) + "}");
        auto response = fresh();
        int calls = 0;
        auto object = access->getElement(
            [&](std::shared_ptr<tolmutil::JsonObject> json) {
                ++calls;
                return makeGeneric(json);
            },
            element("1"), response);
        EXPECT_EQ(object != nullptr, c.built) << c.name;
        // The factory runs once or not at all, so a second array entry is never built and then
        // thrown away.
        EXPECT_EQ(calls, c.built ? 1 : 0) << c.name;
        EXPECT_EQ(response->getStatusCode(), c.status) << c.name;
        EXPECT_EQ(logs->has(tolmutil::ILogger::Error, "array provided with more than one elemnt using only first element!"),
                  c.longer)
            << c.name;
        EXPECT_EQ(logs->has(tolmutil::ILogger::Error, "array provided without element!"), c.missing) << c.name;
        EXPECT_TRUE(logs->has(tolmutil::ILogger::Info, "HttpAccess getElement: request: /tolm/svc/res/1")) << c.name;
    }
}

// One row of the table below. The call takes the access and the response as parameters, so the
// rows need not capture the fixture. The message names the operation, the reason says whether
// reading the JSON failed, and the status is what the response holds after the throw.
struct Failure {
    const char* name;
    const char* answer;
    std::function<void(HttpAccess&, std::shared_ptr<TolmResponse>)> call;
    const char* message;
    const char* reason;
    int status;
};

// An exception does not wipe the response: the status is recorded before the body is read, so the
// caller can still see the 201 or 404 behind a "JSONException". The empty factory fails the whole
// find with "unknown"; it is not treated as an element that could not be made.
TEST_F(HttpAccessTest, AnswersThatDoNotFitBecomeTolmExceptions) {
    const std::vector<Failure> cases = {
        {"201 without Location", R"({"status": 201, "json": {"status": "created"}})",
         [](HttpAccess& a, std::shared_ptr<TolmResponse> r) {
             a.createElement(XObjectDescriptor("svc", "res"), [](const std::string&) { return nullptr; }, r);
         },
         "createElement failed", "unknown", 201},
        {"201 with Location and empty body", R"({"status": 201, "headers": {"Location": "/tolm/svc/res/9"}, "body": ""})",
         [](HttpAccess& a, std::shared_ptr<TolmResponse> r) {
             a.createElement(XObjectDescriptor("svc", "res"), [](const std::string&) { return nullptr; }, r);
         },
         "createElement failed", "JSONException", 201},
        {"HTML 404", R"({"status": 404, "fault": "html"})",
         [](HttpAccess& a, std::shared_ptr<TolmResponse> r) { a.findFirst(makeGeneric, XObjectDescriptor("svc", "res"), r); },
         "find first failed", "JSONException", 404},
        {"HTML 404 on a read", R"({"status": 404, "fault": "html"})",
         [](HttpAccess& a, std::shared_ptr<TolmResponse> r) { a.readRoot(makeGeneric, XObjectDescriptor(), r); },
         "read failed", "JSONException", 404},
        {"300 with empty body", R"({"status": 300, "body": ""})",
         [](HttpAccess& a, std::shared_ptr<TolmResponse> r) { a.resolveService("svc", r); }, "read failed",
         "JSONException", 300},
        {"data object in findFirst", R"({"status": 200, "json": {"data": {"id": "1"}}})",
         [](HttpAccess& a, std::shared_ptr<TolmResponse> r) { a.findFirst(makeGeneric, XObjectDescriptor("svc", "res"), r); },
         "find first failed", "JSONException", 200},
        {"empty body of a 200", R"({"status": 200, "body": ""})",
         [](HttpAccess& a, std::shared_ptr<TolmResponse> r) { a.getElement(makeGeneric, element("1"), r); },
         "get Element failed", "JSONException", 200},
        {"empty body of a delete", R"({"status": 200, "body": ""})",
         [](HttpAccess& a, std::shared_ptr<TolmResponse> r) { a.deleteElement(element("1"), r); },
         "delete Element failed", "JSONException", 200},
        {"empty factory", R"({"status": 200, "json": {"data": [{"id": "1"}]}})",
         [](HttpAccess& a, std::shared_ptr<TolmResponse> r) { a.findFirst(nullptr, XObjectDescriptor("svc", "res"), r); },
         "find first failed", "unknown", 200},
    };
    for (const auto& c : cases) {
        script(c.answer);
        auto response = fresh();
        try {
            c.call(*access, response);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const TolmException& e) {
            EXPECT_EQ(e.getMessage(), c.message) << c.name;
            EXPECT_EQ(e.getReason(), c.reason) << c.name;
        }
        // Read after the catch block, which shows that the response stays usable once the
        // operation has thrown.
        EXPECT_EQ(response->getStatusCode(), c.status) << c.name;
    }
}

TEST_F(HttpAccessTest, CreatedElementIsBuiltFromItsLocation) {
    auto response = fresh();
    std::string location;
    XObjectDescriptor d("svc", "res");
    d.setName("fresh");
    // Registers an empty resource, so that the simulator has a place to create the element in and
    // answers with a Location.
    sim.ok(R"({"cmd": "resource", "service": "svc", "resource": "res", "elements": []})");
    auto object = access->createElement(
        d,
        [&](const std::string& at) {
            // The creator receives the Location header, not the body. The id exists only there, so
            // the object is built by copying a blank one with the id taken from that URI.
            location = at;
            auto made = std::make_unique<Generic>();
            return std::unique_ptr<IXObject>(made->copyWithIdFromUri(at));
        },
        response);
    ASSERT_TRUE(object);
    EXPECT_EQ(response->getStatusCode(), 201);
    EXPECT_EQ(response->getLocation().getValue(), location);
    EXPECT_THAT(location, HasSubstr("/tolm/svc/res/"));
    // A refused create with an empty body returns null without an exception, and the null creator
    // passed here is never called. The status is the caller's only sign of the conflict.
    script(R"({"status": 409, "body": ""})");
    auto conflict = fresh();
    EXPECT_EQ(access->createElement(d, nullptr, conflict), nullptr);
    EXPECT_EQ(conflict->getStatusCode(), 409);
    // An update accepts a 201 with an empty body and without Location, whereas a create throws for
    // either of them.
    script(R"({"status": 201, "body": ""})");
    EXPECT_NO_THROW(access->updateElement(element("1"), fresh()));
}

// On a 300 only the data list is read: status and message in the same body are ignored, and
// without a list no choices are set. An entry without fields still counts, so {"hostAddress": "h"}
// and {} give two choices, with absent fields printed as "invalid".
TEST_F(HttpAccessTest, MultipleChoicesAndRedirectsOfAResolve) {
    script(R"({"status": 300, "json": {"status": "ignored", "data": [{"hostAddress": "h"}, {}]}})");
    auto choices = fresh();
    access->resolveService("svc", choices);
    ASSERT_TRUE(choices->getMultipleChoices());
    ASSERT_EQ(choices->getMultipleChoices()->size(), 2u);
    EXPECT_EQ(choices->getMultipleChoices()->at(0).toString(),
              "MultipleChoice{hostAddress=h, versions=invalid,description=invalid}");
    EXPECT_FALSE(choices->getStatus());
    script(R"({"status": 300, "json": {"message": "no data"}})");
    auto without = fresh();
    access->resolveService("svc", without);
    EXPECT_FALSE(without->getMultipleChoices());
    EXPECT_FALSE(without->getMessage());
    // The target of the redirect is handed to the caller and not followed; the empty body does no
    // harm here, while a 300 with an empty body throws.
    script(R"({"status": 307, "headers": {"Location": "http://127.0.0.1:1/x/"}, "body": ""})");
    auto moved = fresh();
    access->resolveService("svc", moved);
    EXPECT_EQ(moved->getStatusCode(), 307);
    EXPECT_EQ(moved->getLocation().getValue(), "http://127.0.0.1:1/x/");
}

// Passes the line of the call, since a failure reported inside the function would name the same
// place for every caller. The preprocessor splits arguments at commas outside parentheses, so the
// lambda must have none there, for instance in a capture list such as [a, b].
#define expectFailure(call, message) expectFailureAt(__LINE__, call, message)
// Fits failures of the exchange only, because it insists on the reason "unknown". Unreadable
// answers have "JSONException" and belong in the table of failures above. An exception of another
// type is not caught and fails the test.
void expectFailureAt(int line, const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no exception at line " << line;
    } catch (const TolmException& e) {
        EXPECT_EQ(e.getMessage(), message);
        EXPECT_EQ(e.getReason(), "unknown");
    }
}

// The connection ends inside the answer's body: the GET goes once more on a
// new connection and fails when that answer is cut too; a DELETE does not.
TEST_F(HttpAccessTest, AnAnswerCutInsideItsBodyFailsAndAGetGoesOnceMore) {
    // The answer given when no scripted one is pending, so a GET that is repeated after one cut
    // answer finds element 1.
    sim.ok(R"({"cmd": "resource", "service": "svc", "resource": "res", "elements": [{"id": "1"}]})");
    const XObjectDescriptor res("svc", "res");
    struct Case {
        const char* what;
        std::string cut;  // a script answer, without count
    };
    // Both bodies break off after the nine bytes {"data":[ and differ in how the client can
    // notice. The chunked one delivers its chunk of 9 but never the closing chunk of size 0; the
    // other announces 40 bytes and ends 31 short.
    const std::vector<Case> cases{
        {"chunked, before the last chunk",
         R"("status": 200, "fault": "no_length", "headers": {"Transfer-Encoding": "chunked"}, )"
         R"("body": "9\r\n{\"data\":[\r\n")"},
        {"short of its Content-Length",
         R"("status": 200, "fault": "no_length", "headers": {"Content-Length": "40"}, "body": "{\"data\":[")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew before each step, so that the checks count only the requests of that step.
        auto before = sim.requests().size();
        // One cut answer: the first attempt uses it up and the second gets the resource, which
        // makes two requests and a result.
        script("{" + std::string(c.cut) + R"(, "count": 1})");
        auto found = access->findFirst(makeGeneric, res, fresh());
        EXPECT_TRUE(found && found->getId().getValue() == "1");
        EXPECT_EQ(sim.requests().size(), before + 2);
        before = sim.requests().size();
        // Two cut answers: the second attempt fails as well, and the count of two shows that there
        // is no third.
        script("{" + std::string(c.cut) + R"(, "count": 2})");
        expectFailure([&] { access->findFirst(makeGeneric, res, fresh()); }, "find first failed");
        EXPECT_EQ(sim.requests().size(), before + 2);
        before = sim.requests().size();
        // The server may have carried out the DELETE before the connection broke, so it is not
        // repeated: one request, and the failure goes to the caller.
        script("{" + std::string(c.cut) + R"(, "count": 1})");
        expectFailure([&] { access->deleteElement(element("1"), fresh()); }, "delete Element failed");
        EXPECT_EQ(sim.requests().size(), before + 1);
    }
}

TEST_F(HttpAccessTest, BrokenExchangesFailAndTheNextRequestWorks) {
    sim.ok(R"({"cmd": "resource", "service": "svc", "resource": "res", "elements": [{"id": "1"}]})");
    const XObjectDescriptor res("svc", "res");
    // Sends an ordinary find to show that the access has recovered from the step just named. The
    // exception is caught and reported here, so that the later steps still run.
    auto works = [&](const char* after) {
        try {
            auto found = access->findFirst(makeGeneric, res, fresh());
            EXPECT_TRUE(found && found->getId().getValue() == "1") << after;
        } catch (const TolmException& e) {
            ADD_FAILURE() << after << ": " << e.what();
        }
    };
    // Opens the keep-alive connection, so that the first fault hits a session already in use.
    works("start");
    // Reset mid-answer, twice: the GET went twice and failed; the next works.
    script(R"({"status": 200, "fault": "reset", "count": 2, "json": {"data": [{"id": "1"}]}})");
    expectFailure([&] { access->findFirst(makeGeneric, res, fresh()); }, "find first failed");
    works("reset");
    // A DELETE cut off is not sent again.
    const auto deletesBefore = sim.requests().size();
    script(R"({"status": 200, "fault": "close", "json": {"status": "OK"}})");
    expectFailure([&] { access->deleteElement(element("1"), fresh()); }, "delete Element failed");
    EXPECT_EQ(sim.requests().size(), deletesBefore + 1);
    // Closed without an answer: a GET goes once more on a new connection,
    // and fails when that one is closed too.
    script(R"({"status": 200, "fault": "close", "json": {"data": []}})");
    // The closing answer meets the find inside works(), whose first attempt is lost and whose
    // second reads the resource.
    works("one close");
    script(R"({"status": 200, "fault": "close", "count": 2, "json": {"data": []}})");
    expectFailure([&] { access->findFirst(makeGeneric, res, fresh()); }, "find first failed");
    works("two closes");
    // The server closes a connection idle after its answer; the next
    // request goes out on a new one.
    script(R"({"status": 200, "idle_close_ms": 50, "json": {"data": [{"id": "1"}]}})");
    // This find is served by the scripted answer itself, after which the simulator closes the
    // connection once it has been idle for 50 ms.
    works("scripted idle close");
    const int before = sim.accepted();
    // The simulator must have closed the connection before the next find. Without the wait, that
    // find could still go out on the old one and the count below would not hold.
    ASSERT_TRUE(lumo_test::WaitFor(
        [&] { return test::TolmSim::parse(sim.ok(R"({"cmd": "status"})"))->getArray("open")->size() == 0; }, 20s));
    works("idle close");
    // Exactly one more: the find after the idle close took one new connection and did not lose
    // another on the way.
    EXPECT_EQ(sim.accepted(), before + 1);
    // Refused connections.
    sim.ok(R"({"cmd": "refuse", "on": true})");
    // Refusing affects new connections only. The one kept from the last find has to be dropped as
    // well, or the next request would simply travel on it.
    sim.ok(R"({"cmd": "drop"})");
    ASSERT_TRUE(lumo_test::WaitFor(
        [&] { return test::TolmSim::parse(sim.ok(R"({"cmd": "status"})"))->getArray("open")->size() == 0; }, 20s));
    expectFailure([&] { access->findFirst(makeGeneric, res, fresh()); }, "find first failed");
    // Has to be switched off before works(), which needs a new connection after the drop.
    sim.ok(R"({"cmd": "refuse", "on": false})");
    works("refused");
}

TEST_F(HttpAccessTest, AStalledServerHoldsTheRequestOnlyUntilItGivesUp) {
    // It is asked twice: a connection closed without answer takes a GET once more.
    script(R"({"status": 200, "fault": "stall", "stall_ms": 1500, "count": 2, "json": {"data": []}})");
    // Two stalls of 1500 ms make about 3 seconds; the 30 seconds below are a wide upper bound that
    // holds on a slow machine too.
    const auto start = std::chrono::steady_clock::now();
    expectFailure([&] { access->findFirst(makeGeneric, XObjectDescriptor("svc", "res"), fresh()); }, "find first failed");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(HttpAccessTest, AnAnswerBodyBeyondTheLimitFailsAndDropsTheConnection) {
    // Valid JSON with an empty list, so that nothing but its size can make it fail. The padding
    // alone fills the limit and the text around it adds 23 bytes, which makes 16777239 in all.
    const std::string big = R"({"data": [], "pad": ")" + std::string(HttpAccess::MAX_ANSWER_BODY_BYTES, 'x') + "\"}";
    sim.ok(R"({"cmd": "script", "method": "*", "status": 200, "body": )" + jsonText(big) + "}");
    const auto start = std::chrono::steady_clock::now();
    try {
        access->findFirst(makeGeneric, XObjectDescriptor("svc", "res"), fresh());
        ADD_FAILURE() << "no exception";
    } catch (const TolmException& e) {
        // The limit is 16 * 1024 * 1024 bytes. The text is looked for in what(), as the plain
        // message names only the operation.
        EXPECT_THAT(e.what(), HasSubstr("answer body exceeds 16777216 bytes"));
    }
    std::cout << "[ FIGURE   ] the exchange up to the size limit took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms" << std::endl;
    sim.ok(R"({"cmd": "resource", "service": "svc", "resource": "res", "elements": [{"id": "1"}]})");
    EXPECT_TRUE(access->findFirst(makeGeneric, XObjectDescriptor("svc", "res"), fresh()));
    // One connection for the oversized answer and one for the find after it. The first cannot be
    // kept, because the unread rest of the body would be taken for the next answer. A repeated GET
    // would have shown up as a third.
    EXPECT_EQ(sim.accepted(), 2);
}

// Disconnects the service while another thread is in the middle of a read on the same session.
// Both must come to an end, and the access must work afterwards.
TEST_F(HttpAccessTest, RemoveSessionDuringAnExchangeWaitsForIt) {
    sim.ok(R"({"cmd": "resource", "service": "svc", "resource": "res", "elements": [{"id": "1"}]})");
    script(R"({"status": 200, "fault": "stall", "stall_ms": 20000, "json": {"data": [{"id": "1"}]}})");
    // Whether the read succeeds or fails is left open, so a TolmException becomes false here and
    // does not surface from get().
    auto reading = std::async(std::launch::async, [&] {
        try {
            return access->findFirst(makeGeneric, XObjectDescriptor("svc", "res"), fresh()) != nullptr;
        } catch (const TolmException&) {
            return false;
        }
    });
    // Makes sure that the request has reached the server and the exchange is under way; without it
    // the removal might run before the read has started.
    sim.waitRequests(1);
    // On a thread of its own, because the call may block until the exchange is over, and the
    // release below has to be sent from here in the meantime.
    auto removing = std::async(std::launch::async, [&] { factory->serviceDisconnected("svc", config); });
    // Ends the stall of 20000 ms early. If this line is not reached, the stall still runs out by
    // itself, so the futures, whose destructors wait for their threads, do not block for good.
    sim.ok(R"({"cmd": "release"})");
    ASSERT_EQ(removing.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
    reading.get();
    // A new session serves the next request.
    EXPECT_TRUE(access->findFirst(makeGeneric, XObjectDescriptor("svc", "res"), fresh()));
}

// The number of accepted connections tells whether a session was kept: a removed session makes the
// next find connect again, a kept one does not.
TEST_F(HttpAccessTest, FactoryRemovesTheSessionOfADisconnectedServiceUnlessToldNot) {
    sim.ok(R"({"cmd": "resource", "service": "svc", "resource": "res", "elements": [{"id": "1"}]})");
    const XObjectDescriptor res("svc", "res");
    access->findFirst(makeGeneric, res, fresh());
    factory->serviceDisconnected("svc", config);
    access->findFirst(makeGeneric, res, fresh());
    EXPECT_EQ(sim.accepted(), 2);
    // From here on a disconnect leaves the session alone, so the find below reuses connection two.
    // With removal off, a null configuration is accepted as well.
    factory->removeSessionOnServiceDisconnected(false);
    factory->serviceDisconnected("svc", config);
    factory->serviceDisconnected("svc", nullptr);
    access->findFirst(makeGeneric, res, fresh());
    EXPECT_EQ(sim.accepted(), 2);
    // A missing configuration or logger factory gives a null access and no exception, so callers
    // have to check the result.
    EXPECT_EQ(factory->createTpAccess("svc", nullptr, logs), nullptr);
    EXPECT_EQ(factory->createTpAccess("svc", config, nullptr), nullptr);
}

// Creating the access succeeds even for an address that no session can be made for. The failure
// comes with each operation, under that operation's own text, just like a broken connection.
TEST_F(HttpAccessTest, AnAddressWithoutSessionFailsAsAnExchange) {
    config->getDefaultConfig().serverBaseUri.setValue("https://127.0.0.1:1");
    auto secure = factory->createTpAccess("svc", config, logs);
    expectFailure([&] { secure->findFirst(makeGeneric, XObjectDescriptor("svc", "res"), fresh()); }, "find first failed");
    expectFailure([&] { secure->readRoot(makeGeneric, XObjectDescriptor(), fresh()); }, "read failed");
}

// Does without the fixture, whose simulator would be listening, and builds the access directly
// instead of through the factory.
TEST(HttpAccessRefusedTest, NobodyListeningFailsWithTheOperationsText) {
    auto config = std::make_shared<ConfigManager>();
    int port = 0;
    {
        // Lives only in this block: it obtains a free port and gives it up again at the closing
        // brace, so that a connection to that port is refused.
        test::TolmSim gone;
        port = gone.port();
    }
    config->getDefaultConfig().serverBaseUri.setValue("http://127.0.0.1:" + std::to_string(port));
    HttpAccess access("svc", config, std::make_shared<test::LogCapture>(), std::make_shared<tolmutil::PocoHttpSessionFactory>());
    expectFailure([&] { access.deleteElement(element("1"), std::make_shared<TolmResponse>()); }, "delete Element failed");
}

}  // namespace
}  // namespace tolm

namespace tolm {
namespace {

TEST_F(HttpAccessTest, HeadersAreExactlyTheSessionsWithTheProcessUserAgent) {
    // The agent belongs to the process, not to the session. It is cleared right after the first
    // request, so the second one must go out without it, on the same access, and other tests do
    // not inherit it.
    tolmutil::PocoHttpSession::setUserAgent("tolm-client/1");
    access->deleteElement(element("1"), fresh());
    tolmutil::PocoHttpSession::clearUserAgent();
    XObjectDescriptor named("svc", "res");
    named.setName("n");
    access->createElement(named, [](const std::string&) { return nullptr; }, fresh());
    // Both requests must have been recorded before the list is copied, as the copy does not grow
    // afterwards.
    sim.waitRequests(2);
    const auto seen = sim.requests();
    ASSERT_EQ(seen.size(), 2u);
    std::vector<std::string> names;
    for (const auto& h : seen[0].headers) {
        // The host contains the simulator's port, which differs from run to run, so a placeholder
        // takes its place. The other headers are compared with their values.
        names.push_back(h.first + ": " + (h.first == "Host" ? "<host>" : h.second));
    }
    // Comparing whole lists fixes the order of the headers as well and fails on any additional
    // one.
    EXPECT_EQ(names, (std::vector<std::string>{"Accept: application/json", "User-Agent: tolm-client/1", "Host: <host>"}));
    names.clear();
    for (const auto& h : seen[1].headers) {
        names.push_back(h.first + ": " + (h.first == "Host" ? "<host>" : h.second));
    }
    // 12 is the length of {"name":"n"}. User-Agent is gone and Accept is not sent with a POST.
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type: application/json", "Content-Length: 12", "Host: <host>"}));
}

}  // namespace
}  // namespace tolm
