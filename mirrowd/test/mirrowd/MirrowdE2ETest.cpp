// The main object in this process, in the sandbox with the connector's
// daemons and the DLC backend simulator, the key-manager fake in-process
// and a clamp adapter the test drives: clamp 15 judged by the base
// certificate, the ignored MQTT jobs after an update, the clamp
// subscription's retry, and a component that cannot be created.

#include "TestCertificates.h"
#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"
#include "mirrowd/Mirrowd.h"
#include "mirrowd/StopDeadline.h"
#include "quarn/testing/key_manager_fake.h"
#include "support/KelvardTestSupport.h"
#include "trelk/services/diagnosticinfo/diagnosticinfo_testing.h"
#include "trelk/tee/QUARNOnlineUpdateClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
        mLoop = std::thread([this] { mProgram->Main(); });
        ASSERT_TRUE(mClamp->mStarted);
        ASSERT_TRUE(WaitCount("Mirrowd Ready", 1));
    }
    void Stop() {
        if (mProgram && mLoop.joinable()) {
            mProgram->ProcessLifecycleAdapterTerminate();
            mLoop.join();
        }
        mProgram.reset();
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

}  // namespace
}  // namespace mirrowd
