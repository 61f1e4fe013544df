// The request handler base between a real Poco HTTP server on loopback and
// python3's http.client: requests cross onto the message worker, answers are
// framed so that one keep-alive connection carries HEAD, 204 and 304 answers
// in a row, entity-tag preconditions, methods without a handler, exceptions
// of a handler, and every queued client answered when the worker stops.

#include "Ornal/HttpRequestHandlerBase.h"

#include "Logging/LogCaptureTestSupport.h"
#include "Ornal/Util/MessageSync.h"
#include "Ornal/RequestHandlerTestSupport.h"
#include "lumo_test/TestSupport.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/NumberParser.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Poco::Net::HTTPResponse;

// What the handlers saw, and a gate that holds the worker in one request.
struct Record {
    // Guards the lists and both gate flags, which are touched by the thread running the handler
    // and by the test thread.
    std::mutex mutex;
    // Serves both directions: the handler announces that it is in the gate, and the test announces
    // that the gate is open. Waiters therefore test their own flag and signals go to all of them.
    std::condition_variable changed;
    std::vector<std::string> calls;  // "METHOD /path"
    // Runs parallel to calls: entry i tells whether call i ran on the message worker.
    std::vector<bool> onWorker;
    bool inGate = false;
    bool gateOpen = false;
    // Written once in SetUp before the server starts, so it is in place before the first request
    // can be noted.
    Poco::Thread::TID workerTid = 0;

    // Must be called on the thread that runs the handler, since it compares the current thread id
    // with the worker's.
    void note(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
        onWorker.push_back(Poco::Thread::currentTid() == workerTid);
        changed.notify_all();
    }
    // Returns a copy made under the lock, so a test can compare it while other requests may still
    // be noted.
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

// Answers by the first path segment: json/<name>, empty, status/<code>,
// throw/<poco|std|other>, gate.
class ScriptedHandler : public Ornal::HttpRequestHandlerBase {
public:
    ScriptedHandler(Ornal::Util::MessageSync& sync, Record& record)
        : HttpRequestHandlerBase(sync), m_record(record) {
        // The one origin the base accepts; the OPTIONS test sends this one and a different one.
        corsHandler().setAllowedOrigin("http://allowed.example");
    }

    // The four overrides differ only in the method name they pass to answer(). PUT and PATCH are
    // left out on purpose of the tests below, which expect 405 for them from the base.
    HTTPStatus processGetRequest(const Ornal::Command::HttpRequest& request, Ornal::Command::HttpResponse& response,
                                 const Poco::URI& uri, const PathSegments& segments) const override {
        return answer("GET", request, response, uri, segments);
    }
    HTTPStatus processHeadRequest(const Ornal::Command::HttpRequest& request, Ornal::Command::HttpResponse& response,
                                  const Poco::URI& uri, const PathSegments& segments) const override {
        return answer("HEAD", request, response, uri, segments);
    }
    HTTPStatus processPostRequest(const Ornal::Command::HttpRequest& request, Ornal::Command::HttpResponse& response,
                                  const Poco::URI& uri, const PathSegments& segments) const override {
        return answer("POST", request, response, uri, segments);
    }
    HTTPStatus processDeleteRequest(const Ornal::Command::HttpRequest& request, Ornal::Command::HttpResponse& response,
                                    const Poco::URI& uri, const PathSegments& segments) const override {
        return answer("DELETE", request, response, uri, segments);
    }

private:
    HTTPStatus answer(const std::string& method, const Ornal::Command::HttpRequest& request,
                      Ornal::Command::HttpResponse& response, const Poco::URI& uri,
                      const PathSegments& segments) const {
        // Noted before anything else, so a call that throws or waits in the gate is still
        // recorded. note() has released the mutex again by the time the gate branch locks it.
        m_record.note(method + " " + uri.getPath());
        // Both segments fall back to empty text, so a short path runs through to the plain 200 at
        // the end instead of reading past the segments.
        const std::string what = segments.empty() ? std::string() : segments[0];
        const std::string arg = segments.size() > 1 ? segments[1] : std::string();
        if (what == "json") {
            Poco::SharedPtr<Poco::JSON::Object> object(new Poco::JSON::Object);
            object->set("name", arg);
            object->set("body", request.getMessage());
            response.setDataFromObject(object);
            return HTTPResponse::HTTP_OK;
        }
        if (what == "stamped") {
            Poco::SharedPtr<Poco::JSON::Object> object(new Poco::JSON::Object);
            object->set("name", arg);
            // Each stamped answer gets a new number, 1000 then 1001 and so on, so two answers for
            // one path differ in nothing but this member.
            object->set("timestamp", static_cast<Poco::Int64>(m_stamp++));
            response.setDataFromObject(object);
            return HTTPResponse::HTTP_OK;
        }
        if (what == "status") {
            // Only the code is returned and no data is set, which leaves the body to the base:
            // "/status/404" comes back with the message "element not found".
            return static_cast<HTTPStatus>(Poco::NumberParser::parse(arg));
        }
        if (what == "throw") {
            // Data is set before the throw so that the test can see what becomes of a half-made
            // answer.
            response.setDataFromText("partial", "text/plain");
            if (arg == "poco") throw Poco::InvalidArgumentException("scripted");
            if (arg == "std") throw std::runtime_error("scripted");
            // An int is neither a Poco nor a standard exception, so it reaches only a handler that
            // catches everything.
            throw 42;
        }
        if (what == "gate") {
            // The wait below releases this lock while it sleeps. Otherwise the test could neither
            // read inGate nor set gateOpen, and the worker would stay blocked for good.
            std::unique_lock<std::mutex> lock(m_record.mutex);
            m_record.inGate = true;
            m_record.changed.notify_all();
            // Because the flag is tested before sleeping, a gate that was opened early lets the
            // request straight through and no signal can be missed.
            m_record.changed.wait(lock, [this] { return m_record.gateOpen; });
        }
        return HTTPResponse::HTTP_OK;
    }

    // Refers to the fixture's record, so whatever the handlers saw remains available after a
    // handler object is gone.
    Record& m_record;
    // Static, so it is shared by all handler objects and can be advanced from the const answer().
    static std::atomic<long> m_stamp;
};

std::atomic<long> ScriptedHandler::m_stamp{1000};

class HttpRequestHandlerBaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_log = &ornal_test::LogCapture::install();
        // The order matters: the worker is started before its thread id is read, and the id is
        // stored before the server can accept a request. A later assignment could mark early calls
        // as having run on the wrong thread.
        m_sync.start();
        m_record.workerTid = m_sync.getWorkerTID();
        Poco::Net::HTTPServerParams::Ptr params(new Poco::Net::HTTPServerParams);
        // A client waiting for the worker keeps a server thread occupied. The shutdown test needs
        // seven at once, one in the gate and six queued, so 16 leaves room.
        params->setMaxThreads(16);
        using Factory = ornal_test::PerRequestFactory<ScriptedHandler, Ornal::Util::MessageSync, Record>;
        // The server takes ownership of the factory, hence the bare new.
        m_server.reset(new Poco::Net::HTTPServer(new Factory(m_sync, m_record), m_socket, params));
        m_server->start();
    }
    void TearDown() override {
        {
            // A test that ended early may have left a request in the gate, so the gate is opened
            // before the server is stopped. The block ends first because the woken handler needs
            // the mutex to go on.
            std::lock_guard<std::mutex> lock(m_record.mutex);
            m_record.gateOpen = true;
            m_record.changed.notify_all();
        }
        m_server->stopAll(true);
    }

    // Puts the imports and the actual port in front of the script and returns its output. It
    // blocks until the script has ended, so a test that must act in the meantime calls it from
    // another thread.
    std::string python(const std::string& script) {
        return lumo_test::RunPython("import http.client, json\nPORT = " + std::to_string(m_socket.address().port()) +
                                    "\n" + script);
    }

    ornal_test::LogCapture* m_log = nullptr;
    Ornal::Util::MessageSync m_sync;
    Record m_record;
    // Port 0 lets the system pick a free port, so tests running side by side do not collide;
    // python() asks the socket which one it became.
    Poco::Net::ServerSocket m_socket{Poco::Net::SocketAddress("127.0.0.1", 0)};
    // Declared last and therefore destroyed first, before the socket, the record and the message
    // queue that its handlers refer to.
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
};

// One connection throughout: a body sent where none belongs (HEAD, 204, 304)
// would be read as the start of the next answer and break the sequence.
TEST_F(HttpRequestHandlerBaseTest, OneKeepAliveConnectionCarriesHeadNoContentAndNotModifiedAnswersInSequence) {
    // http.client silently reconnects when the server has closed the connection, which would hide
    // a framing error. The script therefore compares the client's local port before and after each
    // request, and "same" turns False on a new connection.
    const std::string output = python(R"(
c = http.client.HTTPConnection('127.0.0.1', PORT, timeout=60)
port = None
def ask(method, path, headers={}):
    global port
    c.request(method, path, headers=headers)
    r = c.getresponse()
    body = r.read()
    here = c.sock.getsockname()[1]
    same = port is None or here == port
    port = here
    return r, body, same
r, body, same = ask('GET', '/json/a')
tag = r.getheader('ETag')
print(r.status, json.loads(body)['name'], tag is not None, same)
r, body, same = ask('HEAD', '/json/a')
print(r.status, r.getheader('ETag') == tag, r.getheader('Content-Length') is not None, len(body), same)
r, body, same = ask('GET', '/json/a', {'If-None-Match': tag})
print(r.status, r.getheader('ETag') == tag, len(body), same)
r, body, same = ask('HEAD', '/json/a', {'If-None-Match': tag})
print(r.status, len(body), same)
r, body, same = ask('GET', '/status/204')
print(r.status, len(body), same)
r, body, same = ask('DELETE', '/status/304')
print(r.status, len(body), same)
r, body, same = ask('HEAD', '/status/404')
print(r.status, r.getheader('Content-Length') is not None, len(body), same)
r, body, same = ask('GET', '/json/b')
print(r.status, json.loads(body)['name'], same)
)");
    // One line for each of the eight requests. HEAD and 304 answers have length 0 although the
    // HEAD ones for /json/a and /status/404 carry a Content-Length. The 304 for DELETE is the
    // handler's own status, not the result of a precondition.
    EXPECT_EQ(output,
              "200 a True True\n"
              "200 True True 0 True\n"
              "304 True 0 True\n"
              "304 0 True\n"
              "204 0 True\n"
              "304 0 True\n"
              "404 True 0 True\n"
              "200 b True\n");
    const auto calls = m_record.seen();
    // All eight requests reached the handler, including the two GET and HEAD requests answered 304
    // for a matching tag: the base needs the handler's answer before it has a tag to compare.
    ASSERT_EQ(calls.size(), 8u);
    for (bool onWorker : m_record.onWorker) {
        EXPECT_TRUE(onWorker) << "a handler ran outside the message worker";
    }
}

// The entity tag is the Adler-32 of the answer's JSON text: of the body as
// sent (before any content coding), and for an answer with a time stamp of
// the body without it, so that only the time stamp may change under one tag.
TEST_F(HttpRequestHandlerBaseTest, EntityTagsCoverTheJsonTextOfTheBody) {
    // The tag is the decimal checksum without quotes. The gzip body is unpacked before the sum is
    // taken, and the stamped body is written again without its stamp, with sorted keys and no
    // spaces, to reproduce the text the tag was taken from.
    const std::string output = python(R"(
import gzip, zlib
def tagged(method, path, headers={}):
    c = http.client.HTTPConnection('127.0.0.1', PORT, timeout=60)
    c.request(method, path, headers=headers)
    r = c.getresponse()
    body = r.read()
    if r.getheader('Content-Encoding') == 'gzip':
        body = gzip.decompress(body)
    return r, body
def compact(obj):
    return json.dumps(obj, separators=(',', ':'), sort_keys=True).encode()
for headers in ({}, {'Accept-Encoding': 'gzip'}):
    r, body = tagged('GET', '/json/plain', headers)
    print(r.status, r.getheader('ETag') == str(zlib.adler32(body)))
    head, _ = tagged('HEAD', '/json/plain', headers)
    print(head.status, head.getheader('ETag') == r.getheader('ETag'))
r, body = tagged('GET', '/stamped/s')
obj = json.loads(body)
print(r.status, 'timestamp' in obj)
del obj['timestamp']
print(r.getheader('ETag') == str(zlib.adler32(compact(obj))))
again, body2 = tagged('GET', '/stamped/s')
print(again.getheader('ETag') == r.getheader('ETag'), json.loads(body2)['timestamp'] != json.loads(body)['timestamp'])
r, body = tagged('GET', '/stamped/s', {'If-None-Match': r.getheader('ETag')})
print(r.status, len(body))
)");
    // The first four lines are the GET and HEAD pairs, plain and then with gzip accepted. The last
    // line is 304 even though the third stamped answer has a newer stamp than the one the client
    // saw, because the stamp is not part of the tag.
    EXPECT_EQ(output,
              "200 True\n"
              "200 True\n"
              "200 True\n"
              "200 True\n"
              "200 True\n"
              "True\n"
              "True True\n"
              "304 0\n");
}

// Each row is one request with its expected status, body and whether a handler may have run. The
// script and both expectations are built from the table, so a new row needs no other change unless
// it also writes one of the log lines counted at the end.
TEST_F(HttpRequestHandlerBaseTest, AnswersOfTheBaseWhereTheHandlerGivesNoneOrFails) {
    struct Case {
        std::string method;
        std::string path;
        std::string headers;  // python dict literal
        int status;
        std::string body;     // expected JSON "message" ('-' for none), or a text body
        bool handlerCalled;
    };
    // The tag "1" matches no answer here: GET then runs normally and gives 200, while POST is
    // refused with 412 before any handler is called, as the header is meant for GET and HEAD. PUT
    // and PATCH stop at 405 in the same way.
    const std::vector<Case> cases = {
        {"GET", "/empty", "{}", 200, "status=ok", true},
        {"POST", "/empty", "{}", 200, "status=ok", true},
        {"GET", "/status/202", "{}", 202, "status=ok", true},
        {"GET", "/status/404", "{}", 404, "element not found", true},
        {"DELETE", "/status/400", "{}", 400, "invalid request", true},
        {"PATCH", "/json/a", "{}", 405, "method not allowed", false},
        {"PUT", "/json/a", "{}", 405, "method not allowed", false},
        {"POST", "/json/a", "{'If-None-Match': '\"1\"'}", 412, "-", false},
        {"GET", "/json/a", "{'If-None-Match': '\"1\"'}", 200, "name=a", true},
        {"GET", "/throw/poco", "{}", 500, "text=partial", true},
        {"GET", "/throw/std", "{}", 500, "text=partial", true},
        {"GET", "/throw/other", "{}", 500, "text=partial", true},
    };
    // One connection serves all rows, so an answer framed wrongly in one row also spoils those
    // after it.
    std::string script = "c = http.client.HTTPConnection('127.0.0.1', PORT, timeout=60)\n";
    for (const auto& c : cases) {
        // Reduces each body to one word or message: "-" for none, "status=ok", the name, the
        // message, or the raw text. A 400 with the message "invalid request" prints as "400
        // invalid request".
        script += "c.request('" + c.method + "', '" + c.path + "', body='', headers=" + c.headers + ")\n"
                  "r = c.getresponse()\n"
                  "b = r.read().decode()\n"
                  "if not b: d = '-'\n"
                  "elif b.startswith('{'):\n"
                  "    o = json.loads(b)\n"
                  "    d = 'status=ok' if o.get('status') == 'ok' else ('name=' + o['name'] if 'name' in o else o['message'])\n"
                  "else: d = 'text=' + b\n"
                  "print(r.status, d)\n";
    }
    const std::string output = python(script);
    std::string expected;
    std::vector<std::string> expectedCalls;
    for (const auto& c : cases) {
        expected += std::to_string(c.status) + " " + c.body + "\n";
        if (c.handlerCalled) {
            expectedCalls.push_back(c.method + " " + c.path);
        }
    }
    EXPECT_EQ(output, expected);
    // The full list is compared in order, nine calls for the twelve rows, so an extra call by one
    // of the refused requests would show as well.
    EXPECT_EQ(m_record.seen(), expectedCalls);
    EXPECT_EQ(m_log->linesWith("HTTP Cache Requests are only allowed for GET and HEAD requests.").size(), 1u);
    // The exception text goes to the log while the client sees just the 500 and the data set
    // before the throw. Each kind of exception has its own log line, and each must appear exactly
    // once.
    EXPECT_EQ(m_log->linesWith("Error in processRequest. POCO::Message: Invalid argument: scripted").size(), 1u);
    EXPECT_EQ(m_log->linesWith("Error in processRequest. STD::Message: scripted").size(), 1u);
    EXPECT_EQ(m_log->linesWith("Unknown Error in processRequest").size(), 1u);
}

TEST_F(HttpRequestHandlerBaseTest, MalformedUriIsABadRequestAndNoHandlerRuns) {
    // Writing to a raw socket puts the bytes on the wire exactly as given. "%zz" is not a
    // hexadecimal escape, so the path cannot be decoded and the base answers 400 itself.
    const std::string output = python(R"(
import socket
s = socket.create_connection(('127.0.0.1', PORT), timeout=60)
s.sendall(b'GET /json/a%zz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n')
r = http.client.HTTPResponse(s)
r.begin()
print(r.status, json.loads(r.read())['message'])
)");
    EXPECT_EQ(output, "400 wrong URI syntax\n");
    EXPECT_TRUE(m_record.seen().empty());
    EXPECT_EQ(m_log->linesWith("Failed to parse URI (/json/a%zz)").size(), 1u);
}

TEST_F(HttpRequestHandlerBaseTest, OptionsIsFinishedByTheCorsHandlerAlone) {
    // Both preflight requests use one connection, so the body is read to its end even though it is
    // not printed.
    const std::string output = python(R"(
c = http.client.HTTPConnection('127.0.0.1', PORT, timeout=60)
for origin in ('http://allowed.example', 'http://elsewhere.example'):
    c.request('OPTIONS', '/json/a', headers={'Origin': origin, 'Access-Control-Request-Method': 'PATCH'})
    r = c.getresponse()
    r.read()
    print(r.status, r.getheader('Access-Control-Allow-Origin'), r.getheader('Access-Control-Allow-Methods'))
)");
    // The six methods are announced, PATCH among them, though PATCH itself
    // is answered 405; an origin that is not configured is refused.
    EXPECT_EQ(output,
              "200 http://allowed.example GET, HEAD, POST, DELETE, OPTIONS, PATCH\n"
              "403 None None\n");
    EXPECT_TRUE(m_record.seen().empty());
}

TEST_F(HttpRequestHandlerBaseTest, OverflowingQueueIsAnsweredAtOnceWithoutEnqueueing) {
    // Setting the flag directly plays a full queue without having to fill one. The worker is idle
    // throughout, so the 503 can only come from this flag.
    m_sync.m_queueOverflow.store(true);
    const std::string output = python(R"(
c = http.client.HTTPConnection('127.0.0.1', PORT, timeout=60)
c.request('GET', '/json/a')
r = c.getresponse()
print(r.status, json.loads(r.read())['message'])
)");
    m_sync.m_queueOverflow.store(false);
    EXPECT_EQ(output, "503 message data queue overflow\n");
    EXPECT_TRUE(m_record.seen().empty());
}

// Requests queued behind a busy worker when it stops are never processed;
// each of their clients still gets an answer instead of waiting for the
// server's idle time-out, and the request being processed finishes.
TEST_F(HttpRequestHandlerBaseTest, EveryClientIsAnsweredWhenTheWorkerStopsWithRequestsQueued) {
    // The first thread occupies the worker. The script then polls the GO file until it has
    // content, and only then starts the six others, so none of them can reach the worker ahead of
    // the gate request. Results are stored by name because the threads finish in no fixed order.
    const std::string script = R"(
import threading, time
results = {}
def ask(name, path):
    c = http.client.HTTPConnection('127.0.0.1', PORT, timeout=120)
    c.request('GET', path)
    r = c.getresponse()
    r.read()
    results[name] = r.status
gate = threading.Thread(target=ask, args=('gate', '/gate'))
gate.start()
while not open(GO).read(): time.sleep(0.005)
queued = [threading.Thread(target=ask, args=('q%d' % i, '/json/q%d' % i)) for i in range(6)]
for t in queued: t.start()
for t in queued + [gate]: t.join()
print(' '.join('%s=%d' % (k, results[k]) for k in sorted(results)))
)";
    lumo_test::TempDirectory dir("handlerbase");
    const std::string go = dir.Path() + "/go";
    // The file has to exist, empty, before the script starts: opening a missing file would raise
    // an error in the polling loop.
    lumo_test::RunCommand("touch " + go);

    std::string output;
    // The script runs until all its clients have answers, so it needs its own thread while this
    // one works the gate and the worker. The output text belongs to that thread until the join.
    std::thread client([&] {
        output = python("GO = '" + go + "'\n" + script);
    });
    {
        std::unique_lock<std::mutex> lock(m_record.mutex);
        // Waits until the worker really is inside the gate request; from then on nothing else can
        // be processed.
        ASSERT_TRUE(m_record.changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_record.inGate; }));
    }
    // Any content ends the polling loop and releases the six queued clients.
    lumo_test::RunCommand("echo go > " + go);
    // The six requests have reached the server: its threads hold them.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Seven connections are the gate request and the six behind it. There is no signal for their
    // arrival, so the count is polled every 5 ms for up to 60 seconds.
    while (m_server->currentConnections() < 7 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(m_server->currentConnections(), 7);
    // Stopping comes before the gate opens. The other way round the worker could take up queued
    // requests and answer them with 200. The call also has to return while the worker is still
    // held, since the gate is opened only afterwards.
    m_sync.stop();
    {
        std::lock_guard<std::mutex> lock(m_record.mutex);
        m_record.gateOpen = true;
        m_record.changed.notify_all();
    }
    // After the join the output is complete and no other thread writes to it.
    client.join();
    // The request already in progress finishes with its normal 200 after the stop, and the six
    // queued ones get 503. The names are sorted, so the line does not depend on who was answered
    // first.
    EXPECT_EQ(output, "gate=200 q0=503 q1=503 q2=503 q3=503 q4=503 q5=503\n");
    // The gate request is the only recorded call, which shows that the 503 answers were given
    // without running a handler.
    EXPECT_EQ(m_record.seen(), std::vector<std::string>{"GET /gate"});
}

}  // namespace
