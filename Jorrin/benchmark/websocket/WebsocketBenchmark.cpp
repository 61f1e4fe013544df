// The WebSocket transport's figures in one run, each beside its baseline:
//   - element updates per second and frame-to-callback latency (p50/p99) at
//     1 KB and 1 MB per frame: one in-process Poco WebSocket server sends the
//     same data frames, stamped with the send time, to the library's
//     manager (element subscription, callback on the callback executor) and
//     to a bare Poco WebSocket client that receives each frame and parses it
//     with Poco's JSON parser; throughput from a burst, latency from frames
//     sent one at a time, each after the last arrived; ratio project/bare;
//   - a paged list of 1,000 elements at limit 10 and 100 from the Tolm
//     simulator: time to the first complete delivery, and the deliveries
//     that one changed value and one appended element cause.
// Runs alternate project and baseline; the table shows medians over runs.
// Not run by the tests: build/<dir>/Jorrin/jorrin_websocket_benchmark [runs]
// (a build without sanitizers gives the figures that count).

#include "tolm/DefaultWebsocketManager2.h"

#include "tolm/TolmSim.h"

#include "tolmutil/LoggerFactory.h"
#include "tolmutil/SingleThreadAsyncTaskExecutor.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/WebSocket.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The steady clock's epoch has no meaning outside this machine's uptime, but server and receivers
// share one process, so a stamp written by the one can be subtracted by the other.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// What the server is to send next, and how far the receiver got.
struct Plan {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t frameSize = 1024;
    int frames = 0;
    // When set, the server sends frame i + 1 only after i arrivals, so no frame waits behind
    // another and the latency holds no queueing time.
    bool paced = false;
    int received = 0;
    std::vector<double> latenciesUs;

    // Called by the receiving side after parsing. A stamp 1,500,000 ns old is stored as 1,500 µs.
    // The notification wakes the paced server as well as a runProject waiting for its last frame.
    void arrived(std::int64_t sentNs) {
        std::lock_guard<std::mutex> lock(mutex);
        latenciesUs.push_back(static_cast<double>(nowNs() - sentNs) / 1000.0);
        ++received;
        changed.notify_all();
    }
    // Used from both ends: by the server to pace its frames and by runProject to see the end of a
    // phase. False means that 60 seconds passed first.
    bool waitReceived(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return received >= n; });
    }
};

// Global because Poco creates the handlers through the factory, one per request, on its own
// threads; this is how they learn what arm() has set and see the receiver's progress.
Plan g_plan;

// Answers the first subscribe of a connection with plan.frames data frames
// for its event.
class PushHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        Poco::Net::WebSocket websocket(request, response);
        std::vector<char> buffer(64 * 1024);
        int flags = 0;
        int n = 0;
        // Skips frames that are not text, such as pings. The low four bits of the flags hold the
        // opcode and the final-frame bit lies above them: 0x81 & 0x0f gives 1, a text frame.
        do {
            n = websocket.receiveFrame(buffer.data(), static_cast<int>(buffer.size()), flags);
        } while (n > 0 && (flags & 0x0f) != Poco::Net::WebSocket::FRAME_OP_TEXT);
        if (n <= 0) {
            return;
        }
        auto subscribe = Poco::JSON::Parser().parse(std::string(buffer.data(), static_cast<std::size_t>(n)))
                             .extract<Poco::JSON::Object::Ptr>();
        // The event is echoed unchanged in each data frame, which lets the library match the
        // frames to its subscription.
        const std::string event = subscribe->getValue<std::string>("event");
        std::size_t size;
        int frames;
        bool paced;
        {
            // Copies the plan and lets go of the lock before sending. arrived() and waitReceived()
            // take the same non-recursive mutex, so holding it through the loop would block the
            // receiver and this thread.
            std::lock_guard<std::mutex> lock(g_plan.mutex);
            size = g_plan.frameSize;
            frames = g_plan.frames;
            paced = g_plan.paced;
        }
        const std::string head = R"({"type":"data","event":")" + event + R"(","data":{"t":)";
        for (int i = 0; i < frames; ++i) {
            // Stamped before the padding is added, so the time to fill a 1 MB message is part of
            // the latency, in the same way for the library and the bare client.
            std::string stamp = std::to_string(nowNs());
            std::string message = head + stamp + R"(,"pad":")";
            // The 3 stands for the closing quote and two braces. With 100 characters so far and a
            // size of 1,024, 921 are added: 100 + 921 + 3 = 1,024. The comparison keeps the
            // unsigned subtraction from wrapping; a size too small for the head simply gets no
            // padding.
            message.append(size > message.size() + 3 ? size - message.size() - 3 : 0, 'x');
            message += "\"}}";
            websocket.sendFrame(message.data(), static_cast<int>(message.size()));
            if (paced && !g_plan.waitReceived(i + 1)) {
                return;
            }
        }
        // Stay until the client goes.
        try {
            // Returning would close the connection under the client, possibly before it has read
            // the burst. The loop ends when the client closes, which shows as a result of 0 or as
            // an exception.
            while (websocket.receiveFrame(buffer.data(), static_cast<int>(buffer.size()), flags) > 0) {
            }
        } catch (const std::exception&) {
        }
    }
};

class PushFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        // Poco's server takes ownership of the handler and deletes it after the request.
        return new PushHandler;
    }
};

struct Figures {
    double updatesPerSecond = 0;
    double p50 = 0;
    double p99 = 0;
};

// Picks an existing value at index p * n, rounded down, without interpolation. For 500 values p99
// is index 495; for 50 values it is index 49, the largest. The min keeps p = 1 inside the list.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// Has to run before the client subscribes, since the handler reads the plan at that moment.
// Without the reset of `received`, waitReceived would return at once on the count of the phase
// before.
void arm(std::size_t size, int frames, bool paced) {
    std::lock_guard<std::mutex> lock(g_plan.mutex);
    g_plan.frameSize = size;
    g_plan.frames = frames;
    g_plan.paced = paced;
    g_plan.received = 0;
    g_plan.latenciesUs.clear();
}

// One phase through the library: a new connection, one element subscription.
double runProject(int port, std::size_t size, int frames, bool paced,
                  const std::shared_ptr<tolmutil::ITaskExecutor>& executor) {
    arm(size, frames, paced);
    tolm::IConfigManager::ServiceConfiguration configuration;
    configuration.serviceName = "bench";
    configuration.serverBaseUri = "http://127.0.0.1:" + std::to_string(port);
    configuration.serverBasePath = "/";
    configuration.separatorAfterResource = "/";
    auto manager = std::make_shared<tolm::DefaultWebsocketManager2>(
        configuration, "MA_WS_bench", executor, tolmutil::LoggerFactory::getDefaultLoggerFactory());
    // Shared with the callback, so the promise stays alive for as long as the manager keeps the
    // callback.
    auto connected = std::make_shared<std::promise<void>>();
    auto done = connected->get_future();
    manager->connectToWebsocketAndThen([connected] { connected->set_value(); }, [] {});
    if (done.wait_for(20s) != std::future_status::ready) {
        std::fprintf(stderr, "no connection\n");
        std::exit(1);
    }
    auto descriptor = std::make_shared<tolm::XObjectDescriptor>("bench", "items");
    descriptor->setId("e1");
    // The clock starts once the connection stands, so the rate covers subscribing and receiving
    // but no handshake. runBare starts its clock at the same point.
    const auto start = Clock::now();
    auto handle = manager->subscribeElement(descriptor, [](std::shared_ptr<tolmutil::JsonObject> object) {
        if (object) {  // empty: the library ended the subscription
            g_plan.arrived(object->getInt("t"));
        }
    });
    // The frames are counted on the executor's thread; this one just waits. 20,000 frames within
    // half a second then give 40,000 updates per second.
    g_plan.waitReceived(frames);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    manager->disconnect();
    return frames / seconds;
}

// The same through a bare Poco client: receive each frame, parse it.
double runBare(int port, std::size_t size, int frames, bool paced) {
    arm(size, frames, paced);
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPResponse response;
    // The constructor performs the HTTP upgrade, so the connection is established when it returns.
    Poco::Net::WebSocket websocket(session, request, response);
    const auto start = Clock::now();
    const std::string subscribe = R"({"type":"subscribe","event":"/bench/items/e1#0"})";
    websocket.sendFrame(subscribe.data(), static_cast<int>(subscribe.size()));
    // Poco's receiveFrame throws when a frame exceeds the buffer, so 2 MB leaves room for the
    // largest frame measured, 1 MB.
    std::vector<char> buffer(2 * 1024 * 1024);
    for (int i = 0; i < frames;) {
        int flags = 0;
        const int n = websocket.receiveFrame(buffer.data(), static_cast<int>(buffer.size()), flags);
        if (n <= 0 || (flags & 0x0f) != Poco::Net::WebSocket::FRAME_OP_TEXT) {
            continue;
        }
        auto object = Poco::JSON::Parser()
                          .parse(std::string(buffer.data(), static_cast<std::size_t>(n)))
                          .extract<Poco::JSON::Object::Ptr>();
        // Recorded after the parse, so the baseline's latency includes JSON parsing, as the
        // library's does. Receiving, parsing and counting share one thread here, with no hand-over
        // to an executor.
        g_plan.arrived(object->getObject("data")->getValue<std::int64_t>("t"));
        ++i;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Sends the close frame that releases the server's handler, and with it a server thread, from
    // its final loop.
    websocket.shutdown();
    return frames / seconds;
}

Figures measure(bool project, int port, std::size_t size, int burst, int pacedFrames,
                const std::shared_ptr<tolmutil::ITaskExecutor>& executor) {
    Figures figures;
    // The order matters: the paced phase that follows calls arm() again and wipes the burst's
    // latencies, so the percentiles below come from paced frames alone. The rate of the paced
    // phase is dropped, as it reflects round trips rather than throughput.
    figures.updatesPerSecond = project ? runProject(port, size, burst, false, executor) : runBare(port, size, burst, false);
    if (project) {
        runProject(port, size, pacedFrames, true, executor);
    } else {
        runBare(port, size, pacedFrames, true);
    }
    std::lock_guard<std::mutex> lock(g_plan.mutex);
    figures.p50 = percentile(g_plan.latenciesUs, 0.50);
    figures.p99 = percentile(g_plan.latenciesUs, 0.99);
    return figures;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// ---------------------------------------------------------------- paged lists

struct PagedFigures {
    double firstCompleteMs = 0;
    int deliveriesPerValueChange = 0;
    int deliveriesPerAppend = 0;
};

PagedFigures pagedRun(int limit, const std::shared_ptr<tolmutil::ITaskExecutor>& executor) {
    // A fresh simulator for each run, because the run changes e555 and adds e1000; on a reused one
    // the change to v = 1 would change nothing.
    tolm::test::TolmSim sim;
    std::string elements = "[";
    for (int i = 0; i < 1000; ++i) {
        // Element e(i) sits at index i of the list, which the check on getObject(555) further down
        // relies on.
        elements += (i ? "," : "") + std::string(R"({"id":"e)") + std::to_string(i) + R"(","v":0})";
    }
    elements += "]";
    sim.ok(R"({"cmd":"resource","service":"demo","resource":"items","elements":)" + elements +
           R"(,"page_size":)" + std::to_string(limit) + "}");
    tolm::IConfigManager::ServiceConfiguration configuration;
    configuration.serviceName = "demo";
    configuration.serverBaseUri = sim.baseUri();
    configuration.serverBasePath = "/";
    configuration.separatorAfterResource = "/";
    auto manager = std::make_shared<tolm::DefaultWebsocketManager2>(
        configuration, "MA_WS_demo", executor, tolmutil::LoggerFactory::getDefaultLoggerFactory());
    auto connected = std::make_shared<std::promise<void>>();
    auto done = connected->get_future();
    manager->connectToWebsocketAndThen([connected] { connected->set_value(); }, [] {});
    done.wait_for(20s);

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<Clock::time_point, std::shared_ptr<tolmutil::JsonArray>>> deliveries;
    const auto start = Clock::now();
    auto handle = manager->subscribeResource(
        std::make_shared<tolm::TolmResourceDescriptor>("demo", "items"),
        [&](std::shared_ptr<tolmutil::JsonArray> list, std::shared_ptr<tolm::SubscriptionResponse const> response) {
            // Such a response must be caught before the list is stored, since the predicates below
            // dereference the last delivery's list.
            if (response && response->ended) {
                return;  // no list: the library ended the subscription
            }
            std::lock_guard<std::mutex> lock(mutex);
            deliveries.emplace_back(Clock::now(), list);
            changed.notify_all();
        });
    // The predicate runs with the mutex held, so it may read `deliveries` directly but must not
    // lock the mutex itself.
    auto waitFor = [&](auto predicate) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return predicate(); });
    };
    PagedFigures figures;
    // Waits for the full 1,000 elements, so a delivery with part of the pages does not end the
    // measurement. At limit 10 the list spans 100 pages, at limit 100 it spans 10.
    waitFor([&] { return !deliveries.empty() && deliveries.back().second->size() == 1000; });
    {
        std::lock_guard<std::mutex> lock(mutex);
        figures.firstCompleteMs = std::chrono::duration<double, std::milli>(deliveries.back().first - start).count();
    }
    // Let the subscriptions settle, then count what one change causes.
    auto countAfter = [&](const std::string& command, std::function<bool(const tolmutil::JsonArray&)> done) {
        // Deliveries still under way from the step before must land before `before` is read, or
        // they would be charged to this command.
        std::this_thread::sleep_for(500ms);
        std::size_t before;
        {
            std::lock_guard<std::mutex> lock(mutex);
            before = deliveries.size();
        }
        sim.ok(command);
        waitFor([&] { return deliveries.size() > before && done(*deliveries.back().second); });
        // Stays a little longer after the change has shown up, so that further deliveries it
        // causes are counted as well. With 40 deliveries before and 42 now, the result is 2.
        std::this_thread::sleep_for(500ms);
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(deliveries.size() - before);
    };
    // Must come before the append: its check asks for exactly 1,000 elements, which no longer
    // holds once e1000 is in the list.
    figures.deliveriesPerValueChange = countAfter(
        R"({"cmd":"element_put","service":"demo","resource":"items","element":{"id":"e555","v":1}})",
        [](const tolmutil::JsonArray& list) { return list.size() == 1000 && list.getObject(555)->getInt("v") == 1; });
    figures.deliveriesPerAppend = countAfter(
        R"({"cmd":"element_put","service":"demo","resource":"items","element":{"id":"e1000","v":0}})",
        [](const tolmutil::JsonArray& list) { return list.size() == 1001; });
    handle.reset();
    manager->disconnect();
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    auto executor = std::make_shared<tolmutil::SingleThreadAsyncTaskExecutor>(
        "tolmExecutor", tolmutil::LoggerFactory::getDefaultLoggerFactory()->createLogger("executor"));
    executor->start();

    // Port 0 lets the system choose a free port; the number actually bound is read back from the
    // socket below.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    auto params = new Poco::Net::HTTPServerParams;
    // A handler keeps its thread until its client has gone, so a new connection may overlap with
    // one that is still closing; several threads keep it from having to wait.
    params->setMaxThreads(4);
    Poco::Net::HTTPServer server(new PushFactory, socket, params);
    server.start();
    const int port = socket.address().port();

    struct Size {
        const char* name;
        std::size_t bytes;
        int burst;
        int paced;
    };
    // The large frames get fewer repetitions to bound the run time: 20,000 frames of 1 KB are
    // about 20 MB, yet 200 frames of 1 MB are already about 200 MB.
    const Size sizes[] = {{"1 KB", 1024, 20000, 500}, {"1 MB", 1024 * 1024, 200, 50}};
    std::printf("%-6s %-22s %14s %14s %8s | %10s %10s %10s %10s\n", "frame", "", "project", "bare Poco", "ratio",
                "p50 proj", "p50 bare", "p99 proj", "p99 bare");
    for (const auto& size : sizes) {
        // Index 0 holds the library's figures, index 1 the bare client's.
        std::vector<double> rate[2], p50[2], p99[2], ratio;
        for (int run = 0; run < runs; ++run) {
            Figures project = measure(true, port, size.bytes, size.burst, size.paced, executor);
            Figures bare = measure(false, port, size.bytes, size.burst, size.paced, executor);
            rate[0].push_back(project.updatesPerSecond);
            rate[1].push_back(bare.updatesPerSecond);
            p50[0].push_back(project.p50);
            p50[1].push_back(bare.p50);
            p99[0].push_back(project.p99);
            p99[1].push_back(bare.p99);
            // The ratio is taken within a run and its median afterwards, so it need not equal the
            // quotient of the printed rates. Rates of 10, 20, 30 against 30, 40, 10 give a median
            // ratio of 0.5, while the medians 20 and 30 would give 0.67.
            ratio.push_back(project.updatesPerSecond / bare.updatesPerSecond);
        }
        std::printf("%-6s %-22s %14.0f %14.0f %7.2fx | %8.0fus %8.0fus %8.0fus %8.0fus\n", size.name,
                    "updates/s, latency", median(rate[0]), median(rate[1]), median(ratio), median(p50[0]),
                    median(p50[1]), median(p99[0]), median(p99[1]));
    }
    // The argument true also aborts connections still open, rather than letting them run to their
    // end.
    server.stopAll(true);

    std::printf("\npaged list of 1000 elements (Tolm simulator)\n");
    std::printf("%-8s %22s %26s %22s\n", "limit", "first complete (ms)", "deliveries / value change",
                "deliveries / append");
    for (int limit : {10, 100}) {
        std::vector<double> first, change, append;
        for (int run = 0; run < runs; ++run) {
            auto figures = pagedRun(limit, executor);
            first.push_back(figures.firstCompleteMs);
            change.push_back(figures.deliveriesPerValueChange);
            append.push_back(figures.deliveriesPerAppend);
        }
        std::printf("%-8d %22.1f %26.0f %22.0f\n", limit, median(first), median(change), median(append));
    }
    // The executor served both parts of the benchmark, so it stops after the last paged run.
    executor->stopAndClear();
    return 0;
}
