// The program's clamp 15 and immobilizer adapters over the real clamp
// control and immobilizer clients, sharing the process's one Tolm client
// infrastructure, against the Tolm server simulator over real sockets (the
// system's client configuration file in the sandbox): clamp states after
// Subscribe, the VIN and every kind of failed answer, the immobilizer
// service lost and back, and one adapter's end leaving the other working.

#include "kelvard/ClampControlIf.h"
#include "kelvard/ImmobilizerIf.h"

#include "immobilizerclient/ImmobilizerClientImpl.h"
#include "ornal_client/ClientServiceBase.h"
#include "ornal_client/ConfigurationManager.h"
#include "support/KelvardTestSupport.h"
#include "support/TolmServices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvard {
namespace {

using namespace std::chrono_literals;
using ara::log::LogLevel;

const std::string kVin = "WVWZZZ1JZ3W386752";

// The main state machine's side of both adapters: what reached it, in order.
class Owner : public ClampControlCbIf, public ImmobilizerCbIf {
public:
    void ClampStateChangeCb(bool isOn) override { Add(isOn ? "clamp:on" : "clamp:off"); }
    void ImmobilizerVinReceivedCb(std::string vin) override { Add("vin:" + vin); }
    void ImmobilizerConnectionStateChangeCb(bool connected) override {
        Add(connected ? "immobilizer:connected" : "immobilizer:disconnected");
    }

    // Waits until `event` has come `count` times in all.
    bool WaitFor(const std::string& event, int count = 1) {
        return lumo_test::WaitFor([&] { return Count(event) >= count; }, 30s);
    }
    int Count(const std::string& event) {
        std::lock_guard<std::mutex> lock(mMutex);
        return static_cast<int>(std::count(mEvents.begin(), mEvents.end(), event));
    }
    std::vector<std::string> Vins() {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> vins;
        for (const auto& event : mEvents) {
            if (event.rfind("vin:", 0) == 0) {
                vins.push_back(event.substr(4));
            }
        }
        return vins;
    }

private:
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(event);
    }
    std::mutex mMutex;
    std::vector<std::string> mEvents;
};

class TolmAdaptersE2ETest : public kelvard_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        ASSERT_TRUE(lumo_test::InSandbox()) << "run through sim/sandbox (ctest does)";
        mServices = std::make_unique<kelvard_test::TolmServices>(kVin);
    }
    void TearDown() override {
        mClamp.reset();
        mImmobilizer.reset();
        LoggedTest::TearDown();
    }
    // The immobilizer adapter, started, its service connected.
    void ConnectImmobilizer() {
        mImmobilizer = ImmobilizerIf::Create(mOwner);
        ASSERT_TRUE(mImmobilizer->ImmobilizerInit());
        ASSERT_TRUE(mOwner.WaitFor("immobilizer:connected"));
        EXPECT_TRUE(Logged(LogLevel::kInfo, "Immobilizer Client: Service connected"));
        EXPECT_TRUE(Logged(LogLevel::kInfo, "Immobilizer: Service Connection state changed to Connected"));
    }
    // Asks once and waits for the answer.
    std::string AskVin() {
        const auto answers = mOwner.Vins().size();
        EXPECT_TRUE(mImmobilizer->GetVin());
        EXPECT_TRUE(lumo_test::WaitFor([&] { return mOwner.Vins().size() > answers; }, 30s));
        const auto vins = mOwner.Vins();
        return vins.size() > answers ? vins[answers] : "<none>";
    }

    std::unique_ptr<kelvard_test::TolmServices> mServices;
    Owner mOwner;
    std::shared_ptr<ClampControlIf> mClamp;
    std::shared_ptr<ImmobilizerIf> mImmobilizer;
};

TEST_F(TolmAdaptersE2ETest, ClampStatesReachTheOwnerOnceSubscribedAndASecondSubscribeStartsNothing) {
    mClamp = ClampControlIf::Create(mOwner);
    ASSERT_TRUE(mClamp->Subscribe());
    ASSERT_TRUE(mOwner.WaitFor("clamp:off"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "ClampControlOrnalImpl: Ornal service connection state changed to 1"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "ClampControlOrnalImpl: Subscribed to Clamp 15"));
    EXPECT_FALSE(mClamp->Subscribe());
    EXPECT_TRUE(Logged(LogLevel::kInfo, "ClampControlOrnalImpl: Already subscribed to Clamp 15"));
    EXPECT_EQ(CountContaining("Clamp Control Client: Service Connected"), 1);
    mServices->SetClamp15(true);
    ASSERT_TRUE(mOwner.WaitFor("clamp:on"));
    // Lost and back: the adapter subscribes again by itself.
    mServices->DropConnections();
    ASSERT_TRUE(lumo_test::WaitFor(
        [] { return Logged(LogLevel::kInfo, "ClampControlOrnalImpl: Ornal service connection state changed to 0"); },
        30s));
    ASSERT_TRUE(lumo_test::WaitFor(
        [] { return CountContaining("ClampControlHandlerNB: Subscribed to Clamp Control") == 2; }, 30s));
    mServices->SetClamp15(false);
    ASSERT_TRUE(mOwner.WaitFor("clamp:off", 2));
}

TEST_F(TolmAdaptersE2ETest, VinIsReadWithOnlyTheTwoFieldsAskedFor) {
    mImmobilizer = ImmobilizerIf::Create(mOwner);
    // Before the service is there: refused, no answer.
    EXPECT_FALSE(mImmobilizer->GetVin());
    EXPECT_TRUE(Logged(LogLevel::kError, "Immobilizer: Not connected to Immobilizer Service!"));
    ASSERT_TRUE(mImmobilizer->ImmobilizerInit());
    ASSERT_TRUE(mOwner.WaitFor("immobilizer:connected"));
    EXPECT_TRUE(mOwner.Vins().empty());
    mServices->Sim().clearLogs();
    EXPECT_EQ(AskVin(), kVin);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "Immobilizer: VIN received successfully"));
    // The VIN itself stays out of the log.
    EXPECT_EQ(CountContaining(kVin), 0);
    const auto request = mServices->Sim().last();
    EXPECT_EQ(request.line.rfind("GET /Immobilizer/info", 0), 0U) << request.line;
    const auto question = request.line.find('?');
    ASSERT_NE(question, std::string::npos) << request.line;
    const auto query = request.line.substr(question + 1, request.line.find(' ', question) - question - 1);
    EXPECT_TRUE(query == "$fields=elementId,vehicleIdentificationNumber" ||
                query == "%24fields=elementId%2CvehicleIdentificationNumber")
        << query;
    // Two requests in a row: two answers.
    ASSERT_TRUE(mImmobilizer->GetVin());
    ASSERT_TRUE(mImmobilizer->GetVin());
    ASSERT_TRUE(lumo_test::WaitFor([&] { return mOwner.Vins().size() == 3; }, 30s));
}

TEST_F(TolmAdaptersE2ETest, EveryFailedRequestIsAnsweredWithAnEmptyVin) {
    struct Case {
        std::string name;
        std::string element;  // the "info" element, or empty for none
        std::string script;   // a scripted answer, or empty
        std::string clientLog;
    };
    const std::vector<Case> cases = {
        {"empty VIN", R"({"id": "i1", "vehicleIdentificationNumber": ""})", "", ""},
        {"VIN not a string", R"({"id": "i1", "vehicleIdentificationNumber": 12345})", "",
         "Immobilizer Client: success callback returned empty vin element"},
        {"VIN missing", R"({"id": "i1", "elementId": 1})", "",
         "Immobilizer Client: success callback returned empty vin element"},
        {"no element", "", "", "Immobilizer Client: success callback returned empty vin element"},
        {"status 404", R"({"id": "i1", "vehicleIdentificationNumber": "X"})",
         R"({"cmd": "script", "method": "GET", "path": "/Immobilizer/info/", "status": 404})",
         "Immobilizer Client: ErrorCb, response status: 404"},
    };
    ConnectImmobilizer();
    for (const auto& c : cases) {
        ClearLog();
        mServices->SetInfo(c.element);
        if (!c.script.empty()) {
            mServices->Command(c.script);
        }
        EXPECT_EQ(AskVin(), "") << c.name;
        EXPECT_TRUE(Logged(LogLevel::kError, "Immobilizer: FAILED to get VIN from Immobilizer Service!")) << c.name;
        if (c.clientLog.empty()) {
            EXPECT_EQ(CountContaining("Immobilizer Client:"), 0) << c.name;
        } else {
            EXPECT_TRUE(Logged(LogLevel::kError, c.clientLog)) << c.name;
        }
    }
}

TEST_F(TolmAdaptersE2ETest, ImmobilizerLostAndBackIsReportedAndAskedAgain) {
    ConnectImmobilizer();
    EXPECT_EQ(AskVin(), kVin);
    mServices->DropConnections();
    ASSERT_TRUE(mOwner.WaitFor("immobilizer:disconnected"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "Immobilizer Client: Service disconnected"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "Immobilizer: Service Connection state changed to Disconnected"));
    ASSERT_TRUE(mOwner.WaitFor("immobilizer:connected", 2));
    EXPECT_EQ(AskVin(), kVin);
}

TEST_F(TolmAdaptersE2ETest, EndingOneAdapterLeavesTheOtherWorkingOnTheSharedInfrastructure) {
    mClamp = ClampControlIf::Create(mOwner);
    ASSERT_TRUE(mClamp->Subscribe());
    ASSERT_TRUE(mOwner.WaitFor("clamp:off"));
    ConnectImmobilizer();
    const auto base = ornal_client::ClientServiceBase::getInstance();
    EXPECT_EQ(base->getUsers(), 2);
    mImmobilizer.reset();
    EXPECT_TRUE(base->isInitialised());
    mServices->SetClamp15(true);
    ASSERT_TRUE(mOwner.WaitFor("clamp:on"));
    mClamp.reset();
    EXPECT_FALSE(base->isInitialised());
}

// The share of the infrastructure is taken when the client is made, before
// its access object: a client whose access object could not be made still
// gives its share back when stopped, once, and the infrastructure ends with
// its last user.
TEST_F(TolmAdaptersE2ETest, ClientWithoutAnAccessObjectGivesBackItsShareOfTheInfrastructureWhenStopped) {
    ConnectImmobilizer();
    const auto base = ornal_client::ClientServiceBase::getInstance();
    ASSERT_EQ(base->getUsers(), 1);
    auto failed = std::make_shared<immobilizerclient::ImmobilizerClientImpl>(
        ornal_client::ConfigurationManager::CLIENT_CONFIG_FILE,
        [](std::shared_ptr<tolm::TolmClientServices>) -> std::shared_ptr<immobilizerclient::ImmobilizerAccess> {
            throw std::runtime_error("no access object");
        });
    EXPECT_TRUE(Logged(LogLevel::kError, " Exception: no access object"));
    EXPECT_EQ(base->getUsers(), 2);
    failed->Stop();
    EXPECT_EQ(base->getUsers(), 1);
    failed->Stop();
    EXPECT_EQ(base->getUsers(), 1);
    EXPECT_TRUE(base->isInitialised());
    EXPECT_EQ(AskVin(), kVin);
    mImmobilizer.reset();
    EXPECT_FALSE(base->isInitialised());
}

}  // namespace
}  // namespace kelvard
