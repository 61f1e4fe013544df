/*
 * Checks the certificate validator against chains and roots from a test PKI, while the crypto
 * library's testing hooks count its calls and keep its storage in a temporary directory. The tests
 * compare what the validator returns, the log lines it writes and, for paths, how many signature
 * checks it asked for. The path table also puts the same chains to the openssl command, which
 * gives a second opinion on each row. Call counts and log lines accumulate, so they are cleared
 * before a part that relies on them.
 */
#include "kelvard/X509CryptoApiValidator.h"
#include "trelk/tee/ClientCertInitializerAPI.h"

#include "support/KelvardTestSupport.h"
#include "support/TestPki.h"
#include "trelk/sec/crypto/testing.h"

#include <botan/data_src.h>
#include <botan/pem.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace kelvard {
namespace {

using ara::log::LogLevel;
using secvault_test::TestPki;
using trelk::sec::crypto::testing::Operation;
namespace testing = trelk::sec::crypto::testing;
using Clock = std::chrono::system_clock;

// Serves both as the common name handed to the path checks and as the name in the signing request.
// The log line expected for a failed path spells it out again, so both have to change together.
const std::string kVin = "WVWZZZ1JZ3W386752";

// The PEM blocks of a text, split here so that the validator sees each
// certificate even where the crypto service cannot parse one.
std::vector<std::string> PemBlocks(const std::string& text) {
    std::vector<std::string> blocks;
    const std::string end = "-----END CERTIFICATE-----\n";
    // Each block starts where the previous one ended and includes its END line with the newline.
    // With two certificates of 700 and 800 octets the blocks are substr(0, 700) and substr(700,
    // 800). Whatever follows the last complete END line is dropped, and a text without one gives
    // an empty vector.
    for (std::size_t at = 0, next; (next = text.find(end, at)) != std::string::npos; at = next + end.size()) {
        blocks.push_back(text.substr(at, next + end.size() - at));
    }
    return blocks;
}

// Counts from the clock's epoch, so 0 stands for 1970/01/01 00:00:00 UTC, which the text
// conversions below expect.
Clock::time_point AtSeconds(std::int64_t seconds) {
    return Clock::time_point(std::chrono::seconds(seconds));
}

class X509CryptoApiValidatorTest : public kelvard_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        testing::SetStorageDirectory(mTemp.Path());
        testing::Reset();
        mValidator = std::make_shared<X509CryptoApiValidator>();
        // Cleared last, so that lines written while the validator is built are not taken for lines
        // of the test.
        ClearLog();
    }
    void TearDown() override {
        testing::Reset();
        LoggedTest::TearDown();
    }
    // What openssl says of the chain's first certificate over the root,
    // validity times left out as the path check leaves them out.
    bool OpensslVerifies(const std::string& chainName, const std::string& rootName) {
        // The chain must hold at least one block, because front() on an empty vector is undefined.
        const auto blocks = PemBlocks(TestPki::Get().Chain(chainName));
        const std::string leaf = mTemp.Path() + "/leaf.pem";
        const std::string rest = mTemp.Path() + "/rest.pem";
        std::ofstream(leaf) << blocks.front();
        std::ofstream out(rest);
        for (std::size_t i = 1; i < blocks.size(); ++i) {
            out << blocks[i];
        }
        // The leaf's stream is a temporary and closes at the end of its statement, but this one is
        // still in scope when openssl runs. Without the close its text could still sit in the
        // buffer.
        out.close();
        int status = -1;
        // A chain of one certificate leaves rest.pem empty, so -untrusted is passed only when
        // there are intermediates. The output is discarded and only the exit status counts.
        lumo_test::RunCommand("openssl verify -no_check_time -CAfile " + TestPki::Get().Path(rootName + ".pem") +
                                  (blocks.size() > 1 ? " -untrusted " + rest : std::string()) + " " + leaf +
                                  " >/dev/null 2>&1",
                              &status);
        return status == 0;
    }

    // Declared before the validator and so destroyed after it, which keeps the storage directory
    // in place for the validator's whole life.
    lumo_test::TempDirectory mTemp{"x509-validator"};
    std::shared_ptr<X509CryptoApiValidator> mValidator;
};

// The age of a certificate is not the path's business: an expired, a not yet
// valid and a never expiring ("99991231235959Z") one pass like a current one.
// Every other rule of a path holds: a chain that openssl refuses is refused,
// and so is one whose issuer signed with a hash too weak to trust, which
// openssl still accepts.
TEST_F(X509CryptoApiValidatorTest, PathValidationKeepsEveryRuleButTheValidityTimes) {
    // The two verdicts agree in every row except undersha1, where openssl accepts and the
    // validator refuses. Keeping them apart shows whether a failing row comes from the test chain
    // or from the validator.
    struct Case {
        std::string chain;
        std::string root;
        bool valid;
        bool openssl;  // what openssl says, validity times left out
    };
    const std::vector<Case> cases = {
        {"leaf", "root", true, true},
        {"short", "root", true, true},
        {"expired", "root", true, true},
        {"notyet", "root", true, true},
        {"far", "root", true, true},
        {"wrongkey", "root", false, false},
        {"undernoca", "root", false, false},
        {"undernosign", "root", false, false},
        {"leaf", "otherroot", false, false},
        {"expired", "otherroot", false, false},
        {"base", "root", true, true},
        // Below an intermediate whose pathLenConstraint 0 forbids the CA
        // it signed.
        {"toolong", "root", false, false},
        {"undercritical", "root", false, false},
        {"outside", "root", false, false},
        {"inside", "root", true, true},
        {"undersha1", "root", false, true},
        {"undernotcaroot", "notcaroot", false, false},
        // Valid until 29 February of a year past the library's last one,
        // the leaf's and the root's.
        {"leapfar", "root", true, true},
        {"underleaproot", "leaproot", true, true},
        // Below an intermediate whose critical policy constraints, or
        // inhibition of any-policy, the library does not process; with
        // another unknown critical extension beside them, refused.
        {"underpolicyca", "root", true, true},
        {"underanypolicyca", "root", true, true},
        {"underpolicyunknownca", "root", false, false},
    };
    for (const Case& c : cases) {
        ClearLog();
        EXPECT_EQ(OpensslVerifies(c.chain, c.root), c.openssl) << c.chain;
        EXPECT_EQ(mValidator->ValidateCertificatePath(PemBlocks(TestPki::Get().Chain(c.chain)),
                                                      TestPki::Get().Pem(c.root), kVin, Clock::now()),
                  c.valid)
            << c.chain;
    }
    // The time given changes nothing.
    for (const auto at : {AtSeconds(0), Clock::now() + std::chrono::hours(24 * 365 * 100)}) {
        // One accepted and one refused chain are tried at the epoch and at 876000 hours, about a
        // century, from now, so a time that turned either verdict would show.
        EXPECT_TRUE(mValidator->ValidateCertificatePath(PemBlocks(TestPki::Get().Chain("leaf")),
                                                        TestPki::Get().Pem("root"), kVin, at));
        EXPECT_FALSE(mValidator->ValidateCertificatePath(PemBlocks(TestPki::Get().Chain("undernoca")),
                                                         TestPki::Get().Pem("root"), kVin, at));
    }
}

// The root's own signature counts as the library counts it, also where the
// library reads only a copy of the root (valid past its last year) and the
// crypto service has to verify it.
TEST_F(X509CryptoApiValidatorTest, RootWhoseOwnSignatureDoesNotHoldIsRefusedAlsoPastTheLibrarysLastYear) {
    struct Case {
        std::string chain;
        std::string root;
    };
    for (const Case& c : std::vector<Case>{{"leaf", "root"}, {"underleaproot", "leaproot"}}) {
        const auto chain = PemBlocks(TestPki::Get().Chain(c.chain));
        const std::string root = TestPki::Get().Pem(c.root);
        // The intact root has to pass first; otherwise the refusal further down could have some
        // other cause than the changed signature.
        ASSERT_TRUE(mValidator->ValidateCertificatePath(chain, root, kVin, Clock::now())) << c.root;
        // The last octet of the signature changed: the key in the root is
        // still the one that signed the chain.
        Botan::DataSource_Memory source(root);
        auto der = Botan::PEM_Code::decode_check_label(source, "CERTIFICATE");
        // Flipping the lowest bit always changes the octet, for example 0x5A to 0x5B, and leaves
        // all lengths as they were. The signature is the last field of a certificate, so the DER
        // still parses and only the signature value is wrong.
        der.back() = static_cast<std::uint8_t>(der.back() ^ 1U);
        const std::string broken = Botan::PEM_Code::encode(der, "CERTIFICATE");
        EXPECT_FALSE(mValidator->ValidateCertificatePath(chain, broken, kVin, Clock::now())) << c.root;
    }
}

TEST_F(X509CryptoApiValidatorTest, PathIsVerifiedPairwiseInOrderAndStopsAtTheFirstRefusal) {
    const auto chain = PemBlocks(TestPki::Get().Chain("undernoca"));
    ASSERT_EQ(chain.size(), 3U);
    // Every pair signs: only the path rules see the issuer that is no CA.
    EXPECT_FALSE(mValidator->ValidateCertificatePath(chain, TestPki::Get().Pem("root"), kVin, Clock::now()));
    // Three certificates and the root form three pairs, each certificate with its issuer and the
    // last one with the root. A count of 3 shows that the refusal came from the path rules after
    // all signatures had been checked.
    EXPECT_EQ(testing::CallCount(Operation::kVerifyCertificate), 3U);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "ValidateCertificatePath: path validation failed at CN=\"WVWZZZ1JZ3W386752\": "
                                        "CA certificate not allowed to issue certs"));

    // The counter still holds the 3 calls from above; without the reset the next count would read
    // 4 instead of 1.
    testing::Reset();
    ClearLog();
    EXPECT_FALSE(mValidator->ValidateCertificatePath(PemBlocks(TestPki::Get().Chain("wrongkey")),
                                                     TestPki::Get().Pem("root"), kVin, Clock::now()));
    // The first pair already fails, so the remaining pairs are not tried.
    EXPECT_EQ(testing::CallCount(Operation::kVerifyCertificate), 1U);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "ValidateCertificatePath: verifyCertificate failed: 9"));

    testing::Reset();
    ClearLog();
    // Each call leaves exactly one input empty. The error texts are compared as a whole list,
    // which also proves one error per call, and the count of 0 shows that the inputs are checked
    // before any signature.
    EXPECT_FALSE(mValidator->ValidateCertificatePath(chain, "", kVin, Clock::now()));
    EXPECT_FALSE(mValidator->ValidateCertificatePath(chain, TestPki::Get().Pem("root"), "", Clock::now()));
    EXPECT_FALSE(mValidator->ValidateCertificatePath({}, TestPki::Get().Pem("root"), kVin, Clock::now()));
    EXPECT_EQ(testing::CallCount(Operation::kVerifyCertificate), 0U);
    EXPECT_EQ(Texts(LogLevel::kError),
              (std::vector<std::string>{"ValidateCertificatePath: provided root certificate is empty",
                                        "ValidateCertificatePath: provided common name is empty",
                                        "ValidateCertificatePath: provided chain is empty"}));
}

TEST_F(X509CryptoApiValidatorTest, ValidityNeedsAYearLeftAndIsComparedInSeconds) {
    TestPki& pki = TestPki::Get();
    struct Case {
        std::string name;
        bool valid;
        std::string line;
    };
    // An expired certificate gets the same line as one that ends within the year, since both fail
    // the same test for a year left.
    const std::vector<Case> cases = {
        {"leaf", true, "The Certificate is currently valid"},
        {"far", true, "The Certificate is currently valid"},
        {"short", false, "The Certificate expires in less than one year"},
        {"expired", false, "The Certificate expires in less than one year"},
        {"notyet", false, "The Certificate is not valid yet"},
    };
    for (const Case& c : cases) {
        ClearLog();
        EXPECT_EQ(mValidator->CheckCertificateValidityTime(pki.Pem(c.name), Clock::now()), c.valid) << c.name;
        EXPECT_TRUE(Logged(LogLevel::kInfo, c.line)) << c.name;
    }
    ClearLog();
    // The verdict is ignored; the call is made for the two times it logs. A fixed time is passed
    // because the line with the current time could not be predicted from the real clock.
    mValidator->CheckCertificateValidityTime(pki.Pem("far"), AtSeconds(0));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "X509CryptoApiValidator: The Falk Certificate expires at 9999/12/31 23:59:59 UTC"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "X509CryptoApiValidator: Current system time is 1970/01/01 00:00:00 UTC"));

    // The bounds are read from the leaf itself, so the edge checks below hold whatever dates the
    // PKI gave it.
    auto handler = trelk::sec::crypto::initCryptoLib().getObject()->createCertificateHandler().getObject();
    const std::string leaf = pki.Pem("leaf");
    const auto bytes = trelk::sec::crypto::common::ByteVector(leaf.begin(), leaf.end());
    const std::int64_t from = handler->getCertificateNotBeforeDate(bytes).getObject();
    const std::int64_t until = handler->getCertificateNotAfterDate(bytes).getObject();
    // Only the two integers are used after this cleanup, no longer the handler.
    trelk::sec::crypto::cleanupCryptoLib();
    // Both edges are inclusive. The notBefore second itself is valid and the one before it is not.
    // The year that must remain is 365 * 86400 = 31536000 seconds: exactly that much left passes,
    // and 31535999 seconds left fails.
    EXPECT_FALSE(mValidator->CheckCertificateValidityTime(leaf, AtSeconds(from - 1)));
    EXPECT_TRUE(mValidator->CheckCertificateValidityTime(leaf, AtSeconds(from)));
    EXPECT_TRUE(mValidator->CheckCertificateValidityTime(leaf, AtSeconds(until - 31536000)));
    EXPECT_FALSE(mValidator->CheckCertificateValidityTime(leaf, AtSeconds(until - 31536000 + 1)));

    EXPECT_EQ(X509CryptoApiValidator::timePointToString(AtSeconds(0)), "1970/01/01 00:00:00 UTC");
    ClearLog();
    // A certificate that cannot be read counts as not valid, and the failure already shows at the
    // first date asked for.
    EXPECT_FALSE(mValidator->CheckCertificateValidityTime("junk", Clock::now()));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "CheckCertificateValidityTime: getCertificateNotBeforeDate failed: 2"));
}

TEST_F(X509CryptoApiValidatorTest, KeyNameSignatureAndEncodingChecksOfAnInstalledCertificate) {
    auto api = trelk::tee::ClientCertInitializerAPI::get_instance();
    // The steps build on one another: the key is made under Falk_CSR, the request is signed with
    // it, and the certificate is issued for that request. The key checks therefore have to use the
    // Falk_CSR name until the key is moved.
    ASSERT_EQ(api->generate_private_key("Falk_CSR"), 0);
    const auto csr = api->generate_csr(kVin, "Falk_CSR");
    const std::string chain = TestPki::Get().SignCsr(std::string(csr.begin(), csr.end()));
    const auto certificates = mValidator->SplitCertificateChain(chain);
    ASSERT_EQ(certificates.size(), 2U);
    EXPECT_EQ(mValidator->GetCertificateCommonName(certificates[0]), kVin);

    const std::string key = api->get_public_key("Falk_CSR");
    EXPECT_TRUE(mValidator->CheckCertificatePublicKey(certificates[0], key));
    // One changed bit at the end and one extra character after the key: a comparison that stopped
    // early or looked only at a prefix would accept one of them.
    std::string changed = key;
    changed.back() = static_cast<char>(changed.back() ^ 1);
    EXPECT_FALSE(mValidator->CheckCertificatePublicKey(certificates[0], changed));
    EXPECT_FALSE(mValidator->CheckCertificatePublicKey(certificates[0], key + "x"));
    // Clears the count left by the calls above, so that 0 proves an empty key is turned away
    // before the certificate is stored.
    testing::Reset();
    EXPECT_FALSE(mValidator->CheckCertificatePublicKey(certificates[0], ""));
    EXPECT_EQ(testing::CallCount(Operation::kStoreCertificate), 0U);

    // Installing the chain moves the key to the name Falk, so the signature below is requested
    // under that name.
    ASSERT_EQ(api->set_client_cert_and_move_key(chain, "Falk_CSR", "Falk"), 0);
    const std::vector<unsigned char> content = {'p', 'r', 'o', 'o', 'f'};
    const auto signature = api->generate_signature("Falk", content, "EMSA1(SHA-256)");
    EXPECT_TRUE(mValidator->VerifySignature(certificates[0], content, signature, "EMSA1(SHA-256)"));
    // An arbitrary scheme name gives the same answer, so the last argument does not decide the
    // result here.
    EXPECT_TRUE(mValidator->VerifySignature(certificates[0], content, signature, "anything"));
    // Shortened content, then a certificate for a different key: each alone must break the match.
    EXPECT_FALSE(mValidator->VerifySignature(certificates[0], {'p'}, signature, "EMSA1(SHA-256)"));
    EXPECT_FALSE(mValidator->VerifySignature(TestPki::Get().Pem("leaf"), content, signature, "EMSA1(SHA-256)"));

    const std::string der = mValidator->EncodePemToDer(certificates[0]);
    // 0x30 is the DER tag of a SEQUENCE, with which a certificate begins. at() throws on an empty
    // result, where indexing would go unnoticed.
    EXPECT_EQ(static_cast<unsigned char>(der.at(0)), 0x30);
    EXPECT_EQ(mValidator->GetCertificateCommonName(der), kVin);
    ClearLog();
    // Unreadable input gives an empty result from all three calls and no exception. The levels
    // differ: the common name failure is logged as info, the other two as errors.
    EXPECT_EQ(mValidator->EncodePemToDer("junk"), "");
    EXPECT_EQ(mValidator->GetCertificateCommonName("junk"), "");
    EXPECT_TRUE(mValidator->SplitCertificateChain("junk").empty());
    EXPECT_TRUE(Logged(LogLevel::kError, "EncodePemToDer: pemToDer failed: 2"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "GetCertificateCommonName: getCertificateIssuerCommonName failed: 2"));
    EXPECT_TRUE(Logged(LogLevel::kError, "SplitCertificateChain: splitCertificatesChain failed: 2"));
}

}  // namespace
}  // namespace kelvard
