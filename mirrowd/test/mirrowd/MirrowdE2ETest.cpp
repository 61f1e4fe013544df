// The main object in this process, in the sandbox with the connector's
// daemons and the DLC backend simulator, the key-manager fake in-process
// and a clamp adapter the test drives: clamp 15 judged by the base
// certificate, the ignored MQTT jobs after an update, the clamp
// subscription's retry, a component that cannot be created, the feedback
// that ends every update whatever failed, the states of the backend use
// case an update waits for, the ECU data retried, the MQTT subscription's
// retry periods and a rejected connector session.

#include "TestCertificates.h"
#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"
#include "mirrowd/Mirrowd.h"
#include "mirrowd/StopDeadline.h"
#include "quarn/testing/key_manager_fake.h"
#include "support/KelvardTestSupport.h"
#include "trelk/services/diagnosticinfo/diagnosticinfo_testing.h"
#include "trelk/tee/QUARNOnlineUpdateClient.h"

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace mirrowd {
namespace {

using namespace std::chrono_literals;
using quarn::testing::KeyManagerFake;
constexpr std::chrono::hours kDay{24};
constexpr char kSessionToken[] = "SESSION-0123456789abcdef";
constexpr char kChallenge[] = "00112233445566778899aabbccddeeff";
constexpr char kTransactionType[] = "Pyrm-OnlineDLC-C003";

class QuietLifecycle : public process_lifecycle_adapter::ProcessLifecycleAdapterIf {
public:
    void Initialize(std::string const&, process_lifecycle_adapter::ProcessLifecycleAdapterCallbackIf*) override {}
    void Initialize(std::string const&, process_lifecycle_adapter::ProcessLifecycleAdapterCallbackIf*,
                    process_lifecycle_adapter::ProcessLifecycleAdapterStateCallbackIf*) override {}
    void NotifyInit(std::string const&, process_lifecycle_adapter::ProcessLifecycleAdapterStateCallbackIf*) override {}
    void Configure(ConfigParams const&) override {}
    void StateChanged(process_lifecycle_adapter::ProcessState, unsigned int) override {}
    void StateChanged(bool) override {}
};

// The clamp adapter as the program sees it; the test plays the service.
class FakeClamp : public ClampControlIf {
public:
    explicit FakeClamp(ClampControlCbIf& callback) : mCallback(callback) {}
    bool Subscribe() override {
        ++mSubscribes;
        return mAnswer;
    }
    void ClampControlInit() override { mStarted = true; }
    ClampControlCbIf& mCallback;
    std::atomic<int> mSubscribes{0};
    std::atomic<bool> mAnswer{true};
    std::atomic<bool> mStarted{false};
};

class MirrowdE2ETest : public kelvard_test::LoggedTest {
protected:
    void SetUp() override {
        kelvard_test::LoggedTest::SetUp();
        ASSERT_TRUE(lumo_test::InSandbox()) << "run through sim/sandbox (ctest does)";
        // The vehicle's identity, in the private /data the sandbox gives
        // these tests (see the CMakeLists).
        const std::filesystem::path identity = trelk::tee::kMorrikIdStringFile;
        std::filesystem::create_directories(identity.parent_path());
        std::ofstream(identity, std::ios::binary) << "MORRIK-ID-STRING\n";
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
        mKeyManager.Offer();
        mClient = std::make_shared<trelk::tee::QUARNOnlineUpdateClient>();
        mClient->init();
    }
    void TearDown() override {
        Stop();
        StopDeadline::Reset();
        mClient.reset();
        mKeyManager.Withdraw();
        ara::com::runtime::Drain();
        trelk::services::diagnosticinfo::testing::Drain();
        trelk::services::diagnosticinfo::testing::Reset();
        kelvard_test::LoggedTest::TearDown();
    }
    static std::string Hex(const std::string& bytes) {
        static const char* digits = "0123456789abcdef";
        std::string hex;
        for (const unsigned char c : bytes) {
            hex += digits[c >> 4U];
            hex += digits[c & 15U];
        }
        return hex;
    }
    MirrowdComponents Components() {
        MirrowdComponents components = MirrowdComponents::Real();
        components.lifecycleAdapter = [] { return std::make_shared<QuietLifecycle>(); };
        components.keyManager = [this] { return mClient; };
        components.clampControl = [this](ClampControlCbIf& callback) {
            auto clamp = std::make_shared<FakeClamp>(callback);
            mClamp = clamp.get();
            return clamp;
        };
        return components;
    }
    // Constructs, initialises and runs the program on a thread of its own.
    void Start() {
        mProgram = std::make_unique<Mirrowd>(Components());
        ASSERT_TRUE(mProgram->Created());
        mProgram->Init();
        // Checked before the loop runs: a loop that ends at once (a refused
        // session) destroys the clamp adapter on its way out.
        ASSERT_TRUE(mClamp->mStarted);
        mLoop = std::thread([this] {
            mProgram->Main();
            mMainReturned = true;
        });
        ASSERT_TRUE(WaitCount("Mirrowd Ready", 1));
    }
    void Stop() {
        if (mProgram && mLoop.joinable()) {
            mProgram->ProcessLifecycleAdapterTerminate();
            mLoop.join();
        }
        mProgram.reset();
    }
    // Makes every clamp 15 switched on start an update: the clamp service
    // connected, the program subscribed and a base certificate expired.
    void ClampStartsUpdates() {
        mKeyManager.SetCertificate(11, mirrowd_test::CertificateUntil(mirrowd_test::NowSeconds() - kDay));
        mClamp->mCallback.ClampControlConnectionStateChangeCb(true);
        ASSERT_TRUE(lumo_test::WaitFor([&] { return mClamp->mSubscribes == 1; }, 30s));
    }
    void SwitchClampOn() {
        mClamp->mCallback.Clamp15StateChangeCb(false);
        mClamp->mCallback.Clamp15StateChangeCb(true);
    }
    // Runs one clamp-started update to its end, feedback included.
    void RunUpdate() {
        const int before = CountContaining("Sending status feedback.");
        SwitchClampOn();
        ASSERT_TRUE(WaitCount("Sending status feedback.", before + 1)) << LogText();
        ASSERT_TRUE(lumo_test::WaitFor([&] { return mProgram->CurrentUpdateState() == Mirrowd::kIdle; }, 60s));
    }
    void Script(const std::string& service, const std::string& answers) {
        mBackend->Control().Ok(R"({"cmd": "script", "service": ")" + service + R"(", "answers": )" + answers + "}");
    }
    // Requests of a service so far, as JSON objects.
    std::vector<Poco::JSON::Object::Ptr> Requests(const std::string& service) {
        const std::string reply = mBackend->Control().Command(R"({"cmd": "requests"})");
        auto requests = Poco::JSON::Parser().parse(reply).extract<Poco::JSON::Object::Ptr>()->getArray("requests");
        std::vector<Poco::JSON::Object::Ptr> matching;
        for (unsigned i = 0; requests && i < requests->size(); ++i) {
            if (requests->getObject(i)->getValue<std::string>("service") == service) {
                matching.push_back(requests->getObject(i));
            }
        }
        return matching;
    }
    static std::string Field(const Poco::JSON::Object::Ptr& request, const std::string& name) {
        if (!request || !request->getObject("fields")) {
            return "<none>";
        }
        return request->getObject("fields")->optValue<std::string>(name, "<none>");
    }
    // Pushes a state to the program's subscription; "Mirrowd Ready" comes
    // before the subscription reaches the daemon, so a push that found no
    // subscriber yet is made again until one takes it.
    void PushToServiceController(const std::string& command) {
        ASSERT_TRUE(lumo_test::WaitFor(
            [&] {
                const std::string reply = mSc->Control().Command(command);
                return Poco::JSON::Parser().parse(reply).extract<Poco::JSON::Object::Ptr>()->getValue<int>("sent") > 0;
            },
            60s))
            << command;
    }
    // The key manager's HandleDlc calls so far, each the container's bytes.
    std::vector<std::vector<std::uint8_t>> HandedContainers() const {
        std::vector<std::vector<std::uint8_t>> containers;
        for (const auto& call : mKeyManager.Calls()) {
            if (call.first == "HandleDlc") {
                containers.push_back(call.second);
            }
        }
        return containers;
    }
    static std::string LogText() {
        std::string text;
        for (const auto& line : Lines()) {
            text += line.text + "\n";
        }
        return text;
    }
    static bool Logged(const std::string& part) { return CountContaining(part) > 0; }
    static bool WaitCount(const std::string& part, int count, std::chrono::milliseconds limit = 60s) {
        return lumo_test::WaitFor([&] { return CountContaining(part) >= count; }, limit);
    }

    std::unique_ptr<lumo_test::SimProcess> mWenra;
    std::unique_ptr<lumo_test::SimProcess> mSc;
    std::unique_ptr<lumo_test::SimProcess> mSocks;
    std::unique_ptr<lumo_test::SimProcess> mToken;
    std::unique_ptr<lumo_test::SimProcess> mBackend;
    KeyManagerFake mKeyManager;
    std::shared_ptr<trelk::tee::QUARNOnlineUpdateClient> mClient;
    std::unique_ptr<Mirrowd> mProgram;
    FakeClamp* mClamp = nullptr;
    std::thread mLoop;
    std::atomic<bool> mMainReturned{false};
};

TEST_F(MirrowdE2ETest, ClampOnStartsAnUpdateOnlyWhenTheBaseCertificateIsDue) {
    const auto now = mirrowd_test::NowSeconds();
    struct Case {
        std::string name;
        std::string certificate;  // empty: the key manager has none
        bool update;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"valid 400 days", mirrowd_test::CertificateUntil(now + 400 * kDay), false,
         "no DLC Update needed"},
        {"valid until 9999", mirrowd_test::DerCertificateWithNotAfter("99991231235959Z"), false,
         "no DLC Update needed"},
        {"no certificate", "", false, "Error getting the Base certificate!"},
        {"expires in 30 days", mirrowd_test::CertificateUntil(now + 30 * kDay), true,
         "The Base Certificate expires in less than a year"},
        {"expired", mirrowd_test::CertificateUntil(now - kDay), true, "The Base Certificate is expired."},
    };
    Start();
    mClamp->mCallback.ClampControlConnectionStateChangeCb(true);
    ASSERT_TRUE(lumo_test::WaitFor([&] { return mClamp->mSubscribes == 1; }, 30s));
    int updates = 0;
    for (const auto& c : cases) {
        const int before = CountContaining(c.logged);
        if (c.certificate.empty()) {
            mKeyManager.SetCertificate(11, "");
            mKeyManager.SetBehaviour("GetCertificate", quarn::testing::Behaviour{
                                                           quarn::testing::Behaviour::Kind::kError, 21, {}});
        } else {
            mKeyManager.SetBehaviour("GetCertificate", quarn::testing::Behaviour{});
            mKeyManager.SetCertificate(11, c.certificate);
        }
        mClamp->mCallback.Clamp15StateChangeCb(false);
        mClamp->mCallback.Clamp15StateChangeCb(true);
        ASSERT_TRUE(WaitCount(c.logged, before + 1)) << c.name;
        if (c.update) {
            ++updates;
            ASSERT_TRUE(WaitCount("Sending status feedback.", updates)) << c.name;
            ASSERT_TRUE(lumo_test::WaitFor([&] { return mProgram->CurrentUpdateState() == Mirrowd::kIdle; }, 60s));
        } else {
            EXPECT_EQ(mProgram->CurrentUpdateState(), Mirrowd::kIdle) << c.name;
        }
        EXPECT_EQ(CountContaining("DLC Update Started"), updates) << c.name;
    }
    EXPECT_EQ(mClamp->mSubscribes, 1);
}

// After an MQTT-asked update that received its challenge, the next two
// messages are ignored; the third starts an update again.
TEST_F(MirrowdE2ETest, TwoJobsAfterAnMqttUpdateAreIgnored) {
    Start();
    mProgram->MQTTMessageReceivedCb();
    ASSERT_TRUE(WaitCount("Sending status feedback.", 1));
    ASSERT_TRUE(lumo_test::WaitFor([&] { return mProgram->CurrentUpdateState() == Mirrowd::kIdle; }, 60s));
    EXPECT_TRUE(Logged("Challenge received successfully"));
    mProgram->MQTTMessageReceivedCb();
    mProgram->MQTTMessageReceivedCb();
    EXPECT_EQ(CountContaining("Update job #1 Ignored!"), 1);
    EXPECT_EQ(CountContaining("Update job #2 Ignored!"), 1);
    mProgram->MQTTMessageReceivedCb();
    ASSERT_TRUE(WaitCount("DLC Update Started", 2));
}

TEST_F(MirrowdE2ETest, FailedClampSubscriptionIsRetriedTenSecondsLater) {
    Start();
    mClamp->mAnswer = false;
    mClamp->mCallback.ClampControlConnectionStateChangeCb(true);
    ASSERT_TRUE(WaitCount("Retrying after 10 seconds...", 1));
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(lumo_test::WaitFor([&] { return mClamp->mSubscribes >= 2; }, 30s));
    EXPECT_GE(std::chrono::steady_clock::now() - first, 8s);
}

TEST_F(MirrowdE2ETest, ComponentThatCannotBeCreatedLeavesTheProgramUncreated) {
    auto components = Components();
    components.keyManager = [] { return std::shared_ptr<trelk::tee::QUARNOnlineUpdateAPI>(); };
    Mirrowd program(components);
    EXPECT_FALSE(program.Created());
    EXPECT_TRUE(Logged("Cannot create Tee!"));
}

// Whatever step an update fails at, it ends in one status feedback, which
// carries the challenge as received (none when none came) and an identity
// hash only for a challenge that could be used; nothing but a whole
// container reaches the key manager.
TEST_F(MirrowdE2ETest, EveryUpdateEndsInOneFeedbackWhateverFailed) {
    std::vector<std::uint8_t> bytes(300);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    const std::string bytesHex = Hex(std::string(bytes.begin(), bytes.end()));
    const std::string defaultContainer = "DLC-CONTAINER-0001";
    const std::string shortChallenge(kChallenge, 31);
    const std::string longChallenge = std::string(kChallenge) + "0";
    const std::string notHex = "0123g5" + std::string(kChallenge).substr(6);
    const auto challenge = [&](const std::string& text) {
        return [this, text] { Script("challenge", R"([{"challenge": ")" + text + R"("}])"); };
    };
    const auto withDownload = [&](const std::string& answer) {
        return [this, answer] {
            Script("challenge", std::string(R"([{"challenge": ")") + kChallenge + R"("}])");
            Script("download", "[" + answer + "]");
        };
    };
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::vector<std::string> logged;
        std::string challenge;  // what the feedback carries
        bool identityHash;      // the feedback carries one
        bool download;          // a download request was made
        std::string handed;     // the container the key manager got; empty: none
    };
    const std::vector<Case> cases = {
        {"no token for the challenge",
         [this] {
             mToken->Control().Ok(
                 R"({"cmd": "rule", "match": {"oid": "Pyrm-OnlineDLC-C003.COquarnDlcChallenge"}, "status": 2})");
         },
         {"Failed to get the Token for 'Pyrm-OnlineDLC-C003.COquarnDlcChallenge'"}, "", false, false, ""},
        {"challenge answered 500", [this] { Script("challenge", R"([{"status": 500}])"); },
         {"Unexpected HTTP response: 500!", "Error downloading the challenge!"}, "", false, false, ""},
        {"challenge of 31 characters", challenge(shortChallenge),
         {"Wrong challenge length: '31'", "SetRequestParameters(): Incorrect Morrik Challenge!"}, shortChallenge,
         false, false, ""},
        {"challenge of 33 characters", challenge(longChallenge),
         {"Wrong challenge length: '33'", "SetRequestParameters(): Incorrect Morrik Challenge!"}, longChallenge,
         false, false, ""},
        {"challenge not hexadecimal", challenge(notHex),
         {"Challenge parsing failed! Not hexadecimal digit: 'g5'", "SetRequestParameters(): Incorrect Morrik Challenge!"},
         notHex, false, false, ""},
        {"download answered 500", withDownload(R"({"status": 500})"),
         {"Unexpected HTTP response: 500!", "Error downloading the container!"}, kChallenge, true, true, ""},
        {"container with a stray character", withDownload(R"({"container_text": "REx*DLUNPTlRBSU5FUi0wMDAx"})"),
         {"DLC-container is not valid Base64", "Error downloading the container!"}, kChallenge, true, true, ""},
        {"container padded in the middle", withDownload(R"({"container_text": "REw=DLUNPTlRBSU5FUi0wMDAx"})"),
         {"DLC-container is not valid Base64", "Error downloading the container!"}, kChallenge, true, true, ""},
        {"container in lines of 76 characters",
         withDownload(R"({"container_hex": ")" + bytesHex + R"(", "wrap": 76})"),
         {"DLC Update finished successfully."}, kChallenge, true, true, bytesHex},
        {"feedback answered 500",
         [&] {
             challenge(kChallenge)();
             Script("feedback", R"([{"status": 500}])");
         },
         {"Unexpected HTTP response: 500!", "Error sending status feedback!"}, kChallenge, true, true,
         Hex(defaultContainer)},
    };
    Start();
    ClampStartsUpdates();
    for (const auto& c : cases) {
        const auto feedbacks = Requests("feedback").size();
        const auto downloads = Requests("download").size();
        const auto handed = HandedContainers().size();
        std::vector<int> before;
        for (const auto& line : c.logged) {
            before.push_back(CountContaining(line));
        }
        c.arrange();
        RunUpdate();
        for (std::size_t i = 0; i < c.logged.size(); ++i) {
            EXPECT_GT(CountContaining(c.logged[i]), before[i]) << c.name << ": " << c.logged[i];
        }
        const auto sent = Requests("feedback");
        ASSERT_EQ(sent.size(), feedbacks + 1) << c.name << "\n" << LogText();
        EXPECT_EQ(Field(sent.back(), "morrik_challenge"), c.challenge) << c.name;
        EXPECT_EQ(Field(sent.back(), "identity_hash").empty(), !c.identityHash) << c.name;
        EXPECT_EQ(Requests("download").size(), downloads + (c.download ? 1 : 0)) << c.name;
        const auto containers = HandedContainers();
        ASSERT_EQ(containers.size(), handed + (c.handed.empty() ? 0 : 1)) << c.name;
        if (!c.handed.empty()) {
            EXPECT_EQ(Hex(std::string(containers.back().begin(), containers.back().end())), c.handed) << c.name;
        }
    }
}

// The backend use case drops to "disconnected" while the challenge is on
// its way: the download is not asked for, nor is a feedback sent.
TEST_F(MirrowdE2ETest, ConnectionLostAfterTheChallengeCancelsDownloadAndFeedback) {
    Start();
    ClampStartsUpdates();
    Script("challenge", std::string(R"([{"challenge": ")") + kChallenge + R"(", "hold": true}])");
    SwitchClampOn();
    ASSERT_TRUE(lumo_test::WaitFor([&] { return Requests("challenge").size() == 1; }, 60s)) << LogText();
    PushToServiceController(std::string(R"({"cmd": "push_connection", "transaction_type": ")") + kTransactionType +
                            R"(", "state": 2})");
    ASSERT_TRUE(WaitCount("Connection state notification, new state: 1", 1)) << LogText();
    mBackend->Control().Ok(R"({"cmd": "release"})");
    ASSERT_TRUE(WaitCount("DLC download request cancelled! Connection state: 1. ActivationState: 1", 1)) << LogText();
    ASSERT_TRUE(WaitCount("Status feedback sending cancelled! Connection state: 1. ActivationState: 1", 1));
    ASSERT_TRUE(lumo_test::WaitFor([&] { return mProgram->CurrentUpdateState() == Mirrowd::kIdle; }, 60s));
    EXPECT_TRUE(Requests("download").empty());
    EXPECT_TRUE(Requests("feedback").empty());
    EXPECT_TRUE(HandedContainers().empty());
}

// An update runs only while the backend use case is activated and its
// connection state is on demand or connected; else it waits, and runs as
// soon as both are back.
TEST_F(MirrowdE2ETest, UpdateWaitsForActivationAndConnection) {
    const auto connection = [](int daemonState) {
        return std::string(R"({"cmd": "push_connection", "transaction_type": ")") + kTransactionType +
               R"(", "state": )" + std::to_string(daemonState) + "}";
    };
    const auto activation = [](const std::string& items) {
        return std::string(R"({"cmd": "push_activation", "transaction_type": ")") + kTransactionType +
               R"(", "items": )" + items + "}";
    };
    struct Case {
        std::string name;
        std::string command;       // to the service controller
        std::string notification;  // logged when the program has it
        std::string pending;       // logged while the update waits; empty: it runs
    };
    // The daemon's connection states 2, 3 and 4 reach the program as 1, 2
    // and 3; any other as 0.
    const std::vector<Case> cases = {
        {"not available", connection(1), "Connection state notification, new state: 0",
         "DLC Update pending! Connection state: 0. ActivationState: 1"},
        {"disconnected", connection(2), "Connection state notification, new state: 1",
         "DLC Update pending! Connection state: 1. ActivationState: 1"},
        {"on demand", connection(3), "Connection state notification, new state: 2", ""},
        {"connected", connection(4), "Connection state notification, new state: 3", ""},
        {"deactivated", activation("[[1, 0]]"), "Unsuccessful Activation state received!",
         "DLC Update pending! Connection state: 3. ActivationState: 0"},
    };
    Start();
    ClampStartsUpdates();
    for (const auto& c : cases) {
        const int notified = CountContaining(c.notification);
        const int pending = CountContaining("DLC Update pending!");
        const int started = CountContaining("DLC Update Started");
        const int feedbacks = CountContaining("Sending status feedback.");
        PushToServiceController(c.command);
        ASSERT_TRUE(WaitCount(c.notification, notified + 1)) << c.name << "\n" << LogText();
        SwitchClampOn();
        if (!c.pending.empty()) {
            ASSERT_TRUE(WaitCount(c.pending, 1)) << c.name << "\n" << LogText();
            EXPECT_EQ(CountContaining("DLC Update Started"), started) << c.name;
            PushToServiceController(activation("[]"));
            PushToServiceController(connection(4));
        }
        ASSERT_TRUE(WaitCount("Sending status feedback.", feedbacks + 1)) << c.name << "\n" << LogText();
        ASSERT_TRUE(lumo_test::WaitFor([&] { return mProgram->CurrentUpdateState() == Mirrowd::kIdle; }, 60s));
        EXPECT_EQ(CountContaining("DLC Update Started"), started + 1) << c.name;
        if (c.pending.empty()) {
            EXPECT_EQ(CountContaining("DLC Update pending!"), pending) << c.name;
        }
    }
}

// Without the ECU identification data the update asks again every 10 s
// and goes on once it has arrived.
TEST_F(MirrowdE2ETest, EcuDataIsAskedForAgainUntilItArrives) {
    namespace diag = trelk::services::diagnosticinfo::testing;
    diag::SetSendFixedOnSubscribe(false);
    mClient = std::make_shared<trelk::tee::QUARNOnlineUpdateClient>();
    mClient->init();
    const std::string retry = "GetEcuCapabilities(): ecu_get_diagnostic_id failed, retrying in 10000 milliseconds...";
    Script("challenge", std::string(R"([{"challenge": ")") + kChallenge + R"("}])");
    Start();
    ClampStartsUpdates();
    SwitchClampOn();
    ASSERT_TRUE(WaitCount(retry, 1)) << LogText();
    diag::Publish({diag::FixedRecord()});
    ASSERT_TRUE(WaitCount("Sending status feedback.", 1)) << LogText();
    const auto downloads = Requests("download");
    ASSERT_EQ(downloads.size(), 1U) << LogText();
    EXPECT_NE(Field(downloads[0], "diagnostic_id"), "");
    EXPECT_NE(Field(downloads[0], "part_number"), "");
    EXPECT_EQ(HandedContainers().size(), 1U);
}

// A refused subscription is tried again after 60 s, one that could not be
// sent after 10 s: the loop's next wait says so (rounded up by a second).
TEST_F(MirrowdE2ETest, MqttSubscriptionIsTriedAgainAfterTheCallbacksPeriod) {
    Start();
    // No broker behind the connector here: it goes on trying (result 3),
    // which counts as connected.
    EXPECT_TRUE(Logged("MqttConnection: Connected to MQTT-ZEPH, result=3"));
    EXPECT_TRUE(Logged("MQTT Initialized"));
    ASSERT_TRUE(WaitCount("MQTT Subscribed successfully", 1));
    const auto timeouts = [] {
        std::vector<std::string> texts;
        for (const auto& line : Lines()) {
            if (line.text.find("Process timeout set to") != std::string::npos ||
                line.text.find("MQTT Subscribed successfully") != std::string::npos) {
                texts.push_back(line.text);
            }
        }
        return texts;
    };
    // The loop has gone back to waiting after the subscription.
    ASSERT_TRUE(lumo_test::WaitFor(
        [&] { return timeouts().back().find("Process timeout set to") != std::string::npos; }, 30s));
    struct Case {
        std::string name;
        std::function<void()> callback;
        std::vector<std::string> waits;  // either is right
    };
    const std::vector<Case> cases = {
        {"refused by the broker", [this] { mProgram->MQTTSubscribeFailedCb(); },
         {"Process timeout set to: 60s", "Process timeout set to: 61s"}},
        {"not sent", [this] { mProgram->MQTTResubscribeCb(); },
         {"Process timeout set to: 10s", "Process timeout set to: 11s"}},
    };
    for (const auto& c : cases) {
        const auto before = timeouts().size();
        c.callback();
        ASSERT_TRUE(lumo_test::WaitFor([&] { return timeouts().size() > before; }, 30s)) << c.name;
        const std::string wait = timeouts()[before];
        EXPECT_TRUE(wait == c.waits[0] || wait == c.waits[1]) << c.name << ": " << wait;
    }
}

// The connector's session refused at start: the program is made, and its
// loop ends in its first pass.
TEST_F(MirrowdE2ETest, RejectedSessionEndsTheLoop) {
    mWenra->Control().Ok(R"({"cmd": "script", "answers": [{"status": 1}]})");
    Start();
    ASSERT_TRUE(lumo_test::WaitFor([&] { return mMainReturned.load(); }, 30s)) << LogText();
    EXPECT_TRUE(Logged("Corvane Status Rejected=3"));
    EXPECT_TRUE(Logged("Corv-Connector failed to start!"));
    EXPECT_TRUE(Logged("Mirrowd stopped, Corvane Status=3"));
    EXPECT_TRUE(Logged("Mirrowd Terminated."));
}

}  // namespace
}  // namespace mirrowd
