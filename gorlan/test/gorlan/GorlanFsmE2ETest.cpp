// The main state machine over stand-ins of its components, to show what the
// process tests cannot reach: lifecycle requests at chosen moments and a
// rejected connector session.

#include "gorlan/GorlanFsm.h"
#include "gorlan/Hsm.h"
#include "ara/per/key_value_storage.h"
#include "trelk/sec/crypto/testing.h"

#include "lumo_test/TestSupport.h"
#include "support/GorlanTestSupport.h"
#include "support/KelvardTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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
    void Connection(std::uint8_t state) {
        auto data = std::make_unique<StateUpdateEventData>();
        data->mConnectionState = state;
        RaiseEvent(mTargetFsm, mTargetEventId, 2, std::move(data));
    }
    void Url(const std::string& oid) {
        auto data = std::make_unique<InvocationUrlEventData>();
        data->mUrl = "http://127.0.0.1:8080/" + oid;
        data->mServiceId = oid;
        data->mValid = true;
        RaiseEvent(mTargetFsm, mTargetEventId, 3, std::move(data));
    }
    // A job message naming the container (field 1).
    void Job(const std::string& containerId) {
        auto data = std::make_unique<MqttMessageEventData>();
        const std::string payload = containerId.empty() ? "" : "\x0a" + std::string(1, static_cast<char>(containerId.size())) + containerId;
        data->mPayload.assign(payload.begin(), payload.end());
        RaiseEvent(mTargetFsm, mTargetEventId, 5, std::move(data));
    }
    void Token(const std::string& oid) {
        auto data = std::make_unique<TokenEventData>();
        data->mToken = "token";
        data->mServiceId = oid;
        data->mValid = true;
        RaiseEvent(mTargetFsm, mTargetEventId, 4, std::move(data));
    }
    std::vector<std::string> mUrlQueries;
    std::vector<std::string> mTopics;
};

class FakeHsm : public HsmIf {
public:
    // As the real one: nothing is known while unsettled, and each question
    // first tries to read the journal back.
    std::string GetInstalledContainerId() override {
        if (mReal) {
            return mReal->GetInstalledContainerId();
        }
        return InstallationSettled() ? mId : std::string();
    }
    bool ReadInstalledContainerId(std::string& id) override {
        if (mReal) {
            return mReal->ReadInstalledContainerId(id);
        }
        id = InstallationSettled() ? mId : std::string();
        return InstallationSettled();
    }
    bool SetInstalledContainerId(const std::string& id) override {
        mId = id;
        return true;
    }
    std::int64_t GetInstalledContainerTimestamp() override {
        if (mReal) {
            return mReal->GetInstalledContainerTimestamp();
        }
        return InstallationSettled() ? mTimestamp : kUnreadableTimestamp;
    }
    bool SetInstalledContainerTimestamp(std::int64_t) override { return true; }
    bool RemoveAllTrustStores() override { return true; }
    bool InstallContainer(const std::string& id, std::int64_t, std::vector<std::pair<std::string, std::string>>) override {
        ++mInstalls;
        if (mInstallSucceeds) {
            mId = id;
        }
        if (mInstallLeftUnknown) {
            // The commit landed but reported failure, and so did the undo's
            // first write: the records name the new set, its report owed.
            mId = id;
            mOwedReport = id;
            mSettled = false;
        }
        return mInstallSucceeds;
    }
    bool InstallationSettled() override {
        if (mReal) {
            return mReal->InstallationSettled();
        }
        if (!mSettled && mReadBack) {
            mSettled = true;
        }
        return mSettled;
    }
    bool ReadOwedReport(std::string& id) override {
        if (mReal) {
            return mReal->ReadOwedReport(id);
        }
        id.clear();
        if (!InstallationSettled()) {
            return false;
        }
        if (mOwedReadFailures > 0) {
            --mOwedReadFailures;
            return false;
        }
        id = mOwedReport;
        return true;
    }
    bool ClearOwedReport(const std::string& id) override {
        mCleared.push_back(id);
        if (id == mOwedReport) {
            mOwedReport.clear();
        }
        return true;
    }
    std::string mId;
    std::int64_t mTimestamp = 0;
    bool mInstallSucceeds = false;
    bool mInstallLeftUnknown = false;
    int mInstalls = 0;
    bool mSettled = true;
    // Whether an unsettled journal can be read back (and so settles).
    bool mReadBack = false;
    std::string mOwedReport;
    // Reads of the owed report that fail from now on.
    int mOwedReadFailures = 0;
    std::vector<std::string> mCleared;
    // When set, the installed container is the real one's, kept by the
    // key-value storage stand-in.
    std::shared_ptr<HsmIf> mReal;
};

// One backend exchange that the test answers.
class FakeExchange : public BackendRequestHandlerFsmIf {
public:
    FakeExchange(std::string name, std::string request)
        : BackendRequestHandlerFsmIf(name), mName(std::move(name)), mRequest(std::move(request)) {}
    void OnTerminate() override {}
    bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> parent,
                  int resultEventId, std::shared_ptr<CorvaneFsmIf>, const std::string&, UrlData) override {
        SetupFsm(std::move(dispatcher), std::move(parent), resultEventId);
        return true;
    }
    void Answer(BackendResponseStatus status, std::uint16_t code, std::string payload = "") {
        RaiseEvent(mTargetFsm, mTargetEventId, 0,
                   std::make_unique<BackendResponseEventData>(status, HttpResponse{code, std::move(payload)}));
    }
    std::string mName;
    std::string mRequest;
};

class FakeValidator : public ContainerValidatorFsmIf {
public:
    FakeValidator() : ContainerValidatorFsmIf("FakeValidator") {}
    void OnTerminate() override {}
    bool StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<CorvaneFsmIf>,
                  std::shared_ptr<fsm::Fsm> target, int answerEventId, std::string container,
                  std::int64_t) override {
        SetupFsm(std::move(dispatcher), std::move(target), answerEventId);
        mContainer = std::move(container);
        return true;
    }
    void Answer(std::uint32_t status, const std::string& containerId = "cid-v") {
        auto data = std::make_unique<ContainerEventData>();
        data->mContainerId = containerId;
        data->mContainerTimestamp = 1000;
        data->mValidationStatus = static_cast<ValidationStatus>(status);
        if (status == Valid) {
            data->mCertificateBundles = {{"ts-a", "bundle"}};
        }
        RaiseEvent(mTargetFsm, mTargetEventId, 0, std::move(data));
    }
    std::string mContainer;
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
    std::shared_ptr<BackendRequestHandlerFsmIf> NewBackendRequestHandlerFsm(std::string name, std::uint32_t,
                                                                            std::string request) const override {
        mExchanges->push_back(std::make_shared<FakeExchange>(std::move(name), std::move(request)));
        return mExchanges->back();
    }
    std::shared_ptr<ContainerValidatorFsmIf> NewContainerValidatorFsm() const override {
        mValidators->push_back(std::make_shared<FakeValidator>());
        return mValidators->back();
    }
    // Made by const factory operations.
    std::shared_ptr<std::vector<std::shared_ptr<FakeExchange>>> mExchanges =
        std::make_shared<std::vector<std::shared_ptr<FakeExchange>>>();
    std::shared_ptr<std::vector<std::shared_ptr<FakeValidator>>> mValidators =
        std::make_shared<std::vector<std::shared_ptr<FakeValidator>>>();
    std::shared_ptr<FakeConnector> mConnector = std::make_shared<FakeConnector>();
    std::shared_ptr<FakeHsm> mHsm = std::make_shared<FakeHsm>();
    std::shared_ptr<FakeLifecycle> mLifecycle = std::make_shared<FakeLifecycle>();
};

// A dispatcher whose queue clock moves only when the test says so, so that
// 30 s retries are checked without waiting for them.
class ManualClockDispatcher : public fsm::EventDispatcher {
public:
    ManualClockDispatcher() : EventDispatcher("test", true), mNow(Clock::now()) {}
    Clock::time_point GetCurrentTime() const override { return mNow; }
    void Advance(std::chrono::milliseconds step) { mNow += step; }

private:
    Clock::time_point mNow;
};

// The machine with a hand on whether the system clock counts as set.
class ClockGorlanFsm : public GorlanFsm {
public:
    using GorlanFsm::GorlanFsm;
    bool mClockSet = true;

protected:
    bool IsSystemTimeSet() const override { return mClockSet; }
};

class GorlanFsmE2ETest : public kelvard_test::LoggedTest {
protected:
    static constexpr char kMarker[] = "/tmp/truststoreupdate_success";
    static constexpr char kContainerOid[] = "Pyrm-TruststoreUpdate.CORequestTSC";
    static constexpr char kReportOid[] = "Pyrm-TruststoreUpdate.COReportTSCStatus";

    void SetUp() override {
        // Fixed paths (the marker file, the daemons' sockets): only in the
        // private namespace.
        ASSERT_TRUE(lumo_test::InSandbox()) << "run through sim/sandbox (ctest does)";
        LoggedTest::SetUp();
        mClockMachine = std::make_shared<ClockGorlanFsm>(mFactory);
        mMachine = mClockMachine;
        ASSERT_TRUE(mMachine->StartFsm(mDispatcher, false, ""));
        mGorlan = mClockMachine.get();
    }
    void TearDown() override {
        mMachine->StopFsm();
        mDispatcher->TerminateDispatching();
        LoggedTest::TearDown();
    }
    // A new program start on fresh peers: prepare sets up the crypto
    // service, storage and connector fakes before the state machine starts.
    void Restart(const std::function<void(TestFactory&)>& prepare = nullptr) {
        TearDown();
        mFactory = TestFactory();
        mDispatcher = std::make_shared<ManualClockDispatcher>();
        if (prepare) {
            prepare(mFactory);
        }
        SetUp();
    }
    // Delivers what is due now, without waiting for anything.
    void Drain() {
        while (mDispatcher->NextTimeoutMillisec() == 0) {
            mDispatcher->DispatchStep();
        }
    }
    void Advance(std::chrono::milliseconds step) {
        mDispatcher->Advance(step);
        Drain();
    }
    std::vector<std::shared_ptr<FakeExchange>>& Exchanges() { return *mFactory.mExchanges; }
    // Session, connection, URL and token: up to the container request.
    void StartUpdateFromEmptyStore() {
        mFactory.mConnector->Session(2);
        mFactory.mConnector->Connection(3);
        Drain();
        GiveUrlAndToken(kContainerOid);
        ASSERT_EQ(Exchanges().size(), 1U) << LogText();
        ASSERT_EQ(Exchanges().back()->mName, "BackendRequestHandlerFsm_ContainerDownload");
    }
    void GiveUrlAndToken(const std::string& oid) {
        mFactory.mConnector->Url(oid);
        mFactory.mConnector->Token(oid);
        Drain();
    }
    // The answer to the container request: a container, validated with the
    // status; the report then waits for its URL and token.
    void ValidateWith(std::uint32_t status) {
        StartUpdateFromEmptyStore();
        Exchanges().back()->Answer(BackendResponseStatus::kResponseOk, 200, gorlan_test::ResponseBody("C"));
        Drain();
        ASSERT_EQ(mFactory.mValidators->size(), 1U) << LogText();
        EXPECT_EQ(mFactory.mValidators->back()->mContainer, "C");
        mFactory.mValidators->back()->Answer(status);
        Drain();
    }
    // Sends the report that has been started; its exchange.
    std::shared_ptr<FakeExchange> SendReport() {
        const auto before = Exchanges().size();
        GiveUrlAndToken(kReportOid);
        EXPECT_EQ(Exchanges().size(), before + 1) << LogText();
        EXPECT_EQ(Exchanges().back()->mName, "BackendRequestHandlerFsm_StatusReport");
        return Exchanges().back();
    }
    std::string LogText() {
        std::string text;
        for (const auto& line : Lines()) {
            text += line.text + "\n";
        }
        return text;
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
    std::shared_ptr<ManualClockDispatcher> mDispatcher = std::make_shared<ManualClockDispatcher>();
    std::shared_ptr<ClockGorlanFsm> mClockMachine;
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
    // The resume is no unexpected event.
    EXPECT_EQ(CountContaining("Unexpected event!"), 0);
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

// A start whose cross-thread queue cannot start (no descriptor left for its
// pipe) fails before anything of the machine has started, so the program
// ends with its failed start; the fixture's run before it let the
// sanitizers meet every type of the start while they could open a
// descriptor.
TEST_F(GorlanFsmE2ETest, AStartWithoutADescriptorForTheCrossThreadQueueFailsBeforeAnyComponentStarts) {
    TearDown();
    mFactory = TestFactory();
    mDispatcher = std::make_shared<ManualClockDispatcher>();
    mClockMachine = std::make_shared<ClockGorlanFsm>(mFactory);
    mMachine = mClockMachine;
    LoggedTest::SetUp();
    bool started = true;
    {
        lumo_test::DescriptorsUsedUp usedUp;
        started = mMachine->StartFsm(mDispatcher, false, "");
    }
    EXPECT_FALSE(started);
    EXPECT_TRUE(Logged(LogLevel::kError,
                       std::string("test AddFsm: GorlanFsm not added, the cross-thread queue cannot start: ") +
                           std::strerror(EMFILE)))
        << LogText();
    EXPECT_FALSE(mDispatcher->IsFsmRegistered(mMachine));
    EXPECT_EQ(mFactory.mConnector->GetDispatcher(), nullptr);
    EXPECT_EQ(CountContaining("Update Notification"), 0);
    EXPECT_EQ(CountContaining("Waiting for Corv-Connector to start"), 0);
}

// Empty when there is no file to read.
std::string MarkerText() {
    if (!std::filesystem::is_regular_file("/tmp/truststoreupdate_success")) {
        return std::string();
    }
    std::ifstream in("/tmp/truststoreupdate_success");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What each validation answer is reported as, whether it installs, and
// whether the marker says so.
TEST_F(GorlanFsmE2ETest, ValidationStatusesMapOntoReportCodes) {
    struct Case {
        std::uint32_t status;
        bool installSucceeds;
        const char* code;
        int installs;
        const char* marker;
        const char* reportedId = "cid-v";
    };
    const std::vector<Case> cases = {
        {0, true, "Success", 1, "1"},          {0, false, "StorageError", 1, "0"},
        // The same time stamp as the empty store: the installed id is
        // reported, not the container's.
        {1, true, "Success", 0, "0", ""},      {2, true, "ParseError", 0, "0"},
        {3, true, "SignValidationError", 0, "0"}, {4, true, "SignValidationError", 0, "0"},
        {5, true, "DowngradeError", 0, "0"},   {6, true, "CertDecodeError", 0, "0"},
        {7, true, "TimestampError", 0, "0"},   {8, true, "SignValidationError", 0, "0"},
        {9, true, "UnexpectedError", 0, "0"},  {10, true, "UnexpectedError", 0, "0"},
    };
    for (const auto& c : cases) {
        Restart();
        mFactory.mHsm->mInstallSucceeds = c.installSucceeds;
        ValidateWith(c.status);
        const std::string where = "status " + std::to_string(c.status);
        EXPECT_EQ(CountContaining(std::string("StartStatusUpdate: statusCode='") + c.code + "', containerId='" +
                                  c.reportedId + "'"),
                  1)
            << where << "\n" << LogText();
        EXPECT_EQ(mFactory.mHsm->mInstalls, c.installs) << where;
        EXPECT_EQ(MarkerText(), c.marker) << where;
        auto report = SendReport();
        EXPECT_EQ(CountContaining(std::string("Send Update Status to the Device Platform: ") + c.code), 1) << where;
        report->Answer(BackendResponseStatus::kResponseOk, 200);
        Drain();
        // A later trigger of this run is ignored, as "already updated" only
        // when a container did get in.
        const bool installed = c.installs == 1 && c.installSucceeds;
        mGorlan->TlsAlertNotifyCb("Op.Y", tls_alert_if::ETlsAlertCode::kUnknownCa);
        ASSERT_TRUE(RunUntil([&] { return CountContaining("TLS Alert 'Unknown CA' Ignored") > 0; })) << where;
        EXPECT_EQ(CountContaining(std::string("GorlanFsm: TLS Alert 'Unknown CA' Ignored, ") +
                                  (installed ? "container already updated"
                                             : "an update was already triggered in this run")),
                  1)
            << where << "\n" << LogText();
    }
}

// The container request and the report wait for URL, token and a usable
// connection, in any order.
TEST_F(GorlanFsmE2ETest, RequestsWaitForTheConnectionState) {
    mFactory.mConnector->Session(2);
    mFactory.mConnector->Connection(1);
    Drain();
    GiveUrlAndToken(kContainerOid);
    EXPECT_TRUE(Exchanges().empty());
    EXPECT_TRUE(Logged(LogLevel::kInfo, "GorlanFsm: Container request is waiting for correct connection state... "));
    mFactory.mConnector->Connection(2);
    Drain();
    ASSERT_EQ(Exchanges().size(), 1U);
    Exchanges().back()->Answer(BackendResponseStatus::kResponseOk, 204);
    Drain();
    mFactory.mConnector->Connection(0);
    Drain();
    GiveUrlAndToken(kReportOid);
    EXPECT_EQ(Exchanges().size(), 1U);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "GorlanFsm: Status report is waiting for correct connection state... "));
    mFactory.mConnector->Connection(3);
    Drain();
    ASSERT_EQ(Exchanges().size(), 2U);
    EXPECT_EQ(Exchanges().back()->mName, "BackendRequestHandlerFsm_StatusReport");
}

// Answers to the container request: what is reported, and what is tried
// again after 30 s (and not before).
TEST_F(GorlanFsmE2ETest, ContainerAnswersAreReportedOrRetriedAfterThirtySeconds) {
    struct Case {
        BackendResponseStatus status;
        std::uint16_t code;
        std::string body;
        const char* report;  // nullptr: retried
    };
    const std::vector<Case> cases = {
        {BackendResponseStatus::kResponseOk, 500, "", nullptr},
        {BackendResponseStatus::kResponseOk, 201, "", nullptr},
        {BackendResponseStatus::kConnectionError, 0, "", nullptr},
        {BackendResponseStatus::kResponseTimeout, 0, "", nullptr},
        {BackendResponseStatus::kResponseOk, 204, "", "StartStatusUpdate: statusCode='Success', containerId=''"},
        {BackendResponseStatus::kResponseOk, 200, "",
         "StartStatusUpdate: statusCode='DownloadError', containerId=''"},
        {BackendResponseStatus::kResponseParseError, 0, "",
         "StartStatusUpdate: statusCode='DownloadError', containerId=''"},
    };
    for (const auto& c : cases) {
        Restart();
        const std::string where = std::to_string(static_cast<unsigned>(c.status)) + "/" + std::to_string(c.code);
        StartUpdateFromEmptyStore();
        Exchanges().back()->Answer(c.status, c.code, c.body);
        Drain();
        if (c.report != nullptr) {
            EXPECT_EQ(CountContaining(c.report), 1) << where << "\n" << LogText();
            Advance(std::chrono::seconds(31));
            EXPECT_EQ(CountContaining("Retrying container update"), 0) << where;
            continue;
        }
        EXPECT_EQ(CountContaining("Retrying container update in 30000 ms..."), 1) << where << "\n" << LogText();
        Advance(std::chrono::milliseconds(29990));
        EXPECT_EQ(CountContaining("GorlanFsm: Retrying container update"), 1) << where;
        EXPECT_EQ(mFactory.mConnector->mUrlQueries.size(), 1U) << where;
        Advance(std::chrono::milliseconds(10));
        EXPECT_EQ(CountContaining("GorlanFsm: Retrying container update"), 2) << where;
        EXPECT_EQ(CountContaining("StartContainerUpdate: renewalReason='EmptyTruststore'"), 2) << where;
        GiveUrlAndToken(kContainerOid);
        EXPECT_EQ(Exchanges().size(), 2U) << where;
    }
}

// 200 and 204 end the report; anything else sends the same report again
// after 30 s, as often as it takes.
TEST_F(GorlanFsmE2ETest, ReportAnswersOtherThan200And204AreRetriedAfterThirtySeconds) {
    struct Case {
        BackendResponseStatus status;
        std::uint16_t code;
        bool done;
    };
    const std::vector<Case> cases = {
        {BackendResponseStatus::kResponseOk, 200, true},       {BackendResponseStatus::kResponseOk, 204, true},
        {BackendResponseStatus::kResponseOk, 201, false},      {BackendResponseStatus::kResponseOk, 206, false},
        {BackendResponseStatus::kResponseOk, 500, false},      {BackendResponseStatus::kConnectionError, 0, false},
        {BackendResponseStatus::kResponseParseError, 0, false},
    };
    for (const auto& c : cases) {
        Restart();
        const std::string where = std::to_string(static_cast<unsigned>(c.status)) + "/" + std::to_string(c.code);
        ValidateWith(2);
        auto report = SendReport();
        for (int attempt = 1; attempt <= 3; ++attempt) {
            report->Answer(c.status, c.code);
            Drain();
            if (c.done) {
                EXPECT_TRUE(Logged(LogLevel::kInfo, "GorlanFsm: The Status was updated successfully")) << where;
                Advance(std::chrono::seconds(31));
                EXPECT_EQ(CountContaining("Retrying status report"), 0) << where;
                break;
            }
            EXPECT_EQ(CountContaining("Retrying status update in 30000 ms..."), attempt) << where;
            Advance(std::chrono::milliseconds(29990));
            EXPECT_EQ(CountContaining("GorlanFsm: Retrying status report"), attempt - 1) << where;
            Advance(std::chrono::milliseconds(10));
            EXPECT_EQ(CountContaining("GorlanFsm: Retrying status report"), attempt) << where;
            report = SendReport();
            // The same report again.
            EXPECT_EQ(report->mRequest, Exchanges()[1]->mRequest) << where;
        }
        EXPECT_EQ(CountContaining("StartStatusUpdate: statusCode='ParseError', containerId='cid-v'"),
                  c.done ? 1 : 4)
            << where;
    }
}

// Alerts 46 and 48 while a container is installed ask for a container with
// the alert's operation; another code only ends this run's updates.
TEST_F(GorlanFsmE2ETest, TlsAlertsStartTheUpdateOfTheirCode) {
    struct Case {
        unsigned code;
        const char* started;
    };
    const std::vector<Case> cases = {
        {46, "StartContainerUpdate: renewalReason='EmptyTruststore', containerId='cid-1', failedOid=Op.X'"},
        {48, "StartContainerUpdate: renewalReason='UnknownCa', containerId='cid-1', failedOid=Op.X'"},
        {44, nullptr},
    };
    for (const auto& c : cases) {
        Restart([&](TestFactory& factory) { factory.mHsm->mId = "cid-1"; });
        mFactory.mConnector->Session(2);
        Drain();
        ASSERT_TRUE(Logged(LogLevel::kInfo, "GorlanFsm: Currently installed container: cid-1 Timestamp: 1970-01-01T00:00:00"));
        mGorlan->TlsAlertNotifyCb("Op.X", static_cast<tls_alert_if::ETlsAlertCode>(c.code));
        ASSERT_TRUE(RunUntil([&] { return CountContaining("TLS Alert '") > 0; }));
        Drain();
        if (c.started != nullptr) {
            EXPECT_EQ(CountContaining(c.started), 1) << c.code << "\n" << LogText();
        } else {
            EXPECT_TRUE(Logged(LogLevel::kError, "GorlanFsm: Unexpected TLS Alert code: 44")) << LogText();
            EXPECT_EQ(CountContaining("StartContainerUpdate: "), 0);
        }
        // A second alert is only logged.
        mGorlan->TlsAlertNotifyCb("Op.Y", tls_alert_if::ETlsAlertCode::kUnknownCa);
        ASSERT_TRUE(RunUntil([&] { return CountContaining("TLS Alert 'Unknown CA' Ignored") > 0; }));
        EXPECT_EQ(CountContaining("StartContainerUpdate: "), c.started != nullptr ? 1 : 0);
    }
}

// With the clock not set every container would look future-dated: the
// container is fetched again after 30 s instead of being checked.
TEST_F(GorlanFsmE2ETest, ContainerIsNotCheckedBeforeTheClockIsSet) {
    mClockMachine->mClockSet = false;
    StartUpdateFromEmptyStore();
    Exchanges().back()->Answer(BackendResponseStatus::kResponseOk, 200, gorlan_test::ResponseBody("C"));
    Drain();
    EXPECT_TRUE(mFactory.mValidators->empty());
    EXPECT_TRUE(Logged(LogLevel::kError, "GorlanFsm: System time is not set, the container cannot be checked yet"));
    mClockMachine->mClockSet = true;
    Advance(std::chrono::milliseconds(29990));
    EXPECT_EQ(Exchanges().size(), 1U);
    Advance(std::chrono::milliseconds(10));
    GiveUrlAndToken(kContainerOid);
    ASSERT_EQ(Exchanges().size(), 2U);
    Exchanges().back()->Answer(BackendResponseStatus::kResponseOk, 200, gorlan_test::ResponseBody("C"));
    Drain();
    EXPECT_EQ(mFactory.mValidators->size(), 1U);
}

// A link planted at the marker's fixed path is replaced, never written
// through.
TEST_F(GorlanFsmE2ETest, MarkerIsWrittenAsAFileOfItsOwnNotThroughALink) {
    const std::string victim = "/tmp/marker-victim";
    std::ofstream(victim) << "precious";
    unlink(kMarker);
    ASSERT_EQ(symlink(victim.c_str(), kMarker), 0);
    mFactory.mHsm->mInstallSucceeds = true;
    ValidateWith(0);
    struct stat info {};
    ASSERT_EQ(lstat(kMarker, &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(MarkerText(), "1");
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
}

// While an installation is left unfinished (its undo failed too), the
// trust store holds neither set: neither a job naming the installed
// container (the empty id the unknown container reads as) nor a backend
// with nothing new is answered with a success.
TEST_F(GorlanFsmE2ETest, NoSuccessIsReportedWhileAnInstallationIsUnfinished) {
    struct Case {
        bool settled;
        bool job;  // else: a TLS alert and the backend's 204
        const char* installedId;
        std::vector<const char*> logged;
    };
    const std::vector<Case> cases = {
        {true, true, "", {"Container is up-to-date", "StartStatusUpdate: statusCode='Success', containerId=''"}},
        {false, true, "", {"MQTT message ignored, an update was already triggered in this run"}},
        {true, false, "cid-1", {"StartStatusUpdate: statusCode='Success', containerId='cid-1'"}},
        {false, false, "cid-1",
         {"GorlanFsm: The installed trust store is not whole, report StorageError",
          "StartStatusUpdate: statusCode='StorageError', containerId=''"}},
    };
    for (const auto& c : cases) {
        Restart([&](TestFactory& factory) { factory.mHsm->mId = c.installedId; });
        const std::string where = std::string(c.settled ? "settled" : "unsettled") + (c.job ? " job" : " 204");
        mFactory.mConnector->Session(2);
        mFactory.mConnector->Connection(3);
        Drain();
        if (c.job) {
            // The empty store's own update ends first.
            GiveUrlAndToken(kContainerOid);
            ASSERT_EQ(Exchanges().size(), 1U) << where;
            Exchanges().back()->Answer(BackendResponseStatus::kResponseOk, 204);
            Drain();
            SendReport()->Answer(BackendResponseStatus::kResponseOk, 200);
            Drain();
            ClearLog();
            mFactory.mHsm->mSettled = c.settled;
            // A job whose container id is empty, as the installed one reads.
            mFactory.mConnector->Job("");
            Drain();
        } else {
            mGorlan->TlsAlertNotifyCb("Op.X", tls_alert_if::ETlsAlertCode::kUnknownCa);
            ASSERT_TRUE(RunUntil([&] { return CountContaining("TLS Alert 'Unknown CA' Occurred") > 0; })) << where;
            Drain();
            GiveUrlAndToken(kContainerOid);
            ASSERT_EQ(Exchanges().size(), 1U) << where;
            mFactory.mHsm->mSettled = c.settled;
            ClearLog();
            Exchanges().back()->Answer(BackendResponseStatus::kResponseOk, 204);
            Drain();
        }
        for (const char* line : c.logged) {
            EXPECT_EQ(CountContaining(line), 1) << where << ": " << line << "\n" << LogText();
        }
        if (!c.settled) {
            EXPECT_EQ(CountContaining("statusCode='Success'"), 0) << where << "\n" << LogText();
        }
    }
}

// A run ended between the installation and the answer to its report owes
// the report: the next start sends it (after 30 s again while it is not
// answered with 200 or 204) and clears it once answered.
TEST_F(GorlanFsmE2ETest, OwedReportIsSentAtStartRetriedAndClearedOnceAnswered) {
    Restart([&](TestFactory& factory) {
        factory.mHsm->mId = "cid-1";
        factory.mHsm->mOwedReport = "cid-1";
    });
    mFactory.mConnector->Session(2);
    mFactory.mConnector->Connection(3);
    Drain();
    ASSERT_EQ(CountContaining("GorlanFsm: The report of container cid-1 is owed, sending it"), 1) << LogText();
    auto report = SendReport();
    EXPECT_EQ(CountContaining("StartStatusUpdate: statusCode='Success', containerId='cid-1'"), 1);
    report->Answer(BackendResponseStatus::kResponseOk, 500);
    Drain();
    EXPECT_TRUE(mFactory.mHsm->mCleared.empty());
    Advance(std::chrono::milliseconds(29990));
    EXPECT_EQ(CountContaining("GorlanFsm: Retrying status report"), 0);
    Advance(std::chrono::milliseconds(10));
    EXPECT_EQ(CountContaining("GorlanFsm: Retrying status report"), 1);
    report = SendReport();
    EXPECT_EQ(report->mRequest, Exchanges()[0]->mRequest);
    report->Answer(BackendResponseStatus::kResponseOk, 204);
    Drain();
    EXPECT_EQ(mFactory.mHsm->mCleared, std::vector<std::string>{"cid-1"});
    EXPECT_EQ(mFactory.mHsm->mOwedReport, "");
    // Nothing is owed after a plain start.
    Restart([&](TestFactory& factory) { factory.mHsm->mId = "cid-1"; });
    mFactory.mConnector->Session(2);
    Drain();
    EXPECT_EQ(CountContaining("StartStatusUpdate: "), 0) << LogText();
}

// The reports started in this run, as "code/id".
std::vector<std::string> ReportsIn(const std::vector<std::string>& lines) {
    const std::string start = "StartStatusUpdate: statusCode='";
    std::vector<std::string> reports;
    for (const auto& line : lines) {
        const auto at = line.find(start);
        if (at == std::string::npos) {
            continue;
        }
        const auto codeEnd = line.find('\'', at + start.size());
        const auto idStart = line.find("containerId='", codeEnd) + 13;
        reports.push_back(line.substr(at + start.size(), codeEnd - at - start.size()) + "/" +
                          line.substr(idStart, line.find('\'', idStart) - idStart));
    }
    return reports;
}

// Whatever path finds a set installed (a job naming it, the backend's 204,
// a container with the installed time stamp, a restart), the success it
// reports is that of the installed set, and when that set's report was
// owed the marker tells the other programs first. At a start the marker
// is "1" exactly when a finished installation's report is owed, whether
// or not the vehicle is online.
TEST_F(GorlanFsmE2ETest, MarkerIsSetWheneverTheOwedSuccessOfTheInstalledSetIsReported) {
    enum class Before {
        kEmpty,
        kReported,          // c1 installed, its report answered
        kUnknownInThisRun,  // c2's commit landed but reported failure, so did the undo
        kUnknownAtStart,    // c2 committed, the journal unreadable at the start
        kOwed,              // c2 committed by a run that ended before its report
        kOwedOffline,       // the same, and the session never comes
    };
    enum class Trigger { kJob, kNoContent, kSameStamp, kRestart };
    struct Case {
        Before before;
        Trigger trigger;
        const char* startMarker;
        std::vector<std::string> reports;  // in the last run
        const char* marker;                // "": none can be read
        // From the trigger on: reads of the owed report that fail, and a
        // folder where the marker would be written.
        int owedReadFailures = 0;
        bool markerBlocked = false;
        // The last report is answered, and then the report owed is this.
        const char* owedAfterAnswer = nullptr;
    };
    const std::vector<Case> cases = {
        // An update of the empty store is under way: the job is ignored.
        {Before::kEmpty, Trigger::kJob, "0", {}, "0"},
        {Before::kEmpty, Trigger::kNoContent, "0", {"Success/"}, "0"},
        {Before::kEmpty, Trigger::kSameStamp, "0", {"Success/"}, "0"},
        {Before::kEmpty, Trigger::kRestart, "0", {}, "0"},
        {Before::kReported, Trigger::kJob, "0", {}, "0"},
        {Before::kReported, Trigger::kNoContent, "0", {"Success/c1"}, "0"},
        // Another container with the installed stamp is not installed.
        {Before::kReported, Trigger::kSameStamp, "0", {"Success/c1"}, "0"},
        {Before::kReported, Trigger::kRestart, "0", {}, "0"},
        // One update per run: only a job or a restart comes after it.
        {Before::kUnknownInThisRun, Trigger::kJob, "0", {"StorageError/c2", "Success/c2"}, "1"},
        {Before::kUnknownInThisRun, Trigger::kRestart, "1", {"Success/c2"}, "1"},
        // The empty-looking store's update is under way: the job is ignored.
        {Before::kUnknownAtStart, Trigger::kJob, "0", {}, "0"},
        {Before::kUnknownAtStart, Trigger::kNoContent, "0", {"Success/c2"}, "1"},
        {Before::kUnknownAtStart, Trigger::kSameStamp, "0", {"Success/c2"}, "1"},
        {Before::kUnknownAtStart, Trigger::kRestart, "1", {"Success/c2"}, "1"},
        {Before::kOwed, Trigger::kJob, "1", {"Success/c2", "Success/c2"}, "1"},
        {Before::kOwed, Trigger::kNoContent, "1", {"Success/c2", "Success/c2"}, "1"},
        {Before::kOwed, Trigger::kSameStamp, "1", {"Success/c2", "Success/c2"}, "1"},
        {Before::kOwed, Trigger::kRestart, "1", {"Success/c2"}, "1"},
        {Before::kOwedOffline, Trigger::kRestart, "1", {}, "1"},
        // A read that fails is tried again before the answer clears it.
        {Before::kUnknownInThisRun, Trigger::kJob, "0", {"StorageError/c2", "Success/c2"}, "1", 1, false, ""},
        {Before::kUnknownAtStart, Trigger::kNoContent, "0", {"Success/c2"}, "1", 1, false, ""},
        // A marker that cannot be written leaves the report owed.
        {Before::kUnknownInThisRun, Trigger::kJob, "0", {"StorageError/c2", "Success/c2"}, "", 0, true, "c2"},
        {Before::kUnknownAtStart, Trigger::kSameStamp, "0", {"Success/c2"}, "", 0, true, "c2"},
        {Before::kOwed, Trigger::kRestart, "", {"Success/c2"}, "", 0, true, "c2"},
    };
    for (const auto& c : cases) {
        const std::string where =
            "before " + std::to_string(static_cast<int>(c.before)) + ", trigger " +
            std::to_string(static_cast<int>(c.trigger));
        const bool online = c.before != Before::kOwedOffline;
        Restart([&](TestFactory& factory) {
            auto& hsm = *factory.mHsm;
            hsm.mTimestamp = 200;
            if (c.before == Before::kReported || c.before == Before::kUnknownInThisRun) {
                hsm.mId = "c1";
            } else if (c.before != Before::kEmpty) {
                hsm.mId = "c2";
                hsm.mOwedReport = "c2";
                hsm.mSettled = c.before != Before::kUnknownAtStart;
            }
        });
        std::string startMarker = MarkerText();
        if (online) {
            mFactory.mConnector->Session(2);
            mFactory.mConnector->Connection(3);
            Drain();
        }
        // An update of the empty store has its exchange; an installed id
        // not known at the start is no empty store: a job brings the update.
        const bool updating = c.before == Before::kEmpty || c.before == Before::kUnknownAtStart;
        if (updating) {
            if (c.before == Before::kUnknownAtStart) {
                EXPECT_EQ(CountContaining("renewalReason="), 0) << where;
                mFactory.mConnector->Job("c3");
                Drain();
            }
            GiveUrlAndToken(kContainerOid);
            ASSERT_EQ(Exchanges().size(), 1U) << where << "\n" << LogText();
        }
        if (c.before == Before::kOwed && c.trigger != Trigger::kRestart) {
            SendReport()->Answer(BackendResponseStatus::kResponseOk, 200);
            Drain();
        }
        if (c.before == Before::kUnknownInThisRun) {
            mFactory.mHsm->mInstallLeftUnknown = true;
            mFactory.mConnector->Job("c2");
            Drain();
            GiveUrlAndToken(kContainerOid);
            ASSERT_FALSE(Exchanges().empty()) << where << "\n" << LogText();
            Exchanges().back()->Answer(BackendResponseStatus::kResponseOk, 200, gorlan_test::ResponseBody("C"));
            Drain();
            ASSERT_EQ(mFactory.mValidators->size(), 1U) << where << "\n" << LogText();
            mFactory.mValidators->back()->Answer(Valid, "c2");
            Drain();
            SendReport()->Answer(BackendResponseStatus::kResponseOk, 200);
            Drain();
        }
        // From here the journal reads back.
        mFactory.mHsm->mReadBack = true;
        mFactory.mHsm->mOwedReadFailures = c.owedReadFailures;
        if (c.markerBlocked) {
            std::filesystem::remove(kMarker);
            ASSERT_TRUE(std::filesystem::create_directory(kMarker)) << where;
        }
        switch (c.trigger) {
            case Trigger::kJob:
                mFactory.mConnector->Job("c2");
                Drain();
                break;
            case Trigger::kNoContent:
            case Trigger::kSameStamp:
                if (!updating) {
                    mGorlan->TlsAlertNotifyCb("Op.X", tls_alert_if::ETlsAlertCode::kUnknownCa);
                    ASSERT_TRUE(RunUntil([&] { return CountContaining("TLS Alert 'Unknown CA' Occurred") > 0; }))
                        << where;
                    Drain();
                    GiveUrlAndToken(kContainerOid);
                }
                ASSERT_EQ(Exchanges().back()->mName, "BackendRequestHandlerFsm_ContainerDownload") << where;
                if (c.trigger == Trigger::kNoContent) {
                    Exchanges().back()->Answer(BackendResponseStatus::kResponseOk, 204);
                    Drain();
                } else {
                    Exchanges().back()->Answer(BackendResponseStatus::kResponseOk, 200,
                                               gorlan_test::ResponseBody("C"));
                    Drain();
                    ASSERT_EQ(mFactory.mValidators->size(), 1U) << where << "\n" << LogText();
                    mFactory.mValidators->back()->Answer(NoUpdateNeeded, "c2");
                    Drain();
                }
                break;
            case Trigger::kRestart: {
                // A kill: the next start finds the records as they are, the
                // journal read back.
                const auto left = mFactory.mHsm;
                Restart([&](TestFactory& factory) {
                    factory.mHsm->mId = left->mId;
                    factory.mHsm->mTimestamp = left->mTimestamp;
                    factory.mHsm->mOwedReport = left->mOwedReport;
                    factory.mHsm->mOwedReadFailures = c.owedReadFailures;
                });
                startMarker = MarkerText();
                if (online) {
                    mFactory.mConnector->Session(2);
                    mFactory.mConnector->Connection(3);
                    Drain();
                }
                break;
            }
        }
        if (c.owedAfterAnswer != nullptr) {
            SendReport()->Answer(BackendResponseStatus::kResponseOk, 200);
            Drain();
            EXPECT_EQ(mFactory.mHsm->mOwedReport, c.owedAfterAnswer) << where << "\n" << LogText();
        }
        std::vector<std::string> lines;
        for (const auto& line : Lines()) {
            lines.push_back(line.text);
        }
        EXPECT_EQ(startMarker, c.startMarker) << where;
        EXPECT_EQ(ReportsIn(lines), c.reports) << where << "\n" << LogText();
        EXPECT_EQ(MarkerText(), c.marker) << where;
        if (c.markerBlocked) {
            EXPECT_TRUE(std::filesystem::remove(kMarker)) << where;
        }
    }
}


// The installed id read after the decision that nothing new is to be
// installed fails this once (a read error of the key-value storage): the
// report is StorageError, never "Success" for an empty id. A job naming
// no container (the id an unreadable one reads as) is no match either.
TEST_F(GorlanFsmE2ETest, InstalledIdThatCannotBeReadIsNeverReportedAsASuccess) {
    enum class Trigger { kSameStamp, kNoContent, kJob };
    struct Case {
        const char* name;
        Trigger trigger;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"same stamp", Trigger::kSameStamp, "The installed container id cannot be read, report StorageError"},
        {"204", Trigger::kNoContent, "The installed container id cannot be read, report StorageError"},
        {"job", Trigger::kJob, "Update process triggered by MQTT signal"},
    };
    for (const auto& c : cases) {
        lumo_test::TempDirectory temp{"gorlan-id"};
        trelk::sec::crypto::testing::SetStorageDirectory(temp.Path() + "/secvault");
        trelk::sec::crypto::testing::Reset();
        ara::per::testing::SetStorageDirectory(temp.Path() + "/per");
        auto real = std::make_shared<Hsm>();
        ASSERT_TRUE(real->SetInstalledContainerId("cid-1"));
        ASSERT_TRUE(real->SetInstalledContainerTimestamp(1000));
        Restart([&](TestFactory& factory) { factory.mHsm->mReal = real; });
        mFactory.mConnector->Session(2);
        mFactory.mConnector->Connection(3);
        Drain();
        ASSERT_EQ(CountContaining("GorlanFsm: Currently installed container: cid-1"), 1) << c.name << LogText();
        if (c.trigger == Trigger::kJob) {
            ara::per::testing::FailReadLater(0, 1);
            mFactory.mConnector->Job("");
            Drain();
        } else {
            mGorlan->TlsAlertNotifyCb("Op.X", tls_alert_if::ETlsAlertCode::kUnknownCa);
            ASSERT_TRUE(RunUntil([&] { return CountContaining("TLS Alert 'Unknown CA' Occurred") > 0; })) << c.name;
            Drain();
            GiveUrlAndToken(kContainerOid);
            ASSERT_EQ(Exchanges().size(), 1U) << c.name << LogText();
            if (c.trigger == Trigger::kNoContent) {
                ara::per::testing::FailReadLater(0, 1);
                Exchanges().back()->Answer(BackendResponseStatus::kResponseOk, 204);
            } else {
                Exchanges().back()->Answer(BackendResponseStatus::kResponseOk, 200, gorlan_test::ResponseBody("C"));
                Drain();
                ASSERT_EQ(mFactory.mValidators->size(), 1U) << c.name << LogText();
                ara::per::testing::FailReadLater(0, 1);
                mFactory.mValidators->back()->Answer(1, "cid-2");  // NoUpdateNeeded
            }
            Drain();
        }
        ara::per::testing::FailReadLater(0, 0);
        EXPECT_EQ(CountContaining(c.logged), 1) << c.name << "\n" << LogText();
        EXPECT_EQ(CountContaining("statusCode='Success'"), 0) << c.name << "\n" << LogText();
        EXPECT_EQ(real->GetInstalledContainerId(), "cid-1") << c.name;
    }
}

// The check at a start reads the installed id: stored, absent, or not
// readable this once. Only an id that is not there is an empty trust store;
// one that could not be read asks for nothing, and the next check finds it.
TEST_F(GorlanFsmE2ETest, StartCheckTellsTheBackendAnEmptyTrustStoreOnlyWhenNoIdIsStored) {
    struct Case {
        const char* name;
        const char* id;  // stored before the start; empty: none
        bool readFails;
        int emptyRequests;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"stored", "cid-1", false, 0, "GorlanFsm: Currently installed container: cid-1"},
        {"none stored", "", false, 1, "StartContainerUpdate: renewalReason='EmptyTruststore', containerId=''"},
        {"stored, unreadable", "cid-1", true, 0,
         "GorlanFsm: The installed container id cannot be read, no update is asked for"},
    };
    for (const auto& c : cases) {
        lumo_test::TempDirectory temp{"gorlan-start-id"};
        trelk::sec::crypto::testing::SetStorageDirectory(temp.Path() + "/secvault");
        trelk::sec::crypto::testing::Reset();
        ara::per::testing::SetStorageDirectory(temp.Path() + "/per");
        auto real = std::make_shared<Hsm>();
        if (*c.id != '\0') {
            ASSERT_TRUE(real->SetInstalledContainerId(c.id));
            ASSERT_TRUE(real->SetInstalledContainerTimestamp(1000));
        }
        Restart([&](TestFactory& factory) { factory.mHsm->mReal = real; });
        if (c.readFails) {
            ara::per::testing::FailReadLater(0, 1);
        }
        mFactory.mConnector->Session(2);
        Drain();
        ara::per::testing::FailReadLater(0, 0);
        EXPECT_EQ(CountContaining(c.logged), 1) << c.name << "\n" << LogText();
        EXPECT_EQ(CountContaining("renewalReason='EmptyTruststore'"), c.emptyRequests) << c.name << "\n" << LogText();
        EXPECT_EQ(CountContaining("TrustStore is empty!"), c.emptyRequests) << c.name;
        EXPECT_EQ(real->GetInstalledContainerId(), c.id) << c.name;
    }
}

}  // namespace
}  // namespace gorlan
