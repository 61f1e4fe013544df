// The token service's figures in one run, on loopback, inside sim/sandbox
// (it enters one by itself) with every simulated peer up:
//   - wrk GETs of a cached access token at 1, 16 and 64 connections, beside a
//     bare Poco HTTPServer that answers the same bytes, measured in turns in
//     the same run: requests/s, p50 and p99, and the ratio to the bare server;
//     and the service's log lines per GET;
//   - the resident set of `sarvind` idle after its start, with its parts,
//     the mappings it goes to, its private memory (anonymous: heap, stacks,
//     arenas; no page of a shared library) and its threads by name;
//   - the time from exec to the first answered GET, and to the first answer
//     that carries the token, with the start-up's milestones from its log.
// Each load is measured in paired turns (3 by default), the order alternating,
// and reported by the medians; at the end each target is printed with its
// figure and whether it is met.
// Not run by the tests:
// build/<dir>/sarvind/sarvind_service_benchmark [seconds per wrk run] [pairs]
// (a build without sanitizers gives the figures that count). SARVIND_PROGRAM
// in the environment names another build of the program, so that two builds
// can be measured in turns with the same benchmark; SARVIND_BENCHMARK_LOG
// names a file (in a kept directory, such as the build tree) that receives a
// copy of the program's log; SARVIND_BENCHMARK_STACKS names a file for the
// idle threads' stacks (gdb).

#include "sarvind/backend/BackendTestSupport.h"

#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"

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
#include <Poco/StreamCopier.h>
#include <Poco/ThreadPool.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kConfigFile[] = "/var/run/lumo/config/sarvind/sarvind.ini";
constexpr char kLogFile[] = "/tmp/sarvind-benchmark.log";
constexpr unsigned short kServicePort = 29777;
constexpr char kClient[] = "SVND_ZEPH.bench.client";
constexpr char kOid[] = "oid.bench";
constexpr int kConnections[] = {1, 16, 64};
// The threads of the idle service as sarvind/README.md ("Threads") lists
// them (27, the registration thread among them), the request-body watchdog
// that the first request starts, and the second HTTP serving thread that
// the start-up's overlapping first requests may leave in the pool.
constexpr int kDescribedIdleThreads = 29;
// What a token answer looks like when there is no service to ask: the size
// and shape of the service's own JSON answer.
constexpr char kStandInBody[] =
    R"({"data":{"name":"oid.bench","accessToken":"at-bench-scope-0123456789abcdef0123456789abcdef",)"
    R"("expiresIn":3590,"status":"OK"}})";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The start of a file, at most limit bytes: the program's log grows by
// gigabytes under load, and what is looked for in it comes early.
std::string ReadHead(const std::string& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// Counts the line ends written to a growing file since the last call; with
// drop, gives back the memory of what it counted (a hole in the file).
class LineCounter {
public:
    LineCounter(std::string path, bool drop) : mPath(std::move(path)), mDrop(drop) {}
    long CountNew() {
        std::ifstream in(mPath, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(mOffset));
        long lines = 0;
        std::vector<char> buffer(1 << 20);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
            const auto got = static_cast<std::size_t>(in.gcount());
            lines += std::count(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got), '\n');
            mOffset += got;
        }
        if (mDrop) {
            // Frees what was counted, leaving offsets and size as they are.
            const int fd = ::open(mPath.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                const auto counted = static_cast<off_t>(mOffset & ~std::uintmax_t{4095});
                (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, counted);
                ::close(fd);
            }
        }
        return lines;
    }

private:
    std::string mPath;
    bool mDrop;
    std::uintmax_t mOffset = 0;
};

// --- the bare server ------------------------------------------------------

class FixedAnswer : public Poco::Net::HTTPRequestHandler {
public:
    FixedAnswer(const std::string& body, const std::string& type) : mBody(body), mType(type) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        request.stream().ignore(std::numeric_limits<std::streamsize>::max());
        response.setContentType(mType);
        response.setContentLength(static_cast<std::streamsize>(mBody.size()));
        response.send().write(mBody.data(), static_cast<std::streamsize>(mBody.size()));
    }

private:
    const std::string& mBody;
    const std::string& mType;
};

class FixedAnswerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    FixedAnswerFactory(std::string body, std::string type) : mBody(std::move(body)), mType(std::move(type)) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new FixedAnswer(mBody, mType);
    }

private:
    const std::string mBody;
    const std::string mType;
};

// Set up as the service's own servers are: keep-alive without a request
// limit, a pool of its own from 2 threads up to one per connection.
class BareServer {
public:
    BareServer(const std::string& body, const std::string& type)
        : mPool("bare", 2, 64, 60), mSocket(Poco::Net::SocketAddress("127.0.0.1", 0)) {
        Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
        params->setKeepAlive(true);
        params->setKeepAliveTimeout(Poco::Timespan(60, 0));
        params->setMaxKeepAliveRequests(0);
        params->setMaxThreads(64);
        mServer = std::make_unique<Poco::Net::HTTPServer>(new FixedAnswerFactory(body, type), mPool, mSocket, params);
        mServer->start();
    }
    ~BareServer() { mServer->stopAll(true); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(mSocket.address().port()) + "/"; }

private:
    Poco::ThreadPool mPool;
    Poco::Net::ServerSocket mSocket;
    std::unique_ptr<Poco::Net::HTTPServer> mServer;
};

// --- wrk ------------------------------------------------------------------

struct Load {
    double requestsPerSecond = 0;
    double p50Us = 0;
    double p99Us = 0;
    long requests = 0;
    long errors = 0;  // socket errors and answers other than 2xx/3xx
};

double Microseconds(const std::string& value, const std::string& unit) {
    const double number = std::stod(value);
    if (unit == "ms") {
        return number * 1000;
    }
    if (unit == "s") {
        return number * 1e6;
    }
    return number;
}

std::optional<Load> RunWrk(const std::string& url, int connections, int seconds, const std::string& header) {
    const int threads = connections < 4 ? connections : 4;
    std::string command = "wrk --latency -t" + std::to_string(threads) + " -c" + std::to_string(connections) +
                          " -d" + std::to_string(seconds) + "s";
    if (!header.empty()) {
        command += " -H '" + header + "'";
    }
    command += " '" + url + "' 2>&1";
    int status = -1;
    const std::string out = lumo_test::RunCommand(command, &status);
    Load load;
    std::smatch found;
    if (!std::regex_search(out, found, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
        std::fprintf(stderr, "wrk: %s\n", out.c_str());
        return std::nullopt;
    }
    load.requestsPerSecond = std::stod(found[1]);
    if (std::regex_search(out, found, std::regex(R"((\d+) requests in)"))) {
        load.requests = std::stol(found[1]);
    }
    if (std::regex_search(out, found, std::regex(R"(\n\s+50%\s+([0-9.]+)(us|ms|s)\b)"))) {
        load.p50Us = Microseconds(found[1], found[2]);
    }
    if (std::regex_search(out, found, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s)\b)"))) {
        load.p99Us = Microseconds(found[1], found[2]);
    }
    for (const char* kind : {R"(Non-2xx or 3xx responses:\s+(\d+))", R"(Socket errors:.*?(\d+).*?(\d+).*?(\d+).*?(\d+))"}) {
        if (std::regex_search(out, found, std::regex(kind))) {
            for (std::size_t i = 1; i < found.size(); ++i) {
                load.errors += std::stol(found[i]);
            }
        }
    }
    return load;
}

// --- the service ----------------------------------------------------------

struct Memory {
    long rssKiB = 0;
    long threads = 0;
    std::map<std::string, int> threadNames;
    std::map<std::string, long> rollup;  // smaps_rollup fields, KiB
};

long StatusField(const std::string& status, const std::string& name) {
    std::smatch found;
    if (std::regex_search(status, found, std::regex("\n" + name + R"(:\s+(\d+))"))) {
        return std::stol(found[1]);
    }
    return -1;
}

Memory MemoryOf(pid_t pid) {
    Memory memory;
    const std::string status = "\n" + ReadFile("/proc/" + std::to_string(pid) + "/status");
    memory.rssKiB = StatusField(status, "VmRSS");
    memory.threads = StatusField(status, "Threads");
    const std::string rollup = "\n" + ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (const char* field :
         {"Rss", "Pss_Anon", "Pss_File", "Shared_Clean", "Private_Clean", "Private_Dirty", "Anonymous"}) {
        memory.rollup[field] = StatusField(rollup, field);
    }
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::string name = ReadFile(task.path().string() + "/comm");
        while (!name.empty() && name.back() == '\n') {
            name.pop_back();
        }
        ++memory.threadNames[name];
    }
    return memory;
}

// Milliseconds from exec to the time stamp of the first log line that holds
// each text ("YYYY-MM-DDTHH:MM:SS.uuuuuuZ" at the start of the line).
std::vector<std::pair<std::string, std::optional<double>>> Milestones(
    const std::string& log, std::chrono::system_clock::time_point exec, const std::vector<std::string>& texts) {
    std::vector<std::pair<std::string, std::optional<double>>> found;
    for (const std::string& text : texts) {
        std::optional<double> at;
        const auto where = log.find(text);
        if (where != std::string::npos) {
            const auto start = log.rfind('\n', where);
            const std::string line = log.substr(start == std::string::npos ? 0 : start + 1, 27);
            std::tm parts{};
            long micros = 0;
            if (line.size() == 27 && strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &parts) != nullptr &&
                std::sscanf(line.c_str() + 20, "%6ld", &micros) == 1) {
                const auto stamp = std::chrono::system_clock::from_time_t(timegm(&parts)) +
                                   std::chrono::microseconds(micros);
                at = std::chrono::duration<double, std::milli>(stamp - exec).count();
            }
        }
        found.emplace_back(text, at);
    }
    return found;
}

// CPU seconds (user and system) and context switches of a process so far,
// over all its threads.
struct Work {
    double cpuSeconds = 0;
    long switches = 0;
    std::map<std::string, long> switchesByThread;  // of a process read from /proc
};

// The context switches between two readings: a thread that ended in between
// takes its count with it, so the change is summed over the threads of the
// later reading (counting from 0 those started in between).
long SwitchesBetween(const Work& before, const Work& after) {
    if (after.switchesByThread.empty()) {
        return after.switches - before.switches;
    }
    long switches = 0;
    for (const auto& [thread, count] : after.switchesByThread) {
        const auto earlier = before.switchesByThread.find(thread);
        switches += count - (earlier == before.switchesByThread.end() ? 0 : earlier->second);
    }
    return switches;
}

Work WorkOf(pid_t pid) {
    Work work;
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) {
            work.cpuSeconds += std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
        }
    }
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const std::string status = "\n" + ReadFile(task.path().string() + "/status");
        const long switches = std::max(0L, StatusField(status, "voluntary_ctxt_switches")) +
                              std::max(0L, StatusField(status, "nonvoluntary_ctxt_switches"));
        work.switches += switches;
        work.switchesByThread[task.path().filename().string()] = switches;
    }
    return work;
}

Work OwnWork() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    Work work;
    work.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    work.switches = usage.ru_nvcsw + usage.ru_nivcsw;
    return work;
}

// Resident KiB by mapping (a library, "[heap]", "[stack]", or "anonymous"
// for thread stacks and malloc's arenas), largest first.
std::vector<std::pair<long, std::string>> ResidentByMapping(pid_t pid) {
    std::map<std::string, long> sums;
    std::istringstream smaps(ReadFile("/proc/" + std::to_string(pid) + "/smaps"));
    std::string current = "anonymous";
    for (std::string line; std::getline(smaps, line);) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first == "Rss:") {
            long kib = 0;
            fields >> kib;
            sums[current] += kib;
        } else if (first.find('-') != std::string::npos && first.find(':') == std::string::npos) {
            // "start-end perms offset dev inode [path]"
            std::string skip, path;
            fields >> skip >> skip >> skip >> skip;
            std::getline(fields, path);
            const std::size_t start = path.find_first_not_of(' ');
            path = start == std::string::npos ? "anonymous" : path.substr(start);
            current = path.substr(path.rfind('/') + 1);
        }
    }
    std::vector<std::pair<long, std::string>> sorted;
    for (const auto& [name, kib] : sums) {
        sorted.emplace_back(kib, name);
    }
    std::sort(sorted.rbegin(), sorted.rend());
    return sorted;
}

// The resident set once it has not changed for two seconds (at most 30 s).
Memory IdleMemory(pid_t pid) {
    Memory last = MemoryOf(pid);
    auto since = Clock::now();
    const auto until = since + 30s;
    while (Clock::now() - since < 2s && Clock::now() < until) {
        std::this_thread::sleep_for(100ms);
        const Memory now = MemoryOf(pid);
        if (now.rssKiB != last.rssKiB) {
            last = now;
            since = Clock::now();
        }
    }
    return last;
}

// One GET of the token: status and body, or nothing when no answer came.
std::optional<std::pair<int, std::string>> GetToken(std::string* type = nullptr) {
    try {
        Poco::Net::HTTPClientSession session("::1", kServicePort);
        session.setTimeout(Poco::Timespan(5, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET,
                                       std::string("/tokenmanagement/accessTokens?name=") + kOid,
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.set("X-SWID", kClient);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);
        std::string body;
        Poco::StreamCopier::copyToString(in, body);
        if (type != nullptr) {
            *type = response.getContentType();
        }
        return std::make_pair(static_cast<int>(response.getStatus()), body);
    } catch (const Poco::Exception&) {
        return std::nullopt;
    }
}

int Run(int seconds, int pairs, FILE* report) {
    if (lumo_test::RunCommand("command -v wrk").empty()) {
        std::fprintf(report, "wrk is not installed (Debian package \"wrk\")\n");
        return 2;
    }

    // The peers first: the start is timed with them already up.
    sarvind_test::SimulatedBackendRoad road;
    if (!road.Started()) {
        std::fprintf(report, "the simulated backend road did not start\n");
        return 1;
    }
    auto registry = lumo_test::SimProcess::StartSim("service_registry.py", {}, "/tmp/registry.ctl");
    auto oidScope = lumo_test::SimProcess::StartSim("oidscope_daemon.py", {}, "/tmp/oidscope.ctl");
    oidScope->Control().Ok(R"({"cmd": "list", "entries": [{"oid": "oid.bench", "scope": "bench-scope", "level": 0}]})");
    std::filesystem::create_directories("/run/permwell");
    std::ofstream("/run/permwell/policy") << "allow bench.client " << kOid << "\nbind bench.client " << getuid()
                                          << "\n";
    std::filesystem::create_directories(std::filesystem::path(kConfigFile).parent_path());
    std::ofstream(kConfigFile) << "backend-socks-oid=" << sarvind_test::SimulatedBackendRoad::kBackendOid
                               << "\nconnection-state-tid=TID_BACKEND\n";

    const char* chosen = std::getenv("SARVIND_PROGRAM");
    const std::string programPath = chosen != nullptr && *chosen != '\0' ? chosen : SARVIND_PROGRAM;
    const auto exec = Clock::now();
    const auto execWall = std::chrono::system_clock::now();
    auto program = lumo_test::SimProcess::Start(
        {"/bin/sh", "-c", std::string("exec \"$0\" 2>>") + kLogFile, programPath});
    std::optional<double> firstAnswerMs;
    int firstStatus = 0;
    while (Clock::now() - exec < 30s && program->Running()) {
        if (const auto answer = GetToken()) {
            firstAnswerMs = std::chrono::duration<double, std::milli>(Clock::now() - exec).count();
            firstStatus = answer->first;
            break;
        }
        std::this_thread::sleep_for(1ms);
    }

    // The bytes of the service's answer once the token is cached, for both.
    std::string body = kStandInBody;
    std::string type = "application/json";
    bool cached = false;
    std::optional<double> firstTokenMs;
    while (Clock::now() - exec < 60s && !cached) {
        const auto answer = GetToken(&type);
        if (answer && answer->first == 200 && answer->second.find("at-") != std::string::npos) {
            firstTokenMs = std::chrono::duration<double, std::milli>(Clock::now() - exec).count();
            body = answer->second;
            cached = true;
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    // Only now: the token is asked for from the first answer on, and a look
    // at the log between the tries would delay it.
    const bool running = lumo_test::WaitFor(
        [&] { return ReadFile(kLogFile).find("application state kRunning reported") != std::string::npos; }, 30s);
    if (!running) {
        std::fprintf(report, "sarvind did not start:\n%s", ReadFile(kLogFile).c_str());
        return 1;
    }
    lumo_test::WaitFor(
        [&] { return ReadFile(kLogFile).find("Received OID-scope list with size: 1") != std::string::npos; }, 30s);
    // The start-up's part of the log, before the loads grow it (each load's
    // lines are counted and then dropped: they would fill the memory the
    // sandbox's /tmp lives in).
    const std::string startLog = ReadHead(kLogFile, 64 << 20);
    const bool keepLog = std::getenv("SARVIND_BENCHMARK_LOG") != nullptr;
    LineCounter logCounter(kLogFile, !keepLog);
    // Idle: after the start and the first answers, before any load.
    const Memory idle = IdleMemory(program->Pid());
    const auto mappings = ResidentByMapping(program->Pid());
    if (const char* stacks = std::getenv("SARVIND_BENCHMARK_STACKS")) {
        // Where each idle thread waits, to account for every one of them.
        lumo_test::RunCommand("gdb -p " + std::to_string(program->Pid()) +
                              " -batch -ex 'thread apply all bt 12' > '" + stacks + "' 2>&1");
    }

    BareServer bare(body, type);
    const std::string serviceUrl =
        "http://[::1]:" + std::to_string(kServicePort) + "/tokenmanagement/accessTokens?name=" + kOid;
    std::fprintf(report,
                 "sarvind service benchmark: %d s per wrk run, %d paired turns per row (medians), loopback, "
                 "%zu-byte answer%s\n\n",
                 seconds, pairs, body.size(),
                 cached ? " (the service's own)" : " (NOT the service's: it served no token)");
    std::fprintf(report, "%-5s | %-30s | %-48s | %s\n", "conns", "bare Poco HTTPServer", "sarvind", "ratio");
    std::fprintf(report, "%-5s | %10s %9s %9s | %10s %9s %9s %7s %9s | %s\n", "", "req/s", "p50 us", "p99 us",
                 "req/s", "p50 us", "p99 us", "errors", "log/GET", "median (pairs)");
    std::string work;
    // The figures that the targets below are checked against.
    std::map<int, double> medianRatio;
    std::map<int, double> medianP99Us;
    for (const int connections : kConnections) {
        // Paired turns, the order alternating: each pair's ratio sees the
        // same state of a shared machine, and the median of the pairs drops
        // a turn that another process disturbed.
        std::vector<Load> bases;
        std::vector<Load> services;
        std::vector<double> ratios;
        Work own;
        Work served;
        long serviceRequests = 0;
        long bareRequests = 0;
        long serviceErrors = 0;
        double logLines = 0;
        for (int pair = 0; pair < pairs; ++pair) {
            std::optional<Load> base;
            std::optional<Load> service;
            const auto runBare = [&] {
                const Work before = OwnWork();
                base = RunWrk(bare.Url(), connections, seconds, "");
                const Work after = OwnWork();
                own.cpuSeconds += after.cpuSeconds - before.cpuSeconds;
                own.switches += after.switches - before.switches;
            };
            const auto runService = [&] {
                if (!cached) {
                    return;
                }
                logCounter.CountNew();
                const Work before = WorkOf(program->Pid());
                service = RunWrk(serviceUrl, connections, seconds, std::string("X-SWID: ") + kClient);
                const Work after = WorkOf(program->Pid());
                logLines += static_cast<double>(logCounter.CountNew());
                served.cpuSeconds += after.cpuSeconds - before.cpuSeconds;
                served.switches += SwitchesBetween(before, after);
            };
            if (pair % 2 == 0) {
                runBare();
                runService();
            } else {
                runService();
                runBare();
            }
            if (base) {
                bases.push_back(*base);
                bareRequests += base->requests;
            }
            if (service) {
                services.push_back(*service);
                serviceRequests += service->requests;
                serviceErrors += service->errors;
            }
            if (base && service && base->requestsPerSecond > 0) {
                ratios.push_back(service->requestsPerSecond / base->requestsPerSecond);
            }
        }
        // CPU and context switches per request: less at the mercy of a
        // loaded machine than requests per second.
        char line[200];
        std::snprintf(line, sizeof line, "%5d | bare %6.1f us %5.2f cs | sarvind %6.1f us %5.2f cs\n", connections,
                      bareRequests > 0 ? own.cpuSeconds * 1e6 / bareRequests : 0,
                      bareRequests > 0 ? static_cast<double>(own.switches) / bareRequests : 0,
                      serviceRequests > 0 ? served.cpuSeconds * 1e6 / serviceRequests : 0,
                      serviceRequests > 0 ? static_cast<double>(served.switches) / serviceRequests : 0);
        work += line;
        const auto median = [](std::vector<double> values) {
            std::sort(values.begin(), values.end());
            const std::size_t n = values.size();
            return n == 0 ? 0.0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
        };
        const auto medianOf = [&](const std::vector<Load>& loads, double Load::*field) {
            std::vector<double> values;
            for (const Load& load : loads) {
                values.push_back(load.*field);
            }
            return median(values);
        };
        std::fprintf(report, "%5d | ", connections);
        if (!bases.empty()) {
            std::fprintf(report, "%10.0f %9.0f %9.0f | ", medianOf(bases, &Load::requestsPerSecond),
                         medianOf(bases, &Load::p50Us), medianOf(bases, &Load::p99Us));
        } else {
            std::fprintf(report, "%30s | ", "wrk failed");
        }
        if (!services.empty()) {
            medianP99Us[connections] = medianOf(services, &Load::p99Us);
            std::fprintf(report, "%10.0f %9.0f %9.0f %7ld %9.1f | ", medianOf(services, &Load::requestsPerSecond),
                         medianOf(services, &Load::p50Us), medianP99Us[connections], serviceErrors,
                         serviceRequests > 0 ? logLines / static_cast<double>(serviceRequests) : 0);
        } else {
            std::fprintf(report, "%-48s | ", "not available (no token served)");
        }
        if (!ratios.empty()) {
            medianRatio[connections] = median(ratios);
            std::fprintf(report, "%.2f (", medianRatio[connections]);
            for (std::size_t i = 0; i < ratios.size(); ++i) {
                std::fprintf(report, "%s%.2f", i == 0 ? "" : " ", ratios[i]);
            }
            std::fprintf(report, ")\n");
        } else {
            std::fprintf(report, "-\n");
        }
        std::fflush(report);
    }
    std::fprintf(report, "\nper GET: CPU (user and system) and context switches of each server\n%s", work.c_str());
    std::fprintf(report, "\nsarvind idle after start: RSS %.1f MiB, %ld threads (", idle.rssKiB / 1024.0,
                 idle.threads);
    const char* separator = "";
    for (const auto& [field, kib] : idle.rollup) {
        std::fprintf(report, "%s%s %.1f MiB", separator, field.c_str(), kib / 1024.0);
        separator = ", ";
    }
    // The process's own memory: heap, thread stacks and arenas; no page of a
    // file (shared libraries, the program's own code).
    const double privateMiB = idle.rollup.at("Anonymous") / 1024.0;
    std::fprintf(report, ")\n  private (anonymous: heap, stacks, arenas; no file pages): %.1f MiB; threads:",
                 privateMiB);
    for (const auto& [name, count] : idle.threadNames) {
        std::fprintf(report, " %s", name.c_str());
        if (count > 1) {
            std::fprintf(report, " x%d", count);
        }
    }
    std::fprintf(report, "\n  resident by mapping:");
    for (std::size_t i = 0; i < mappings.size() && i < 12; ++i) {
        std::fprintf(report, "%s %s %.0f KiB", i == 0 ? "" : ",", mappings[i].second.c_str(), mappings[i].first / 1.0);
    }
    std::fprintf(report, "\nexec to first answered GET: ");
    if (firstAnswerMs) {
        std::fprintf(report, "%.1f ms (status %d)", *firstAnswerMs, firstStatus);
        if (firstTokenMs) {
            std::fprintf(report, "; to the first answer with the token: %.1f ms", *firstTokenMs);
        }
        std::fprintf(report, "\n");
    } else {
        std::fprintf(report, "no answer within 30 s\n");
    }
    std::fprintf(report, "start-up milestones (ms after exec, from the log):");
    // main, the backend road, the web servers, the registry, the program's
    // state, the OID list, the first token served; in the order reached.
    auto milestones = Milestones(startLog, execWall,
                                 {"Sarvind version", "Sarvind started", "AddFsm: BackendRequestHandlerFsm",
                                  "starting to listen on Port", "Sarvind running",
                                  "application state kRunning reported", "Corvane session status changed to 2",
                                  "ConnectionState changed to Connected", "Received OID-scope list",
                                  "Successfully registered at ServiceRegistry", "OnGet: HTTP_OK"});
    std::stable_sort(milestones.begin(), milestones.end(),
                     [](const auto& a, const auto& b) { return a.second.value_or(1e12) < b.second.value_or(1e12); });
    for (const auto& [text, at] : milestones) {
        if (at) {
            std::fprintf(report, "\n  %7.1f  %s", *at, text.c_str());
        }
    }
    std::fprintf(report, "\n");

    // The targets, each with its figure from above.
    const auto verdict = [&](bool met) { return met ? "met" : "not met"; };
    std::fprintf(report, "\nwhat to reach (medians of the paired turns):\n");
    for (const auto& [connections, minimum] : {std::make_pair(1, 0.4), std::make_pair(16, 0.3), std::make_pair(64, 0.3)}) {
        const auto found = medianRatio.find(connections);
        if (found == medianRatio.end()) {
            std::fprintf(report, "  ratio to bare Poco at %d connection%s >= %.1f: not measured: not met\n", connections,
                         connections == 1 ? "" : "s", minimum);
        } else {
            std::fprintf(report, "  ratio to bare Poco at %d connection%s >= %.1f: %.2f: %s\n", connections,
                         connections == 1 ? "" : "s", minimum, found->second, verdict(found->second >= minimum));
        }
    }
    const auto p99 = medianP99Us.find(64);
    if (p99 == medianP99Us.end()) {
        std::fprintf(report, "  p99 at 64 connections < 10 ms: not measured: not met\n");
    } else {
        std::fprintf(report, "  p99 at 64 connections < 10 ms: %.1f ms: %s\n", p99->second / 1000,
                     verdict(p99->second < 10000));
    }
    if (firstTokenMs) {
        std::fprintf(report, "  exec to the first answer with the token < 150 ms: %.1f ms: %s\n", *firstTokenMs,
                     verdict(*firstTokenMs < 150));
    } else {
        std::fprintf(report, "  exec to the first answer with the token < 150 ms: no token: not met\n");
    }
    std::fprintf(report,
                 "  idle private memory and thread count reported beside RSS: RSS %.1f MiB, private %.1f MiB, "
                 "%ld threads (at most %d described in the README): %s\n",
                 idle.rssKiB / 1024.0, privateMiB, idle.threads, kDescribedIdleThreads,
                 verdict(idle.threads > 0 && idle.threads <= kDescribedIdleThreads));
    std::fflush(report);

    const int status = program->Stop(30s);
    if (const char* keep = std::getenv("SARVIND_BENCHMARK_LOG")) {
        // A copy of the program's log for a closer look (a path the sandbox keeps).
        std::filesystem::copy_file(kLogFile, keep, std::filesystem::copy_options::overwrite_existing);
    }
    std::fprintf(report, "sarvind ended with status %d\n",
                 status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!lumo_test::InSandbox()) {
        // Its fixed paths and ports are the sandbox's alone.
        std::vector<char*> args = {const_cast<char*>(LUMO_SIM_DIR "/sandbox"), const_cast<char*>("--keep"),
                                   const_cast<char*>(LUMO_BINARY_DIR)};
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        args.push_back(self.data());
        for (int i = 1; i < argc; ++i) {
            args.push_back(argv[i]);
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::perror("sim/sandbox");
        return 125;
    }
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    // The figures alone on standard output; what the peers and the program
    // print goes to a file that vanishes with the sandbox.
    FILE* report = fdopen(dup(STDOUT_FILENO), "w");
    const int sink = open("/tmp/sarvind-benchmark-peers.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (report == nullptr || sink < 0 || dup2(sink, STDOUT_FILENO) < 0 || dup2(sink, STDERR_FILENO) < 0) {
        std::perror("output");
        return 1;
    }
    close(sink);
    const int pairs = argc > 2 ? std::atoi(argv[2]) : 3;
    const int result = Run(seconds > 0 ? seconds : 5, pairs > 0 ? pairs : 3, report);
    std::fclose(report);
    return result;
}
