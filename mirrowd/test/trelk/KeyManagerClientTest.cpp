// The key-manager client and its two service wrappers against the
// key-manager fake on the communication stand-in.

#include "lumo_test/SimProcess.h"
#include "mirrowd/StopDeadline.h"
#include "quarn/testing/key_manager_fake.h"
#include "support/KelvardTestSupport.h"
#include "trelk/services/diagnosticinfo/diagnosticinfo_testing.h"
#include "trelk/tee/QUARNOnlineUpdateClient.h"

#include <gtest/gtest.h>

#include <thread>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace trelk {
namespace tee {
namespace {

using namespace std::chrono_literals;
using quarn::testing::Behaviour;
using quarn::testing::KeyManagerFake;

// Runs QUARNOnlineUpdateClient against a fake key manager that tests program per method and whose
// recorded calls they read back. SetUp offers the fake and returns only once both service wrappers
// have answered and the diagnostic-information subscription has been logged, so a test body starts
// with a connected client. The tests then set a behaviour, withdraw the service or begin the stop
// deadline, and judge the client by its integer result, its log lines and the fake's calls.
// TearDown destroys the client before it withdraws the service and drains the remaining work.
class KeyManagerClientTest : public kelvard_test::LoggedTest {
protected:
    void SetUp() override {
        kelvard_test::LoggedTest::SetUp();
        // The ids 11 and 13 are the ones the client asks for under the names "BASE" and "QUARN".
        // Both certificates are in place before Offer, so the first call to get through already
        // finds them.
        mKeyManager.SetCertificate(11, "BASE-CERT");
        mKeyManager.SetCertificate(13, "QUARN-CERT");
        mKeyManager.Offer();
        mClient = std::make_unique<QUARNOnlineUpdateClient>();
        mClient->init();
        ASSERT_TRUE(WaitReady());
    }
    void TearDown() override {
        // The deadline is held statically, not by the fixture: one begun in a test would otherwise
        // cut short the waits of the tests after it.
        mirrowd::StopDeadline::Reset();
        // Nothing may still run on the bindings' threads when the test's
        // log capture and the process's statics go.
        mClient.reset();
        mKeyManager.Withdraw();
        ara::com::runtime::Drain();
        trelk::services::diagnosticinfo::testing::Drain();
        kelvard_test::LoggedTest::TearDown();
    }
    bool WaitReady() {
        // The hash call is polled because discovery takes time; the certificate is asked for once,
        // since that call itself waits some seconds for its service. These probes reach the same
        // fake the tests inspect, so tests compare with a count taken beforehand or look at the
        // end of the call list.
        const bool ready = lumo_test::WaitFor(
            [&] {
                std::vector<std::uint8_t> hash;
                return mClient->quarn_get_pss_hash(hash) == 0;
            },
            30s);
        std::string certificate;
        // The diagnostic-information client subscribes on a thread of its
        // own; the tests that count log lines start after it has.
        return ready && mClient->quarn_get_certificate("BASE", certificate) == 0 &&
               lumo_test::WaitFor([] { return CountContaining("DiagnosticInfoServices::Subscribed to events") > 0; },
                                  30s);
    }
    std::vector<std::string> CallNames() const {
        std::vector<std::string> names;
        for (const auto& call : mKeyManager.Calls()) {
            names.push_back(call.first);
        }
        return names;
    }

    // Declared before the client, so that the client is destroyed first even where TearDown has
    // not reset it.
    KeyManagerFake mKeyManager;
    std::unique_ptr<QUARNOnlineUpdateClient> mClient;
};

TEST_F(KeyManagerClientTest, IdentityDataArrivesWithExactSizes) {
    // Starts with 20 bytes so that a size of 16 afterwards shows the old content was replaced,
    // neither kept nor appended to.
    std::vector<std::uint8_t> pss(20, 7);
    EXPECT_EQ(mClient->quarn_get_pss_hash(pss), 0);
    EXPECT_EQ(pss.size(), 16U);
    std::vector<std::uint8_t> vin;
    EXPECT_EQ(mClient->quarn_get_quarn_vin(vin), 0);
    EXPECT_EQ(std::string(vin.begin(), vin.end()), "WVWZZZ1KZAW000042");
    std::uint16_t counter = 0;
    EXPECT_EQ(mClient->quarn_get_training_counter(counter), 0);
    EXPECT_EQ(counter, 0x2A);
    std::vector<std::uint8_t> hash;
    // The fake answers with the challenge XOR 0xA5, here 0x01 ^ 0xA5 = 0xA4 in all 16 bytes. A
    // match therefore shows that the challenge went out and the answer came back unaltered.
    EXPECT_EQ(mClient->quarn_get_identity_hash(hash, std::vector<std::uint8_t>(16, 0x01)), 0);
    EXPECT_EQ(hash, std::vector<std::uint8_t>(16, 0x01 ^ 0xA5));
}

TEST_F(KeyManagerClientTest, BadArgumentsNeverReachTheKeyManager) {
    const auto before = mKeyManager.Calls().size();
    std::vector<std::uint8_t> hash;
    // The sizes on either side of the required 16; both must be refused with 4 before a call is
    // made.
    for (const std::size_t size : {15U, 17U}) {
        ClearLog();
        EXPECT_EQ(mClient->quarn_get_identity_hash(hash, std::vector<std::uint8_t>(size)), 4) << size;
        EXPECT_EQ(CountContaining(
                      "DiagnosticServices: quarn_get_identity_hash() Error! challenge parameter size isn't 16"),
                  1);
    }
    // An unknown certificate name is refused with 4 and without a log line of the client's own, so
    // the log is emptied here and then checked line by line.
    ClearLog();
    std::string certificate;
    EXPECT_EQ(mClient->quarn_get_certificate("OTHER", certificate), 4);
    // The diagnostic-information client's event thread may log its record
    // at any time; nothing else may.
    for (const auto& line : Lines()) {
        const bool diagnosticInfo = line.text.rfind("DiagnosticInfoProxy::", 0) == 0 ||
                                    line.text == "Get data from entry" || line.text.rfind("Received ", 0) == 0;
        EXPECT_TRUE(diagnosticInfo) << line.text;
    }
    EXPECT_EQ(mKeyManager.Calls().size(), before);
}

TEST_F(KeyManagerClientTest, CertificateNamesMapToTheirTypeIds) {
    std::string certificate;
    EXPECT_EQ(mClient->quarn_get_certificate("BASE", certificate), 0);
    EXPECT_EQ(certificate, "BASE-CERT");
    EXPECT_EQ(mClient->quarn_get_certificate("QUARN", certificate), 0);
    EXPECT_EQ(certificate, "QUARN-CERT");
    const auto calls = mKeyManager.Calls();
    ASSERT_GE(calls.size(), 2U);
    // The recorded argument is the type id in two bytes, high byte first: 11 becomes {0, 11}.
    // Counting from the end skips the certificate call that SetUp made.
    EXPECT_EQ(calls[calls.size() - 2].second, (std::vector<std::uint8_t>{0, 11}));
    EXPECT_EQ(calls.back().second, (std::vector<std::uint8_t>{0, 13}));
}

TEST_F(KeyManagerClientTest, ApplicationErrorsMapToClientResults) {
    // One failure: the method the fake is to fail, the error code it raises, the client's result
    // and the log text expected exactly once.
    struct Case {
        std::string method;
        std::uint8_t code;
        int result;
        std::string logged;
    };
    // GetCertificate has one code on each side of the boundary at 50: 23 gives 5, 50 gives 6.
    const std::vector<Case> cases = {
        {"HandleDlc", 30, 6, "DiagnosticServices: quarn_handle_dlc() exception=DiagServices::QUARN_ERROR_DLC_INVALID_MAC::30"},
        {"GetCertificate", 23, 5, "quarn_get_certificate() Exception=TypeIdAccess::QUARN_ERROR_BUSY::23"},
        {"GetCertificate", 50, 6, "quarn_get_certificate() Exception=TypeIdAccess::QUARN_ERROR_CRYPTO_E_BUSY::50"},
        // Not in GetPssHash's list: a transport failure, no application error.
        {"GetPssHash", 28, 1, "DiagnosticServices: quarn_get_pss_hash() exception=Transport exception"},
    };
    for (const auto& c : cases) {
        ClearLog();
        mKeyManager.SetBehaviour(c.method, Behaviour{Behaviour::Kind::kError, c.code, {}});
        int result = -1;
        if (c.method == "HandleDlc") {
            result = mClient->quarn_handle_dlc({1, 2});
        } else if (c.method == "GetCertificate") {
            std::string certificate = "kept";
            // The preset text must survive: a failed call leaves the caller's certificate
            // untouched.
            result = mClient->quarn_get_certificate("BASE", certificate);
            EXPECT_EQ(certificate, "kept");
        } else {
            std::vector<std::uint8_t> hash;
            result = mClient->quarn_get_pss_hash(hash);
        }
        EXPECT_EQ(result, c.result) << c.method << " " << int(c.code);
        EXPECT_EQ(CountContaining(c.logged), 1) << c.method << " " << int(c.code);
        // Back to the default behaviour, so that a failure stays within its own row.
        mKeyManager.SetBehaviour(c.method, Behaviour{});
    }
}

TEST_F(KeyManagerClientTest, ServiceGoneAnswersOneAndItsReturnNeedsNoAction) {
    mKeyManager.Withdraw();
    // A call between the withdrawal and the search's news fails in the
    // binding; after the news, the client's own check answers.
    ASSERT_TRUE(lumo_test::WaitFor([&] {
        std::uint16_t counter = 0;
        // Both paths can answer 1, so the log line is required too: it shows that the client's own
        // readiness check has taken over from the binding.
        return mClient->quarn_get_training_counter(counter) == 1 &&
               CountContaining("quarn_get_training_counter() Error! diagservices isn't ready") >= 1;
    }));
    EXPECT_GE(CountContaining("DiagnosticServices service stopped"), 1);
    mKeyManager.Offer();
    // The same client is polled without another init(): it has to find the returned service by
    // itself.
    EXPECT_TRUE(lumo_test::WaitFor([&] {
        std::uint16_t counter = 0;
        return mClient->quarn_get_training_counter(counter) == 0;
    }));
}

TEST_F(KeyManagerClientTest, VanishingMidCallAndBrokenAnswersFailWithoutEndingTheProgram) {
    mKeyManager.SetBehaviour("HandleDlc", Behaviour{Behaviour::Kind::kVanish, 0, {}});
    EXPECT_EQ(mClient->quarn_handle_dlc({1}), 1);
    // A service that isn't ready also answers 1; the exception text shows that the call had
    // started.
    EXPECT_EQ(CountContaining("DiagnosticServices: quarn_handle_dlc() exception=Service not available exception"), 1);
}

TEST_F(KeyManagerClientTest, AnswerThatNeverComesGivesUpAtTheStopDeadline) {
    mKeyManager.SetBehaviour("HandleDlc", Behaviour{Behaviour::Kind::kHang, 0, {}});
    mirrowd::StopDeadline::Begin(500ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mClient->quarn_handle_dlc({1}), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The fake still holds the unanswered call, so it is let go before TearDown withdraws the
    // service and drains.
    mKeyManager.ReleaseHeld();
}

TEST_F(KeyManagerClientTest, CertificateWaitsFiveSecondsForAMissingServiceThenGivesUp) {
    mKeyManager.Withdraw();
    // Until the client has noticed the withdrawal it could still try the call and fail in the
    // binding, without entering the wait measured below.
    ASSERT_TRUE(lumo_test::WaitFor([&] { return CountContaining("TypeidAccessService service stopped") >= 1; }));
    ClearLog();
    std::string certificate;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mClient->quarn_get_certificate("BASE", certificate), 1);
    // Five waits of 1 s make about 5 s; the bound leaves half a second for timer tolerance.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
    EXPECT_EQ(CountContaining("quarn_get_certificate() Warning! typeidaccess service isn't ready, wait for 1 s"), 5);
    EXPECT_EQ(CountContaining("quarn_get_certificate() Error! typeidaccess service isn't ready"), 1);
}

TEST_F(KeyManagerClientTest, ResultMappingsCoverEveryCode) {
    for (int code = 0; code < 256; ++code) {
        const auto diag = QUARNOnlineUpdateClient::diagServicesErrorToClientError(static_cast<std::uint8_t>(code));
        const auto typeId =
            QUARNOnlineUpdateClient::typeidAccessServicesErrorToClientError(static_cast<std::uint8_t>(code));
        // MakeError returns non-null for the codes an interface knows, so the client's mappings
        // are compared with the interfaces' own lists over all 256 values.
        const bool diagError = quarn::interfaces::diagservices::DiagServices::MakeError(static_cast<std::uint8_t>(code)) != nullptr;
        const bool typeIdError = quarn::interfaces::typeidaccess::TypeIdAccess::MakeError(static_cast<std::uint8_t>(code)) != nullptr;
        if (code == 101) {
            EXPECT_EQ(diag, 1);
            EXPECT_EQ(typeId, 1);
        } else if (code == 102) {
            EXPECT_EQ(diag, 5);
            EXPECT_EQ(typeId, 4);
        } else if (code == 103) {
            EXPECT_EQ(diag, 4);
        } else {
            EXPECT_EQ(diag, diagError ? 6 : 0) << code;
            // A known type-id error gives 5 below 50 and 6 from 50 on; a code the interface does
            // not know gives 0.
            EXPECT_EQ(typeId, typeIdError ? (code >= 50 ? 6 : 5) : 0) << code;
        }
    }
}

}  // namespace
}  // namespace tee
}  // namespace trelk
