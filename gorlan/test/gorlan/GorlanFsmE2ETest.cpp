// The main state machine over stand-ins of its components, to show what the
// process tests cannot reach: lifecycle requests at chosen moments and a
// rejected connector session.

#include "gorlan/GorlanFsm.h"

#include "lumo_test/TestSupport.h"
#include "support/KelvardTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace gorlan {
namespace {

using ara::log::LogLevel;
using process_lifecycle_adapter::ProcessState;

class FakeConnector : public CorvaneFsmIf {
public:
    FakeConnector() : CorvaneFsmIf("FakeConnector") {}
    void OnTerminate() override {}
    bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> target,
                  int reportEventId) override {
        SetupFsm(std::move(dispatcher), std::move(target), reportEventId);
        return true;
    }
    bool GetInvocationUrl(const std::string& oid) override {
        mUrlQueries.push_back(oid);
        return true;
    }
    bool GetToken(const std::string&) override { return true; }
    bool Connect(const std::string&, unsigned short, const std::string&, std::shared_ptr<fsm::Fsm>, int) override {
        return false;
    }
    bool Subscribe(std::string topic) override {
        mTopics.push_back(topic);
        return true;
    }
    void Unsubscribe() override {}
    void Session(std::int32_t status) {
        auto data = std::make_unique<StateUpdateEventData>();
        data->mSessionStatus = status;
        RaiseEvent(mTargetFsm, mTargetEventId, 0, std::move(data));
    }
    std::vector<std::string> mUrlQueries;
    std::vector<std::string> mTopics;
};

class FakeHsm : public HsmIf {
public:
    std::string GetInstalledContainerId() override { return mId; }
    bool SetInstalledContainerId(const std::string& id) override {
        mId = id;
        return true;
    }
    std::int64_t GetInstalledContainerTimestamp() override { return 0; }
    bool SetInstalledContainerTimestamp(std::int64_t) override { return true; }
    bool RemoveAllTrustStores() override { return true; }
    bool InstallContainer(const std::string&, std::int64_t, std::vector<std::pair<std::string, std::string>>) override {
        return false;
    }
    std::string mId;
};

class FakeAlerts : public yelvo_common::TlsAlertsIf {
public:
    void CallbackInit(yelvo_common::TlsAlertsCbIf*) override {}
    yelvo_common::TlsAlertRecord CheckAlerts() override { return {}; }
};

class FakeLifecycle : public process_lifecycle_adapter::ProcessLifecycleAdapterIf {
public:
    void Initialize(std::string const&, process_lifecycle_adapter::ProcessLifecycleAdapterCallbackIf*) override {}
    void Initialize(std::string const&, process_lifecycle_adapter::ProcessLifecycleAdapterCallbackIf*,
                    process_lifecycle_adapter::ProcessLifecycleAdapterStateCallbackIf*) override {}
    void NotifyInit(std::string const&, process_lifecycle_adapter::ProcessLifecycleAdapterStateCallbackIf*) override {}
    void Configure(ConfigParams const&) override {}
    void StateChanged(ProcessState state, unsigned int seq) override {
        mConfirmed.emplace_back(static_cast<int>(state), seq);
    }
    void StateChanged(bool) override {}
    std::vector<std::pair<int, unsigned>> mConfirmed;
};

class TestFactory : public FsmFactory {
public:
    std::shared_ptr<CorvaneFsmIf> NewCorvaneFsm(std::string) const override { return mConnector; }
    std::shared_ptr<HsmIf> NewHsm() const override { return mHsm; }
    std::shared_ptr<yelvo_common::TlsAlertsIf> NewTlsAlerts(std::vector<tls_alert_if::ETlsAlertCode>,
                                                             yelvo_common::TlsAlertsCbIf*) const override {
        return std::make_shared<FakeAlerts>();
    }
    std::shared_ptr<process_lifecycle_adapter::ProcessLifecycleAdapterIf> NewProcessLifecycleAdapter()
        const override {
        return mLifecycle;
    }
    std::shared_ptr<FakeConnector> mConnector = std::make_shared<FakeConnector>();
    std::shared_ptr<FakeHsm> mHsm = std::make_shared<FakeHsm>();
    std::shared_ptr<FakeLifecycle> mLifecycle = std::make_shared<FakeLifecycle>();
};

class GorlanFsmE2ETest : public kelvard_test::LoggedTest {
protected:
    void SetUp() override {
        // Fixed paths (the marker file, the daemons' sockets): only in the
        // private namespace.
        ASSERT_TRUE(lumo_test::InSandbox()) << "run through sim/sandbox (ctest does)";
        LoggedTest::SetUp();
        mMachine = std::shared_ptr<GorlanFsmIf>(GorlanFsmIf::Create(mFactory));
        ASSERT_TRUE(mMachine->StartFsm(mDispatcher, false, ""));
        mGorlan = dynamic_cast<GorlanFsm*>(mMachine.get());
    }
    void TearDown() override {
        mMachine->StopFsm();
        mDispatcher->TerminateDispatching();
        LoggedTest::TearDown();
    }
    bool RunUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            mDispatcher->DispatchStep();
        }
        return done();
    }
    bool WaitLogged(const std::string& text) {
        return RunUntil([&] { return CountContaining(text) > 0; });
    }
    void Request(ProcessState state, unsigned seq) {
        const auto before = mFactory.mLifecycle->mConfirmed.size();
        mGorlan->ProcessLifecycleAdapterEnterState(state, seq);
        ASSERT_TRUE(RunUntil([&] { return mFactory.mLifecycle->mConfirmed.size() > before; }));
    }

    TestFactory mFactory;
    std::shared_ptr<fsm::EventDispatcher> mDispatcher = std::make_shared<fsm::EventDispatcher>("test", true);
    std::shared_ptr<GorlanFsmIf> mMachine;
    GorlanFsm* mGorlan = nullptr;
};

TEST_F(GorlanFsmE2ETest, PrepareShutdownBeforeTheSessionThenOnStillSubscribesTheJobTopic) {
    Request(ProcessState::kPrepSD, 1);
    mFactory.mConnector->Session(2);
    ASSERT_TRUE(WaitLogged("Handling Corvane session status: 2"));
    EXPECT_TRUE(mFactory.mConnector->mTopics.empty());
    Request(ProcessState::kOn, 2);
    ASSERT_TRUE(WaitLogged("TrustStore is empty! Starting TrustStore update process."));
    EXPECT_EQ(mFactory.mConnector->mTopics, (std::vector<std::string>{"Pyrm-TruststoreUpdate.CTTSCJobDUNVAR1"}));
    EXPECT_EQ(mFactory.mLifecycle->mConfirmed, (std::vector<std::pair<int, unsigned>>{{2, 1}, {1, 2}}));
}

TEST_F(GorlanFsmE2ETest, InterruptedUpdateIsTakenUpAgainOnResume) {
    mFactory.mConnector->Session(2);
    ASSERT_TRUE(RunUntil([&] { return mFactory.mConnector->mUrlQueries.size() == 1; }));
    Request(ProcessState::kPrepSD, 1);
    Request(ProcessState::kPrepSD, 2);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "GorlanFsm: Client already in kPrepSD state."));
    Request(ProcessState::kOn, 3);
    // Asked again, though the update had been triggered in this run.
    ASSERT_TRUE(RunUntil([&] { return mFactory.mConnector->mUrlQueries.size() == 2; }));
    EXPECT_EQ(CountContaining("StartContainerUpdate: renewalReason='EmptyTruststore'"), 2);
}

TEST_F(GorlanFsmE2ETest, OnWithoutPrepareIsOnlyConfirmedAndUnknownStatesAreConfirmedToo) {
    Request(ProcessState::kOn, 7);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "GorlanFsm: Client already in kOn state."));
    Request(static_cast<ProcessState>(3), 8);
    EXPECT_TRUE(Logged(LogLevel::kError, "GorlanFsm: Invalid state change request!"));
    EXPECT_EQ(mFactory.mLifecycle->mConfirmed, (std::vector<std::pair<int, unsigned>>{{1, 7}, {3, 8}}));
}

TEST_F(GorlanFsmE2ETest, RejectedSessionEndsTheDispatchLoopWithAFailure) {
    mFactory.mConnector->Session(3);
    EXPECT_FALSE(mDispatcher->DispatchEvents());
    EXPECT_TRUE(Logged(LogLevel::kError, "GorlanFsm: Gorlan stopped due to Rejected Corv-Connector State."));
}

TEST_F(GorlanFsmE2ETest, TerminationEndsTheDispatchLoopWithSuccess) {
    mGorlan->ProcessLifecycleAdapterTerminate();
    EXPECT_TRUE(mDispatcher->DispatchEvents());
    EXPECT_TRUE(Logged(LogLevel::kInfo, "GorlanFsm: Gorlan Terminated."));
}

}  // namespace
}  // namespace gorlan
