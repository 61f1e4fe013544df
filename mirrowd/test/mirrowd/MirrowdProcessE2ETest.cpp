// The program as the platform runs it, in the sandbox with the connector's
// daemons, MQTT (a real broker behind the MQTT proxy simulator), the DLC
// backend simulator, the key-manager fake of the communication stand-in and
// the identity file on their fixed paths: an MQTT initiation end to end,
// the key manager vanishing mid-call, refused downloads, SIGTERM in each
// phase, a missing or empty identity file, and clamp 15 switched on
// through the vehicle's clamp control service (the Tolm server simulator,
// reached through the system's client configuration file) with a base
// certificate under and over a year.

#include "TestCertificates.h"
#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"
#include "support/TolmServices.h"

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr char kLogFile[] = "/tmp/mirrowd.log";
constexpr char kRecordFile[] = "/tmp/keymanager.record";
constexpr char kKeyManagerConfig[] = "/etc/quarn-keymanager.conf";
constexpr char kIdentityDir[] = "/data/target/brusk_ids";
constexpr char kIdentityFile[] = "/data/target/brusk_ids/morrik_string.bin";
constexpr char kSessionToken[] = "SESSION-0123456789abcdef";
constexpr char kTopic[] = "Pyrm-OnlineDLC-C003.CTquarnDlcInitiation";
constexpr char kChallenge[] = "00112233445566778899aabbccddeeff";
// The default container of the backend simulator.
constexpr char kContainer[] = "DLC-CONTAINER-0001";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The key-manager fake's identity hash of kChallenge: every challenge byte
// xor 0xA5.
std::string IdentityHash() {
    std::string hash;
    for (int i = 0; i < 16; ++i) {
        hash += static_cast<char>(((i * 0x11) & 0xFF) ^ 0xA5);
    }
    return hash;
}

std::string Hex(const std::string& bytes, bool upper = false) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : bytes) {
        hex += digits[c >> 4U];
        hex += digits[c & 15U];
    }
    return hex;
}

::testing::AssertionResult ExitedWith(int status, int code) {
    if (status == -1 || !WIFEXITED(status)) {
        return ::testing::AssertionFailure() << "not ended normally: " << status;
    }
    if (WEXITSTATUS(status) != code) {
        return ::testing::AssertionFailure() << "exit status " << WEXITSTATUS(status);
    }
    return ::testing::AssertionSuccess();
}

class MirrowdProcessE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lumo_test::InSandbox()) << "run through sim/sandbox (ctest does)";
        // The sandbox gives this test a private, empty /data (see the
        // CMakeLists), wherever the machine has one or not.
        std::filesystem::create_directories(kIdentityDir);
        std::ofstream(kIdentityFile, std::ios::binary) << "MORRIK-ID-STRING\n";
        WriteKeyManagerConfig("");
        const std::string url = "http://127.0.0.1:8080/dlc";
        mWenra = lumo_test::SimProcess::StartSim("wenra_daemon.py", {"--token", kSessionToken}, "/tmp/wenra.ctl");
        mSc = lumo_test::SimProcess::StartSim(
            "sc_daemon.py",
            {"--url", "Pyrm-OnlineDLC-C003.COquarnDlcChallenge=" + url + "/challenge", "--url",
             "Pyrm-OnlineDLC-C003.COquarnDlcDownload=" + url + "/download", "--url",
             "Pyrm-OnlineDLC-C003.COquarnDlcStatusFeedback=" + url + "/feedback"},
            "/tmp/sc.ctl");
        mSocks = lumo_test::SimProcess::StartSim("socks_daemon.py", {"--token-hex", Hex(kSessionToken)},
                                                 "/tmp/socks.ctl");
        mToken = lumo_test::SimProcess::StartSim("token_daemon.py", {}, "/tmp/token.ctl");
        mBackend = lumo_test::SimProcess::StartSim("dlc_backend.py", {}, "/tmp/dlc.ctl");
        ASSERT_TRUE(mWenra && mSc && mSocks && mToken && mBackend);
        std::ofstream("/tmp/mosquitto.conf") << "listener 1884 127.0.0.1\nallow_anonymous true\nuser root\n"
                                             << "log_dest file " << kBrokerLog << "\nlog_type all\n";
        mBroker = lumo_test::SimProcess::Start({"mosquitto", "-c", "/tmp/mosquitto.conf"});
        ASSERT_TRUE(lumo_test::WaitFor([] { return lumo_test::CanConnect("127.0.0.1", 1884); }, 10s));
        mProxy = lumo_test::SimProcess::StartSim("mqtt_proxy.py", {"--broker-port", "1884", "--token", kSessionToken},
                                                 "/tmp/mqtt.ctl");
        ASSERT_TRUE(mProxy);
        int status = -1;
        lumo_test::RunCommand(lumo_test::Python() + " " + lumo_test::SimPath("mqtt_envelope.py") +
                                  " encode --payload-hex 01 --out /tmp/initiation.bin",
                              &status);
        ASSERT_EQ(status, 0);
        mTolm = std::make_unique<kelvard_test::TolmServices>("WVWZZZ1KZAW000042");
    }
    void TearDown() override {
        mProgram.reset();
    }

    // The key manager's configuration: record file, then the extra lines.
    static void WriteKeyManagerConfig(const std::string& extra) {
        std::ofstream(kKeyManagerConfig) << "record=" << kRecordFile << "\n" << extra;
    }
    void Script(const std::string& service, const std::string& answers) {
        mBackend->Control().Ok(R"({"cmd": "script", "service": ")" + service + R"(", "answers": )" + answers + "}");
    }
    // The n-th request of a service (waiting for it), as a JSON object.
    Poco::JSON::Object::Ptr Request(const std::string& service, int count) {
        const std::string reply = mBackend->Control().Command(R"({"cmd": "wait_requests", "service": ")" + service +
                                                              R"(", "count": )" + std::to_string(count) +
                                                              R"(, "timeout_ms": 90000})");
        auto object = Poco::JSON::Parser().parse(reply).extract<Poco::JSON::Object::Ptr>();
        auto requests = object->getArray("requests");
        if (!object->getValue<bool>("ok") || !requests || requests->size() < static_cast<std::size_t>(count)) {
            return nullptr;
        }
        return requests->getObject(static_cast<unsigned>(count - 1));
    }
    // How many requests of the service have come so far.
    int Requests(const std::string& service) {
        const std::string reply = mBackend->Control().Command(R"({"cmd": "requests"})");
        auto requests = Poco::JSON::Parser().parse(reply).extract<Poco::JSON::Object::Ptr>()->getArray("requests");
        int count = 0;
        for (unsigned i = 0; requests && i < requests->size(); ++i) {
            count += requests->getObject(i)->getValue<std::string>("service") == service ? 1 : 0;
        }
        return count;
    }
    static std::string Field(const Poco::JSON::Object::Ptr& request, const std::string& name) {
        if (!request || !request->getObject("fields")) {
            return "<none>";
        }
        return request->getObject("fields")->optValue<std::string>(name, "<none>");
    }
    void StartProgram() {
        mProgram = lumo_test::SimProcess::Start(
            {"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" 2>>") + kLogFile, MIRROWD_PROGRAM});
        ASSERT_TRUE(mProgram);
    }
    // Starts the program and waits until an initiation can reach it and be
    // carried out: its topic subscribed, and the key manager's services
    // found (found after the subscription or before it, as it happens; an
    // initiation before them fails the update, which is not what the
    // callers test).
    void StartSubscribed() {
        const std::vector<std::string> services = {"DiagnosticServices service found",
                                                   "TypeidAccessService service found"};
        const auto subscriptions = Count(ReadFile(kBrokerLog), "Sending SUBACK");
        std::vector<std::size_t> found;
        for (const auto& service : services) {
            found.push_back(Count(Log(), service));
        }
        StartProgram();
        ASSERT_TRUE(lumo_test::WaitFor(
            [&] { return Count(ReadFile(kBrokerLog), "Sending SUBACK") > subscriptions; }, 60s))
            << Log();
        for (std::size_t i = 0; i < services.size(); ++i) {
            ASSERT_TRUE(lumo_test::WaitFor([&] { return Count(Log(), services[i]) > found[i]; }, 60s))
                << services[i] << "\n"
                << Log();
        }
    }
    static void PublishInitiation() {
        int status = -1;
        lumo_test::RunCommand(std::string("mosquitto_pub -h 127.0.0.1 -p 1884 -q 1 -t '") + kTopic +
                                  "' -f /tmp/initiation.bin",
                              &status);
        ASSERT_EQ(status, 0);
    }
    static std::size_t Count(const std::string& text, const std::string& part) {
        std::size_t count = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++count;
        }
        return count;
    }
    static std::string Log() { return ReadFile(kLogFile); }
    static bool WaitLogged(const std::string& part, std::chrono::milliseconds limit = 90s) {
        return lumo_test::WaitFor([&] { return Log().find(part) != std::string::npos; }, limit);
    }
    // Stops the program with SIGTERM; it must end with 0 within the bound.
    void StopWithin(std::chrono::seconds bound, const std::string& context = "") {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(ExitedWith(mProgram->Stop(bound + 10s), 0)) << context << "\n" << Log();
        EXPECT_LT(std::chrono::steady_clock::now() - start, bound) << context;
    }

    static constexpr char kBrokerLog[] = "/tmp/mosquitto.log";
    std::unique_ptr<lumo_test::SimProcess> mWenra;
    std::unique_ptr<lumo_test::SimProcess> mSc;
    std::unique_ptr<lumo_test::SimProcess> mSocks;
    std::unique_ptr<lumo_test::SimProcess> mToken;
    std::unique_ptr<lumo_test::SimProcess> mBackend;
    std::unique_ptr<lumo_test::SimProcess> mBroker;
    std::unique_ptr<lumo_test::SimProcess> mProxy;
    std::unique_ptr<lumo_test::SimProcess> mProgram;
    std::unique_ptr<kelvard_test::TolmServices> mTolm;
};

TEST_F(MirrowdProcessE2ETest, MqttInitiationDownloadsTheContainerForTheKeyManagerAndReportsBack) {
    Script("challenge", std::string(R"([{"challenge": ")") + kChallenge + R"("}])");
    StartSubscribed();
    PublishInitiation();
    const auto feedback = Request("feedback", 1);
    ASSERT_TRUE(feedback) << Log();
    const auto challenge = Request("challenge", 1);
    const auto download = Request("download", 1);
    ASSERT_TRUE(challenge && download);
    EXPECT_EQ(challenge->getValue<std::string>("method"), "GET");
    EXPECT_EQ(challenge->getValue<std::string>("path"), "/dlc/challenge");
    EXPECT_EQ(challenge->getObject("headers")->getValue<std::string>("accept"),
              "application/Pyrm_CT_QuarnDlcChallengeResponse_v1+proto");
    EXPECT_EQ(challenge->getObject("headers")->getValue<std::string>("authorization").rfind("Bearer ", 0), 0U);
    const std::string hash = IdentityHash();
    for (const auto& request : {download, feedback}) {
        EXPECT_EQ(Field(request, "morrik_challenge"), kChallenge);
        EXPECT_EQ(Field(request, "morrik_id_string"), "MORRIK-ID-STRING\n");
        EXPECT_EQ(Field(request, "quarn_vin"), "WVWZZZ1KZAW000042");
        EXPECT_EQ(Field(request, "ecu_training_counter"), "002A");
        EXPECT_EQ(Field(request, "pss_hash"), "101112131415161718191A1B1C1D1E1F");
        EXPECT_EQ(Field(request, "identity_hash"), Hex(hash, true));
        EXPECT_EQ(Field(request, "part_number"), "5WA035000AB");
        EXPECT_NE(Field(request, "diagnostic_id"), "");
    }
    EXPECT_EQ(feedback->getObject("headers")->optValue<std::string>("accept", "<none>"), "<none>");
    EXPECT_NE(ReadFile(kRecordFile).find("HandleDlc " + Hex(kContainer)), std::string::npos) << ReadFile(kRecordFile);
    ASSERT_TRUE(WaitLogged("Status feedback sent successfully")) << Log();
    EXPECT_NE(Log().find("DLC Update finished successfully."), std::string::npos);
    // The identity values stay out of the log.
    EXPECT_EQ(Log().find("WVWZZZ1KZAW000042"), std::string::npos);
    EXPECT_EQ(Log().find("MORRIK-ID-STRING"), std::string::npos);
    StopWithin(20s);
    EXPECT_NE(Log().find("Mirrowd Terminated."), std::string::npos);
}

// The key manager goes away while it holds the container: the update fails,
// and the feedback still goes out with what could be read afterwards.
TEST_F(MirrowdProcessE2ETest, KeyManagerVanishingMidCallFailsTheUpdateAndTheFeedbackStillGoes) {
    WriteKeyManagerConfig("HandleDlc=vanish\n");
    StartSubscribed();
    PublishInitiation();
    const auto feedback = Request("feedback", 1);
    ASSERT_TRUE(feedback) << Log();
    EXPECT_TRUE(WaitLogged("Error handling the DLC-container, bad DLC!")) << Log();
    EXPECT_TRUE(WaitLogged("DiagnosticServices: quarn_handle_dlc() exception=Service not available exception"))
        << Log();
    EXPECT_EQ(Field(feedback, "quarn_vin"), "");
    EXPECT_EQ(Field(feedback, "identity_hash"), "");
    EXPECT_NE(Field(feedback, "morrik_challenge"), "");
    StopWithin(20s);
}

// A download cut short, grown past the limit, closed without an answer or
// answered with an error is refused: nothing reaches the key manager, and
// the feedback that follows carries the challenge with its identity hash.
TEST_F(MirrowdProcessE2ETest, FailedDownloadIsRefusedAndItsFeedbackCarriesTheChallenge) {
    const std::vector<std::string> answers = {
        R"({"container_hex": ")" + Hex(std::string(3000, 'K')) + R"(", "truncate": true})",
        R"({"oversize": 2000000})",
        R"({"close": true})",
        // The download answered 500.
        R"({"status": 500})",
    };
    int feedbacks = 0;
    for (const auto& answer : answers) {
        std::filesystem::remove(kLogFile);
        std::filesystem::remove(kRecordFile);
        Script("challenge", std::string(R"([{"challenge": ")") + kChallenge + R"("}])");
        Script("download", "[" + answer + "]");
        StartSubscribed();
        PublishInitiation();
        const auto feedback = Request("feedback", ++feedbacks);
        ASSERT_TRUE(feedback) << answer << "\n" << Log();
        ASSERT_TRUE(WaitLogged("Error downloading the container!")) << answer << "\n" << Log();
        EXPECT_EQ(ReadFile(kRecordFile).find("HandleDlc"), std::string::npos) << answer;
        EXPECT_EQ(Field(feedback, "morrik_challenge"), kChallenge) << answer;
        EXPECT_EQ(Field(feedback, "identity_hash"), Hex(IdentityHash(), true)) << answer;
        EXPECT_EQ(Field(feedback, "quarn_vin"), "WVWZZZ1KZAW000042") << answer;
        StopWithin(20s, answer);
    }
    EXPECT_NE(Log().find("Unexpected HTTP response: 500!"), std::string::npos) << Log();
}

TEST_F(MirrowdProcessE2ETest, SigtermInEachPhaseEndsTheProcessWithZeroWithinTheBound) {
    struct Phase {
        std::string name;
        std::string config;      // key-manager lines
        std::string challenge;   // backend answer to the challenge
        bool trigger;            // publish an initiation
        std::string waitFor;     // log line that marks the phase
    };
    const std::vector<Phase> phases = {
        {"start", "", "{}", false, "Mirrowd version: "},
        {"idle", "", "{}", false, "Mirrowd Ready"},
        {"backend stalls", "", R"({"stall": true})", true, "HttpConnection: Connection established to"},
        {"key manager never answers", "HandleDlc=hang\n", "{}", true, "DLC-container received successfully"},
    };
    for (const auto& phase : phases) {
        std::filesystem::remove(kLogFile);
        WriteKeyManagerConfig(phase.config);
        if (phase.trigger) {
            Script("challenge", "[" + phase.challenge + "]");
            StartSubscribed();
            PublishInitiation();
        } else {
            StartProgram();
        }
        ASSERT_TRUE(WaitLogged(phase.waitFor)) << phase.name << "\n" << Log();
        StopWithin(30s, phase.name);
    }
}

// A base certificate that ends within a year: clamp 15 switched on makes a
// DLC update due. After the clamp control service was lost and came back,
// the handler has subscribed clamp 15 again by itself, the program's
// subscription counts as done (no retry every 10 s), and clamp 15 still
// starts an update.
TEST_F(MirrowdProcessE2ETest, ClampOnWithABaseCertificateUnderAYearDownloadsAlsoAfterTheClampServiceCameBack) {
    std::ofstream("/tmp/base.pem") << mirrowd_test::CertificateUntil(
        Botan::X509_Time(std::chrono::system_clock::now() + std::chrono::hours(24 * 200)));
    WriteKeyManagerConfig("base_certificate=/tmp/base.pem\n");
    Script("challenge", std::string(R"([{"challenge": ")") + kChallenge + R"("}, {"challenge": ")" + kChallenge +
                            R"("}])");
    StartSubscribed();
    ASSERT_TRUE(WaitLogged("ClampControlOrnalImpl: Subscribed to Clamp 15")) << Log();
    ASSERT_TRUE(WaitLogged("All subscriptions and connections ready")) << Log();
    mTolm->SetClamp15(true);
    ASSERT_TRUE(Request("feedback", 1)) << Log();
    EXPECT_TRUE(WaitLogged("The Base Certificate expires in less than a year")) << Log();
    EXPECT_NE(ReadFile(kRecordFile).find("HandleDlc"), std::string::npos);
    ASSERT_TRUE(WaitLogged("Status feedback sent successfully")) << Log();

    mTolm->SetClamp15(false);
    mTolm->DropConnections();
    ASSERT_TRUE(WaitLogged("ClampControlOrnalImpl: Already subscribed to Clamp 15")) << Log();
    ASSERT_TRUE(lumo_test::WaitFor(
        [] { return Count(Log(), "ClampControlHandlerNB: Subscribed to Clamp Control") >= 2; }, 90s))
        << Log();
    EXPECT_EQ(Log().find("Retrying after 10 seconds"), std::string::npos) << Log();
    mTolm->SetClamp15(true);
    ASSERT_TRUE(Request("feedback", 2)) << Log();
    StopWithin(30s);
}

// A base certificate good for more than a year: clamp 15 starts nothing.
TEST_F(MirrowdProcessE2ETest, ClampOnWithABaseCertificateOverAYearStartsNoUpdate) {
    std::ofstream("/tmp/base.pem") << mirrowd_test::CertificateUntil(
        Botan::X509_Time(std::chrono::system_clock::now() + std::chrono::hours(24 * 400)));
    WriteKeyManagerConfig("base_certificate=/tmp/base.pem\n");
    StartSubscribed();
    ASSERT_TRUE(WaitLogged("All subscriptions and connections ready")) << Log();
    mTolm->SetClamp15(true);
    ASSERT_TRUE(WaitLogged("Certificate is valid for more than one year, no DLC Update needed")) << Log();
    ASSERT_TRUE(WaitLogged("Clamp15 has changed state to 1")) << Log();
    EXPECT_EQ(Log().find("HttpConnection: Connection established to"), std::string::npos) << Log();
    StopWithin(30s);
}

// The identity file read for each request: a missing one fails the
// download request (the feedback still goes, without the identity); an
// empty one is an empty identity, sent as it is.
TEST_F(MirrowdProcessE2ETest, MissingIdentityFileFailsTheDownloadRequestAndAnEmptyOneIsSent) {
    struct Case {
        std::string name;
        bool present;
        bool download;  // the download request goes out
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"missing", false, false, "SetRequestParameters(): ecu_get_morrik_id_string Failed!"},
        {"empty", true, true, "DLC Update finished successfully."},
    };
    int feedbacks = 0;
    for (const auto& c : cases) {
        std::filesystem::remove(kLogFile);
        std::filesystem::remove(kRecordFile);
        std::filesystem::remove(kIdentityFile);
        if (c.present) {
            std::ofstream(kIdentityFile, std::ios::binary).flush();
        }
        const auto downloads = Requests("download");
        StartSubscribed();
        PublishInitiation();
        const auto feedback = Request("feedback", ++feedbacks);
        ASSERT_TRUE(feedback) << c.name << "\n" << Log();
        EXPECT_TRUE(WaitLogged(c.logged)) << c.name << "\n" << Log();
        EXPECT_EQ(Field(feedback, "morrik_id_string"), "") << c.name;
        EXPECT_EQ(Requests("download") - downloads, c.download ? 1 : 0) << c.name;
        EXPECT_EQ(ReadFile(kRecordFile).find("HandleDlc") != std::string::npos, c.download) << c.name;
        if (!c.present) {
            EXPECT_TRUE(WaitLogged(std::string("ecu_get_morrik_id_string() Error! can't open file ") + kIdentityFile))
                << Log();
        }
        StopWithin(20s, c.name);
    }
}

}  // namespace
