// The registration program's main state machine on its dispatcher, in the
// sandbox with the connector's daemons (identity token, service controller,
// SOCKS), the key management backend, the TLS-alert daemon and the crypto
// service: everything real but the clamp control and immobilizer adapters,
// which the test puts in through the factory and drives itself.

#include "kelvard/FsmFactory.h"
#include "kelvard/KelvardFsmIf.h"
#include "kelvard/SystemTimeIf.h"
#include "kelvard/X509ValidatorIf.h"

#include "ara/stm/capture.h"
#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"
#include "support/KelvardTestSupport.h"
#include "support/TestPki.h"
#include "support/TlsAlertTestSupport.h"
#include "trelk/sec/crypto/testing.h"
#include "trelk/services/diagnosticinfo/diagnosticinfo_testing.h"
#include "trelk/tee/ClientCertInitializerAPI.h"
#include "trelk/tee/ClientCertInitializerAPIImpl.h"

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvard {
namespace {

using namespace std::chrono_literals;
using ara::log::LogLevel;
using secvault_test::TestPki;
namespace crypto_testing = trelk::sec::crypto::testing;
namespace diag_fake = trelk::services::diagnosticinfo::testing;

const std::string kVin = "WVWZZZ1JZ3W386752";
const std::string kTokenOid = "Pyrm-TokenManagement.COTokenRequest";
constexpr char kSessionToken[] = "SESSION-0123456789abcdef";

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : bytes) {
        hex += digits[c >> 4U];
        hex += digits[c & 15U];
    }
    return hex;
}

class FakeClampControl : public ClampControlIf {
public:
    bool Subscribe() override {
        mSubscribed = true;
        return true;
    }
    std::atomic<bool> mSubscribed{false};
};

// Answers every VIN query at once with its VIN, unless told to stay silent
// or to answer twice.
class FakeImmobilizer : public ImmobilizerIf {
public:
    explicit FakeImmobilizer(ImmobilizerCbIf& cb) : mCb(cb) {}
    bool ImmobilizerInit() override {
        if (mConnectAtInit) {
            mCb.ImmobilizerConnectionStateChangeCb(true);
        }
        return true;
    }
    bool GetVin() override {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mQueries;
        if (mSilent) {
            return true;
        }
        for (int i = 0; i < mAnswers; ++i) {
            mCb.ImmobilizerVinReceivedCb(mVin);
        }
        return true;
    }
    int Queries() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mQueries;
    }
    ImmobilizerCbIf& mCb;
    std::mutex mMutex;
    std::string mVin = kVin;
    bool mSilent = false;
    int mAnswers = 1;
    bool mConnectAtInit = true;
    int mQueries = 0;
};

// A system clock that reads as not set for its first answers.
class FakeSystemTime : public SystemTimeIf {
public:
    explicit FakeSystemTime(int unsetAnswers) : mUnsetAnswers(unsetAnswers) {}
    void Initialize() override {}
    bool IsSystemTimeSet() const override { return mAsked.fetch_add(1) >= mUnsetAnswers; }
    const int mUnsetAnswers;
    mutable std::atomic<int> mAsked{0};
};

// The program's factory with the two adapters of the clamp control client
// library and the system time replaced, and shorter timers: the 30 s bounds (backend exchange,
// VIN answer) divided by boundDivisor, every other timer by divisor.
class TestFactory : public FsmFactory {
public:
    std::shared_ptr<ClampControlIf> NewClampControl(ClampControlCbIf& owner) const override {
        mClampOwner = &owner;
        auto clamp = std::make_shared<FakeClampControl>();
        mClamp = clamp.get();
        return clamp;
    }
    std::shared_ptr<ImmobilizerIf> NewImmobilizer(ImmobilizerCbIf& owner) const override {
        auto immobilizer = std::make_shared<FakeImmobilizer>(owner);
        immobilizer->mVin = mVin;
        immobilizer->mSilent = mSilent;
        immobilizer->mAnswers = mAnswers;
        immobilizer->mConnectAtInit = mConnectAtInit;
        mImmobilizer = immobilizer.get();
        return immobilizer;
    }
    std::shared_ptr<SystemTimeIf> NewSystemTime() const override {
        return std::make_shared<FakeSystemTime>(mUnsetTimeAnswers);
    }
    std::chrono::milliseconds TimerDuration(std::chrono::milliseconds nominal) const override {
        return nominal == 30000ms ? nominal / mBoundDivisor : nominal / mDivisor;
    }
    mutable ClampControlCbIf* mClampOwner = nullptr;
    mutable FakeClampControl* mClamp = nullptr;
    mutable FakeImmobilizer* mImmobilizer = nullptr;
    std::string mVin = kVin;
    bool mSilent = false;
    int mAnswers = 1;
    bool mConnectAtInit = true;
    int mUnsetTimeAnswers = 0;
    int mDivisor = 1000;
    int mBoundDivisor = 1;
};

class KelvardE2ETest : public kelvard_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        ASSERT_TRUE(lumo_test::InSandbox()) << "run through sim/sandbox (ctest does)";
        crypto_testing::SetStorageDirectory(mTemp.Path() + "/secvault");
        crypto_testing::Reset();
        diag_fake::Reset();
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
        mApi = trelk::tee::ClientCertInitializerAPI::get_instance();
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
    }
    void TearDown() override {
        if (mThread.joinable()) {
            Terminate();
        }
        diag_fake::Drain();
        crypto_testing::Reset();
        LoggedTest::TearDown();
    }

    // Creates and starts the machine on a dispatcher thread of its own.
    bool Start(bool factoryReset = false) {
        mEnded = false;
        std::promise<bool> started;
        auto result = started.get_future();
        mThread = std::thread([this, factoryReset, &started] {
            auto dispatcher = std::make_shared<fsm::EventDispatcher>("EventDispatcher", true);
            std::shared_ptr<KelvardFsmIf> machine;
            bool ok = false;
            try {
                machine = KelvardFsmIf::Create(mFactory, factoryReset);
                ok = machine->StartFsm(dispatcher);
                mHealth = dynamic_cast<process_lifecycle_adapter::ProcessLifecycleAdapterCallbackIf*>(machine.get());
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
            started.set_value(ok);
            if (ok) {
                mDispatchResult = dispatcher->DispatchEvents();
                mHealthAfterEnd = mHealth.load()->ProcessLifecycleAdapterGetHealthStatus();
            }
            mHealth = nullptr;
            machine.reset();
            dispatcher->TerminateDispatching();
            mEnded = true;
        });
        return result.get();
    }
    // SIGTERM, as execution management sends it; true when the machine
    // ended its dispatch loop within the bound.
    bool Terminate(std::chrono::milliseconds bound = 20s) {
        kill(getpid(), SIGTERM);
        const bool ended = lumo_test::WaitFor([&] { return mEnded.load(); }, bound);
        if (ended) {
            mThread.join();
        }
        return ended;
    }
    bool WaitEnded(std::chrono::milliseconds bound = 20s) {
        const bool ended = lumo_test::WaitFor([&] { return mEnded.load(); }, bound);
        if (ended) {
            mThread.join();
        }
        return ended;
    }
    void Clamp(bool on) { mFactory.mClampOwner->ClampStateChangeCb(on); }
    static bool WaitLogged(const std::string& part, int count = 1, std::chrono::milliseconds limit = 60s) {
        return lumo_test::WaitFor([&] { return CountContaining(part) >= count; }, limit);
    }
    void Script(const std::string& answers) {
        mBackend->Control().Ok(R"({"cmd": "script", "answers": [)" + answers + "]}");
    }
    Poco::JSON::Array::Ptr Requests() {
        Poco::JSON::Parser parser;
        const auto reply = mBackend->Control().Command(R"({"cmd": "requests"})");
        return parser.parse(reply).extract<Poco::JSON::Object::Ptr>()->getArray("requests");
    }
    Poco::JSON::Object::Ptr Request(unsigned index) { return Requests()->getObject(index); }
    static std::string Field(const Poco::JSON::Object::Ptr& request, const std::string& name) {
        return request->has(name) ? request->get(name).convert<std::string>() : "<none>";
    }
    // As the crypto service reads it.
    std::string InstalledCommonName() {
        const auto validator = X509ValidatorIf::CreateX509Validator();
        const auto chain = validator->SplitCertificateChain(mApi->get_client_cert("Falk"));
        return chain.empty() ? "" : validator->GetCertificateCommonName(chain.front());
    }
    // No private key, no request or container text, no certificate body.
    static void ExpectNoSecretsLogged() {
        for (const auto& line : Lines()) {
            for (const char* part : {"-----BEGIN", "PRIVATE KEY", "GALDER-1", "signature:", "signer:", "MII"}) {
                EXPECT_EQ(line.text.find(part), std::string::npos) << line.text;
            }
        }
    }
    // A VIN identifies the vehicle: lines that carry one are debug lines.
    static void ExpectVinsOnlyAtDebugLevel(const std::vector<std::string>& vins) {
        for (const auto& line : Lines()) {
            for (const auto& vin : vins) {
                if (line.text.find(vin) != std::string::npos) {
                    EXPECT_EQ(line.level, LogLevel::kDebug) << line.text;
                }
            }
        }
    }
    // Clamp 15 on from off; the first registration ends successfully.
    void Register() {
        Clamp(true);
        ASSERT_TRUE(WaitLogged("KelvardFsm: EndCertificateUpdate The FALK Certificate was successfully updated"));
    }

    lumo_test::TempDirectory mTemp{"kelvard-e2e"};
    TestFactory mFactory;
    std::shared_ptr<trelk::tee::ClientCertInitializerAPI> mApi;
    std::unique_ptr<lumo_test::SimProcess> mWenra;
    std::unique_ptr<lumo_test::SimProcess> mSc;
    std::unique_ptr<lumo_test::SimProcess> mSocks;
    std::unique_ptr<lumo_test::SimProcess> mBackend;
    std::thread mThread;
    std::atomic<bool> mEnded{false};
    bool mDispatchResult = false;
    // What execution management's health supervision asks, while the machine
    // lives (any thread may ask); and its answer once dispatching ended.
    std::atomic<process_lifecycle_adapter::ProcessLifecycleAdapterCallbackIf*> mHealth{nullptr};
    std::atomic<int> mHealthAfterEnd{-1};
};

// A start whose cross-thread queue cannot start (no descriptor left for its
// pipe) fails before any component has started, so the program ends with
// its failed start.
TEST_F(KelvardE2ETest, AStartWithoutADescriptorForTheCrossThreadQueueFailsBeforeAnyComponentStarts) {
    {
        // A machine registered and stopped on a dispatcher of its own lets
        // the sanitizers meet every type of the start while they can still
        // open a descriptor.
        auto spare = std::make_shared<fsm::EventDispatcher>("Spare", true);
        std::shared_ptr<KelvardFsmIf> machine = KelvardFsmIf::Create(mFactory, false);
        ASSERT_TRUE(machine->SetupFsm(spare, nullptr, 0));
        machine->StopFsm();
        spare->TerminateDispatching();
    }
    // The constructor starts the TLS-alert client's listening thread; its
    // connection attempt needs descriptors (and the sanitizers' first look
    // at its types one more). It must be past it, asleep on the daemon's
    // connection, before none is left.
    kelvard_test::TlsAlertDaemon alerts("", "/tmp/tlsalert.ctl");
    ASSERT_TRUE(alerts.Ready());
    auto dispatcher = std::make_shared<fsm::EventDispatcher>("EventDispatcher", true);
    std::shared_ptr<KelvardFsmIf> machine = KelvardFsmIf::Create(mFactory, false);
    ASSERT_TRUE(alerts.WaitListening(1));
    ASSERT_TRUE(lumo_test::WaitUntilOtherThreadsSleep());
    const int initialised = CountContaining("KelvardFsm: Kelvard Terminated.");
    bool started = true;
    {
        lumo_test::DescriptorsUsedUp usedUp;
        started = machine->StartFsm(dispatcher);
    }
    EXPECT_FALSE(started);
    EXPECT_TRUE(Logged(LogLevel::kError,
                       std::string("EventDispatcher AddFsm: KelvardFsm not added, the cross-thread queue cannot "
                                   "start: ") +
                           std::strerror(EMFILE)));
    EXPECT_FALSE(dispatcher->IsFsmRegistered(machine));
    EXPECT_EQ(machine->GetDispatcher(), nullptr);
    // Nothing was started, so nothing was stopped either.
    EXPECT_EQ(CountContaining("KelvardFsm: Kelvard Terminated."), initialised);
}

TEST_F(KelvardE2ETest, FirstRegistrationInstallsTheIssuedChainAndAValidOneIsNotRenewed) {
    ASSERT_EQ(mApi->get_client_cert("Falk"), "");
    ASSERT_TRUE(Start());
    ASSERT_TRUE(mFactory.mClamp->mSubscribed);
    ASSERT_TRUE(WaitLogged("KelvardFsm: Kelvard waiting for a trigger"));
    Register();
    const auto request = Request(0);
    EXPECT_EQ(Field(request, "activation_reason"), "0");  // clamp 30 detected: none stored
    EXPECT_EQ(Field(request, "operation_type_id"), "");
    EXPECT_EQ(Field(request, "csr_cn"), kVin + ":C003");
    EXPECT_EQ(Field(request, "container_ok"), "true");
    EXPECT_EQ(Field(request, "body_before_continue"), "false");
    const auto ecu = request->getObject("ecu");
    EXPECT_EQ(Field(ecu, "diagnostic_address"), "C003");
    EXPECT_EQ(Field(ecu, "hw_version") + "/" + Field(ecu, "sw_version") + "/" + Field(ecu, "part_number"),
              "H42/0815/5WA035000AB");
    // The pair made for the request is the installed one now.
    EXPECT_EQ(InstalledCommonName(), kVin + ":C003");
    EXPECT_FALSE(mApi->get_public_key("Falk").empty());
    EXPECT_EQ(mApi->get_public_key("Falk_CSR"), "");
    EXPECT_TRUE(Logged(LogLevel::kInfo, "KelvardFsm: No FALK certificate available."));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "KelvardFsm: Activation reason: ACTIVATIONREASON_CLAMP30_DETECTED"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "KelvardFsm: The FALK Certificate is valid"));
    // The next clamp cycle finds a good certificate: nothing is sent.
    Clamp(false);
    Clamp(true);
    ASSERT_TRUE(WaitLogged("KelvardFsm: No FALK certificate update needed."));
    EXPECT_EQ(Requests()->size(), 1U);
    ExpectNoSecretsLogged();
    ExpectVinsOnlyAtDebugLevel({kVin});
    EXPECT_EQ(mHealth.load()->ProcessLifecycleAdapterGetHealthStatus(), 0);
    EXPECT_TRUE(Logged(LogLevel::kDebug, "CN derived from the VIN: " + kVin + ":C003"));
    EXPECT_TRUE(Logged(LogLevel::kDebug, "CN from the Certificate: " + kVin + ":C003"));
    ASSERT_TRUE(Terminate());
    EXPECT_TRUE(mDispatchResult);
    for (const char* line : {"KelvardFsm: Termination signal received", "KelvardFsm: Handling Kelvard termination request.",
                             "KelvardFsm: OnTerminate", "KelvardFsm: Kelvard Terminated."}) {
        EXPECT_EQ(CountContaining(line), 1) << line;
    }
}

TEST_F(KelvardE2ETest, CertificateWithLessThanAYearLeftIsRenewedWithItsReason) {
    Script(R"({"days": 100})");
    ASSERT_TRUE(Start());
    Register();
    Clamp(false);
    Clamp(true);
    ASSERT_TRUE(WaitLogged("KelvardFsm: EndCertificateUpdate The FALK Certificate was successfully updated", 2));
    ASSERT_EQ(Requests()->size(), 2U);
    EXPECT_EQ(Field(Request(1), "activation_reason"), "7");
    EXPECT_TRUE(Logged(LogLevel::kInfo, "KelvardFsm: Activation reason: ACTIVATION_REASON_CERT_1YEAR_EXPIRATION"));
    EXPECT_EQ(CountContaining("KelvardFsm: The FALK Certificate was deleted successfully"), 0);
    EXPECT_EQ(InstalledCommonName(), kVin + ":C003");
}

// The installed certificate's age leads to a renewal with its reason (7),
// never to its deletion: one that expired, one not yet valid because the
// backend's clock runs ahead of the vehicle's (it is accepted when it comes),
// and one that never expires (99991231235959Z's year), which needs none.
TEST_F(KelvardE2ETest, CertificateAgeLeadsToARenewalAndNeverToADeletion) {
    const auto today = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count() / 86400;
    const auto untilYear9999 = 2932896 - today;  // days from 1970 to 9999-12-31
    struct Case {
        std::string name;
        std::string answer;
        bool renewed;
    };
    const std::vector<Case> cases = {
        {"expired", R"({"days": 29, "start_days": -30})", true},
        {"not yet valid", R"({"start_days": 2})", true},
        {"never expires", R"({"days": )" + std::to_string(untilYear9999) + "}", false},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(mApi->set_client_cert_and_move_key("", "", "Falk"), 0) << c.name;
        const auto sent = Requests()->size();
        Script(c.answer);
        ClearLog();
        ASSERT_TRUE(Start()) << c.name;
        Register();
        ASSERT_EQ(InstalledCommonName(), kVin + ":C003") << c.name;
        Clamp(false);
        Clamp(true);
        if (c.renewed) {
            ASSERT_TRUE(WaitLogged("KelvardFsm: EndCertificateUpdate The FALK Certificate was successfully updated", 2))
                << c.name;
            ASSERT_EQ(Requests()->size(), sent + 2) << c.name;
            EXPECT_EQ(Field(Request(static_cast<unsigned>(sent + 1)), "activation_reason"), "7") << c.name;
        } else {
            ASSERT_TRUE(WaitLogged("KelvardFsm: No FALK certificate update needed.")) << c.name;
            EXPECT_EQ(Requests()->size(), sent + 1) << c.name;
        }
        EXPECT_EQ(CountContaining("KelvardFsm: Invalid FALK certificate."), 0) << c.name;
        EXPECT_EQ(CountContaining("KelvardFsm: The FALK Certificate was deleted successfully"), 0) << c.name;
        ASSERT_TRUE(Terminate()) << c.name;
    }
}

// A factory reset deletes the installed certificate and names itself as the
// reason once; an installed certificate of another VIN is set aside and
// renewed as a certificate update, and gone once the new one is installed.
TEST_F(KelvardE2ETest, FactoryResetIsTheReasonOnceAndACertificateOfAnotherVinIsReplaced) {
    ASSERT_TRUE(Start(true));
    ASSERT_TRUE(WaitLogged("KelvardFsm: Kelvard waiting for a trigger"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "KelvardFsm: Kelvard Factory Reset"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "KelvardFsm: The FALK Certificate was deleted successfully"));
    Register();
    EXPECT_EQ(Field(Request(0), "activation_reason"), "4");
    ASSERT_TRUE(Terminate());
    // Installed by hand: a pair and a chain for another VIN.
    ASSERT_EQ(mApi->generate_private_key("Falk_CSR"), 0);
    const auto csr = mApi->generate_csr("WVWZZZ1JZ3W999999:C003", "Falk_CSR");
    ASSERT_EQ(mApi->set_client_cert_and_move_key(TestPki::Get().SignCsr(std::string(csr.begin(), csr.end())),
                                                 "Falk_CSR", "Falk"),
              0);
    ClearLog();
    ASSERT_TRUE(Start());
    Register();
    EXPECT_EQ(Field(Request(1), "activation_reason"), "3");
    EXPECT_TRUE(Logged(LogLevel::kInfo, "KelvardFsm: Invalid FALK certificate."));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "KelvardFsm: The FALK Certificate was set aside"));
    EXPECT_EQ(CountContaining("KelvardFsm: The FALK Certificate was deleted successfully"), 0);
    EXPECT_EQ(InstalledCommonName(), kVin + ":C003");
    EXPECT_FALSE(std::filesystem::exists(mTemp.Path() + "/secvault/stores/Falk/keys/Falk_OLD.key"));
}

// An entry of the crypto service's store that a check needs but cannot
// read (replaced by a directory, torn, or refused by the service) makes no
// verdict: the installed certificate and key pair stay, nothing is sent,
// and with the entry back the next clamp cycle finds the same certificate
// good.
TEST_F(KelvardE2ETest, EntryTheCheckCannotReadKeepsTheInstalledCertificateAndKeyPair) {
    const std::string store = mTemp.Path() + "/secvault";
    const std::string root = store + "/quarn/certs/PRODUCT_PKI_ROOT_CERT.crt";
    const std::string key = store + "/stores/Falk/keys/Falk.key";
    const std::string chain = store + "/stores/Falk/keys/Falk.crt";
    auto write = [](const std::string& path, const std::string& content) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        return static_cast<bool>(out.flush());
    };
    // What an entry held, put back in its place after the case.
    std::string saved;
    auto replaceByDirectory = [&](const std::string& path) {
        return [&, path] {
            saved = TestPki::ReadFile(path);
            return std::remove(path.c_str()) == 0 && mkdir(path.c_str(), 0700) == 0;
        };
    };
    auto tearToHalf = [&](const std::string& path) {
        return [&, path] {
            saved = TestPki::ReadFile(path);
            return !saved.empty() && write(path, saved.substr(0, saved.size() / 2));
        };
    };
    auto putBack = [&](const std::string& path) {
        return [&, path] {
            struct stat info {};
            if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && rmdir(path.c_str()) != 0) {
                return false;
            }
            return write(path, saved);
        };
    };
    auto refuse = [](crypto_testing::Operation operation, unsigned code) {
        return [operation, code] {
            crypto_testing::FailNext(operation, 1, static_cast<trelk::sec::crypto::common::CryptoResultCode>(code));
            return true;
        };
    };
    auto nothing = [] { return true; };
    struct Case {
        std::string name;
        std::function<bool()> spoil;
        std::function<bool()> restore;
        // The line that names what could not be read, and its error.
        std::string named;
    };
    const std::vector<Case> cases = {
        {"root certificate replaced by a directory", replaceByDirectory(root), putBack(root),
         "the root certificate bundle \"QUARN\" could not be read: error 8"},
        {"root certificate torn to half", tearToHalf(root), putBack(root),
         "the root certificate bundle \"QUARN\" could not be read: error 5"},
        {"key pair's public key refused", refuse(crypto_testing::Operation::kLoadPublicKey, 8), nothing,
         "the public key of \"Falk\" could not be read: error 8"},
        {"key pair torn to half", tearToHalf(key), putBack(key),
         "the public key of \"Falk\" could not be read: error 5"},
        {"installed certificate replaced by a directory", replaceByDirectory(chain), putBack(chain),
         "the certificate of \"Falk\" could not be read: error 8"},
        {"installed certificate torn to half", tearToHalf(chain), putBack(chain),
         "the certificate of \"Falk\" could not be read: error 5"},
        {"proof signature refused", refuse(crypto_testing::Operation::kSign, 8), nothing,
         "the proof signature of \"Falk\" could not be made: error 8"},
        // The public-key comparison stores the certificate as a scratch
        // entry: a full or read-only store refuses it.
        {"scratch entry of the comparison refused", refuse(crypto_testing::Operation::kStoreCertificate, 8), nothing,
         "the certificate's public key could not be compared"},
    };
    ASSERT_TRUE(Start());
    Register();
    for (const auto& c : cases) {
        const std::string installed = mApi->get_client_cert("Falk");
        const std::string publicKey = mApi->get_public_key("Falk");
        ASSERT_FALSE(installed.empty()) << c.name;
        const auto sent = Requests()->size();
        const int waiting = CountContaining("KelvardFsm: Kelvard waiting for a trigger");
        const int good = CountContaining("KelvardFsm: No FALK certificate update needed.");
        Clamp(false);
        ASSERT_TRUE(c.spoil()) << c.name;
        Clamp(true);
        ASSERT_TRUE(WaitLogged("KelvardFsm: Kelvard waiting for a trigger", waiting + 1)) << c.name;
        EXPECT_TRUE(Logged(LogLevel::kError, "CheckTrustStoreFalkValidity: check not made, the installed certificate "
                                             "is kept: " + c.named))
            << c.name;
        EXPECT_TRUE(Logged(LogLevel::kInfo, "KelvardFsm: The FALK certificate could not be checked, it is kept."))
            << c.name;
        ASSERT_TRUE(c.restore()) << c.name;
        EXPECT_EQ(mApi->get_client_cert("Falk"), installed) << c.name;
        EXPECT_EQ(mApi->get_public_key("Falk"), publicKey) << c.name;
        // With the entry back, the same certificate passes its check.
        Clamp(false);
        Clamp(true);
        ASSERT_TRUE(WaitLogged("KelvardFsm: Kelvard waiting for a trigger", waiting + 2)) << c.name;
        EXPECT_EQ(CountContaining("KelvardFsm: No FALK certificate update needed."), good + 1) << c.name;
        EXPECT_EQ(mApi->get_client_cert("Falk"), installed) << c.name;
        EXPECT_EQ(Requests()->size(), sent) << c.name;
    }
    EXPECT_EQ(CountContaining("KelvardFsm: Invalid FALK certificate."), 0);
    EXPECT_EQ(CountContaining("KelvardFsm: The FALK Certificate was deleted successfully"), 0);
}

// An entry of the installed pair that stays torn fails authentication for
// good: every clamp trigger keeps the pair and sends nothing, and a TLS
// alert renews it, the new pair taking the damaged one's place.
TEST_F(KelvardE2ETest, PairThatStaysTornIsKeptAtEachTriggerAndReplacedByATlsAlertRenewal) {
    kelvard_test::TlsAlertDaemon alerts("", "/tmp/tlsalert.ctl");
    ASSERT_TRUE(alerts.Ready());
    ASSERT_TRUE(Start());
    ASSERT_TRUE(alerts.WaitListening(1));
    Register();
    int kept = 0;
    int renewed = 1;
    for (const std::string entry : {"Falk.crt", "Falk.key"}) {
        const std::string path = mTemp.Path() + "/secvault/stores/Falk/keys/" + entry;
        const std::string whole = TestPki::ReadFile(path);
        ASSERT_FALSE(whole.empty()) << entry;
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << whole.substr(0, whole.size() / 2);
        }
        const auto sent = Requests()->size();
        for (int cycle = 1; cycle <= 2; ++cycle) {
            Clamp(false);
            Clamp(true);
            ASSERT_TRUE(WaitLogged("KelvardFsm: The FALK certificate could not be checked, it is kept.", ++kept))
                << entry << " " << cycle;
        }
        EXPECT_EQ(Requests()->size(), sent) << entry;
        alerts.Alert(kTokenOid, 44);
        ASSERT_TRUE(WaitLogged("KelvardFsm: EndCertificateUpdate The FALK Certificate", renewed + 1)) << entry;
        EXPECT_EQ(CountContaining("KelvardFsm: EndCertificateUpdate The FALK Certificate was successfully updated"),
                  ++renewed)
            << entry;
        EXPECT_EQ(Requests()->size(), sent + 1) << entry;
        const int good = CountContaining("KelvardFsm: No FALK certificate update needed.");
        const int waiting = CountContaining("KelvardFsm: Kelvard waiting for a trigger");
        Clamp(false);
        Clamp(true);
        ASSERT_TRUE(WaitLogged("KelvardFsm: Kelvard waiting for a trigger", waiting + 1)) << entry;
        EXPECT_EQ(CountContaining("KelvardFsm: No FALK certificate update needed."), good + 1) << entry;
    }
}

// A pair a verdict set aside whose key then stays torn cannot be put back:
// it must not block its replacement. The next clamp trigger finds nothing
// installed and registers, the new pair takes its place, and the trigger
// after that finds the new pair valid.
TEST_F(KelvardE2ETest, SetAsidePairThatStaysTornIsReplacedAtTheNextClampTrigger) {
    ASSERT_TRUE(Start());
    Register();
    ASSERT_EQ(mApi->set_aside_client_cert("Falk"), 0);
    const std::string path = mTemp.Path() + "/secvault/stores/Falk/keys/Falk_OLD.key";
    const std::string whole = TestPki::ReadFile(path);
    ASSERT_FALSE(whole.empty());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << whole.substr(0, whole.size() / 2);
    }
    Clamp(false);
    Clamp(true);
    ASSERT_TRUE(WaitLogged("KelvardFsm: EndCertificateUpdate The FALK Certificate", 2));
    EXPECT_EQ(CountContaining("KelvardFsm: EndCertificateUpdate The FALK Certificate was successfully updated"), 2);
    EXPECT_TRUE(Logged(LogLevel::kError,
                       "RestoreSetAsideKeyPair: the set-aside keypair is damaged, it stays aside for a new one: 5"));
    EXPECT_EQ(Requests()->size(), 2U);
    EXPECT_FALSE(std::filesystem::exists(path));
    const int waiting = CountContaining("KelvardFsm: Kelvard waiting for a trigger");
    Clamp(false);
    Clamp(true);
    ASSERT_TRUE(WaitLogged("KelvardFsm: Kelvard waiting for a trigger", waiting + 1));
    EXPECT_EQ(CountContaining("KelvardFsm: No FALK certificate update needed."), 1);
    EXPECT_EQ(CountContaining("KelvardFsm: The FALK certificate could not be checked, it is kept."), 0);
    EXPECT_EQ(Requests()->size(), 2U);
    EXPECT_FALSE(mApi->get_public_key("Falk").empty());
}

// The VIN check is a verdict too: the pair is set aside, not deleted, and
// not used again by the program's next starts while the VINs still differ
// (no check judges it then, and no registration replaces it); once they
// match again, the next check puts it back.
TEST_F(KelvardE2ETest, VinThatDiffersFromTheBaseCertificatesSetsTheCertificateAsideAcrossStartsAndSendsNothing) {
    ASSERT_TRUE(Start());
    Register();
    const std::string installed = mApi->get_client_cert("Falk");
    ASSERT_FALSE(installed.empty());
    ASSERT_TRUE(Terminate());
    mFactory.mVin = "WVWZZZ1JZ3W386753";
    for (int start = 0; start < 3; ++start) {
        ClearLog();
        // What the program's start does (the harness restarts in-process
        // with the initializer made once).
        { trelk::tee::impl::ClientCertInitializerAPIImpl processStart; }
        ASSERT_TRUE(Start());
        // Before any trigger: what every client of the store finds.
        if (start > 0) {
            EXPECT_EQ(mApi->get_client_cert("Falk"), "") << "start " << start;
        }
        Clamp(true);
        ASSERT_TRUE(WaitLogged("KelvardFsm: Precheck Failed!"));
        ASSERT_TRUE(WaitLogged("KelvardFsm: Kelvard waiting for a trigger", 2));
        EXPECT_EQ(mApi->get_client_cert("Falk"), "") << "start " << start;
        EXPECT_TRUE(Logged(LogLevel::kDebug, "KelvardFsm: Immobilizer VIN (WVWZZZ1JZ3W386753) and QUARN VIN (" +
                                                 kVin + ") do not match!"));
        if (start == 0) {
            EXPECT_TRUE(Logged(LogLevel::kInfo, "KelvardFsm: The FALK Certificate was set aside"));
        }
        EXPECT_EQ(CountContaining("KelvardFsm: The FALK Certificate was deleted successfully"), 0);
        ExpectVinsOnlyAtDebugLevel({kVin, "WVWZZZ1JZ3W386753"});
        ASSERT_TRUE(Terminate());
    }
    EXPECT_EQ(Requests()->size(), 1U);
    mFactory.mVin = kVin;
    ClearLog();
    { trelk::tee::impl::ClientCertInitializerAPIImpl processStart; }
    ASSERT_TRUE(Start());
    Clamp(true);
    ASSERT_TRUE(WaitLogged("KelvardFsm: No FALK certificate update needed."));
    EXPECT_EQ(mApi->get_client_cert("Falk"), installed);
    EXPECT_EQ(Requests()->size(), 1U);
}

// An accepted alert of the token-request use case forces a renewal with its
// operation; one while clamp 15 is off starts nothing, yet the clamp trigger
// that follows renews by force with the alert's operation.
TEST_F(KelvardE2ETest, TlsAlertForcesARenewalOncePerClampCycleAndAnIgnoredOneForcesTheNextClampTrigger) {
    kelvard_test::TlsAlertDaemon alerts("", "/tmp/tlsalert.ctl");
    ASSERT_TRUE(alerts.Ready());
    ASSERT_TRUE(Start());
    ASSERT_TRUE(alerts.WaitListening(1));
    Register();
    alerts.Alert("Pyrm-Other.Operation", 44);
    alerts.Alert(kTokenOid, 44);
    ASSERT_TRUE(WaitLogged("KelvardFsm: EndCertificateUpdate The FALK Certificate was successfully updated", 2));
    ASSERT_EQ(Requests()->size(), 2U);
    EXPECT_EQ(Field(Request(1), "activation_reason"), "1");
    EXPECT_EQ(Field(Request(1), "operation_type_id"), kTokenOid);
    EXPECT_TRUE(Logged(LogLevel::kDebug, "KelvardFsm: Received TLS alert IGNORED for oid Pyrm-Other.Operation, code 44"));
    // An alert that starts nothing still marks the next clamp trigger as a
    // forced renewal with its operation: one already handled in this cycle,
    // and one while clamp 15 is off.
    auto expectForcedRenewal = [&](unsigned request) {
        ASSERT_TRUE(WaitLogged("KelvardFsm: EndCertificateUpdate The FALK Certificate was successfully updated",
                               static_cast<int>(request) + 1))
            << request;
        ASSERT_EQ(Requests()->size(), request + 1);
        EXPECT_EQ(Field(Request(request), "activation_reason"), "1") << request;
        EXPECT_EQ(Field(Request(request), "operation_type_id"), kTokenOid) << request;
        EXPECT_EQ(CountContaining("KelvardFsm: Certificate Update started, type = 1"), static_cast<int>(request))
            << request;
    };
    alerts.Alert(kTokenOid, 51);
    ASSERT_TRUE(WaitLogged("KelvardFsm: TLS Alert ignored, already handled once"));
    Clamp(false);
    Clamp(true);
    expectForcedRenewal(2);
    Clamp(false);
    alerts.Alert(kTokenOid, 200);
    ASSERT_TRUE(WaitLogged("KelvardFsm: TLS Alert ignored, because CLAMP15 is OFF"));
    EXPECT_EQ(Requests()->size(), 3U);
    Clamp(true);
    expectForcedRenewal(3);
    EXPECT_EQ(CountContaining("KelvardFsm: No FALK certificate update needed."), 0);
    // The update ended and took the alert with it: the next trigger checks.
    Clamp(false);
    Clamp(true);
    ASSERT_TRUE(WaitLogged("KelvardFsm: No FALK certificate update needed."));
    EXPECT_EQ(Requests()->size(), 4U);
}

// A pair a verdict set aside that the forced update of a TLS alert finds
// broken again stays aside, though that path sets nothing aside itself:
// the request goes out, the backend refuses it, and no broken pair is in
// use meanwhile.
TEST_F(KelvardE2ETest, BrokenPairFoundAgainByTheForcedUpdateStaysAsideWhenTheBackendRefuses) {
    kelvard_test::TlsAlertDaemon alerts("", "/tmp/tlsalert.ctl");
    ASSERT_TRUE(alerts.Ready());
    ASSERT_TRUE(Start());
    ASSERT_TRUE(alerts.WaitListening(1));
    Register();
    // A pair whose chain leads to another root, set aside as a verdict does.
    ASSERT_EQ(mApi->generate_private_key("Falk_CSR"), 0);
    const auto csr = mApi->generate_csr(kVin + ":C003", "Falk_CSR");
    const std::string broken =
        TestPki::Get().SignCsr(std::string(csr.begin(), csr.end()), 730, 0, "", "otherroot");
    ASSERT_EQ(mApi->set_client_cert_and_move_key(broken, "Falk_CSR", "Falk"), 0);
    ASSERT_EQ(mApi->set_aside_client_cert("Falk"), 0);
    Script(R"({"error": {"code": 7, "description": "denied", "transaction_id": "t-1"}, "status": 403})");
    alerts.Alert(kTokenOid, 44);
    ASSERT_TRUE(WaitLogged("KelvardFsm: EndCertificateUpdate The FALK Certificate update failed!"));
    ASSERT_EQ(Requests()->size(), 2U);
    EXPECT_EQ(Field(Request(1), "activation_reason"), "1");
    EXPECT_EQ(mApi->get_client_cert("Falk"), "");
    EXPECT_TRUE(std::filesystem::exists(mTemp.Path() + "/secvault/stores/Falk/keys/Falk_OLD.key"));
}

TEST_F(KelvardE2ETest, ExchangeFailuresAreRetriedAndABackendErrorIsNot) {
    Script(R"({"oversize": 1048576}, {"status": 200, "body_hex": ""}, {})");
    ASSERT_TRUE(Start());
    Register();
    ASSERT_EQ(Requests()->size(), 3U);
    EXPECT_EQ(CountContaining("KelvardFsm: Backend connection failed, retrying..."), 2);
    EXPECT_EQ(CountContaining("KelvardFsm: Retrying in 5 seconds..."), 2);
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(Field(Request(i), "activation_reason"), "0") << i;
    }
    // A GenericError ends the update at once, and so does a certificate
    // that fails its check; neither is retried nor installed.
    ASSERT_TRUE(Terminate());
    ASSERT_EQ(mApi->set_client_cert_and_move_key("", "", "Falk"), 0);
    ClearLog();
    Script(R"({"error": {"code": 7, "description": "denied", "transaction_id": "t-1"}, "status": 403}, )"
           R"({"cn": "WVWZZZ1JZ3W000000:C003"})");
    ASSERT_TRUE(Start());
    Clamp(true);
    ASSERT_TRUE(WaitLogged("KelvardFsm: EndCertificateUpdate The FALK Certificate update failed!"));
    EXPECT_EQ(Requests()->size(), 4U);
    EXPECT_EQ(CountContaining("GenericError received!"), 1);
    EXPECT_EQ(CountContaining("ErrorCode: 7"), 1);
    Clamp(false);
    Clamp(true);
    ASSERT_TRUE(WaitLogged("KelvardFsm: EndCertificateUpdate The FALK Certificate update failed!", 2));
    EXPECT_EQ(Requests()->size(), 5U);
    EXPECT_TRUE(Logged(LogLevel::kError, "KelvardFsm: Checking the FALK Certificate failed!"));
    EXPECT_EQ(CountContaining("Retrying in"), 0);
    EXPECT_EQ(mApi->get_client_cert("Falk"), "");
}

TEST_F(KelvardE2ETest, TenthFailureEndsTheUpdate) {
    std::string answers;
    for (int i = 0; i < 10; ++i) {
        answers += std::string(i ? ", " : "") + R"({"status": 200, "body_hex": ""})";
    }
    Script(answers);
    ASSERT_TRUE(Start());
    Clamp(true);
    ASSERT_TRUE(WaitLogged("KelvardFsm: Retry limit exceeded. Stopping..."));
    EXPECT_EQ(Requests()->size(), 10U);
    EXPECT_EQ(CountContaining("KelvardFsm: Retrying in 5 seconds..."), 2);
    EXPECT_EQ(CountContaining("KelvardFsm: Retrying in 300 seconds..."), 4);
    EXPECT_EQ(CountContaining("KelvardFsm: Retrying in 900 seconds..."), 3);
    ASSERT_TRUE(WaitLogged("KelvardFsm: EndCertificateUpdate The FALK Certificate update failed!"));
}

// A clock that is not set yet defers the decision, which is asked again
// every 10 seconds (10 ms here) until the clock is set, and then runs once.
TEST_F(KelvardE2ETest, SystemTimeNotSetDefersTheDecisionUntilItIsSet) {
    mFactory.mUnsetTimeAnswers = 3;
    ASSERT_TRUE(Start());
    Register();
    EXPECT_EQ(CountContaining("KelvardFsm: FsmStateWaitVin: System time is not set. Retrying in 10 seconds..."), 3);
    EXPECT_EQ(CountContaining("KelvardFsm: FALK certificate update needed."), 1);
    EXPECT_EQ(Requests()->size(), 1U);
}

// An invocation URL that failed or does not parse ends the trigger without
// a request; the next trigger asks for the URL again. The failure is one of
// the daemon's failure statuses: a status byte the protocol does not know
// makes the connector drop the link instead, and the request then ends only
// by its time-out, after reconnections whose number depends on the machine.
TEST_F(KelvardE2ETest, UrlThatFailedOrDoesNotParseEndsTheTriggerAndTheNextOneAsksAgain) {
    const std::string oid = "Pyrm-GenerateFALKCert-C003.COSendCSR";
    const std::string good = "http://127.0.0.1:8443/register";
    struct Case {
        std::string name;
        std::string config;
        std::vector<kelvard_test::LogLine> lines;
    };
    const std::vector<Case> cases = {
        {"failed answer", R"({"url_status": {")" + oid + R"(": 5}})",
         {{LogLevel::kError, "KelvardFsm: Error received for the URL!"},
          {LogLevel::kInfo, "ZORP URL: ''"},
          {LogLevel::kError, "KelvardFsm: No URL available"}}},
        {"no scheme", R"({"urls": {")" + oid + R"(": "127.0.0.1:8443/register"}})",
         {{LogLevel::kError, "URL parsing failed! Protocol not found!"},
          {LogLevel::kError, "KelvardFsm: Invalid ZORP URL: '127.0.0.1:8443/register'"}}},
        {"port out of range", R"({"urls": {")" + oid + R"(": "http://127.0.0.1:70000/register"}})",
         {{LogLevel::kError, "Invalid port number: '70000'"},
          {LogLevel::kError, "KelvardFsm: Invalid ZORP URL: 'http://127.0.0.1:70000/register'"}}},
    };
    for (const auto& c : cases) {
        const auto sent = Requests()->size();
        mSc->Control().Ok(R"({"cmd": "config", )" + c.config.substr(1));
        ClearLog();
        ASSERT_TRUE(Start()) << c.name;
        ASSERT_TRUE(WaitLogged("KelvardFsm: Kelvard waiting for a trigger")) << c.name;
        Clamp(true);
        ASSERT_TRUE(WaitLogged(c.lines.back().text)) << c.name;
        ASSERT_TRUE(WaitLogged("KelvardFsm: Kelvard waiting for a trigger", 2)) << c.name;
        for (const auto& line : c.lines) {
            EXPECT_TRUE(Logged(line.level, line.text)) << c.name << ": " << line.text;
        }
        EXPECT_EQ(CountContaining("KelvardFsm: Requesting VIN"), 0) << c.name;
        mSc->Control().Ok(R"({"cmd": "config", "urls": {")" + oid + R"(": ")" + good + R"("}, "url_status": {")" +
                          oid + R"(": 1}})");
        Clamp(false);
        Register();
        EXPECT_EQ(CountContaining("Get ZORP URL"), 2) << c.name;
        EXPECT_EQ(Requests()->size(), sent + 1) << c.name;
        ASSERT_TRUE(Terminate()) << c.name;
        ASSERT_EQ(mApi->set_client_cert_and_move_key("", "", "Falk"), 0);
    }
}

// With the use case's connection neither on demand nor connected, the
// download waits, without a time limit, for the connector report that
// brings one of the two. The daemon's states 2, 3 and 4 are the connector's
// disconnected, on demand and connected; any other is not available.
TEST_F(KelvardE2ETest, DownloadWaitsForAUsableConnectionStateAndStartsWithTheReportThatBringsIt) {
    mSc->Control().Ok(R"({"cmd": "config", "initial_connection_state": 2})");
    ASSERT_TRUE(Start());
    Clamp(true);
    ASSERT_TRUE(WaitLogged("KelvardFsm: Certificate Download is waiting for correct Connection state..."));
    auto push = [&](int state) {
        mSc->Control().Ok(R"({"cmd": "push_connection", "transaction_type": "Pyrm-GenerateFALKCert-C003", )"
                          R"("status": 1, "state": )" + std::to_string(state) + "}");
    };
    push(0);
    ASSERT_TRUE(WaitLogged("KelvardFsm: Certificate Download is waiting for correct Connection state...", 2));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "KelvardFsm: Connection State changed to NotAvailable"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "KelvardFsm: Connection State changed to Disconnected"));
    EXPECT_EQ(Requests()->size(), 0U);
    push(3);
    ASSERT_TRUE(WaitLogged("KelvardFsm: EndCertificateUpdate The FALK Certificate was successfully updated"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "KelvardFsm: Connection State changed to Ondemand"));
    EXPECT_EQ(CountContaining("KelvardFsm: Certificate Download is waiting for correct Connection state..."), 2);
    EXPECT_EQ(Requests()->size(), 1U);
}

// A second answer to one VIN query, and a query that is never answered,
// neither stop the machine: it goes on registering.
TEST_F(KelvardE2ETest, StrayVinAnswerIsDroppedAndAnUnansweredQueryEndsAtItsBound) {
    mFactory.mAnswers = 2;
    ASSERT_TRUE(Start());
    Register();
    ASSERT_TRUE(WaitLogged("KelvardFsm: Unknown event 11"));
    ASSERT_TRUE(Terminate());
    mFactory.mAnswers = 1;
    mFactory.mSilent = true;
    mFactory.mBoundDivisor = 10;
    ClearLog();
    ASSERT_TRUE(Start());
    Clamp(true);
    ASSERT_TRUE(WaitLogged("KelvardFsm: No VIN answer from the Immobilizer Service."));
    ASSERT_TRUE(WaitLogged("KelvardFsm: Kelvard waiting for a trigger", 2));
    // The immobilizer lost while the answer is awaited: back to waiting.
    Clamp(false);
    Clamp(true);
    ASSERT_TRUE(WaitLogged("KelvardFsm: Requesting VIN from the Immobilizer Service.", 2));
    mFactory.mImmobilizer->mCb.ImmobilizerConnectionStateChangeCb(false);
    ASSERT_TRUE(WaitLogged("KelvardFsm: Immobilizer Service lost while waiting for the VIN."));
    ASSERT_TRUE(WaitLogged("KelvardFsm: Kelvard waiting for a trigger", 3));
}

// SIGTERM ends the program promptly with success from every state it can
// wait in.
TEST_F(KelvardE2ETest, SigtermInEveryStateEndsDispatchingWithSuccess) {
    struct Case {
        std::string state;
        std::function<void()> arrange;
        std::string waitFor;
    };
    const std::vector<Case> cases = {
        {"FsmStateWaitTrigger", [] {}, "KelvardFsm: Kelvard waiting for a trigger"},
        {"FsmStateWaitCorvane",
         [&] { mSc->Control().Ok(R"({"cmd": "config", "auto_answer": false})"); },
         "Get ZORP URL"},
        {"FsmStateCheckServices", [&] { mFactory.mConnectAtInit = false; },
         "KelvardFsm: ServiceStatusCheck: Immobilizer service is not available"},
        {"FsmStateWaitVin", [&] { mFactory.mSilent = true; }, "KelvardFsm: State transition to FsmStateWaitVin"},
        {"FsmStateDownloadCertificate", [&] { Script(R"({"stall": true})"); },
         "BackendRequestHandler: The Payload was sent successfully."},
        {"FsmRetryProcedure",
         [&] {
             mFactory.mDivisor = 1;
             Script(R"({"status": 200, "body_hex": ""})");
         },
         "KelvardFsm: Retrying in 5 seconds..."},
        {"FsmStateCheckAndStoreFalk", [&] { mFactory.mDivisor = 1; },
         "KelvardFsm: Delay FALK validation by 3 seconds..."},
        {"StartCertificateUpdate",
         [&] {
             mFactory.mDivisor = 1;
             diag_fake::SetSendFixedOnSubscribe(false);
         },
         "KelvardFsm: ECU capabilities not available, hardwareVersion: ''"},
    };
    for (const auto& c : cases) {
        mFactory = TestFactory();
        diag_fake::Reset();
        mSc->Control().Ok(R"({"cmd": "config", "auto_answer": true})");
        c.arrange();
        ClearLog();
        ASSERT_TRUE(Start()) << c.state;
        if (c.state != "FsmStateWaitTrigger") {
            ASSERT_TRUE(WaitLogged("KelvardFsm: Kelvard waiting for a trigger")) << c.state;
            Clamp(true);
        }
        ASSERT_TRUE(WaitLogged(c.waitFor)) << c.state;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(Terminate()) << c.state;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.state;
        EXPECT_TRUE(mDispatchResult) << c.state;
        EXPECT_EQ(CountContaining("KelvardFsm: Kelvard Terminated."), 1) << c.state;
        EXPECT_EQ(CountContaining("KelvardFsm: Kelvard stopped itself"), 0) << c.state;
    }
}

// The program never registers for state requests: a prepare-shutdown finds
// no client, and the machine goes on working.
TEST_F(KelvardE2ETest, StateRequestsFindNoClientAndChangeNothing) {
    ara::stm::capture::Reset();
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitLogged("KelvardFsm: Kelvard waiting for a trigger"));
    EXPECT_EQ(ara::stm::capture::RequestState("kelvard", "kPrepSD"), 0U);
    EXPECT_EQ(ara::stm::capture::RequestState("kelvard", "kOn"), 0U);
    EXPECT_EQ(ara::stm::capture::LiveClients(), 0);
    Register();
}

// A rejected session stops the machine; the program then ends with a
// failure instead of idling on as healthy.
TEST_F(KelvardE2ETest, RejectedSessionEndsDispatchingWithAFailure) {
    mWenra->Control().Ok(R"({"cmd": "script", "answers": [{"status": 1}]})");
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitEnded());
    EXPECT_FALSE(mDispatchResult);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "KelvardFsm: Corv-Connector: Rejected"));
    EXPECT_TRUE(Logged(LogLevel::kError, "KelvardFsm: Kelvard stopped itself, ending the program"));
    // A machine that stopped itself does nothing more: it is not healthy.
    EXPECT_EQ(mHealthAfterEnd, 1);
}

}  // namespace
}  // namespace kelvard
