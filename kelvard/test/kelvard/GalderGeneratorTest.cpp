/*
 * Checks that a CSR comes back unchanged out of the container built around it, and that a failure
 * at any injected step gives an empty string and one error line. The fixture seeds a base key pair
 * from the test PKI into a temporary storage directory, then each test calls the generator through
 * Construct. Successful containers go to an external tool that unwraps them against the test root.
 * Injected failures live in state shared by the process, so they are reset around every test and
 * between cases.
 */
#include "kelvard/GalderGeneratorIf.h"

#include "support/KelvardTestSupport.h"
#include "support/TestPki.h"
#include "trelk/sec/crypto/testing.h"
#include "trelk/sec/galder/galder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

namespace kelvard {
namespace {

using ara::log::LogLevel;
using secvault_test::TestPki;
namespace crypto_testing = trelk::sec::crypto::testing;
namespace galder_testing = trelk::sec::galder::testing;

const std::string kTool = std::string(LUMO_BINARY_DIR) + "/platform/galder/galder_tool";
// The body is no decodable request: getting it back shows that the generator carries the CSR as
// plain bytes without parsing it.
const std::string kCsr = "-----BEGIN CERTIFICATE REQUEST-----\nMIIB...\n-----END CERTIFICATE REQUEST-----\n";

class GalderGeneratorTest : public kelvard_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        // Each test has its own temporary directory, so the client store is absent at first, as
        // the first test asserts.
        crypto_testing::SetStorageDirectory(mTemp.Path());
        crypto_testing::Reset();
        galder_testing::Reset();
        ASSERT_TRUE(crypto_testing::SeedQuarnKeyPair("ECU_BASE_CERT", TestPki::Get().Key("base"),
                                                     TestPki::Get().Chain("base")));
        // Drops whatever the seeding logged, so that the tests see only lines from their own
        // calls.
        ClearLog();
    }
    void TearDown() override {
        crypto_testing::Reset();
        galder_testing::Reset();
        LoggedTest::TearDown();
    }
    std::string Construct(const std::string& csr) {
        return GalderGeneratorIf::Create()->ConstructContainer(std::vector<unsigned char>(csr.begin(), csr.end()));
    }
    // What the backend reads out of the container, checked against the root.
    std::string Unwrap(const std::string& container, int& status) {
        const std::string in = mTemp.Path() + "/container";
        // The unnamed stream is closed at the end of this statement, so the whole container is in
        // the file before the tool reads it.
        std::ofstream(in, std::ios::binary) << container;
        return lumo_test::RunCommand(kTool + " unwrap --root " + TestPki::Get().Path("root.pem") + " < " + in, &status);
    }

    lumo_test::TempDirectory mTemp{"galder-generator"};
};

TEST_F(GalderGeneratorTest, CsrTravelsInAContainerSignedByTheBaseKeyAndTheClientStoreIsCreated) {
    ASSERT_FALSE(std::filesystem::exists(mTemp.Path() + "/stores/Falk"));
    const std::string container = Construct(kCsr);
    ASSERT_FALSE(container.empty());
    EXPECT_TRUE(std::filesystem::exists(mTemp.Path() + "/stores/Falk"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "GalderGenerator: The GALDER Container was created successfully"));
    // Starts non-zero so that the check for 0 can't pass on the initial value.
    int status = -1;
    EXPECT_EQ(Unwrap(container, status), kCsr);
    EXPECT_EQ(status, 0);
    // An empty CSR goes to the encoder like any other.
    EXPECT_EQ(Unwrap(Construct(""), status), "");
    EXPECT_EQ(status, 0);
}

TEST_F(GalderGeneratorTest, EveryFailureGivesAnEmptyResultAndItsLine) {
    using Crypto = crypto_testing::Operation;
    using Galder = galder_testing::Operation;
    struct Case {
        std::function<void()> inject;
        std::string line;
    };
    // The last number of FailNext is the code the step answers with, and it ends up in the log
    // line: 6 gives "failed: 6". With code 0 the galder step reports success but delivers nothing,
    // which has its own message: "returned null" for the encoder, "empty GALDER container" for the
    // encoding.
    const std::vector<Case> cases = {
        {[] { crypto_testing::FailNext(Crypto::kCreateTrustStoreManager, 1, 6); },
         "ConstructContainer: createTrustStoreManager failed: 6"},
        {[] { crypto_testing::ReturnNullNext(Crypto::kLookupForQUARNStore, 1); },
         "ConstructContainer: lookupForQUARNStore returned null"},
        {[] {
             // Creating the store is the fallback when getting it answers 3, so both calls have to
             // fail. Only the 8 of the second is logged as an error.
             crypto_testing::FailNext(Crypto::kGetTrustStore, 1, 3);
             crypto_testing::FailNext(Crypto::kCreateTrustStore, 1, 8);
         },
         "ConstructContainer: createTrustStore failed: 8"},
        {[] { crypto_testing::FailNext(Crypto::kMakeKeyId, 1, 9); }, "ConstructContainer: makeKeyId failed: 9"},
        {[] { galder_testing::FailNext(Galder::kCreateEncoder, 1, 1); },
         "ConstructContainer: CreateCertificateChainEncoder failed: 1"},
        {[] { galder_testing::FailNext(Galder::kCreateEncoder, 1, 0); },
         "ConstructContainer: CreateCertificateChainEncoder returned null"},
        {[] { galder_testing::FailNext(Galder::kEncode, 1, 18); },
         "ConstructContainer: GALDER container generation failed: 18"},
        {[] { galder_testing::FailNext(Galder::kEncode, 1, 0); }, "ConstructContainer: empty GALDER container was returned"},
    };
    for (const Case& c : cases) {
        ClearLog();
        c.inject();
        EXPECT_EQ(Construct(kCsr), "") << c.line;
        // Compares the complete list of error lines, so a second error from the same failure would
        // fail the case too.
        EXPECT_EQ(Texts(LogLevel::kError), std::vector<std::string>{c.line});
        crypto_testing::Reset();
        galder_testing::Reset();
    }
}

// The crypto service's first initialisation throws when it fails: the
// generator answers empty instead of letting it out. In a process of its
// own, where nothing has initialised the service yet.
TEST_F(GalderGeneratorTest, FailingFirstInitialisationOfTheCryptoServiceGivesAnEmptyResult) {
    // In this style the child process runs the test binary afresh for this one test instead of
    // continuing from a fork, so initialisation done by earlier tests isn't inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Expectations failing in the child wouldn't reach the parent, so both results are folded into
    // the exit code: 0 only if the container was empty and the line was logged.
    EXPECT_EXIT(
        {
            crypto_testing::FailNext(crypto_testing::Operation::kInitCryptoLib, 1);
            const bool empty = Construct(kCsr).empty();
            const bool logged = Logged(LogLevel::kError,
                                       "ConstructContainer: exception: Failed to initialize Crypto Library API");
            std::exit(empty && logged ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvard
