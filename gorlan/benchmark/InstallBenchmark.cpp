// The trust-store update program's cost for one container, in one run, on
// loopback, inside sim/sandbox (it enters one by itself) with every
// simulated peer up and an empty trust store each time:
//   - the time from the backend's receipt of the container request to the
//     installed container (download, validation, installation: the marker
//     file reads "1"), and on to the status report;
//   - the peak resident set (VmHWM) of `gorlan` once it has installed;
// for a container of about 1 MB and one of about 20 MB (20 trust stores of
// certificates of the test PKI), beside a run where the backend has nothing
// new (204), which shows the program's own footprint.
// Not run by the tests: build/<dir>/gorlan/gorlan_install_benchmark
// (a build without sanitizers gives the figures that count).

#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"
#include "support/GorlanTestSupport.h"
#include "support/TestPki.h"
#include "trelk/sec/crypto/testing.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using secvault_test::TestPki;

constexpr char kLogFile[] = "/tmp/gorlan-benchmark.log";
constexpr char kMarker[] = "/tmp/truststoreupdate_success";
constexpr char kSessionToken[] = "SESSION-0123456789abcdef";
constexpr int kTrustStores = 20;
const std::string kTool = std::string(LUMO_BINARY_DIR) + "/platform/galder/galder_tool";

using gorlan_test::Hex;
using gorlan_test::ReadFile;
using gorlan_test::ResponseBody;
using gorlan_test::UrlBase64Der;

// A signed trust-store container of about `bytes` octets, wrapped as the
// backend's 200 body, in a file; its certificate count.
std::size_t WriteResponse(std::size_t bytes, const std::string& path) {
    const std::vector<std::string> certificates = {UrlBase64Der(TestPki::Get().Pem("root")),
                                                   UrlBase64Der(TestPki::Get().Pem("inter"))};
    // The container carries the payload in Base64: 4 octets for 3.
    const std::size_t payloadBytes = bytes / 4 * 3;
    const std::size_t perStore = payloadBytes / kTrustStores / (certificates[0].size() + 3) + 1;
    std::string payload = "{";
    for (int store = 0; store < kTrustStores; ++store) {
        payload += (store ? ", \"" : "\"") + std::string("store-") + std::to_string(store) + "\": [";
        for (std::size_t i = 0; i < perStore; ++i) {
            payload += (i ? ", \"" : "\"") + certificates[i % 2] + "\"";
        }
        payload += "]";
    }
    payload += "}";
    std::ofstream("/tmp/benchmark-payload.json", std::ios::binary) << payload;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    int status = -1;
    const std::string container = lumo_test::RunCommand(
        kTool + " sign --key " + TestPki::Get().Path("base.key") + " --chain " + TestPki::Get().Path("base.chain.pem") +
            " --timestamp " + std::to_string(now - 60) + " --id bench-" + std::to_string(bytes) +
            " --content truststore < /tmp/benchmark-payload.json",
        &status);
    std::ofstream(path, std::ios::binary) << ResponseBody(container);
    return status == 0 ? perStore * kTrustStores : 0;
}

long PeakRssKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

struct Peers {
    std::unique_ptr<lumo_test::SimProcess> wenra;
    std::unique_ptr<lumo_test::SimProcess> sc;
    std::unique_ptr<lumo_test::SimProcess> socks;
    std::unique_ptr<lumo_test::SimProcess> token;
    std::unique_ptr<lumo_test::SimProcess> backend;
};

// One run from an empty store; prints one line.
void Measure(Peers& peers, const std::string& name, const std::string& bodyFile, std::size_t certificates,
             FILE* report) {
    std::filesystem::remove_all("/var/lib/lumo/per");
    std::filesystem::remove_all(trelk::sec::crypto::testing::StorageDirectory());
    std::filesystem::remove(kLogFile);
    if (!trelk::sec::crypto::testing::SeedQuarnCertificate("QUARN", TestPki::Get().Pem("root"))) {
        std::fprintf(report, "%-10s | the root certificate could not be seeded\n", name.c_str());
        return;
    }
    peers.backend->Control().Ok(R"({"cmd": "reset"})");
    if (!bodyFile.empty()) {
        peers.backend->Control().Ok(R"({"cmd": "script", "service": "container", "answers": [{"status": 200, "body_file": ")" +
                                    bodyFile + R"("}]})");
    }
    const std::size_t size = bodyFile.empty() ? 0 : std::filesystem::file_size(bodyFile);
    auto program = lumo_test::SimProcess::Start(
        {"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" 2>>") + kLogFile, GORLAN_PROGRAM});
    const auto started = Clock::now();
    const std::string asked = peers.backend->Control().Command(
        R"({"cmd": "wait_requests", "service": "container", "count": 1, "timeout_ms": 120000})");
    const auto requested = Clock::now();
    bool installed = bodyFile.empty();
    if (!bodyFile.empty()) {
        installed = lumo_test::WaitFor([] { return ReadFile(kMarker) == "1"; }, 600s);
    }
    const auto done = Clock::now();
    const std::string reported = peers.backend->Control().Command(
        R"({"cmd": "wait_requests", "service": "report", "count": 1, "timeout_ms": 120000})");
    const auto reportedAt = Clock::now();
    const long peak = PeakRssKb(program->Pid());
    const int status = program->Stop(60s);
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(d).count();
    };
    if (asked.find("\"ok\": true") == std::string::npos || !installed ||
        reported.find("\"ok\": true") == std::string::npos) {
        std::fprintf(report, "%-10s | failed (asked %d, installed %d, reported %d); log:\n%s\n", name.c_str(),
                     asked.find("\"ok\": true") != std::string::npos, installed,
                     reported.find("\"ok\": true") != std::string::npos, ReadFile(kLogFile).c_str());
        return;
    }
    std::fprintf(report, "%-10s | %10zu | %6zu | %9.0f | %12.0f | %9.0f | %8.1f | %d\n", name.c_str(), size,
                 certificates, ms(requested - started), ms(done - requested), ms(reportedAt - done),
                 static_cast<double>(peak) / 1024.0, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

int Run(FILE* report) {
    Peers peers;
    const std::string url = "http://127.0.0.1:8080/truststore";
    peers.wenra = lumo_test::SimProcess::StartSim("wenra_daemon.py", {"--token", kSessionToken}, "/tmp/wenra.ctl");
    peers.sc = lumo_test::SimProcess::StartSim(
        "sc_daemon.py",
        {"--url", "Pyrm-TruststoreUpdate.CORequestTSC=" + url + "/container", "--url",
         "Pyrm-TruststoreUpdate.COReportTSCStatus=" + url + "/status"},
        "/tmp/sc.ctl");
    peers.socks = lumo_test::SimProcess::StartSim("socks_daemon.py", {"--token-hex", Hex(kSessionToken)},
                                                  "/tmp/socks.ctl");
    peers.token = lumo_test::SimProcess::StartSim("token_daemon.py", {}, "/tmp/token.ctl");
    peers.backend = lumo_test::SimProcess::StartSim("truststore_backend.py", {}, "/tmp/truststore.ctl");
    if (!peers.wenra || !peers.sc || !peers.socks || !peers.token || !peers.backend) {
        std::fprintf(report, "the simulated peers did not start\n");
        return 1;
    }
    std::fprintf(report, "gorlan install benchmark: empty trust store, loopback, %d trust stores per container\n\n",
                 kTrustStores);
    std::fprintf(report, "%-10s | %10s | %6s | %9s | %12s | %9s | %8s | %s\n", "container", "octets", "certs",
                 "exec->req", "req->install", "->report", "peak RSS", "exit");
    std::fprintf(report, "%-10s | %10s | %6s | %9s | %12s | %9s | %8s |\n", "", "", "", "ms", "ms", "ms", "MiB");
    Measure(peers, "none (204)", "", 0, report);
    for (const auto& size : std::vector<std::pair<std::string, std::size_t>>{{"1 MB", 1000000}, {"20 MB", 20000000}}) {
        const std::string file = "/tmp/benchmark-response-" + std::to_string(size.second);
        const std::size_t certificates = WriteResponse(size.second, file);
        if (certificates == 0) {
            std::fprintf(report, "%-10s | the container could not be signed\n", size.first.c_str());
            continue;
        }
        Measure(peers, size.first, file, certificates, report);
    }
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
    // The figures alone on standard output; what the peers print goes to a
    // file that vanishes with the sandbox.
    FILE* report = fdopen(dup(STDOUT_FILENO), "w");
    const int sink = open("/tmp/gorlan-benchmark-peers.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (report == nullptr || sink < 0 || dup2(sink, STDOUT_FILENO) < 0 || dup2(sink, STDERR_FILENO) < 0) {
        std::perror("output");
        return 1;
    }
    close(sink);
    const int result = Run(report);
    std::fclose(report);
    return result;
}
