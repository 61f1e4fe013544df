// Throughput and tail latency of this server stack beside a bare Poco
// HTTPServer, in the same run: both answer GET with the same small JSON body
// on [::1], and wrk drives each at 1, 16, 64 and 200 connections.
//
//   ornal_server_benchmark [--seconds N] [--log-level warning|information]
//
// Prints one line per connection count: requests/s and p99 of both servers
// and the throughput ratio (this stack / bare Poco). Then the accept under a
// flood: one client connects and closes 1,000 times (its sockets plain, or
// bound after the connect to a device index no device has, which the accept
// asks for once more as bound to the loopback device and then refuses), and
// another's GET, sent once the flood is under way, is timed until its answer.

#include "Logging/Log.h"
#include "Ornal/Net/HTTPServerFactory.h"
#include "Ornal/Net/RequestHandlerFactoryBase.h"
#include "Ornal/Net/ServerSocket.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Read by handler threads of both servers at once; nothing changes it after its construction, so
// no lock is needed.
const std::string kBody = R"({"status":"ok","code":200,"data":{"oid":"1.2.3","token":"eyJhbGciOi.example"},"timestamp":1700000000000})";

// Both factories below return this handler, so a difference between the two servers comes from
// what surrounds the handler and not from the answer itself. sendBuffer sets the content length
// from the size, which lets a kept-alive client find the end of the body.
class FixedBodyHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override {
        response.setContentType("application/json; charset=utf-8");
        response.sendBuffer(kBody.data(), kBody.size());
    }
};

class BareFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        // A new handler for each request; the Poco server that asked for it deletes it.
        return new FixedBodyHandler;
    }
};

class StackFactory : public Ornal::Net::RequestHandlerFactoryBase {
public:
    Poco::Net::HTTPRequestHandler* createHttpRequestHandler() override { return new FixedBodyHandler; }
};

// The stack's factory, listening on a port the kernel picks.
class BenchFactory : public Ornal::Net::HTTPServerFactory {
public:
    using HTTPServerFactory::HTTPServerFactory;
    // Stays 0 until a listening socket has been made, so read it only after startup has succeeded.
    unsigned short port = 0;

protected:
    Poco::Net::ServerSocket* createServerSocket(const std::string& host, unsigned short) override {
        // Passes 0 in place of the requested port, which makes the kernel choose a free one. The
        // choice can only be learned from the bound socket, hence the look at its address; a null
        // socket is handed on as it is.
        Poco::Net::ServerSocket* socket = HTTPServerFactory::createServerSocket(host, 0);
        if (socket != nullptr) {
            port = socket->address().port();
        }
        return socket;
    }
};

struct Result {
    double requestsPerSecond = 0;
    double p99Ms = 0;
};

double toMilliseconds(double value, const std::string& unit) {
    // Anything but "us" and "s" is taken as milliseconds already: 850 with "us" gives 0.85, 1.2
    // with "s" gives 1200, 1.23 with "ms" stays 1.23.
    if (unit == "us") {
        return value / 1000.0;
    }
    if (unit == "s") {
        return value * 1000.0;
    }
    return value;
}

Result runWrk(unsigned short port, int connections, int seconds) {
    // wrk refuses to run with fewer connections than threads, so a single connection gets one
    // thread; 16, 64 and 200 get four.
    const int threads = connections < 4 ? connections : 4;
    // Error output joins the normal output, so that the reason for a failed run is in the text
    // printed below.
    const std::string command = "wrk --latency -t" + std::to_string(threads) + " -c" + std::to_string(connections) +
                                " -d" + std::to_string(seconds) + "s http://[::1]:" + std::to_string(port) + "/ 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        // Reads until wrk closes its end, so this call blocks for the whole run.
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            output.append(buffer, n);
        }
        ::pclose(pipe);
    }
    // wrk prints "Requests/sec:   12345.67" and, with --latency, a line
    // "     99%    1.23ms".
    Result result;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "Requests/sec:") {
            words >> result.requestsPerSecond;
        } else if (first == "99%") {
            std::string latency;
            words >> latency;
            // Splits the number from its unit: "1.23ms" is cut at index 4 into "1.23" and "ms". A
            // word that starts with the unit is skipped, because std::stod throws on an empty
            // string.
            const std::size_t unit = latency.find_first_not_of("0123456789.");
            if (unit != std::string::npos && unit > 0) {
                result.p99Ms = toMilliseconds(std::stod(latency.substr(0, unit)), latency.substr(unit));
            }
        }
    }
    // No rate was found, or it was zero: show what wrk said on the error stream, which leaves the
    // table on standard output intact.
    if (result.requestsPerSecond == 0) {
        std::cerr << output << std::endl;
    }
    return result;
}

// A TCP connection to [::1]:port; -1 when it cannot be made.
int connectToServer(unsigned short port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    // When no socket could be made, the connect is skipped and the negative descriptor is returned
    // at the end.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct FloodResult {
    double floodSeconds = 0;
    double answerMs = -1;  // -1: no answer
};

// One thread runs the flood while the calling thread waits for a fifth of it, then times a single
// GET against the same listening socket.
FloodResult acceptUnderFlood(unsigned short port, bool hidden) {
    constexpr int kFlood = 1000;
    std::atomic<int> made{0};
    const auto start = std::chrono::steady_clock::now();
    std::thread flood([&] {
        const int absentDevice = 9999;
        for (int i = 0; i < kFlood; ++i) {
            const int fd = connectToServer(port);
            if (fd >= 0 && hidden) {
                ::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &absentDevice, sizeof(absentDevice));
            }
            if (fd >= 0) {
                ::close(fd);
            }
            // Counts attempts, failed ones too, so the wait below ends even when the server
            // refuses connections. This thread is the only writer, so a plain store is enough.
            made.store(i + 1);
        }
    });
    while (made.load() < kFlood / 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FloodResult result;
    // Taken before the connect, so that the time the connection waits to be accepted counts as
    // part of the answer time.
    const auto asked = std::chrono::steady_clock::now();
    const int fd = connectToServer(port);
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    char byte = 0;
    // The first byte received counts as the answer. MSG_NOSIGNAL turns a send on a closed
    // connection into an error, where SIGPIPE would end the benchmark.
    if (fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0 && ::recv(fd, &byte, 1, 0) == 1) {
        result.answerMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
    }
    if (fd >= 0) {
        ::close(fd);
    }
    // The thread uses this function's locals by reference, so it must end before they do.
    flood.join();
    result.floodSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 5;
    std::string level = "warning";
    // Options are read in pairs; a last one without a value is ignored, as are unknown names with
    // their values.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds") {
            seconds = std::atoi(argv[i + 1]);
        } else if (option == "--log-level") {
            level = argv[i + 1];
        }
    }
    Logging::Log::SetLogLevel(level == "information" ? Poco::Message::PRIO_INFORMATION : Poco::Message::PRIO_WARNING,
                              "benchmark");

    Ornal::Net::HTTPServerFactory::Parameter parameter;
    parameter.name = "benchmark";
    parameter.localhostOnly = true;
    BenchFactory stack(parameter, new StackFactory);
    if (!stack.startup()) {
        std::cerr << "the stack did not start" << std::endl;
        return 1;
    }

    // The bare server gets what the stack's factory gives its servers.
    Poco::ThreadPool pool("bare", parameter.minThreads, 200, 60);
    Poco::Net::ServerSocket bareSocket(Poco::Net::SocketAddress("::1", 0), 64);
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setKeepAliveTimeout(Poco::Timespan(60, 0));
    // 0 means no limit, so wrk's connections are not closed after some number of requests.
    params->setMaxKeepAliveRequests(0);
    // Poco keeps a thread on each open connection, so the run with 200 connections needs all 200.
    params->setMaxThreads(200);
    Poco::Net::HTTPServer bare(new BareFactory, pool, bareSocket, params);
    bare.start();

    std::printf("log level %s, %d s per run\n", level.c_str(), seconds);
    std::printf("%11s | %14s %9s | %14s %9s | %5s\n", "connections", "stack req/s", "p99 ms", "bare req/s", "p99 ms",
                "ratio");
    for (int connections : {1, 16, 64, 200}) {
        // The two runs follow each other, so wrk never loads both servers at once.
        const Result bareResult = runWrk(bareSocket.address().port(), connections, seconds);
        const Result stackResult = runWrk(stack.port, connections, seconds);
        // The ratio is printed as 0.00 when the bare server measured nothing, which avoids a
        // division by zero; 40000 against 50000 requests/s gives 0.80.
        std::printf("%11d | %14.0f %9.3f | %14.0f %9.3f | %5.2f\n", connections, stackResult.requestsPerSecond,
                    stackResult.p99Ms, bareResult.requestsPerSecond, bareResult.p99Ms,
                    bareResult.requestsPerSecond > 0 ? stackResult.requestsPerSecond / bareResult.requestsPerSecond
                                                     : 0.0);
    }
    std::printf("%11s | %14s | %14s\n", "flood", "1000 took s", "GET answer ms");
    for (const bool hidden : {false, true}) {
        const FloodResult result = acceptUnderFlood(stack.port, hidden);
        std::printf("%11s | %14.2f | %14.1f\n", hidden ? "hidden" : "plain", result.floodSeconds, result.answerMs);
    }
    bare.stopAll(true);
    stack.shutdown();
    return 0;
}
