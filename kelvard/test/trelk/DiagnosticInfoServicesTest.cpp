/*
 * Drives the diagnostic info client against a fake service binding and checks the identification
 * values it keeps and the log lines it writes. A test sets the fake's availability and subscribe
 * behaviour, starts the client, publishes samples and then reads the getters. The binding's work
 * is queued, so a change in the fake reaches the client only once the queue has been drained. The
 * fake's state is shared between tests and is therefore reset before and after each one.
 */
#include "trelk/tee/DiagnosticInfoServices.h"

#include "support/KelvardTestSupport.h"
#include "trelk/services/diagnosticinfo/diagnosticinfo_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trelk {
namespace tee {
namespace {

using ara::log::LogLevel;
using services::diagnosticinfo::datatypes::DT_identificationData_struct;
namespace fake = services::diagnosticinfo::testing;

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Runs the binding until nothing more is queued (handlers queue more).
void Settle() {
    // Each round can run what the round before it queued, so a chain of search, subscription and
    // sample needs several. A failed assertion leaves only this helper, and the calling test goes
    // on.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(fake::Drain());
    }
}

class DiagnosticInfoServicesTest : public kelvard_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        fake::Reset();
    }
    void TearDown() override {
        // The client goes first, so that work still queued runs without it, and only then is the
        // fake reset. A test that has already released the client is fine here, as resetting an
        // empty pointer does nothing.
        mClient.reset();
        Settle();
        fake::Reset();
        LoggedTest::TearDown();
    }
    void StartClient() {
        mClient = std::static_pointer_cast<DiagnosticInfoServices>(DiagnosticInfoServicesIf::Create());
        mClient->Start();
        Settle();
    }
    void Publish(const std::vector<DT_identificationData_struct>& sample) {
        fake::Publish(sample);
        Settle();
    }

    std::shared_ptr<DiagnosticInfoServices> mClient;
};

TEST_F(DiagnosticInfoServicesTest, FindsTheServiceSubscribesAndKeepsTheFixedRecord) {
    // Without a record on subscription, the getters can be checked while still empty.
    fake::SetSendFixedOnSubscribe(false);
    StartClient();
    EXPECT_EQ(mClient->GetEcuSwVersion(), "");
    EXPECT_EQ(mClient->GetEcuPartNumber(), "");
    // The whole info log is compared, so an extra line or a changed order fails too.
    EXPECT_EQ(Texts(LogLevel::kInfo),
              (std::vector<std::string>{"DiagnosticInfoServices::Start", "DiagnosticInfoService service found",
                                        "Subscribing to DiagnosticInfo", "DiagnosticInfoServices::Subscribed to events"}));
    EXPECT_EQ(fake::Subscribers(), 1);
    mClient->Start();  // a proxy exists: nothing happens
    ClearLog();
    Publish({fake::FixedRecord()});
    EXPECT_EQ(mClient->GetEcuSwVersion(), "0815");
    EXPECT_EQ(mClient->GetEcuHwVersion(), "H42");
    EXPECT_EQ(mClient->GetEcuPartNumber(), "5WA035000AB");
    EXPECT_EQ(mClient->GetEcuDiagnosticAddress(), "00A5");
    EXPECT_EQ(Texts(LogLevel::kInfo),
              (std::vector<std::string>{"DiagnosticInfoProxy::HandleDiagnosticEvent updated: 1",
                                        "DiagnosticInfoProxy::GetData", "DiagnosticInfoProxy::GetData vector elements: 1",
                                        "Get data from entry"}));
    // The values are the control unit's identification data: never at info.
    EXPECT_TRUE(Logged(LogLevel::kDebug, "Received swVersion: '0815' stored"));
    EXPECT_TRUE(Logged(LogLevel::kDebug, "Received diagnosticAddress: '00A5' stored"));
}

TEST_F(DiagnosticInfoServicesTest, PlaceholdersKeepTheLastRealValueAndAddressesHaveFourHexDigits) {
    StartClient();
    ASSERT_EQ(mClient->GetEcuSwVersion(), "0815");
    DT_identificationData_struct record;
    record.softwareVersion = Bytes("----");
    record.hardwareVersion = Bytes("---");
    // Ten dashes count as an ordinary part number and are stored; the eleven used further down are
    // skipped, which leaves these ten in place.
    record.partNumber = Bytes("----------");
    record.diagnosticAddress = 1;
    ClearLog();
    Publish({record});
    EXPECT_EQ(mClient->GetEcuSwVersion(), "0815");
    EXPECT_EQ(mClient->GetEcuHwVersion(), "H42");
    EXPECT_EQ(mClient->GetEcuPartNumber(), "----------");
    EXPECT_EQ(mClient->GetEcuDiagnosticAddress(), "0001");
    EXPECT_TRUE(Logged(LogLevel::kDebug,
                       "Received swVersion: '----' is unknown and storing skipped, current swVersion: '0815'"));
    EXPECT_TRUE(Logged(LogLevel::kDebug,
                       "Received hwVersion: '---' is unknown and storing skipped, current hwVersion: 'H42'"));
    // A fresh record drops the software and hardware members, so this sample carries just a part
    // number and an address.
    record = DT_identificationData_struct();
    record.partNumber = Bytes("-----------");
    record.diagnosticAddress = 65535;
    Publish({record});
    EXPECT_EQ(mClient->GetEcuPartNumber(), "----------");
    EXPECT_EQ(mClient->GetEcuDiagnosticAddress(), "FFFF");
}

TEST_F(DiagnosticInfoServicesTest, LaterRecordsOverwriteOnlyTheirPresentMembers) {
    fake::SetSendFixedOnSubscribe(false);
    StartClient();
    DT_identificationData_struct first;
    first.softwareVersion = Bytes("S1");
    first.hardwareVersion = Bytes("H1");
    DT_identificationData_struct second;
    second.softwareVersion = Bytes("S2");
    second.partNumber = Bytes("P2");
    ClearLog();
    // Records of one sample are applied in order: S2 replaces S1, H1 stays because the second
    // record has no hardware version, and the address stays empty because neither has one.
    Publish({first, second});
    EXPECT_EQ(mClient->GetEcuSwVersion(), "S2");
    EXPECT_EQ(mClient->GetEcuHwVersion(), "H1");
    EXPECT_EQ(mClient->GetEcuPartNumber(), "P2");
    EXPECT_EQ(mClient->GetEcuDiagnosticAddress(), "");
    EXPECT_TRUE(Logged(LogLevel::kInfo, "DiagnosticInfoProxy::GetData vector elements: 2"));
    ClearLog();
    fake::NotifyWithoutSample();
    Settle();
    // With a count of 0 the handler stops before GetData, so none of its lines follow.
    EXPECT_EQ(Texts(LogLevel::kInfo), std::vector<std::string>{"DiagnosticInfoProxy::HandleDiagnosticEvent updated: 0"});
}

TEST_F(DiagnosticInfoServicesTest, ServiceThatGoesAndComesBackIsSubscribedAgainAndTheValuesStay) {
    StartClient();
    fake::SetAvailable(false);
    Settle();
    EXPECT_TRUE(Logged(LogLevel::kInfo, "DiagnosticInfoServices service stopped"));
    EXPECT_EQ(fake::Subscribers(), 0);
    EXPECT_EQ(mClient->GetEcuSwVersion(), "0815");
    // The new subscription then brings no record of its own, so the next value comes from the
    // explicit publish.
    fake::SetSendFixedOnSubscribe(false);
    fake::SetAvailable(true);
    Settle();
    // The log was not cleared, so the first subscription counts as well.
    EXPECT_EQ(CountContaining("Subscribing to DiagnosticInfo"), 2);
    EXPECT_EQ(fake::Subscribers(), 1);
    DT_identificationData_struct record;
    record.softwareVersion = Bytes("0900");
    Publish({record});
    EXPECT_EQ(mClient->GetEcuSwVersion(), "0900");
}

TEST_F(DiagnosticInfoServicesTest, ServiceAbsentAtStartLeavesEmptyValuesAndAnEndedClientHearsNothing) {
    fake::SetAvailable(false);
    StartClient();
    EXPECT_EQ(mClient->GetEcuHwVersion(), "");
    EXPECT_EQ(CountContaining("Subscribing"), 0);
    // No settling here: the search result must still be queued when the client is released.
    fake::SetAvailable(true);
    mClient.reset();  // the binding's queued search result finds it gone
    Settle();
    EXPECT_EQ(fake::Subscribers(), 0);
}

}  // namespace
}  // namespace tee
}  // namespace trelk
