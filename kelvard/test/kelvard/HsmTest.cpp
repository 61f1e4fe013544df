// The key and certificate operations over the real client-certificate API,
// validator and crypto service stand-in, with certificates of the test PKI.

#include "kelvard/CertificateDecisions.h"
#include "kelvard/Hsm.h"
#include "trelk/tee/ClientCertInitializerAPIImpl.h"

#include "support/KelvardTestSupport.h"
#include "support/TestPki.h"
#include "trelk/sec/crypto/testing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kelvard {
namespace {

using ara::log::LogLevel;
using secvault_test::TestPki;
namespace crypto_testing = trelk::sec::crypto::testing;

const std::string kVin = "WVWZZZ1JZ3W386752";

class HsmTest : public kelvard_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        crypto_testing::SetStorageDirectory(mTemp.Path() + "/secvault");
        crypto_testing::Reset();
        ASSERT_TRUE(crypto_testing::SeedQuarnCertificate("PRODUCT_PKI_ROOT_CERT", TestPki::Get().Pem("root")));
        SeedBase(kVin + ":BASE");
        mApi = trelk::tee::ClientCertInitializerAPI::get_instance();
        mHsm = std::make_unique<Hsm>();
        ClearLog();
    }
    void TearDown() override {
        crypto_testing::Reset();
        LoggedTest::TearDown();
    }
    // A base certificate below the vehicle CA with the given common name.
    void SeedBase(const std::string& commonName) {
        const std::string base = mTemp.Path() + "/base";
        int status = -1;
        const std::string output = lumo_test::RunCommand(
            lumo_test::Python() + " " + lumo_test::SimPath("keymgmt_backend.py") + " make-base --pki " +
                TestPki::Get().Directory() + " --vin " + kVin + " --cn '" + commonName + "' --out " + base + " 2>&1",
            &status);
        ASSERT_EQ(status, 0) << output;
        ASSERT_TRUE(crypto_testing::SeedQuarnKeyPair("ECU_BASE_CERT", TestPki::ReadFile(base + ".key"),
                                                     TestPki::ReadFile(base + ".chain.pem")));
    }
    // A pair made for a request, and the chain a CA issued for it.
    std::string Issue(int days = 730, int startDays = 0, const std::string& cn = "", const std::string& issuer = "inter") {
        const auto csr = mHsm->GenerateCsr(kVin);
        EXPECT_FALSE(csr.empty());
        return TestPki::Get().SignCsr(std::string(csr.begin(), csr.end()), days, startDays, cn, issuer);
    }

    lumo_test::TempDirectory mTemp{"hsm"};
    std::shared_ptr<trelk::tee::ClientCertInitializerAPI> mApi;
    std::unique_ptr<Hsm> mHsm;
};

TEST_F(HsmTest, RequestIsMadeWithANewPendingKeyAndAnEmptyVinMakesNoKey) {
    const auto csr = mHsm->GenerateCsr(kVin);
    ASSERT_FALSE(csr.empty());
    EXPECT_TRUE(Logged(LogLevel::kInfo, "The Keys were generated successfully"));
    const std::string text(csr.begin(), csr.end());
    EXPECT_NE(text.find("-----BEGIN CERTIFICATE REQUEST-----"), std::string::npos);
    EXPECT_EQ(mApi->get_public_key("Falk_CSR").empty(), false);
    crypto_testing::Reset();
    EXPECT_TRUE(mHsm->GenerateCsr("").empty());
    EXPECT_TRUE(Logged(LogLevel::kError, "Provided VIN is empty"));
    EXPECT_EQ(crypto_testing::CallCount(crypto_testing::Operation::kGenerateKeyPair), 0U);
}

TEST_F(HsmTest, VinIsTheBaseCertificatesCommonNameBeforeItsColon) {
    EXPECT_EQ(mHsm->GetQuarnVin(), kVin);
    EXPECT_TRUE(Logged(LogLevel::kDebug, "GetQuarnVin: Returning VIN: '" + kVin + "' from certificate common name: '" +
                                            kVin + ":BASE', certificate ID: 'BASE'"));
    for (const std::string commonName : {"NOCOLON", ":BASE"}) {
        SeedBase(commonName);
        ClearLog();
        EXPECT_EQ(mHsm->GetQuarnVin(), "") << commonName;
        EXPECT_TRUE(Logged(LogLevel::kError, "GetQuarnVin: VIN parsing failed from certificate common name: '" +
                                                 commonName + "'"));
    }
}

// What the check of a received chain refuses: another VIN first, then
// another key, then a path outside the QUARN roots.
TEST_F(HsmTest, ReceivedChainMustNameTheVinCarryThePendingKeyAndChainToTheRoot) {
    EXPECT_FALSE(mHsm->CheckFalkCertificate(Issue(), kVin));
    // Issued by a backend whose clock runs ahead of the vehicle's, and one
    // that never expires: their dates are no reason to refuse them.
    EXPECT_FALSE(mHsm->CheckFalkCertificate(Issue(730, 2), kVin));
    EXPECT_FALSE(mHsm->CheckFalkCertificate(Issue(2900000), kVin));
    EXPECT_TRUE(mHsm->CheckFalkCertificate(Issue(730, 0, "WVWZZZ1JZ3W000000:C003"), kVin));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "The CN from the Certificate and the CN derived from VIN do not match"));
    const std::string forOldKey = Issue();
    Issue();  // a new pending pair
    EXPECT_TRUE(mHsm->CheckFalkCertificate(forOldKey, kVin));
    EXPECT_TRUE(mHsm->CheckFalkCertificate(Issue(730, 0, "", "otherroot"), kVin));
    EXPECT_TRUE(mHsm->CheckFalkCertificate("not a certificate", kVin));
}

// An installed certificate's age is a reason to renew it (7), never to
// delete it as invalid (5): not after it expired, nor while the vehicle's
// clock is behind its start. Only a chain outside the QUARN roots is 5.
TEST_F(HsmTest, InstalledCertificateStatusFollowsItsValidityAndName) {
    EXPECT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), kStatusNotStored);
    // Days from the day before today (where issued certificates start) to
    // the last day of year 9999, the "no well-defined expiration" of RFC 5280.
    const auto today = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count() / 86400;
    const int untilYear9999 = static_cast<int>(2932896 - today);  // 2932896: days from 1970 to 9999-12-31
    struct Case {
        std::string name;
        int days;
        int startDays;
        std::string cn;
        std::string issuer;
        StatusCode status;
    };
    const std::vector<Case> cases = {
        {"two years", 730, 0, "", "inter", kStatusValid},
        {"400 days", 400, 0, "", "inter", kStatusValid},
        {"200 days", 200, 0, "", "inter", kStatusValidityTooShort},
        {"expired", 29, -30, "", "inter", kStatusValidityTooShort},
        {"not yet valid", 730, 2, "", "inter", kStatusValidityTooShort},
        {"ends in 9999", untilYear9999, 0, "", "inter", kStatusValid},
        {"other VIN", 730, 0, "WVWZZZ1JZ3W000000:C003", "inter", kStatusCommonNameMismatch},
        {"expired, other root", 29, -30, "", "otherroot", kStatusPathInvalid},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(mHsm->StoreFalkCertificateToTrustStore(Issue(c.days, c.startDays, c.cn, c.issuer))) << c.name;
        EXPECT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), c.status) << c.name;
    }
    EXPECT_FALSE(mHsm->DeleteFalkCertificateFromTrustStore());
    EXPECT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), kStatusNotStored);
    // A chain that no longer leads to the QUARN roots.
    ASSERT_FALSE(mHsm->StoreFalkCertificateToTrustStore(Issue(730, 0, "", "otherroot")));
    EXPECT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), kStatusPathInvalid);
}

// Every broken installed chain is a verdict, confirmed by every later check:
// the pair is set aside, put back and judged again at the next check, and
// gone once a new pair is installed in its place.
TEST_F(HsmTest, BrokenInstalledChainIsSetAsideJudgedAgainAndGoneOnceANewPairIsInstalled) {
    const std::string setAside = mTemp.Path() + "/secvault/stores/Falk/keys/Falk_OLD.key";
    struct Case {
        std::string name;
        int days;
        int startDays;
        std::string cn;
        std::string issuer;
        std::string appended;  // issuers between the chain's and the root
        StatusCode status;
    };
    const std::vector<Case> cases = {
        {"not a CA", 730, 0, "", "noca", "inter", kStatusPathInvalid},
        {"no certificate signing", 730, 0, "", "nosign", "", kStatusPathInvalid},
        {"unknown critical extension", 730, 0, "", "critical", "", kStatusPathInvalid},
        {"outside name constraints", 730, 0, "", "constrained", "", kStatusPathInvalid},
        {"SHA-1 CA", 730, 0, "", "sha1ca", "", kStatusPathInvalid},
        {"path length", 730, 0, "", "belowlenzero", "lenzero", kStatusPathInvalid},
        {"another root", 730, 0, "", "otherroot", "", kStatusPathInvalid},
        {"root that is no CA", 730, 0, "", "notcaroot", "", kStatusPathInvalid},
        {"unknown critical extension beside the policy ones", 730, 0, "", "policyunknownca", "",
         kStatusPathInvalid},
        {"another VIN", 730, 0, "WVWZZZ1JZ3W000000:C003", "inter", "", kStatusCommonNameMismatch},
        {"expired, another root", 29, -30, "", "otherroot", "", kStatusPathInvalid},
        {"another VIN, another root", 730, 0, "WVWZZZ1JZ3W000000:C003", "otherroot", "",
         kStatusCommonNameMismatch},
    };
    for (const auto& c : cases) {
        std::string broken = Issue(c.days, c.startDays, c.cn, c.issuer);
        if (!c.appended.empty()) {
            broken += TestPki::Get().Pem(c.appended);
        }
        ASSERT_FALSE(mHsm->StoreFalkCertificateToTrustStore(broken)) << c.name;
        ASSERT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), c.status) << c.name;
        ASSERT_FALSE(mHsm->SetFalkCertificateAside()) << c.name;
        EXPECT_EQ(mApi->get_client_cert("Falk"), "") << c.name;
        EXPECT_TRUE(std::filesystem::exists(setAside)) << c.name;
        // The next check puts it back, finds it wrong again and sets it
        // aside again itself.
        EXPECT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), c.status) << c.name;
        EXPECT_EQ(mApi->get_client_cert("Falk"), "") << c.name;
        EXPECT_TRUE(std::filesystem::exists(setAside)) << c.name;
        ASSERT_FALSE(mHsm->SetFalkCertificateAside()) << c.name;
        // A new pair takes its place; the broken one is gone.
        const std::string renewed = Issue();
        ASSERT_FALSE(mHsm->StoreFalkCertificateToTrustStore(renewed)) << c.name;
        EXPECT_FALSE(std::filesystem::exists(setAside)) << c.name;
        EXPECT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), kStatusValid) << c.name;
        EXPECT_EQ(mApi->get_client_cert("Falk"), renewed) << c.name;
        ASSERT_FALSE(mHsm->DeleteFalkCertificateFromTrustStore()) << c.name;
    }
}

// A pair found broken stays aside until a new one replaces it, whatever
// path meets it after a verdict set it aside: the next check puts it back
// and then cannot read the root bundle; the next check finds it broken
// again and its caller sets nothing aside (the forced update on a TLS
// alert); an installation of the renewed pair over it fails at its move;
// the store refuses once to set it aside again (its record, or its move).
TEST_F(HsmTest, BrokenPairSetAsideStaysAsideOnEveryPathUntilANewPairReplacesIt) {
    using Operation = crypto_testing::Operation;
    enum Path { kCheckErrs, kCallerSetsNothingAside, kInstallationFails, kSettingAsideAgainRefusedOnce };
    struct Case {
        std::string name;
        Path path;
        Operation refused = Operation::kMoveKeyPair;
        unsigned skip = 0;  // calls of the refused operation the check makes first
    };
    const std::vector<Case> cases = {
        {"check that cannot read the root bundle", kCheckErrs},
        {"check whose caller sets nothing aside", kCallerSetsNothingAside},
        {"installation whose move fails", kInstallationFails},
        // The put-back is the check's first move.
        {"setting aside again: its record refused once", kSettingAsideAgainRefusedOnce, Operation::kStoreValueBlob, 0},
        {"setting aside again: its move refused once", kSettingAsideAgainRefusedOnce, Operation::kMoveKeyPair, 1},
    };
    const std::string setAside = mTemp.Path() + "/secvault/stores/Falk/keys/Falk_OLD.key";
    for (const auto& c : cases) {
        ASSERT_FALSE(mHsm->DeleteFalkCertificateFromTrustStore()) << c.name;
        crypto_testing::Reset();
        const std::string broken = Issue(730, 0, "", "otherroot");
        ASSERT_FALSE(mHsm->StoreFalkCertificateToTrustStore(broken)) << c.name;
        ASSERT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), kStatusPathInvalid) << c.name;
        ASSERT_FALSE(mHsm->SetFalkCertificateAside()) << c.name;
        switch (c.path) {
            case kCheckErrs:
                crypto_testing::FailLater(Operation::kLoadCertificate, 0, 1, 5);
                EXPECT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), kStatusCheckNotMade) << c.name;
                break;
            case kCallerSetsNothingAside:
                EXPECT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), kStatusPathInvalid) << c.name;
                break;
            case kInstallationFails: {
                const std::string renewed = Issue();
                crypto_testing::FailNext(Operation::kMoveKeyPair, 1);
                EXPECT_TRUE(mHsm->StoreFalkCertificateToTrustStore(renewed)) << c.name;
                break;
            }
            case kSettingAsideAgainRefusedOnce:
                crypto_testing::FailLater(c.refused, c.skip, 1);
                ClearLog();
                EXPECT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), kStatusPathInvalid) << c.name;
                EXPECT_EQ(CountContaining("setting the keypair put back aside again failed"), 0) << c.name;
                break;
        }
        crypto_testing::Reset();
        EXPECT_EQ(mApi->get_client_cert("Falk"), "") << c.name;
        EXPECT_TRUE(std::filesystem::exists(setAside)) << c.name;
        {
            // Nor does a start put it back.
            trelk::tee::impl::ClientCertInitializerAPIImpl restarted;
            EXPECT_EQ(restarted.get_client_cert("Falk"), "") << c.name;
        }
        // A renewed pair takes its place.
        const std::string renewed = Issue();
        ASSERT_FALSE(mHsm->StoreFalkCertificateToTrustStore(renewed)) << c.name;
        EXPECT_FALSE(std::filesystem::exists(setAside)) << c.name;
        EXPECT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), kStatusValid) << c.name;
        EXPECT_EQ(mApi->get_client_cert("Falk"), renewed) << c.name;
    }
}

// Each call of the crypto service that the check of the installed
// certificate makes, failing in turn with each answer the service can give.
// Only an answer about what was read is a verdict: nothing stored (3, 4)
// for the certificate and the key pair, never for the root bundle; a
// signature that does not verify (9) or a certificate the service cannot
// read (2) in the validator's steps. Every other failure (the validator's
// scratch entry not stored or unreadable, a refusal) is no verdict, and
// the pair, left as it was, passes once the call works again.
TEST_F(HsmTest, InstalledCertificateCheckThatCannotReadAnEntryIsNoVerdict) {
    using Operation = crypto_testing::Operation;
    ASSERT_FALSE(mHsm->StoreFalkCertificateToTrustStore(Issue()));
    ASSERT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), kStatusValid);
    auto notStored = [](StatusCode verdict) {
        return [verdict](unsigned code) { return code == 3 || code == 4 ? verdict : kStatusCheckNotMade; };
    };
    auto judged = [](StatusCode verdict) {
        return [verdict](unsigned code) { return code == 2 || code == 9 ? verdict : kStatusCheckNotMade; };
    };
    auto never = [](unsigned) { return kStatusCheckNotMade; };
    struct Call {
        std::string name;
        Operation operation;
        unsigned skip;  // calls of the operation that go through first
        std::function<StatusCode(unsigned)> expected;
    };
    const std::vector<Call> calls = {
        {"installed chain", Operation::kLoadCertificateForKeyPair, 0, notStored(kStatusNotStored)},
        {"key id of the installed pair", Operation::kMakeKeyId, 0, notStored(kStatusNotStored)},
        {"public key", Operation::kLoadPublicKey, 0, notStored(kStatusKeyMismatch)},
        {"scratch entry's id", Operation::kMakeCertId, 0, never},
        {"scratch entry stored", Operation::kStoreCertificate, 0, never},
        {"scratch entry's public key", Operation::kLoadPublicKey, 1,
         [](unsigned code) { return code == 2 ? kStatusKeyMismatch : kStatusCheckNotMade; }},
        {"signer", Operation::kCreateDigitalSignature, 0, notStored(kStatusKeyMismatch)},
        {"signature", Operation::kSign, 0, notStored(kStatusKeyMismatch)},
        {"verifier", Operation::kCreateDigitalSignature, 1, never},
        {"scratch entry stored for the verification", Operation::kStoreCertificate, 1, never},
        {"verification", Operation::kVerify, 0, judged(kStatusKeyMismatch)},
        {"root bundle", Operation::kLoadCertificate, 0, never},
        {"path step", Operation::kVerifyCertificate, 0, judged(kStatusPathInvalid)},
    };
    for (const auto& call : calls) {
        for (unsigned code = 1; code <= 10; ++code) {
            // Once only, a verdict that would delete the pair is not
            // confirmed by the second check: no verdict; and "not stored"
            // is read again once a pair owed back would have been put back.
            const StatusCode verdict = call.expected(code);
            crypto_testing::Reset();
            crypto_testing::FailLater(call.operation, call.skip, 1,
                                      static_cast<trelk::sec::crypto::common::CryptoResultCode>(code));
            EXPECT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), IsFalkDeleteRequired(verdict) ? kStatusCheckNotMade
                                                               : verdict == kStatusNotStored ? kStatusValid
                                                                                             : verdict)
                << call.name << ", error " << code;
            EXPECT_GT(crypto_testing::CallCount(call.operation), call.skip) << call.name;
            // The same answer to both checks is the verdict (where the
            // check calls the operation once: the signer's and the
            // verifier's are one operation).
            if (call.skip == 0 && call.operation != Operation::kCreateDigitalSignature) {
                crypto_testing::Reset();
                crypto_testing::FailNext(call.operation, 2,
                                         static_cast<trelk::sec::crypto::common::CryptoResultCode>(code));
                EXPECT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), verdict) << call.name << ", error " << code
                                                                             << " twice";
            }
        }
        crypto_testing::Reset();
        EXPECT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), kStatusValid) << call.name;
    }
}

// A received certificate whose check cannot read the pending key or the
// root bundle is refused, and says which entry it could not read.
TEST_F(HsmTest, ReceivedCertificateCheckThatCannotReadAnEntryRefusesIt) {
    using Operation = crypto_testing::Operation;
    const std::string chain = Issue();
    crypto_testing::FailNext(Operation::kLoadPublicKey, 1, 8);
    EXPECT_TRUE(mHsm->CheckFalkCertificate(chain, kVin));
    EXPECT_TRUE(Logged(LogLevel::kError, "CheckFalkCertificate: check not made, the received certificate is not "
                                         "installed: the public key of \"Falk_CSR\" could not be read: error 8"));
    crypto_testing::FailNext(Operation::kLoadCertificate, 1, 5);
    EXPECT_TRUE(mHsm->CheckFalkCertificate(chain, kVin));
    EXPECT_TRUE(Logged(LogLevel::kError, "CheckFalkCertificate: check not made, the received certificate is not "
                                         "installed: the root certificate bundle \"QUARN\" could not be read: "
                                         "error 5"));
    EXPECT_FALSE(mHsm->CheckFalkCertificate(chain, kVin));
}


// The certificate handler's answers about the installed certificate (the
// split of its chain, its common name, its dates): a refusal of the crypto
// service (not initialised, a storage error, any other) says nothing about
// the certificate and keeps it; only "invalid argument" (the content does
// not parse) and a missing common name are verdicts.
TEST_F(HsmTest, CertificateHandlerRefusalIsNoVerdictButAnAnswerAboutTheContentIs) {
    using Operation = crypto_testing::Operation;
    namespace common = trelk::sec::crypto::common;
    ASSERT_FALSE(mHsm->StoreFalkCertificateToTrustStore(Issue()));
    ASSERT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), kStatusValid);
    struct Case {
        const char* name;
        Operation operation;
        common::CryptoResultCode code;
        StatusCode expected;
    };
    const std::vector<Case> cases = {
        {"split", Operation::kSplitCertificatesChain, common::kNotInitialized, kStatusCheckNotMade},
        {"split", Operation::kSplitCertificatesChain, common::kStorageError, kStatusCheckNotMade},
        {"split", Operation::kSplitCertificatesChain, 99, kStatusCheckNotMade},
        {"split", Operation::kSplitCertificatesChain, common::kInvalidArgument, kStatusNotStored},
        {"common name", Operation::kGetCertificateCommonName, common::kNotInitialized, kStatusCheckNotMade},
        {"common name", Operation::kGetCertificateCommonName, common::kStorageError, kStatusCheckNotMade},
        {"common name", Operation::kGetCertificateCommonName, 99, kStatusCheckNotMade},
        {"common name", Operation::kGetCertificateCommonName, common::kNotFound, kStatusCommonNameMismatch},
        {"not before", Operation::kGetCertificateNotBeforeDate, common::kNotInitialized, kStatusCheckNotMade},
        {"not before", Operation::kGetCertificateNotBeforeDate, common::kStorageError, kStatusCheckNotMade},
        {"not before", Operation::kGetCertificateNotBeforeDate, common::kInvalidArgument, kStatusValidityTooShort},
        {"not after", Operation::kGetCertificateNotAfterDate, common::kStorageError, kStatusCheckNotMade},
        {"not after", Operation::kGetCertificateNotAfterDate, 99, kStatusCheckNotMade},
        {"not after", Operation::kGetCertificateNotAfterDate, common::kInvalidArgument, kStatusValidityTooShort},
    };
    for (const auto& c : cases) {
        crypto_testing::Reset();
        // The same answer to the check and to the second one it takes.
        crypto_testing::FailNext(c.operation, 2, c.code);
        EXPECT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), c.expected) << c.name << ", error " << unsigned{c.code};
    }
    // Given once only, the verdict that would delete is not confirmed.
    crypto_testing::Reset();
    crypto_testing::FailNext(Operation::kGetCertificateCommonName, 1, common::kNotFound);
    ClearLog();
    EXPECT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), kStatusCheckNotMade);
    EXPECT_EQ(CountContaining("a second check did not confirm status 4: status 0"), 1);
    crypto_testing::Reset();
    EXPECT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), kStatusValid);
}

// The installed pair's private key behind a symbolic link that cannot be
// resolved (a loop) cannot be read, which is not "not stored": the pair is
// kept, never taken for a key mismatch, which deletes it.
TEST_F(HsmTest, PrivateKeyThatCannotBeLookedAtKeepsThePair) {
    ASSERT_FALSE(mHsm->StoreFalkCertificateToTrustStore(Issue()));
    ASSERT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), kStatusValid);
    const std::string key = mTemp.Path() + "/secvault/stores/Falk/keys/Falk.key";
    const std::string saved = TestPki::ReadFile(key);
    ASSERT_FALSE(saved.empty());
    ASSERT_EQ(std::remove(key.c_str()), 0);
    ASSERT_EQ(symlink("Falk.key", key.c_str()), 0);
    ClearLog();
    EXPECT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), kStatusCheckNotMade);
}

// No root bundle in the QUARN store at first start: with no certificate
// installed the check says "not stored" (the vehicle registers), and the
// received certificate is refused by name.
TEST_F(HsmTest, MissingRootBundleAtFirstStartRegistersAndRefusesTheReceivedCertificate) {
    const std::string root = mTemp.Path() + "/secvault/quarn/certs/PRODUCT_PKI_ROOT_CERT.crt";
    ASSERT_EQ(std::remove(root.c_str()), 0);
    EXPECT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), kStatusNotStored);
    EXPECT_TRUE(mHsm->CheckFalkCertificate(Issue(), kVin));
    EXPECT_TRUE(Logged(LogLevel::kError, "CheckFalkCertificate: check not made, the received certificate is not "
                                         "installed: the root certificate bundle \"QUARN\" could not be read: error 3"));
}

// Each entry the check reads, torn at several cuts (nothing left, one byte,
// the header, half, all but the last byte): no verdict, and with the entry
// whole again the pair passes.
TEST_F(HsmTest, EntryTornAtAnyCutIsNoVerdict) {
    ASSERT_FALSE(mHsm->StoreFalkCertificateToTrustStore(Issue()));
    ASSERT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), kStatusValid);
    const std::string store = mTemp.Path() + "/secvault";
    for (const std::string& path : {store + "/stores/Falk/keys/Falk.crt", store + "/stores/Falk/keys/Falk.key",
                                   store + "/quarn/certs/PRODUCT_PKI_ROOT_CERT.crt"}) {
        const std::string whole = TestPki::ReadFile(path);
        ASSERT_FALSE(whole.empty()) << path;
        for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{12}, whole.size() / 2, whole.size() - 1}) {
            {
                std::ofstream out(path, std::ios::binary | std::ios::trunc);
                out << whole.substr(0, cut);
            }
            EXPECT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), kStatusCheckNotMade) << path << " cut at " << cut;
        }
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << whole;
        }
        EXPECT_EQ(mHsm->CheckTrustStoreFalkValidity(kVin), kStatusValid) << path;
    }
}

}  // namespace
}  // namespace kelvard
