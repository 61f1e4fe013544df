// The program as the platform runs it, in the sandbox with the connector's
// daemons, the trust-store backend and the crypto service on their fixed
// paths: the empty-store update end to end, nothing new, a refused
// container, SIGTERM, a SIGKILL in the middle of an installation, and
// state management's "kPrepSD" and "kOn" (through a harness build of the
// program that hands state requests to the state notification stand-in).

#include "ara/per/key_value_storage.h"
#include "gorlan/Hsm.h"
#include "trelk/tee/TrustStoreUpdateAPI.h"
#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"
#include "support/GorlanTestSupport.h"
#include "support/TestPki.h"
#include "support/TlsAlertTestSupport.h"
#include "trelk/sec/crypto/testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using secvault_test::TestPki;

constexpr char kLogFile[] = "/tmp/gorlan.log";
constexpr char kMarker[] = "/tmp/truststoreupdate_success";
constexpr char kSessionToken[] = "SESSION-0123456789abcdef";
constexpr char kStateRequests[] = "/tmp/gorlan-state-requests";
const std::string kTool = std::string(LUMO_BINARY_DIR) + "/platform/galder/galder_tool";

using gorlan_test::Hex;
using gorlan_test::ReadFile;
using gorlan_test::ResponseBody;
using gorlan_test::UrlBase64Der;

::testing::AssertionResult ExitedWith(int status, int code) {
    if (status == -1 || !WIFEXITED(status)) {
        return ::testing::AssertionFailure() << "not ended normally: " << status;
    }
    if (WEXITSTATUS(status) != code) {
        return ::testing::AssertionFailure() << "exit status " << WEXITSTATUS(status);
    }
    return ::testing::AssertionSuccess();
}

class GorlanProcessE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lumo_test::InSandbox()) << "run through sim/sandbox (ctest does)";
        ASSERT_TRUE(trelk::sec::crypto::testing::SeedQuarnCertificate("QUARN", TestPki::Get().Pem("root")));
        const std::string url = "http://127.0.0.1:8080/truststore";
        mWenra = lumo_test::SimProcess::StartSim("wenra_daemon.py", {"--token", kSessionToken}, "/tmp/wenra.ctl");
        mSc = lumo_test::SimProcess::StartSim(
            "sc_daemon.py",
            {"--url", "Pyrm-TruststoreUpdate.CORequestTSC=" + url + "/container", "--url",
             "Pyrm-TruststoreUpdate.COReportTSCStatus=" + url + "/status"},
            "/tmp/sc.ctl");
        mSocks = lumo_test::SimProcess::StartSim("socks_daemon.py", {"--token-hex", Hex(kSessionToken)},
                                                 "/tmp/socks.ctl");
        mToken = lumo_test::SimProcess::StartSim("token_daemon.py", {}, "/tmp/token.ctl");
        mBackend = lumo_test::SimProcess::StartSim("truststore_backend.py", {}, "/tmp/truststore.ctl");
        ASSERT_TRUE(mWenra && mSc && mSocks && mToken && mBackend);
    }
    // A signed container of the test PKI's base key, as the backend's 200
    // body carries it.
    static std::string ContainerResponse(std::int64_t timestamp, const std::string& id) {
        return ContainerResponse(timestamp, id,
                                 "{\"ts-a\": [\"" + UrlBase64Der(TestPki::Get().Pem("root")) + "\"]}");
    }
    static std::string ContainerResponse(std::int64_t timestamp, const std::string& id, const std::string& payload) {
        const std::string in = "/tmp/payload.json";
        std::ofstream(in) << payload;
        int status = -1;
        const std::string container = lumo_test::RunCommand(
            kTool + " sign --key " + TestPki::Get().Path("base.key") + " --chain " +
                TestPki::Get().Path("base.chain.pem") + " --timestamp " + std::to_string(timestamp) + " --id " + id +
                " --content truststore < " + in,
            &status);
        EXPECT_EQ(status, 0);
        return ResponseBody(container);
    }
    void Script(const std::string& service, const std::string& answers) {
        mBackend->Control().Ok(R"({"cmd": "script", "service": ")" + service + R"(", "answers": )" + answers + "}");
    }
    // The body of the n-th status report (hex), waiting for it.
    std::string ReportBody(int count) {
        const std::string reply = mBackend->Control().Command(
            R"({"cmd": "wait_requests", "service": "report", "count": )" + std::to_string(count) +
            R"(, "timeout_ms": 60000})");
        const auto at = reply.rfind("\"body_hex\": \"");
        if (at == std::string::npos || reply.find("\"ok\": true") == std::string::npos) {
            return "<none>";
        }
        return reply.substr(at + 13, reply.find('"', at + 13) - at - 13);
    }
    void StartProgram(const char* program = GORLAN_PROGRAM) {
        mProgram = lumo_test::SimProcess::Start(
            {"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" 2>>") + kLogFile, program});
        ASSERT_TRUE(mProgram);
    }
    void StartHarness() {
        ASSERT_EQ(mkfifo(kStateRequests, 0600), 0);
        ASSERT_EQ(setenv("GORLAN_STATE_REQUESTS", kStateRequests, 1), 0);
        StartProgram(GORLAN_HARNESS);
        unsetenv("GORLAN_STATE_REQUESTS");
    }
    static int CountOf(const std::string& text, const std::string& part) {
        int count = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
            ++count;
        }
        return count;
    }
    // Sends one state request as state management does and waits until the
    // program's handler has returned; true when it was handled.
    bool Request(const std::string& state) {
        const int before = CountOf(Log(), "state request harness: ");
        const int fd = open(kStateRequests, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        const std::string line = state + "\n";
        const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        close(fd);
        if (!written ||
            !lumo_test::WaitFor([&] { return CountOf(Log(), "state request harness: ") > before; }, 120s)) {
            return false;
        }
        const std::string log = Log();
        const std::regex handled("state request harness: request (\\d+) " + state + " handled");
        return CountOf(log, "state request harness: ") == before + 1 && std::regex_search(log, handled);
    }
    // Requests of the service so far.
    int Requests(const std::string& service) {
        return CountOf(mBackend->Control().Command(R"({"cmd": "requests"})"),
                       R"("service": ")" + service + R"(")");
    }
    static std::string Log() { return ReadFile(kLogFile); }
    static bool WaitLogged(const std::string& part, std::chrono::milliseconds limit = 60s) {
        return lumo_test::WaitFor([&] { return Log().find(part) != std::string::npos; }, limit);
    }
    static std::int64_t Now() {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    // A container installed by an earlier run whose report was answered.
    static ::testing::AssertionResult InstallReported(const std::string& id, std::int64_t stamp,
                                                const std::vector<std::pair<std::string, std::string>>& bundles) {
        gorlan::Hsm hsm;
        if (!hsm.InstallContainer(id, stamp, bundles) || !hsm.ClearOwedReport(id)) {
            return ::testing::AssertionFailure() << "cannot install " << id;
        }
        return ::testing::AssertionSuccess();
    }
    // A real broker behind the MQTT proxy simulator, for job messages.
    void StartMqtt() {
        std::ofstream("/tmp/mosquitto.conf") << "listener 1884 127.0.0.1\nallow_anonymous true\nuser root\n"
                                             << "log_dest file " << kBrokerLog << "\nlog_type all\n";
        mBroker = lumo_test::SimProcess::Start({"mosquitto", "-c", "/tmp/mosquitto.conf"});
        ASSERT_TRUE(lumo_test::WaitFor([] { return lumo_test::CanConnect("127.0.0.1", 1884); }, 10s));
        mMqttProxy = lumo_test::SimProcess::StartSim("mqtt_proxy.py",
                                                     {"--broker-port", "1884", "--token", kSessionToken},
                                                     "/tmp/mqtt.ctl");
        ASSERT_TRUE(mMqttProxy);
    }
    // Subscriptions the broker has acknowledged so far.
    static int Subscriptions() { return CountOf(ReadFile(kBrokerLog), "Sending SUBACK"); }
    // A job message naming the container, published on the job topic.
    static void PublishJob(const std::string& containerId) {
        int status = -1;
        lumo_test::RunCommand(lumo_test::Python() + " " + lumo_test::SimPath("mqtt_envelope.py") +
                                  " encode --payload-hex " +
                                  Hex("\x0a" + std::string(1, static_cast<char>(containerId.size())) + containerId) +
                                  " --out /tmp/job.bin",
                              &status);
        ASSERT_EQ(status, 0);
        lumo_test::RunCommand(
            "mosquitto_pub -h 127.0.0.1 -p 1884 -q 1 -t 'Pyrm-TruststoreUpdate.CTTSCJobDUNVAR1' -f /tmp/job.bin",
            &status);
        ASSERT_EQ(status, 0);
    }

    static constexpr char kBrokerLog[] = "/tmp/mosquitto.log";

    std::unique_ptr<lumo_test::SimProcess> mWenra;
    std::unique_ptr<lumo_test::SimProcess> mSc;
    std::unique_ptr<lumo_test::SimProcess> mSocks;
    std::unique_ptr<lumo_test::SimProcess> mToken;
    std::unique_ptr<lumo_test::SimProcess> mBackend;
    std::unique_ptr<lumo_test::SimProcess> mProgram;
    std::unique_ptr<lumo_test::SimProcess> mBroker;
    std::unique_ptr<lumo_test::SimProcess> mMqttProxy;
};

TEST_F(GorlanProcessE2ETest, EmptyStoreIsFilledFromTheBackendAndReportedThenSigtermEndsWithZero) {
    const auto response = ContainerResponse(Now() - 60, "cid-1");
    Script("container", R"([{"status": 200, "body_hex": ")" + Hex(response) + R"("}])");
    StartProgram();
    // Status report: code 0 (left out), container id "cid-1".
    EXPECT_EQ(ReportBody(1), Hex(std::string("\x12\x05") + "cid-1")) << Log();
    EXPECT_EQ(ReadFile(kMarker), "1");
    const std::string requests = mBackend->Control().Command(R"({"cmd": "requests"})");
    // The container request: reason EmptyTruststore (2), no id, ECU type 4.
    EXPECT_NE(requests.find("\"body_hex\": \"08022004\""), std::string::npos) << requests;
    EXPECT_NE(requests.find("\"authorization\": \"Bearer "), std::string::npos) << requests;
    EXPECT_TRUE(ExitedWith(mProgram->Stop(30s), 0)) << Log();
    ara::per::KeyValueStorage storage("FileStoragePort");
    EXPECT_EQ(storage.GetValue("truststore-container-id").GetString(), "cid-1");
    EXPECT_EQ(storage.GetValue("truststore-ids").GetString(), "ts-a");
    EXPECT_NE(Log().find("GorlanFsm: Gorlan Terminated."), std::string::npos);
}

TEST_F(GorlanProcessE2ETest, NothingNewIsReportedAsSuccessWithoutInstalling) {
    StartProgram();
    EXPECT_EQ(ReportBody(1), "") << Log();
    EXPECT_EQ(ReadFile(kMarker), "0");
    EXPECT_TRUE(ExitedWith(mProgram->Stop(30s), 0)) << Log();
}

// A backend that closes without an answer, or answers in single octets:
// the first is a download error without id, the second an ordinary answer.
TEST_F(GorlanProcessE2ETest, ClosedAnswerIsADownloadErrorAndATrickledOneIsRead) {
    Script("container", R"([{"close": true}])");
    Script("report", R"([{"status": 204, "trickle_ms": 5}])");
    StartProgram();
    // DownloadError (1), no id.
    EXPECT_EQ(ReportBody(1), "0801") << Log();
    ASSERT_TRUE(WaitLogged("GorlanFsm: The Status was updated successfully")) << Log();
    EXPECT_TRUE(ExitedWith(mProgram->Stop(30s), 0)) << Log();
}

TEST_F(GorlanProcessE2ETest, ContainerOfAnotherSignerIsRefusedAndReported) {
    const std::string payload = "{\"ts-a\": [\"" + UrlBase64Der(TestPki::Get().Pem("root")) + "\"]}";
    std::ofstream("/tmp/payload.json") << payload;
    int status = -1;
    const std::string container = lumo_test::RunCommand(
        kTool + " sign --key " + TestPki::Get().Path("otherroot.key") + " --chain " +
            TestPki::Get().Path("otherroot.chain.pem") + " --timestamp 1000 --id bad < /tmp/payload.json",
        &status);
    ASSERT_EQ(status, 0);
    Script("container", R"([{"status": 200, "body_hex": ")" + Hex(ResponseBody(container)) +
                            R"("}])");
    StartProgram();
    // SignValidationError (3), no id from a container that did not verify.
    EXPECT_EQ(ReportBody(1), "0803") << Log();
    EXPECT_EQ(ReadFile(kMarker), "0");
    EXPECT_TRUE(ExitedWith(mProgram->Stop(30s), 0)) << Log();
}

TEST_F(GorlanProcessE2ETest, InstalledContainerStartsNoUpdate) {
    {
        ara::per::KeyValueStorage storage("FileStoragePort");
        storage.SetValue("truststore-container-id", ara::per::KvsType(std::string("cid-new")));
        storage.SetValue("truststore-timestamp", ara::per::KvsType(std::string("1614834367")));
    }
    StartProgram();
    ASSERT_TRUE(WaitLogged("Currently installed container: cid-new Timestamp: 2021-03-04T05:06:07")) << Log();
    EXPECT_TRUE(ExitedWith(mProgram->Stop(30s), 0)) << Log();
    EXPECT_EQ(mBackend->Control().Command(R"({"cmd": "requests"})"), R"({"requests": [], "ok": true})");
}

// A TLS alert 48 (unknown CA) while a container is installed asks for a
// container with the alert's operation; the backend's one is older than the
// installed one and is refused as a downgrade, nothing installed.
TEST_F(GorlanProcessE2ETest, UnknownCaAlertAsksForAContainerAndAnOlderOneIsRefusedAsDowngrade) {
    {
        ara::per::KeyValueStorage storage("FileStoragePort");
        storage.SetValue("truststore-container-id", ara::per::KvsType(std::string("cid-new")));
        storage.SetValue("truststore-timestamp", ara::per::KvsType(std::to_string(Now() - 10)));
    }
    kelvard_test::TlsAlertDaemon alerts("", "/tmp/tlsalert.ctl");
    ASSERT_TRUE(alerts.Ready());
    Script("container", R"([{"status": 200, "body_hex": ")" + Hex(ContainerResponse(Now() - 1000, "cid-old")) +
                            R"("}])");
    StartProgram();
    ASSERT_TRUE(WaitLogged("Currently installed container: cid-new")) << Log();
    ASSERT_TRUE(alerts.WaitListening(1));
    alerts.Alert("Pyrm-Some.Operation", 44);
    alerts.Alert("Pyrm-Some.Operation", 48);
    // DowngradeError (4) with the refused container's id.
    EXPECT_EQ(ReportBody(1), "0804" + Hex(std::string("\x12\x07") + "cid-old")) << Log();
    const std::string requests = mBackend->Control().Command(R"({"cmd": "requests"})");
    // Reason UnknownCa (3), the operation, the installed id, ECU type 4.
    EXPECT_NE(requests.find("\"body_hex\": \"0803" + Hex("\x12\x13Pyrm-Some.Operation\x1a\x07" "cid-new") +
                            "2004\""),
              std::string::npos)
        << requests;
    EXPECT_EQ(ReadFile(kMarker), "0");
    ara::per::KeyValueStorage storage("FileStoragePort");
    EXPECT_EQ(storage.GetValue("truststore-container-id").GetString(), "cid-new");
    EXPECT_TRUE(ExitedWith(mProgram->Stop(30s), 0)) << Log();
}

// A job on the MQTT topic, through the MQTT proxy simulator in front of a
// real broker, naming another container than the installed one starts an
// update with reason Job; nothing new (204) is reported as success with
// the installed id.
TEST_F(GorlanProcessE2ETest, MqttJobForAnotherContainerStartsAnUpdate) {
    {
        ara::per::KeyValueStorage storage("FileStoragePort");
        storage.SetValue("truststore-container-id", ara::per::KvsType(std::string("cid-a")));
        storage.SetValue("truststore-timestamp", ara::per::KvsType(std::string("1000")));
    }
    StartMqtt();
    StartProgram();
    ASSERT_TRUE(lumo_test::WaitFor([&] { return Subscriptions() > 0; }, 60s)) << Log();
    PublishJob("cid-b");
    EXPECT_EQ(ReportBody(1), Hex(std::string("\x12\x05") + "cid-a")) << Log();
    const std::string requests = mBackend->Control().Command(R"({"cmd": "requests"})");
    // Reason Job (0, left out), the installed id, ECU type 4.
    EXPECT_NE(requests.find("\"body_hex\": \"" + Hex(std::string("\x1a\x05") + "cid-a") + "2004\""),
              std::string::npos)
        << requests;
    EXPECT_TRUE(WaitLogged("Received Container ID is NOT matched. Update process triggered by MQTT signal")) << Log();
    EXPECT_TRUE(ExitedWith(mProgram->Stop(30s), 0)) << Log();
}

TEST_F(GorlanProcessE2ETest, SigtermInEachPhaseEndsTheProcessWithZero) {
    Script("container", R"([{"stall": true}])");
    const std::vector<std::string> phases = {
        "Gorlan version: ",
        "GorlanFsm: Waiting for Corv-Connector to start",
        "GorlanFsm: State transition to FsmStateDownloadContainer",
    };
    for (const auto& phase : phases) {
        std::filesystem::remove(kLogFile);
        StartProgram();
        ASSERT_TRUE(WaitLogged(phase)) << phase << "\n" << Log();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(ExitedWith(mProgram->Stop(30s), 0)) << phase << "\n" << Log();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << phase;
    }
}

// A validly signed container whose trust-store id the crypto service
// cannot store is refused before anything changes and reported as a
// storage error; the time stamp of the installed container stays the
// downgrade floor, so an older container is refused in the next run.
TEST_F(GorlanProcessE2ETest, ContainerWithAnIdTheCryptoServiceCannotStoreLeavesStoreAndFloorAsTheyWere) {
    const auto stamp = Now() - 600;
    ASSERT_TRUE(InstallReported("cid-1", stamp, {{"ts-a", TestPki::Get().Pem("inter")}}));
    kelvard_test::TlsAlertDaemon alerts("", "/tmp/tlsalert.ctl");
    ASSERT_TRUE(alerts.Ready());
    const auto runWith = [&](const std::string& response) {
        Script("container", R"([{"status": 200, "body_hex": ")" + Hex(response) + R"("}])");
        const int listening = alerts.Listening();
        StartProgram();
        ASSERT_TRUE(WaitLogged("Currently installed container: cid-1")) << Log();
        ASSERT_TRUE(alerts.WaitListening(listening + 1));
        alerts.Alert("Pyrm-Some.Operation", 46);
    };
    runWith(ContainerResponse(Now() - 60, "cid-2",
                              "{\"my.store\": [\"" + UrlBase64Der(TestPki::Get().Pem("root")) + "\"]}"));
    // StorageError (7) with the refused container's id.
    EXPECT_EQ(ReportBody(1), "0807" + Hex(std::string("\x12\x05") + "cid-2")) << Log();
    EXPECT_TRUE(ExitedWith(mProgram->Stop(30s), 0)) << Log();
    EXPECT_EQ(ReadFile(kMarker), "0");
    {
        ara::per::KeyValueStorage storage("FileStoragePort");
        EXPECT_EQ(storage.GetValue("truststore-container-id").GetString(), "cid-1");
        EXPECT_EQ(storage.GetValue("truststore-timestamp").GetString(), std::to_string(stamp));
        EXPECT_EQ(storage.GetValue("truststore-ids").GetString(), "ts-a");
    }
    EXPECT_EQ(trelk::tee::TrustStoreUpdateAPI::get_instance()->get_root_cert_bundle("ts-a"),
              TestPki::Get().Pem("inter"));

    std::filesystem::remove(kLogFile);
    runWith(ContainerResponse(stamp - 500, "cid-0"));
    // DowngradeError (4).
    EXPECT_EQ(ReportBody(2), "0804" + Hex(std::string("\x12\x05") + "cid-0")) << Log();
    EXPECT_TRUE(ExitedWith(mProgram->Stop(30s), 0)) << Log();
}

// A storage file that cannot be read no longer ends every start: it is
// kept aside and the empty store is filled.
TEST_F(GorlanProcessE2ETest, DamagedStorageFileIsKeptAsideAndTheStoreRefilled) {
    std::filesystem::create_directories("/var/lib/lumo/per");
    std::ofstream("/var/lib/lumo/per/FileStoragePort.kvs") << "S 22 5\ntruststore-container-";
    Script("container", R"([{"status": 200, "body_hex": ")" + Hex(ContainerResponse(Now() - 60, "cid-1")) + R"("}])");
    StartProgram();
    EXPECT_EQ(ReportBody(1), Hex(std::string("\x12\x05") + "cid-1")) << Log();
    EXPECT_TRUE(ExitedWith(mProgram->Stop(30s), 0)) << Log();
    EXPECT_NE(Log().find("PersistantFileStorage: KVS kept aside as /var/lib/lumo/per/FileStoragePort.kvs.damaged."),
              std::string::npos)
        << Log();
    int kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/var/lib/lumo/per")) {
        kept += entry.path().filename().string().rfind("FileStoragePort.kvs.damaged.", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(kept, 1);
    ara::per::KeyValueStorage storage("FileStoragePort");
    EXPECT_EQ(storage.GetValue("truststore-container-id").GetString(), "cid-1");
}

// The storage's directory is read-only: the installation does not count
// as done, it is reported as a storage error and the marker stays "0".
TEST_F(GorlanProcessE2ETest, ReadOnlyStorageDirectoryIsReportedAsAStorageError) {
    std::filesystem::create_directories("/var/lib/lumo/per");
    int status = -1;
    lumo_test::RunCommand("mount --bind /var/lib/lumo/per /var/lib/lumo/per && "
                          "mount -o remount,bind,ro /var/lib/lumo/per",
                          &status);
    ASSERT_EQ(status, 0);
    ASSERT_NE(access("/var/lib/lumo/per", W_OK), 0);
    Script("container", R"([{"status": 200, "body_hex": ")" + Hex(ContainerResponse(Now() - 60, "cid-1")) + R"("}])");
    StartProgram();
    EXPECT_EQ(ReportBody(1), "0807" + Hex(std::string("\x12\x05") + "cid-1")) << Log();
    EXPECT_TRUE(ExitedWith(mProgram->Stop(30s), 0)) << Log();
    EXPECT_EQ(ReadFile(kMarker), "0");
    // The first write of the installation, the journal's, fails.
    EXPECT_NE(Log().find("PersistantFileStorage: Writing records to KVS failed"), std::string::npos) << Log();
    EXPECT_FALSE(std::filesystem::exists("/var/lib/lumo/per/FileStoragePort.kvs"));
    EXPECT_FALSE(std::filesystem::exists("/var/lib/lumo/per/FileStoragePortIds.kvs"));
}

// SIGKILL at every write of an installation: each storeCertificate and
// removeCertificate of the crypto service and each write of the key-value
// storage, for a first installation and for a replacement (asked for by a
// TLS alert 46). After the restart the trust store holds the whole old set
// or the whole new set under records that describe it, nothing of the
// installation's copies is left, and the marker says "1" only for a run
// that installed. A first installation is then repaired by the restarted
// run.
class GorlanKillE2ETest : public GorlanProcessE2ETest {
protected:
    using Bundles = std::map<std::string, std::string>;
    static constexpr char kPer[] = "/var/lib/lumo/per";
    static constexpr char kSecvault[] = "/var/lib/lumo/secvault";

    static std::string Raw(const std::string& key, const char* name = "FileStoragePort") {
        ara::per::KeyValueStorage storage(name);
        return storage.HasKey(key) ? storage.GetValue(key).GetString() : "<none>";
    }
    // Entries left in the installation's staged and previous stores.
    static int Copies() {
        int count = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(kSecvault)) {
            const std::string path = entry.path().string();
            if (entry.is_regular_file() && (path.find("GRLN-staged") != std::string::npos ||
                                            path.find("GRLN-previous") != std::string::npos)) {
                ++count;
            }
        }
        return count;
    }
    // Which of the sets the trust store and its records hold: "old", "new",
    // or what is wrong.
    std::string Installed(const std::string& oldId, const Bundles& oldSet, const std::string& newId,
                          const Bundles& newSet) {
        const auto api = trelk::tee::TrustStoreUpdateAPI::get_instance();
        const auto holds = [&](const Bundles& set, const Bundles& other) {
            for (const auto& entry : set) {
                if (api->get_root_cert_bundle(entry.first) != entry.second) {
                    return false;
                }
            }
            for (const auto& entry : other) {
                if (set.count(entry.first) == 0 && !api->get_root_cert_bundle(entry.first).empty()) {
                    return false;
                }
            }
            return true;
        };
        const auto ids = [](const Bundles& set) {
            std::string text;
            for (const auto& entry : set) {
                text += (text.empty() ? "" : "\n") + entry.first;
            }
            return text.empty() ? std::string("<none>") : text;
        };
        std::string problems;
        if (Raw("truststore-install") != "<none>") {
            problems += " journal left";
        }
        if (Copies() != 0) {
            problems += " copies left";
        }
        // The second record of the ids, in a storage of its own, names the
        // installed set alone.
        const auto recorded = [&](const Bundles& set) {
            return Raw("truststore-ids") == ids(set) && Raw("truststore-ids", "FileStoragePortIds") == ids(set);
        };
        std::string which;
        if (holds(newSet, oldSet) && Raw("truststore-container-id") == newId && recorded(newSet)) {
            which = "new";
        } else if (holds(oldSet, newSet) && Raw("truststore-container-id") == (oldId.empty() ? "<none>" : oldId) &&
                   recorded(oldSet)) {
            which = "old";
        } else {
            which = "mixed: id " + Raw("truststore-container-id") + ", ids " + Raw("truststore-ids") + ", ids record " +
                    Raw("truststore-ids", "FileStoragePortIds");
        }
        return which + problems;
    }
    void Wipe() {
        std::filesystem::remove_all(kPer);
        std::filesystem::remove_all(std::string(kSecvault) + "/stores");
        std::filesystem::remove(kMarker);
        std::filesystem::remove(kLogFile);
        mBackend->Control().Ok(R"({"cmd": "reset"})");
    }
    enum class Killed { kNotStalled, kBeforeTheReport, kAfterTheReport };
    // Runs the harness with the stall and kills it there. kNotStalled when
    // the installation and its answered report went through without
    // reaching the stall; kAfterTheReport when it stalled only in clearing
    // the answered report.
    Killed RunUntilKilled(const std::string& variable, unsigned skip, const std::function<void()>& trigger) {
        EXPECT_EQ(setenv(variable.c_str(), std::to_string(skip).c_str(), 1), 0);
        StartProgram(GORLAN_HARNESS);
        unsetenv(variable.c_str());
        trigger();
        // The answered report is cleared before the machine goes idle.
        const auto answered = [] {
            const std::string log = Log();
            const auto at = log.find("GorlanFsm: The Status was updated successfully");
            return at != std::string::npos &&
                   log.find("GorlanFsm: State transition to FsmStateIdle", at) != std::string::npos;
        };
        EXPECT_TRUE(
            lumo_test::WaitFor([&] { return Log().find("stand-in: ") != std::string::npos || answered(); }, 60s))
            << Log();
        if (Log().find("stand-in: ") == std::string::npos) {
            EXPECT_TRUE(ExitedWith(mProgram->Stop(30s), 0)) << Log();
            return Killed::kNotStalled;
        }
        mProgram->Signal(SIGKILL);
        EXPECT_TRUE(lumo_test::WaitFor([&] { return !mProgram->Running(); }, 30s));
        const int killed = mProgram->Stop();
        EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
        // Killed at the marker's rename, the run leaves its temporary file.
        EXPECT_EQ(MarkerLeftovers(), variable == kStallMarker ? 1 : 0) << variable << "=" << skip;
        if (Requests("report") > 0) {
            EXPECT_EQ(ReadFile(kMarker), "1");
            return Killed::kAfterTheReport;
        }
        // None yet when the start's own write was killed.
        const bool firstWrite = variable == kStallMarker && skip == 0;
        EXPECT_EQ(ReadFile(kMarker), firstWrite ? "" : "0");
        return Killed::kBeforeTheReport;
    }
    // Temporary files of marker writes in /tmp.
    static int MarkerLeftovers() {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
            count += entry.path().filename().string().rfind("truststoreupdate_success.tmp.", 0) == 0 ? 1 : 0;
        }
        return count;
    }
    static constexpr char kStallMarker[] = "GORLAN_STALL_MARKER";

    const std::string mRoot = TestPki::Get().Pem("root");
    const std::string mInter = TestPki::Get().Pem("inter");
    const std::vector<std::string> mVariables = {"GORLAN_STALL_STORE", "GORLAN_STALL_REMOVE",
                                                 "GORLAN_STALL_KVS_WRITE"};
};

TEST_F(GorlanKillE2ETest, SigkillAtEachWriteOfAFirstInstallationIsRepairedByTheNextRun) {
    const Bundles newSet = {{"ts-a", mRoot}, {"ts-b", mInter}};
    const auto response = ContainerResponse(Now() - 60, "cid-1",
                                            "{\"ts-a\": [\"" + UrlBase64Der(mRoot) + "\"], \"ts-b\": [\"" +
                                                UrlBase64Der(mInter) + "\"]}");
    const std::string success = Hex(std::string("\x12\x05") + "cid-1");
    int kills = 0;
    int owed = 0;
    auto variables = mVariables;
    variables.push_back(kStallMarker);
    for (const auto& variable : variables) {
        for (unsigned skip = 0;; ++skip) {
            const std::string where = variable + "=" + std::to_string(skip);
            Wipe();
            Script("container", R"([{"status": 200, "body_hex": ")" + Hex(response) +
                                    R"("}, {"status": 200, "body_hex": ")" + Hex(response) + R"("}])");
            const Killed killed = RunUntilKilled(variable, skip, [] {});
            if (killed == Killed::kNotStalled) {
                EXPECT_EQ(Installed("", {}, "cid-1", newSet), "new") << where;
                EXPECT_EQ(Raw("truststore-report-owed"), "<none>") << where;
                break;
            }
            ++kills;
            const int reports = Requests("report");
            const std::string killedLog = Log();
            std::filesystem::remove(kLogFile);
            StartProgram();
            // Undone: asked again, installed and reported. Installed before
            // the kill: its report (owed, or not yet cleared) is sent.
            EXPECT_EQ(ReportBody(reports + 1), success) << where << "\n" << killedLog << Log();
            const bool installedBefore = Log().find("Currently installed container: cid-1") != std::string::npos;
            owed += installedBefore ? 1 : 0;
            // Either way the other programs learn of the new trust store.
            EXPECT_EQ(ReadFile(kMarker), "1") << where;
            EXPECT_TRUE(WaitLogged("GorlanFsm: The Status was updated successfully")) << where << "\n" << Log();
            EXPECT_TRUE(ExitedWith(mProgram->Stop(30s), 0)) << where << "\n" << Log();
            EXPECT_EQ(Installed("", {}, "cid-1", newSet), "new") << where << "\n" << killedLog << Log();
            EXPECT_EQ(Raw("truststore-report-owed"), "<none>") << where;
            EXPECT_EQ(MarkerLeftovers(), 0) << where;
        }
    }
    // Two marker writes among them: the start's and the installation's.
    EXPECT_GE(kills, 10);
    EXPECT_GT(owed, 0);
}

// Killed after the new set became the installed one (its "settled" write)
// and before the report was answered, the next run sends the report; killed
// before, it reports nothing and the old set stays.
TEST_F(GorlanKillE2ETest, SigkillAtEachWriteOfAReplacementLeavesTheOldOrTheNewSetWhole) {
    const Bundles oldSet = {{"ts-a", mInter}, {"ts-b", mInter}};
    const Bundles newSet = {{"ts-b", mRoot}, {"ts-c", mRoot}};
    const auto oldStamp = Now() - 600;
    const auto response = ContainerResponse(Now() - 60, "cid-2",
                                            "{\"ts-b\": [\"" + UrlBase64Der(mRoot) + "\"], \"ts-c\": [\"" +
                                                UrlBase64Der(mRoot) + "\"]}");
    kelvard_test::TlsAlertDaemon alerts("", "/tmp/tlsalert.ctl");
    ASSERT_TRUE(alerts.Ready());
    int kills = 0;
    int undone = 0;
    int reportedAtRestart = 0;
    for (const auto& variable : mVariables) {
        for (unsigned skip = 0;; ++skip) {
            const std::string where = variable + "=" + std::to_string(skip);
            Wipe();
            ASSERT_TRUE(InstallReported("cid-1", oldStamp, {oldSet.begin(), oldSet.end()}));
            Script("container", R"([{"status": 200, "body_hex": ")" + Hex(response) + R"("}])");
            const int listening = alerts.Listening();
            const Killed killed = RunUntilKilled(variable, skip, [&] {
                ASSERT_TRUE(WaitLogged("Currently installed container: cid-1")) << Log();
                ASSERT_TRUE(alerts.WaitListening(listening + 1));
                alerts.Alert("Pyrm-Some.Operation", 46);
            });
            if (killed == Killed::kNotStalled) {
                EXPECT_EQ(Installed("cid-1", oldSet, "cid-2", newSet), "new") << where;
                break;
            }
            ++kills;
            const int reports = Requests("report");
            const std::string killedLog = Log();
            std::filesystem::remove(kLogFile);
            StartProgram();
            ASSERT_TRUE(WaitLogged("Currently installed container: cid-")) << where << "\n" << Log();
            const bool replaced = Log().find("Currently installed container: cid-2") != std::string::npos;
            if (replaced) {
                ++reportedAtRestart;
                EXPECT_EQ(ReportBody(reports + 1), Hex(std::string("\x12\x05") + "cid-2"))
                    << where << "\n" << killedLog << Log();
                EXPECT_TRUE(WaitLogged("GorlanFsm: The Status was updated successfully")) << where << "\n" << Log();
            }
            EXPECT_TRUE(ExitedWith(mProgram->Stop(30s), 0)) << where << "\n" << Log();
            const std::string which = Installed("cid-1", oldSet, "cid-2", newSet);
            EXPECT_EQ(which, replaced ? "new" : "old") << where << "\n" << killedLog << Log();
            if (which == "old") {
                ++undone;
                // The floor stays that of the old set.
                EXPECT_EQ(Raw("truststore-timestamp"), std::to_string(oldStamp)) << where;
                EXPECT_EQ(Requests("report"), 0) << where;
            }
            EXPECT_EQ(ReadFile(kMarker), replaced ? "1" : "0") << where;
            EXPECT_EQ(Raw("truststore-report-owed"), "<none>") << where;
        }
    }
    EXPECT_GE(kills, 12);
    EXPECT_GT(undone, 0);
    EXPECT_GT(reportedAtRestart, 0);
}

// The crypto service refuses every store from the seventh on: the switch
// to a new container fails, and so does its undo. Until the undo has been
// finished, neither a job naming the new container nor its download is
// answered with a success, in this run nor in a next one where the crypto
// service still refuses; once it is back, the next start finishes the undo
// and the old container is whole again.
TEST_F(GorlanKillE2ETest, UndoThatFailsTooReportsNoSuccessUntilItIsFinished) {
    const Bundles oldSet = {{"ts-a", mInter}, {"ts-b", mInter}};
    const Bundles newSet = {{"ts-b", mRoot}, {"ts-c", mRoot}, {"ts-d", mRoot}};
    const auto oldStamp = Now() - 600;
    ASSERT_TRUE(InstallReported("cid-1", oldStamp, {oldSet.begin(), oldSet.end()}));
    const std::string der = UrlBase64Der(mRoot);
    const auto response = ContainerResponse(Now() - 60, "cid-2",
                                            "{\"ts-b\": [\"" + der + "\"], \"ts-c\": [\"" + der +
                                                "\"], \"ts-d\": [\"" + der + "\"]}");
    Script("container", R"([{"status": 200, "body_hex": ")" + Hex(response) + R"("}, {"status": 200, "body_hex": ")" +
                            Hex(response) + R"("}])");
    kelvard_test::TlsAlertDaemon alerts("", "/tmp/tlsalert.ctl");
    ASSERT_TRUE(alerts.Ready());
    StartMqtt();
    const auto runWithStoresRefusedAfter = [&](const char* stores) {
        const int listening = alerts.Listening();
        std::filesystem::remove(kLogFile);
        ASSERT_EQ(setenv("GORLAN_FAIL_STORE", stores, 1), 0);
        StartProgram(GORLAN_HARNESS);
        unsetenv("GORLAN_FAIL_STORE");
        ASSERT_TRUE(lumo_test::WaitFor(
            [] {
                return Log().find("Currently installed container: ") != std::string::npos ||
                       Log().find("TrustStore is empty!") != std::string::npos ||
                       Log().find("The installed container id cannot be read") != std::string::npos;
            },
            60s))
            << Log();
        ASSERT_TRUE(alerts.WaitListening(listening + 1));
        // Asks for the container where nothing else does.
        alerts.Alert("Pyrm-Some.Operation", 46);
    };

    // Three staged entries and two copies are stored, then the switch
    // stores one entry and fails; the undo fails at its first store.
    runWithStoresRefusedAfter("6");
    // StorageError (7) for the container that did not get in.
    EXPECT_EQ(ReportBody(1), "0807" + Hex(std::string("\x12\x05") + "cid-2")) << Log();
    EXPECT_TRUE(WaitLogged("InstallContainer: Restoring failed, tried again before the next decision")) << Log();
    ASSERT_TRUE(WaitLogged("GorlanFsm: The Status was updated successfully")) << Log();
    ASSERT_TRUE(lumo_test::WaitFor([&] { return Subscriptions() > 0; }, 60s)) << Log();
    PublishJob("cid-2");
    ASSERT_TRUE(lumo_test::WaitFor(
        [] {
            return Log().find("GorlanFsm: Container is up-to-date") != std::string::npos ||
                   Log().find("GorlanFsm: MQTT message ignored, an update was already triggered in this run") !=
                       std::string::npos;
        },
        60s))
        << Log();
    EXPECT_EQ(Log().find("GorlanFsm: Container is up-to-date"), std::string::npos) << Log();
    EXPECT_TRUE(ExitedWith(mProgram->Stop(30s), 0)) << Log();

    // The next run cannot undo it either: the container it downloads again
    // finds no floor to compare with.
    runWithStoresRefusedAfter("0");
    // StorageError (7), no id.
    EXPECT_EQ(ReportBody(2), "0807") << Log();
    EXPECT_EQ(Requests("container"), 2);
    EXPECT_TRUE(ExitedWith(mProgram->Stop(30s), 0)) << Log();

    std::filesystem::remove(kLogFile);
    StartProgram();
    ASSERT_TRUE(WaitLogged("Currently installed container: cid-1")) << Log();
    EXPECT_TRUE(ExitedWith(mProgram->Stop(30s), 0)) << Log();
    EXPECT_EQ(Installed("cid-1", oldSet, "cid-2", newSet), "old") << Log();
    EXPECT_EQ(Raw("truststore-timestamp"), std::to_string(oldStamp));
    EXPECT_EQ(Requests("report"), 2);
}

// "kPrepSD" while the status report waits for the backend's answer drops
// the exchange; "kOn" sends the report again, and no second update starts.
TEST_F(GorlanProcessE2ETest, ReportInterruptedByPrepareShutdownIsSentAgainAfterOn) {
    Script("container", R"([{"status": 200, "body_hex": ")" + Hex(ContainerResponse(Now() - 60, "cid-1")) + R"("}])");
    Script("report", R"([{"stall": true}])");
    StartHarness();
    const std::string report = Hex(std::string("\x12\x05") + "cid-1");
    ASSERT_EQ(ReportBody(1), report) << Log();
    ASSERT_TRUE(Request("kPrepSD")) << Log();
    EXPECT_TRUE(WaitLogged("GorlanFsm: Preparing client for shutdown.")) << Log();
    ASSERT_TRUE(Request("kOn")) << Log();
    EXPECT_TRUE(WaitLogged("GorlanFsm: Resuming client.")) << Log();
    EXPECT_EQ(ReportBody(2), report) << Log();
    ASSERT_TRUE(WaitLogged("GorlanFsm: The Status was updated successfully")) << Log();
    EXPECT_EQ(Requests("container"), 1);
    EXPECT_TRUE(WaitLogged("confirmed by gorlan: kPrepSD, result 0")) << Log();
    EXPECT_TRUE(WaitLogged("confirmed by gorlan: kOn, result 0")) << Log();
    EXPECT_TRUE(ExitedWith(mProgram->Stop(30s), 0)) << Log();
}

// Killed while its report waits for the backend's answer, a run that
// installed a container leaves the report owed: the next start sends it,
// and once it has been answered the start after that sends nothing.
TEST_F(GorlanProcessE2ETest, ReportOfAnInstallationKilledBeforeItsAnswerIsSentAtTheNextStart) {
    Script("container", R"([{"status": 200, "body_hex": ")" + Hex(ContainerResponse(Now() - 60, "cid-1")) + R"("}])");
    Script("report", R"([{"stall": true}])");
    StartProgram();
    const std::string report = Hex(std::string("\x12\x05") + "cid-1");
    ASSERT_EQ(ReportBody(1), report) << Log();
    mProgram->Signal(SIGKILL);
    ASSERT_TRUE(lumo_test::WaitFor([&] { return !mProgram->Running(); }, 30s));
    mProgram->Stop();

    std::filesystem::remove(kLogFile);
    StartProgram();
    EXPECT_EQ(ReportBody(2), report) << Log();
    // The killed run may not have told the other programs yet.
    EXPECT_EQ(ReadFile(kMarker), "1");
    ASSERT_TRUE(WaitLogged("GorlanFsm: The Status was updated successfully")) << Log();
    EXPECT_NE(Log().find("GorlanFsm: The report of container cid-1 is owed, sending it"), std::string::npos) << Log();
    EXPECT_TRUE(ExitedWith(mProgram->Stop(30s), 0)) << Log();
    EXPECT_EQ(Requests("container"), 1);

    std::filesystem::remove(kLogFile);
    StartProgram();
    ASSERT_TRUE(WaitLogged("Currently installed container: cid-1")) << Log();
    EXPECT_TRUE(ExitedWith(mProgram->Stop(30s), 0)) << Log();
    EXPECT_EQ(Log().find(" is owed, sending it"), std::string::npos) << Log();
    EXPECT_EQ(ReadFile(kMarker), "0");
    EXPECT_EQ(Requests("report"), 2);
}

// "kPrepSD" and "kOn" while the connector still waits for its session (the
// identity-token daemon holds the first request unanswered): once the
// session starts, the program subscribes the job topic and fills the empty
// store as on a plain start.
TEST_F(GorlanProcessE2ETest, PrepareShutdownAndOnBeforeTheSessionStillUpdateOnceItStarts) {
    mWenra->Control().Ok(R"({"cmd": "script", "answers": [{"stall": true}]})");
    Script("container", R"([{"status": 200, "body_hex": ")" + Hex(ContainerResponse(Now() - 60, "cid-1")) + R"("}])");
    StartHarness();
    ASSERT_TRUE(WaitLogged("GorlanFsm: Waiting for Corv-Connector to start")) << Log();
    ASSERT_NE(mWenra->Control().Command(R"({"cmd": "wait_requests", "count": 1, "timeout_ms": 60000})")
                  .find("\"ok\": true"),
              std::string::npos);
    ASSERT_TRUE(Request("kPrepSD")) << Log();
    ASSERT_TRUE(Request("kOn")) << Log();
    EXPECT_EQ(Log().find("GorlanFsm: Corvane Started, continuing"), std::string::npos) << Log();
    // The held token request ends; the connector asks again and gets one.
    mWenra->Control().Ok(R"({"cmd": "drop"})");
    EXPECT_EQ(ReportBody(1), Hex(std::string("\x12\x05") + "cid-1")) << Log();
    ASSERT_TRUE(WaitLogged("GorlanFsm: Corvane Started, continuing")) << Log();
    const std::string log = Log();
    EXPECT_LT(log.find("GorlanFsm: Resuming client."), log.find("GorlanFsm: Corvane Started, continuing")) << log;
    EXPECT_TRUE(ExitedWith(mProgram->Stop(30s), 0)) << Log();
}

}  // namespace
