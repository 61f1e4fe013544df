// Loopback latency of one findFirst through the HTTP access (target built,
// keep-alive session from the factory, JSON parsed, first element built),
// beside a bare Poco::Net::HTTPClientSession that sends the same GET and
// reads the body, against one in-process Poco HTTPServer answering the same
// bytes. Two cases: a warm keep-alive connection, and a server that closes
// every connection after its answer, so each request connects anew. Project
// and baseline run in alternating rounds in the same run; the output gives
// p50 and mean per request and the ratios baseline/project of both (1.0: as
// fast as the bare session; the aim is at least 0.8).
// Not run by the tests: build/<dir>/Jorrin/jorrin_rest_benchmark [requests per round]
// (a build without sanitizers gives the figures that count).

#include "tolm/ConfigManager.h"
#include "tolm/HttpAccess.h"
#include "tolm/XObject.h"

#include "tolmutil/NullLogger.h"
#include "tolmutil/PocoHttpSessionFactory.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/NullStream.h>
#include <Poco/StreamCopier.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::string kBody = R"({"data":[{"id":"3f2a9c1e-7b4d-4e8a-9c3b-2a1d0e5f6a7b","name":"Clamp15","uri":"/ClampControl/clamp/3f2a9c1e-7b4d-4e8a-9c3b-2a1d0e5f6a7b","state":"on"}],"status":"OK"})";

class Answer : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        Poco::NullOutputStream discard;
        Poco::StreamCopier::copyStream(request.stream(), discard);
        if (request.getURI().rfind("/close/", 0) == 0) {
            response.setKeepAlive(false);
        }
        response.setContentType("application/json");
        response.setContentLength(static_cast<std::streamsize>(kBody.size()));
        response.send() << kBody;
    }
};

class Answers : public Poco::Net::HTTPRequestHandlerFactory {
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new Answer;
    }
};

struct Figures {
    double p50Us;
    double meanUs;
};

Figures figuresOf(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], std::accumulate(samples.begin(), samples.end(), 0.0) / samples.size()};
}

double timeOne(const std::function<void()>& request) {
    const auto start = Clock::now();
    request();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int perRound = argc > 1 ? std::max(10, std::atoi(argv[1])) : 500;
    // Short alternating rounds, so that a load that comes and goes on the
    // machine falls on both sides alike.
    constexpr int kRounds = 24;

    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    auto* params = new Poco::Net::HTTPServerParams;
    params->setKeepAlive(true);
    params->setMaxKeepAliveRequests(0);
    params->setMaxThreads(4);
    Poco::Net::HTTPServer server(new Answers, socket, params);
    server.start();
    const auto port = socket.address().port();

    auto config = std::make_shared<tolm::ConfigManager>();
    config->getDefaultConfig().serverBaseUri.setValue("http://127.0.0.1:" + std::to_string(port));
    tolm::ConfigManager::ServiceConfig closing;
    closing.serverBasePath.setValue("/close/");
    config->getServiceConfigs()["ClampControlClose"] = closing;
    auto loggers = std::make_shared<tolmutil::NullLoggerFactory>();
    auto sessions = std::make_shared<tolmutil::PocoHttpSessionFactory>();
    tolm::HttpAccess warm("ClampControl", config, loggers, sessions);
    tolm::HttpAccess reconnecting("ClampControlClose", config, loggers, sessions);
    tolm::XObjectDescriptor warmTarget("ClampControl", "clamp");
    warmTarget.getTolmFilter().add("type", "Clamp15");
    tolm::XObjectDescriptor closeTarget("ClampControlClose", "clamp");
    closeTarget.getTolmFilter().add("type", "Clamp15");
    auto factory = [](std::shared_ptr<tolmutil::JsonObject> json) {
        return std::unique_ptr<tolm::IXObject>(new tolm::XObject<tolm::XObjectDescriptor>(json));
    };
    auto project = [&](tolm::HttpAccess& access, const tolm::XObjectDescriptor& target) {
        return [&] {
            auto response = std::make_shared<tolm::TolmResponse>();
            if (!access.findFirst(factory, target, response) || response->getStatusCode() != 200) {
                std::fprintf(stderr, "findFirst failed\n");
                std::exit(1);
            }
        };
    };

    Poco::Net::HTTPClientSession bare("127.0.0.1", port);
    bare.setKeepAlive(true);
    auto baseline = [&](const std::string& path) {
        return [&bare, path] {
            Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
            request.set("Accept", "application/json");
            bare.sendRequest(request);
            Poco::Net::HTTPResponse response;
            std::istream& in = bare.receiveResponse(response);
            std::ostringstream body;
            Poco::StreamCopier::copyStream(in, body);
            if (response.getStatus() != 200 || body.str().size() != kBody.size()) {
                std::fprintf(stderr, "bare GET failed\n");
                std::exit(1);
            }
        };
    };

    struct Case {
        const char* name;
        std::function<void()> project;
        std::function<void()> baseline;
    };
    const std::vector<Case> cases = {
        {"warm keep-alive", project(warm, warmTarget), baseline("/ClampControl/clamp/?type=Clamp15")},
        {"reconnect each", project(reconnecting, closeTarget), baseline("/close/ClampControlClose/clamp/?type=Clamp15")},
    };

    std::printf("Tolm REST findFirst benchmark: loopback, in-process Poco HTTPServer, %zu-byte answer, %d x %d requests each\n\n",
                kBody.size(), kRounds, perRound);
    std::printf("%-16s | %-20s | %-20s | %s\n", "case", "bare HTTPClientSession", "HttpAccess::findFirst", "ratio");
    std::printf("%-16s | %9s %10s | %9s %10s | %s\n", "", "p50 us", "mean us", "p50 us", "mean us",
                "baseline/project (p50, mean)");
    for (const auto& c : cases) {
        for (int i = 0; i < 200; ++i) {  // warm-up of both
            c.project();
            c.baseline();
        }
        std::vector<double> projectSamples;
        std::vector<double> baselineSamples;
        for (int round = 0; round < kRounds; ++round) {
            for (int i = 0; i < perRound; ++i) {
                baselineSamples.push_back(timeOne(c.baseline));
            }
            for (int i = 0; i < perRound; ++i) {
                projectSamples.push_back(timeOne(c.project));
            }
        }
        const Figures base = figuresOf(baselineSamples);
        const Figures own = figuresOf(projectSamples);
        std::printf("%-16s | %9.1f %10.1f | %9.1f %10.1f | %.2f, %.2f\n", c.name, base.p50Us, base.meanUs, own.p50Us,
                    own.meanUs, base.p50Us / own.p50Us, base.meanUs / own.meanUs);
    }
    server.stop();
    return 0;
}
