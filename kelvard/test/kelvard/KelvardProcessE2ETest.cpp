// The program as the platform starts it, in the sandbox with every peer:
// the connector's daemons (identity token, service controller, SOCKS), the
// key-management backend, the TLS-alert daemon, the vehicle's Tolm services
// ClampControl and Immobilizer on the Tolm server simulator (reached through
// the system's client configuration file), and the crypto service's store
// seeded with the plant root and the vehicle's base certificate. Clamp 15
// switched on brings the first registration; SIGTERM ends the process with
// 0 within its bound.

#include "kelvard/X509ValidatorIf.h"

#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"
#include "support/TestPki.h"
#include "support/TlsAlertTestSupport.h"
#include "support/TolmServices.h"
#include "trelk/sec/crypto/testing.h"
#include "trelk/tee/ClientCertInitializerAPI.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

using namespace std::chrono_literals;
using secvault_test::TestPki;
namespace crypto_testing = trelk::sec::crypto::testing;

constexpr char kLogFile[] = "/tmp/kelvard.log";
constexpr char kSessionToken[] = "SESSION-0123456789abcdef";
const std::string kVin = "WVWZZZ1JZ3W386752";

std::string Log() {
    std::ifstream in(kLogFile, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : bytes) {
        hex += digits[c >> 4U];
        hex += digits[c & 15U];
    }
    return hex;
}

bool WaitLogged(const std::string& part, std::chrono::milliseconds limit = 90s) {
    return lumo_test::WaitFor([&] { return Log().find(part) != std::string::npos; }, limit);
}

class KelvardProcessE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lumo_test::InSandbox()) << "run through sim/sandbox (ctest does)";
        // The program's own store: the sandbox's private /var/lib.
        crypto_testing::Reset();
        ASSERT_TRUE(crypto_testing::SeedQuarnCertificate("PRODUCT_PKI_ROOT_CERT", TestPki::Get().Pem("root")));
        int status = -1;
        const std::string base = mTemp.Path() + "/base";
        const std::string output = lumo_test::RunCommand(
            lumo_test::Python() + " " + lumo_test::SimPath("keymgmt_backend.py") + " make-base --pki " +
                TestPki::Get().Directory() + " --vin " + kVin + " --out " + base + " 2>&1",
            &status);
        ASSERT_EQ(status, 0) << output;
        ASSERT_TRUE(crypto_testing::SeedQuarnKeyPair("ECU_BASE_CERT", TestPki::ReadFile(base + ".key"),
                                                     TestPki::ReadFile(base + ".chain.pem")));
        mWenra = lumo_test::SimProcess::StartSim("wenra_daemon.py", {"--token", kSessionToken}, "/tmp/wenra.ctl");
        mSc = lumo_test::SimProcess::StartSim(
            "sc_daemon.py", {"--url", "Pyrm-GenerateFALKCert-C003.COSendCSR=http://127.0.0.1:8443/register"},
            "/tmp/sc.ctl");
        mSocks = lumo_test::SimProcess::StartSim("socks_daemon.py", {"--token-hex", Hex(kSessionToken)},
                                                 "/tmp/socks.ctl");
        mBackend = lumo_test::SimProcess::StartSim(
            "keymgmt_backend.py", {"--pki", TestPki::Get().Directory(), "--listen", "127.0.0.1:8443"},
            "/tmp/keymgmt.ctl");
        ASSERT_TRUE(mWenra && mSc && mSocks && mBackend);
        mAlerts = std::make_unique<kelvard_test::TlsAlertDaemon>("", "/tmp/tlsalert.ctl");
        mTolm = std::make_unique<kelvard_test::TolmServices>(kVin);
    }
    void TearDown() override { mProgram.reset(); }

    void StartProgram() {
        mProgram = lumo_test::SimProcess::Start(
            {"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" 2>>") + kLogFile, KELVARD_PROGRAM});
        ASSERT_TRUE(mProgram);
    }
    // SIGTERM; the process must end with 0 within the bound.
    void StopWithin(std::chrono::seconds bound) {
        const auto start = std::chrono::steady_clock::now();
        const int status = mProgram->Stop(bound + 10s);
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << Log();
        EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
    }

    lumo_test::TempDirectory mTemp{"kelvard-process"};
    std::unique_ptr<lumo_test::SimProcess> mWenra;
    std::unique_ptr<lumo_test::SimProcess> mSc;
    std::unique_ptr<lumo_test::SimProcess> mSocks;
    std::unique_ptr<lumo_test::SimProcess> mBackend;
    std::unique_ptr<kelvard_test::TlsAlertDaemon> mAlerts;
    std::unique_ptr<kelvard_test::TolmServices> mTolm;
    std::unique_ptr<lumo_test::SimProcess> mProgram;
};

TEST_F(KelvardProcessE2ETest, ClampOnBringsTheFirstRegistrationAndSigtermEndsWithZero) {
    StartProgram();
    // Clamp 15 subscribed through the clamp control service (off), the
    // immobilizer service connected.
    ASSERT_TRUE(WaitLogged("ClampControlOrnalImpl: Subscribed to Clamp 15")) << Log();
    ASSERT_TRUE(WaitLogged("Immobilizer: Service Connection state changed to Connected")) << Log();
    ASSERT_TRUE(WaitLogged("KelvardFsm: Kelvard waiting for a trigger")) << Log();
    mTolm->SetClamp15(true);
    ASSERT_TRUE(WaitLogged("KelvardFsm: EndCertificateUpdate The FALK Certificate was successfully updated"))
        << Log();
    EXPECT_NE(Log().find("Immobilizer: VIN received successfully"), std::string::npos);
    EXPECT_NE(Log().find("KelvardFsm: Immobilizer VIN and QUARN VIN match"), std::string::npos) << Log();
    // The VIN was read from the immobilizer's "info" element.
    bool asked = false;
    for (const auto& request : mTolm->Sim().requests()) {
        asked = asked || request.line.find("/Immobilizer/info") != std::string::npos;
    }
    EXPECT_TRUE(asked);
    // The backend issued the chain for the VIN; it is installed as "Falk".
    const auto api = trelk::tee::ClientCertInitializerAPI::get_instance();
    const auto validator = kelvard::X509ValidatorIf::CreateX509Validator();
    const auto chain = validator->SplitCertificateChain(api->get_client_cert("Falk"));
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(validator->GetCertificateCommonName(chain.front()), kVin + ":C003");
    // The VIN is logged at debug level only.
    EXPECT_EQ(Log().find(" info KelvardFsm: Received VIN from"), std::string::npos);
    EXPECT_NE(Log().find(" debug KelvardFsm: Received VIN from the Immobilizer Service: "), std::string::npos);
    // No private key or certificate body in the log.
    EXPECT_EQ(Log().find("-----BEGIN"), std::string::npos);
    EXPECT_EQ(Log().find("PRIVATE KEY"), std::string::npos);
    StopWithin(30s);
}

}  // namespace
