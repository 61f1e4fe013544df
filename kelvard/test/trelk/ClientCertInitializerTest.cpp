#include "trelk/tee/ClientCertInitializerAPIImpl.h"

#include "kelvard/CertificateDecisions.h"
#include "kelvard/Hsm.h"
#include "kelvard/X509ValidatorIf.h"

#include "support/KelvardTestSupport.h"
#include "support/TestPki.h"
#include "trelk/sec/crypto/testing.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace trelk {
namespace tee {
namespace {

using ara::log::LogLevel;
using secvault_test::TestPki;
using sec::crypto::testing::Operation;
namespace testing = sec::crypto::testing;

const std::string kVin = "WVWZZZ1JZ3W386752";

std::string Text(const std::vector<unsigned char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

class ClientCertInitializerTest : public kelvard_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        testing::SetStorageDirectory(mTemp.Path());
        testing::Reset();
        ASSERT_TRUE(testing::SeedQuarnCertificate("PRODUCT_PKI_ROOT_CERT", TestPki::Get().Pem("root")));
        ASSERT_TRUE(testing::SeedQuarnKeyPair("ECU_BASE_CERT", TestPki::Get().Key("base"), TestPki::Get().Chain("base")));
        mApi = ClientCertInitializerAPI::get_instance();
        ClearLog();
    }
    void TearDown() override {
        testing::Reset();
        if (mStore) {
            mStore.reset();
            sec::crypto::cleanupCryptoLib();
        }
        LoggedTest::TearDown();
    }
    // A key pair "Falk_CSR" and the chain a CA issued for its CSR.
    std::string NewPendingPair(const std::string& cn = kVin) {
        EXPECT_EQ(mApi->generate_private_key("Falk_CSR"), 0);
        const std::string csr = Text(mApi->generate_csr(cn, "Falk_CSR"));
        EXPECT_FALSE(csr.empty());
        return TestPki::Get().SignCsr(csr);
    }
    // A new pair with its chain installed as the client certificate.
    std::string Install() {
        const std::string chain = NewPendingPair();
        EXPECT_EQ(mApi->set_client_cert_and_move_key(chain, "Falk_CSR", "Falk"), 0);
        return chain;
    }
    // The client store itself, beside the initializer.
    sec::crypto::store::ITrustStore& Store() {
        if (!mStore) {
            auto provider = sec::crypto::initCryptoLib().getObject();
            mStore = provider->createTrustStoreManager().getObject()->getTrustStore("Falk").getObject();
        }
        return *mStore;
    }
    bool SetAsideFree() { return Store().isKeyIdFree(*Store().makeKeyId("Falk_OLD").getObject()).getObject(); }
    bool InstallationRecorded() {
        return Store().getValueBlobSize(impl::ClientCertInitializerAPIImpl::kInstallationRecord).getObject() != 0;
    }
    // What a start finds installed: the chain of "Falk" read by a new
    // initializer, as the next run of the program reads it.
    std::string InstalledAfterRestart() {
        impl::ClientCertInitializerAPIImpl restarted;
        return restarted.get_client_cert("Falk");
    }
    // Installs the pending pair's chain in a child process that is killed
    // in the crypto service's call of the operation after `skip` calls of
    // it have gone through.
    void InstallKilledAt(const std::string& chain, Operation operation, unsigned skip) {
        // Not stalled: the installation passed the call.
        ASSERT_TRUE(KilledAt(operation, skip, [&] { mApi->set_client_cert_and_move_key(chain, "Falk_CSR", "Falk"); }));
    }
    // Runs work in a child process that is killed in the crypto service's
    // call of the operation after `skip` calls of it have gone through.
    // False when the work ended without reaching that call.
    bool KilledAt(Operation operation, unsigned skip, const std::function<void()>& work) {
        const auto child = testing::RunUntilStalled(operation, skip, work);
        EXPECT_GT(child.pid, 0);
        if (child.pid <= 0) {
            return false;
        }
        kill(child.pid, SIGKILL);
        int status = 0;
        EXPECT_EQ(waitpid(child.pid, &status, 0), child.pid);
        EXPECT_EQ(WIFSIGNALED(status), child.stalled) << child.said;
        return child.stalled;
    }
    // Runs work in a child process that the crypto service kills after the
    // file step of its key pair moves (counted over every move); false
    // when the work ended before that step.
    bool KilledAfterMoveStep(unsigned step, const std::function<void()>& work) {
        const pid_t child = fork();
        if (child == 0) {
            testing::KillAfterMoveStep(step);
            work();
            _exit(0);
        }
        EXPECT_GT(child, 0);
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    // The crypto service works from now on in `to`, a copy of `from`.
    void UseCopyOf(const std::string& from, const std::string& to) {
        std::filesystem::remove_all(to);
        std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
        testing::SetStorageDirectory(to);
    }
    // The files of the client store, which a sweep saves once arranged and
    // copies back before each of its cuts; the rest of the crypto
    // service's directory (its key, the QUARN store) no cut changes.
    std::string ClientStore() const { return mTemp.Path() + "/stores/Falk"; }
    static void CopyOver(const std::string& from, const std::string& to) {
        std::filesystem::remove_all(to);
        std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
    }

    lumo_test::TempDirectory mTemp{"client-cert"};
    std::shared_ptr<ClientCertInitializerAPI> mApi;
    std::shared_ptr<sec::crypto::store::ITrustStore> mStore;
};

TEST_F(ClientCertInitializerTest, KeyPairCsrAndInstalledChainMakeAWorkingClientCertificate) {
    EXPECT_EQ(ClientCertInitializerAPI::get_instance(), mApi);
    const std::string chain = NewPendingPair();
    const std::string pendingKey = mApi->get_public_key("Falk_CSR");
    ASSERT_FALSE(pendingKey.empty());
    ASSERT_EQ(mApi->set_client_cert_and_move_key(chain, "Falk_CSR", "Falk"), 0);
    EXPECT_EQ(mApi->get_client_cert("Falk"), chain);
    EXPECT_EQ(mApi->get_public_key("Falk"), pendingKey);
    EXPECT_EQ(mApi->get_public_key("Falk_CSR"), "");
    const auto signature = mApi->generate_signature("Falk", {'t', 'e', 's', 't'}, "EMSA1(SHA-256)");
    EXPECT_FALSE(signature.empty());
    EXPECT_EQ(mApi->get_root_cert_bundle("QUARN"), TestPki::Get().Pem("root"));
    EXPECT_EQ(mApi->get_client_cert("BASE"), TestPki::Get().Chain("base"));
    EXPECT_EQ(mApi->get_quarn_vin(), "");
}

TEST_F(ClientCertInitializerTest, NamesOutsideEachOperationsOwnAreRefusedWithTheirLine) {
    // The start (the first instance's, in SetUp) looks at the store's ids.
    const auto idsAtStart = testing::CallCount(Operation::kMakeKeyId);
    struct Case {
        std::function<std::string()> call;
        std::string line;
    };
    const std::vector<Case> cases = {
        {[&] { return Text(mApi->generate_csr(kVin, "Falk")); }, "generate_csr: invalid certId"},
        {[&] { return mApi->get_public_key("BASE"); }, "get_public_key: invalid certId: BASE"},
        {[&] { return Text(mApi->generate_signature("Falk_CSR", {1}, "")); },
         "generate_signature: invalid certId: 'Falk_CSR'"},
        {[&] { return Text(mApi->generate_signature("Falk", {}, "")); }, "generate_signature: Content is empty"},
        {[&] { return mApi->get_root_cert_bundle("Falk"); }, "get_root_cert_bundle: invalid trustStoreId: 'Falk'"},
        {[&] { return mApi->get_root_cert_bundle("QUARNX"); }, "get_root_cert_bundle: invalid trustStoreId: 'QUARNX'"},
        {[&] { return mApi->get_client_cert("ECU_BASE_CERT"); }, "get_client_cert: invalid certId: 'ECU_BASE_CERT'"},
    };
    for (const Case& c : cases) {
        ClearLog();
        EXPECT_EQ(c.call(), "") << c.line;
        EXPECT_EQ(Texts(LogLevel::kError), std::vector<std::string>{c.line});
    }
    ClearLog();
    EXPECT_EQ(mApi->generate_private_key(""), 4);
    EXPECT_EQ(Texts(LogLevel::kError), std::vector<std::string>{"generate_private_key: invalid certId"});
    EXPECT_EQ(testing::CallCount(Operation::kMakeKeyId), idsAtStart);
}

TEST_F(ClientCertInitializerTest, ExistingPendingPairIsReplacedEvenWhenItsDeletionFails) {
    ASSERT_EQ(mApi->generate_private_key("Falk_CSR"), 0);
    const std::string first = mApi->get_public_key("Falk_CSR");
    testing::FailNext(Operation::kDeleteKeyPair, 1, 9);
    ClearLog();
    ASSERT_EQ(mApi->generate_private_key("Falk_CSR"), 0);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "generate_private_key: key ID already exists, deleting"));
    EXPECT_TRUE(Logged(LogLevel::kInfo, "generate_private_key: failed to delete existing keypair: 9"));
    EXPECT_NE(mApi->get_public_key("Falk_CSR"), first);
}

TEST_F(ClientCertInitializerTest, CryptoServiceCodesMapToTheInitializersCodes) {
    struct Case {
        std::uint8_t code;
        int result;
    };
    for (const Case& c : std::vector<Case>{{4, 4}, {9, 3}, {3, 3}, {14, 3}, {1, 5}, {13, 5}, {15, 5}, {200, 5}}) {
        testing::FailNext(Operation::kGenerateKeyPair, 1, c.code);
        EXPECT_EQ(mApi->generate_private_key("Falk_CSR"), c.result) << static_cast<int>(c.code);
    }
    testing::FailNext(Operation::kMakeKeyId, 1, 6);
    EXPECT_EQ(mApi->generate_private_key("Falk_CSR"), 3);
    EXPECT_TRUE(Logged(LogLevel::kError, "generate_private_key: makeKeyId failed: 6"));
    testing::ReturnNullNext(Operation::kMakeKeyId, 1);
    EXPECT_EQ(mApi->generate_private_key("Falk_CSR"), 5);
    EXPECT_TRUE(Logged(LogLevel::kError, "generate_private_key: keyHandle is null"));
    testing::FailNext(Operation::kGenerateCsr, 1, 8);
    EXPECT_TRUE(mApi->generate_csr(kVin, "Falk_CSR").empty());
    EXPECT_TRUE(Logged(LogLevel::kError, "generate_csr: failed to generate CSR: 8"));
}

TEST_F(ClientCertInitializerTest, EmptyChainRemovesTheClientPairAndOtherEmptiesAreRefused) {
    const std::string chain = NewPendingPair();
    ASSERT_EQ(mApi->set_client_cert_and_move_key(chain, "Falk_CSR", "Falk"), 0);
    EXPECT_EQ(mApi->set_client_cert_and_move_key("", "", "Falk"), 0);
    EXPECT_EQ(mApi->get_client_cert("Falk"), "");
    EXPECT_EQ(mApi->set_client_cert_and_move_key("", "", "Falk"), 0);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "DeleteKeyPair: no keypair to delete"));
    testing::FailNext(Operation::kDeleteKeyPair, 1, 9);
    EXPECT_EQ(mApi->set_client_cert_and_move_key("", "", "Falk"), 5);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "DeleteKeyPair: failed to delete keypair: 9"));
    ClearLog();
    EXPECT_EQ(mApi->set_client_cert_and_move_key(chain, "", "Falk"), 3);
    EXPECT_EQ(mApi->set_client_cert_and_move_key(chain, "Falk_CSR", ""), 3);
    EXPECT_EQ(Texts(LogLevel::kError), (std::vector<std::string>{"InstallCertificate: srcKeyId is empty",
                                                                 "InstallCertificate: destKeyId is empty"}));
}

// The working pair must survive a replacement that fails half-way.
TEST_F(ClientCertInitializerTest, FailedMoveKeepsTheInstalledPairAndALaterTryReplacesIt) {
    const std::string oldChain = NewPendingPair();
    ASSERT_EQ(mApi->set_client_cert_and_move_key(oldChain, "Falk_CSR", "Falk"), 0);
    const std::string oldKey = mApi->get_public_key("Falk");

    const std::string newChain = NewPendingPair();
    for (const unsigned skip : {0U, 1U}) {  // setting the old pair aside, or moving the new one in
        testing::FailLater(Operation::kMoveKeyPair, skip, 1, 8);
        ClearLog();
        EXPECT_EQ(mApi->set_client_cert_and_move_key(newChain, "Falk_CSR", "Falk"), 5) << skip;
        EXPECT_EQ(mApi->get_client_cert("Falk"), oldChain) << skip;
        EXPECT_EQ(mApi->get_public_key("Falk"), oldKey) << skip;
        EXPECT_FALSE(mApi->get_public_key("Falk_CSR").empty()) << skip;
        EXPECT_EQ(Texts(LogLevel::kError).size(), 1U) << skip;
    }
    ASSERT_EQ(mApi->set_client_cert_and_move_key(newChain, "Falk_CSR", "Falk"), 0);
    EXPECT_EQ(mApi->get_client_cert("Falk"), newChain);
    EXPECT_NE(mApi->get_public_key("Falk"), oldKey);
    EXPECT_EQ(mApi->get_public_key("Falk_OLD"), "");
}

// An installation killed at any step leaves, at the next start, the old
// pair or the new one installed, never none; and a deletion afterwards
// leaves none at the start after it.
TEST_F(ClientCertInitializerTest, InstallationKilledAtEachStepLeavesTheOldOrTheNewPairAtTheNextStart) {
    struct Case {
        std::string step;
        Operation operation;
        unsigned skip;
        bool newInstalled;
    };
    const std::vector<Case> cases = {
        {"recording the installation", Operation::kStoreValueBlob, 0, false},
        {"setting the old pair aside", Operation::kMoveKeyPair, 0, false},
        {"moving the new pair in", Operation::kMoveKeyPair, 1, false},
        {"clearing the record", Operation::kDeleteValueBlob, 0, true},
        {"deleting the old pair", Operation::kDeleteKeyPair, 1, true},
    };
    for (const Case& c : cases) {
        const std::string oldChain = Install();
        const std::string newChain = NewPendingPair();
        InstallKilledAt(newChain, c.operation, c.skip);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        ClearLog();
        EXPECT_EQ(InstalledAfterRestart(), c.newInstalled ? newChain : oldChain) << c.step;
        EXPECT_EQ(Texts(LogLevel::kError), std::vector<std::string>{}) << c.step;
        EXPECT_EQ(CountContaining("RestoreSetAsideKeyPair: the set-aside keypair was put back in place"),
                  c.step == "moving the new pair in" ? 1 : 0)
            << c.step;
        EXPECT_FALSE(InstallationRecorded()) << c.step;

        EXPECT_EQ(mApi->set_client_cert_and_move_key("", "", "Falk"), 0) << c.step;
        EXPECT_TRUE(SetAsideFree()) << c.step;
        EXPECT_EQ(InstalledAfterRestart(), "") << c.step;
    }
}

// The pair an installation set aside is an older certificate once the
// installation has finished: a deletion takes it along, and nothing comes
// back at the next start, also when a step of the deletion fails.
TEST_F(ClientCertInitializerTest, DeletedCertificateDoesNotComeBackAtTheNextStart) {
    struct Case {
        std::string name;
        std::function<void()> arrange;  // leaves a pair set aside
        unsigned deletionFailsAtDelete;  // 0: none fails; n: the n-th deleteKeyPair of the deletion
        int result;
    };
    const auto lastDeleteOfAnInstallationFailed = [this] {
        Install();
        const std::string chain = NewPendingPair();
        testing::FailLater(Operation::kDeleteKeyPair, 1, 1);
        EXPECT_EQ(mApi->set_client_cert_and_move_key(chain, "Falk_CSR", "Falk"), 0);
        EXPECT_TRUE(Logged(LogLevel::kError, "InstallCertificate: deleting the previous keypair failed: 99"));
        EXPECT_EQ(mApi->get_client_cert("Falk"), chain);
    };
    const std::vector<Case> cases = {
        {"last delete of an installation failed", lastDeleteOfAnInstallationFailed, 0, 0},
        {"the same, and the deletion cannot remove the set-aside pair", lastDeleteOfAnInstallationFailed, 2, 5},
        // The put-back of an installation killed between its moves failed
        // at the start: still recorded, nothing installed.
        {"a put-back that failed",
         [this] {
             Install();
             InstallKilledAt(NewPendingPair(), Operation::kMoveKeyPair, 1);
             testing::FailNext(Operation::kMoveKeyPair, 1);
             EXPECT_EQ(InstalledAfterRestart(), "");
             EXPECT_TRUE(Logged(LogLevel::kError, "RestoreSetAsideKeyPair: moving the set-aside keypair back failed: 99"));
             EXPECT_TRUE(InstallationRecorded());
         },
         2, 5},
    };
    for (const Case& c : cases) {
        ClearLog();
        c.arrange();
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        ASSERT_FALSE(SetAsideFree()) << c.name;
        testing::Reset();
        if (c.deletionFailsAtDelete != 0) {
            testing::FailLater(Operation::kDeleteKeyPair, c.deletionFailsAtDelete - 1, 1);
        }
        ClearLog();
        EXPECT_EQ(mApi->set_client_cert_and_move_key("", "", "Falk"), c.result) << c.name;
        EXPECT_EQ(SetAsideFree(), c.result == 0) << c.name;
        if (c.result != 0) {
            EXPECT_TRUE(Logged(LogLevel::kError, "ClearClientCertStore: deleting the set-aside keypair failed: 99"))
                << c.name;
        }
        EXPECT_FALSE(InstallationRecorded()) << c.name;
        ClearLog();
        EXPECT_EQ(InstalledAfterRestart(), "") << c.name;
        EXPECT_EQ(CountContaining("RestoreSetAsideKeyPair"), 0) << c.name;
        // Clean for the next case.
        EXPECT_EQ(mApi->set_client_cert_and_move_key("", "", "Falk"), 0) << c.name;
    }
}

// A deletion, then the next installation, each cut short at each of its
// steps (the step fails, or the process is killed there), then a start. A
// certificate that a deletion removed, or that a later one replaced, is
// never installed again; and the one that a start would find before the
// installation is lost only to the new one.
TEST_F(ClientCertInitializerTest, DeletionThenInstallationCutShortAnywhereKeepOlderPairsOutAndTheWorkingOneIn) {
    namespace fs = std::filesystem;
    struct Arranged {
        std::string working;  // installed, or set aside and owed a put-back
        std::string retired;  // replaced by the working one; empty when none
        std::string pending;  // the chain of the pair in "Falk_CSR"
    };
    struct Arrangement {
        std::string name;
        std::function<Arranged()> make;
    };
    const std::vector<Arrangement> arrangements = {
        {"an installation could not remove the pair it replaced",
         [this] {
             Arranged arranged;
             arranged.retired = Install();
             arranged.working = NewPendingPair();
             testing::FailLater(Operation::kDeleteKeyPair, 1, 1);
             EXPECT_EQ(mApi->set_client_cert_and_move_key(arranged.working, "Falk_CSR", "Falk"), 0);
             EXPECT_FALSE(SetAsideFree());
             arranged.pending = NewPendingPair();
             return arranged;
         }},
        // As after a start whose put-back failed.
        {"an installation killed between its moves set the working pair aside",
         [this] {
             Arranged arranged;
             arranged.working = Install();
             InstallKilledAt(NewPendingPair(), Operation::kMoveKeyPair, 1);
             EXPECT_TRUE(InstallationRecorded());
             EXPECT_EQ(mApi->get_client_cert("Falk"), "");
             arranged.pending = NewPendingPair();
             return arranged;
         }},
    };
    enum class Cut { kFails, kKilled };
    struct DeletionStep {
        std::string name;
        Operation operation;
        unsigned skip;
    };
    const std::vector<DeletionStep> deletionSteps = {
        {"clearing the record", Operation::kDeleteValueBlob, 0},
        {"deleting the installed pair", Operation::kDeleteKeyPair, 0},
        {"deleting the set-aside pair", Operation::kDeleteKeyPair, 1},
    };
    struct Deletion {
        std::string name;
        bool run;
        const DeletionStep* step;  // null: none is cut short
        Cut cut;
    };
    std::vector<Deletion> deletions = {{"none", false, nullptr, Cut::kFails},
                                       {"whole", true, nullptr, Cut::kFails}};
    for (const DeletionStep& step : deletionSteps) {
        deletions.push_back({step.name + " fails", true, &step, Cut::kFails});
        deletions.push_back({"killed at " + step.name, true, &step, Cut::kKilled});
    }
    // Steps of the installation are the calls it makes of these operations:
    // reads that may fail, and writes that may fail or be killed at.
    const std::map<Operation, std::string> reads = {{Operation::kGetValueBlobSize, "getValueBlobSize"},
                                                    {Operation::kIsKeyIdFree, "isKeyIdFree"}};
    const std::map<Operation, std::string> writes = {{Operation::kDeleteKeyPair, "deleteKeyPair"},
                                                     {Operation::kStoreValueBlob, "storeValueBlob"},
                                                     {Operation::kMoveKeyPair, "moveKeyPair"},
                                                     {Operation::kDeleteValueBlob, "deleteValueBlob"}};

    lumo_test::TempDirectory runs{"client-cert-runs"};
    const std::string initial = runs.Path() + "/initial";
    const std::string arrangedDir = runs.Path() + "/arranged";
    const std::string deletedDir = runs.Path() + "/deleted";
    const std::string runDir = runs.Path() + "/run";
    fs::copy(mTemp.Path(), initial, fs::copy_options::recursive);
    unsigned installations = 0;
    for (const Arrangement& arrangement : arrangements) {
        UseCopyOf(initial, arrangedDir);
        const Arranged arranged = arrangement.make();
        if (::testing::Test::HasFailure()) {
            return;
        }
        for (const Deletion& deletion : deletions) {
            const std::string where = arrangement.name + "; deletion: " + deletion.name;
            UseCopyOf(arrangedDir, deletedDir);
            testing::Reset();
            const auto deleteCertificate = [this] { return mApi->set_client_cert_and_move_key("", "", "Falk"); };
            int deleted = -1;
            if (deletion.step != nullptr && deletion.cut == Cut::kKilled) {
                ASSERT_TRUE(KilledAt(deletion.step->operation, deletion.step->skip, deleteCertificate)) << where;
                { impl::ClientCertInitializerAPIImpl restarted; }  // the start after the kill
            } else if (deletion.run) {
                if (deletion.step != nullptr) {
                    testing::FailLater(deletion.step->operation, deletion.step->skip, 1);
                }
                deleted = deleteCertificate();
                EXPECT_EQ(deleted != 0, deletion.step != nullptr) << where;
            }
            const auto name = [&arranged](const std::string& chain) -> std::string {
                if (chain.empty()) {
                    return "none";
                }
                return chain == arranged.working   ? "the working one"
                       : chain == arranged.retired ? "the replaced one"
                       : chain == arranged.pending ? "the new one"
                                                   : "another one";
            };
            // What a start finds now, read from a copy that it may change.
            UseCopyOf(deletedDir, runDir);
            const std::string before = name(InstalledAfterRestart());
            if (!deletion.run) {
                EXPECT_EQ(before, "the working one") << where;
            } else if (deleted == 0) {
                EXPECT_EQ(before, "none") << where;
            } else {
                EXPECT_TRUE(before == "the working one" || before == "none") << where << ": " << before;
            }

            // One installation, whole, then one cut short at each call of
            // each operation that the whole one makes.
            UseCopyOf(deletedDir, runDir);
            testing::Reset();
            EXPECT_EQ(mApi->set_client_cert_and_move_key(arranged.pending, "Falk_CSR", "Falk"), 0) << where;
            std::map<Operation, unsigned> calls;
            for (const auto* operations : {&reads, &writes}) {
                for (const auto& operation : *operations) {
                    calls[operation.first] = testing::CallCount(operation.first);
                }
            }
            EXPECT_EQ(name(InstalledAfterRestart()), "the new one") << where;
            for (const Cut cut : {Cut::kFails, Cut::kKilled}) {
                for (const auto* operations : {&reads, &writes}) {
                    if (cut == Cut::kKilled && operations == &reads) {
                        continue;  // killed there is killed at the next write
                    }
                    for (const auto& operation : *operations) {
                        for (unsigned skip = 0; skip < calls[operation.first]; ++skip) {
                            const std::string step = where + "; installation: " + operation.second + " " +
                                                     std::to_string(skip + 1) +
                                                     (cut == Cut::kFails ? " fails" : " killed");
                            UseCopyOf(deletedDir, runDir);
                            testing::Reset();
                            ++installations;
                            int installed = -1;
                            if (cut == Cut::kKilled) {
                                ASSERT_TRUE(KilledAt(operation.first, skip, [&] {
                                    mApi->set_client_cert_and_move_key(arranged.pending, "Falk_CSR", "Falk");
                                })) << step;
                            } else {
                                testing::FailLater(operation.first, skip, 1);
                                installed = mApi->set_client_cert_and_move_key(arranged.pending, "Falk_CSR", "Falk");
                            }
                            const std::string after = name(InstalledAfterRestart());
                            if (installed == 0) {
                                EXPECT_EQ(after, "the new one") << step;
                            } else if (installed > 0) {
                                EXPECT_EQ(after, before) << step;
                            } else {
                                EXPECT_TRUE(after == before || after == "the new one") << step << ": " << after;
                            }
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(installations, 100U);  // the table did run
    testing::SetStorageDirectory(mTemp.Path());
}

// A start on a store where nothing was ever installed, or where the first
// installation was cut short before it moved anything, moves nothing and
// finds nothing wrong.
TEST_F(ClientCertInitializerTest, StartWithNothingSetAsideMovesNothingAndLogsNoError) {
    testing::SetStorageDirectory(mTemp.Path() + "/new-vehicle");
    ASSERT_TRUE(testing::SeedQuarnCertificate("PRODUCT_PKI_ROOT_CERT", TestPki::Get().Pem("root")));
    for (const bool interrupted : {false, true}) {
        if (interrupted) {
            InstallKilledAt(NewPendingPair(), Operation::kMoveKeyPair, 0);
            ASSERT_TRUE(InstallationRecorded());
        }
        testing::Reset();
        ClearLog();
        { impl::ClientCertInitializerAPIImpl restarted; }
        EXPECT_TRUE(Store().isKeyIdFree(*Store().makeKeyId("Falk").getObject()).getObject()) << interrupted;
        EXPECT_EQ(testing::CallCount(Operation::kMoveKeyPair), 0U) << interrupted;
        EXPECT_EQ(Texts(LogLevel::kError), std::vector<std::string>{}) << interrupted;
        EXPECT_TRUE(Logged(LogLevel::kInfo, "ClientCertInitializerAPIImpl initialized succesfully.")) << interrupted;
        EXPECT_FALSE(InstallationRecorded()) << interrupted;
    }
    testing::SetStorageDirectory(mTemp.Path());
}

// Without the record of an unfinished installation a pair set aside stays
// where it is: with none installed (what a deletion that could not remove
// it leaves), and with one installed.
TEST_F(ClientCertInitializerTest, PairSetAsideWithoutAnUnfinishedInstallationIsNotPutBack) {
    const std::string chain = Install();
    auto installed = Store().makeKeyId("Falk").getObject();
    auto setAside = Store().makeKeyId("Falk_OLD").getObject();
    ASSERT_EQ(Store().moveKeyPair(*installed, *setAside), 0);
    ASSERT_EQ(mApi->get_client_cert("Falk"), "");
    ClearLog();
    EXPECT_EQ(InstalledAfterRestart(), "");
    EXPECT_FALSE(SetAsideFree());
    EXPECT_EQ(CountContaining("RestoreSetAsideKeyPair"), 0);

    ASSERT_EQ(Store().moveKeyPair(*setAside, *installed), 0);
    const std::string key = mApi->get_public_key("Falk");
    const std::uint8_t keyType = 2;
    ASSERT_EQ(Store().generateKeyPair(*setAside, keyType), 0);
    ClearLog();
    {
        impl::ClientCertInitializerAPIImpl restarted;
        EXPECT_EQ(restarted.get_client_cert("Falk"), chain);
        EXPECT_EQ(restarted.get_public_key("Falk"), key);
    }
    EXPECT_FALSE(SetAsideFree());
    EXPECT_EQ(CountContaining("RestoreSetAsideKeyPair"), 0);
}

// A record of an unfinished installation torn by a crash (0 bytes, cut
// before its authentication tag, or cut to its overhead) is still a record: the installation it
// records is finished or undone at the next start or installation, and the
// next checked certificate is installed.
TEST_F(ClientCertInitializerTest, TornInstallationRecordIsFinishedOrUndoneAndNeverBlocksTheNextInstallation) {
    struct Case {
        std::string name;
        bool setAside;  // the working pair set aside by a kill between the moves
        std::size_t size;  // of the torn record
    };
    const std::vector<Case> cases = {
        {"beside a working pair, empty", false, 0},
        {"beside a working pair, cut short", false, 20},
        {"the working pair set aside, empty", true, 0},
        // Its size then reads as nothing, as no record does.
        {"the working pair set aside, cut to its overhead", true, 32},
        {"beside a working pair, cut to its overhead", false, 32},
    };
    const std::string record = mTemp.Path() + "/stores/Falk/0.blob";
    for (const Case& c : cases) {
        EXPECT_EQ(mApi->set_client_cert_and_move_key("", "", "Falk"), 0) << c.name;
        const std::string working = Install();
        if (c.setAside) {
            InstallKilledAt(NewPendingPair(), Operation::kMoveKeyPair, 1);
            ASSERT_EQ(mApi->get_client_cert("Falk"), "") << c.name;
        }
        // What a crash while the record was written leaves in its place.
        std::ofstream(record, std::ios::binary | std::ios::trunc) << std::string(c.size, 'S');
        ASSERT_EQ(Store().readValueBlob(impl::ClientCertInitializerAPIImpl::kInstallationRecord).getResultCode(), 5)
            << c.name;
        testing::Reset();
        ClearLog();
        if (c.setAside) {
            EXPECT_EQ(InstalledAfterRestart(), working) << c.name;
            EXPECT_EQ(CountContaining("RestoreSetAsideKeyPair: the set-aside keypair was put back in place"), 1)
                << c.name;
        }
        const std::string next = NewPendingPair();
        EXPECT_EQ(mApi->set_client_cert_and_move_key(next, "Falk_CSR", "Falk"), 0) << c.name;
        EXPECT_EQ(mApi->get_client_cert("Falk"), next) << c.name;
        EXPECT_EQ(CountContaining("installation record failed"), 0) << c.name;
        EXPECT_FALSE(InstallationRecorded()) << c.name;
        EXPECT_TRUE(SetAsideFree()) << c.name;
    }
}

// One integrity error while the installed pair is set aside says nothing
// about the pair: the installation goes on with it set aside, and a move-in
// that fails then puts it back. Only a second integrity error replaces it.
TEST_F(ClientCertInitializerTest, OneOffIntegrityErrorBeforeAFailedMoveInKeepsTheInstalledPair) {
    const std::string working = Install();
    const std::string key = mApi->get_public_key("Falk");
    const std::string next = NewPendingPair();
    const std::string installedKey = mTemp.Path() + "/stores/Falk/keys/Falk.key";
    // The first move finds an integrity error once; the first move into a
    // free "Falk" (the new pair's) fails.
    testing::FailNext(Operation::kMoveKeyPair, 1, 5);
    bool moveInFailed = false;
    testing::ObserveCalls([&](Operation operation) {
        if (operation != Operation::kMoveKeyPair || moveInFailed || std::filesystem::exists(installedKey)) {
            return false;
        }
        moveInFailed = true;
        return true;
    });
    ClearLog();
    EXPECT_EQ(mApi->set_client_cert_and_move_key(next, "Falk_CSR", "Falk"), 5);
    testing::ObserveCalls(nullptr);
    EXPECT_TRUE(moveInFailed);
    EXPECT_EQ(mApi->get_client_cert("Falk"), working);
    EXPECT_EQ(mApi->get_public_key("Falk"), key);
    EXPECT_EQ(CountContaining("the installed keypair is damaged"), 0);
    EXPECT_EQ(InstalledAfterRestart(), working);

    // Damaged for good: both tries fail authentication, and the new pair
    // takes its place.
    testing::FailNext(Operation::kMoveKeyPair, 2, 5);
    ClearLog();
    EXPECT_EQ(mApi->set_client_cert_and_move_key(next, "Falk_CSR", "Falk"), 0);
    EXPECT_TRUE(Logged(LogLevel::kError, "InstallCertificate: the installed keypair is damaged, it is replaced: 5"));
    EXPECT_EQ(mApi->get_client_cert("Falk"), next);
}

// A verdict sets the installed pair aside instead of deleting it: a kill at
// any step of setting it aside, of putting it back, or of installing a new
// pair over it leaves the vehicle the old pair or the new one: installed
// at the next start, or set aside and put back by the next check, never
// none; and once a new pair is installed, the old one is gone for good.
TEST_F(ClientCertInitializerTest, SetAsidePutBackAndReplacementKilledAtEachStepLeaveEitherPair) {
    enum Stage { kSettingAside, kPuttingBack, kReplacing };
    struct Case {
        std::string step;
        Stage stage;
        Operation operation;
        unsigned skip;
        bool newInstalled;
    };
    const std::vector<Case> cases = {
        {"setting aside: deleting an older set-aside pair", kSettingAside, Operation::kDeleteKeyPair, 0, false},
        {"setting aside: recording", kSettingAside, Operation::kStoreValueBlob, 0, false},
        {"setting aside: the move", kSettingAside, Operation::kMoveKeyPair, 0, false},
        {"putting back: the move", kPuttingBack, Operation::kMoveKeyPair, 0, false},
        {"putting back: clearing the record", kPuttingBack, Operation::kDeleteValueBlob, 0, false},
        {"replacing: moving the new pair in", kReplacing, Operation::kMoveKeyPair, 0, false},
        {"replacing: clearing the record", kReplacing, Operation::kDeleteValueBlob, 0, true},
        {"replacing: deleting the old pair", kReplacing, Operation::kDeleteKeyPair, 0, true},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(mApi->set_client_cert_and_move_key("", "", "Falk"), 0) << c.step;
        const std::string oldChain = Install();
        if (c.stage == kSettingAside) {
            ASSERT_TRUE(KilledAt(c.operation, c.skip, [&] { mApi->set_aside_client_cert("Falk"); })) << c.step;
        } else {
            ASSERT_EQ(mApi->set_aside_client_cert("Falk"), 0) << c.step;
            ASSERT_EQ(mApi->get_client_cert("Falk"), "") << c.step;
            EXPECT_FALSE(SetAsideFree()) << c.step;
        }
        std::string newChain;
        if (c.stage == kPuttingBack) {
            // As a check that finds the pair valid: put back, then kept.
            ASSERT_TRUE(KilledAt(c.operation, c.skip, [&] {
                mApi->restore_client_cert("Falk");
                mApi->keep_client_cert("Falk");
            })) << c.step;
        } else if (c.stage == kReplacing) {
            newChain = NewPendingPair();
            InstallKilledAt(newChain, c.operation, c.skip);
        }
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        ClearLog();
        if (InstalledAfterRestart().empty()) {
            // A verdict's set-aside pair waits for the next check (also
            // when an installation over it was killed before its move in).
            EXPECT_TRUE(InstallationRecorded()) << c.step;
            ClearLog();
            EXPECT_EQ(mApi->restore_client_cert("Falk"), 0) << c.step;
            EXPECT_EQ(mApi->keep_client_cert("Falk"), 0) << c.step;
        }
        EXPECT_EQ(mApi->get_client_cert("Falk"), c.newInstalled ? newChain : oldChain) << c.step;
        EXPECT_EQ(Texts(LogLevel::kError), std::vector<std::string>{}) << c.step;
        EXPECT_FALSE(InstallationRecorded()) << c.step;
        // A new pair installed now takes the place of whichever is there,
        // and nothing older is left to come back.
        const std::string next = NewPendingPair();
        EXPECT_EQ(mApi->set_client_cert_and_move_key(next, "Falk_CSR", "Falk"), 0) << c.step;
        EXPECT_TRUE(SetAsideFree()) << c.step;
        EXPECT_EQ(InstalledAfterRestart(), next) << c.step;
    }
}

// A kill after each file step of the crypto service's own moves (the
// destination's certificate, its key, the source's key, the source's
// certificate) while a verdict sets the working pair aside, while a check
// puts it back, while a new pair is installed over an installed one, and
// over a pair a verdict set aside: the next start and check give back a
// whole working pair, the old one or the new one, and never judge a
// certificate a cut move left without its key in the good pair's place.
TEST_F(ClientCertInitializerTest, KillAfterEachFileStepOfAMoveLeavesAWholeWorkingPairAfterStartAndCheck) {
    enum Stage { kSettingAside, kPuttingBack, kInstallingOver, kReplacingSetAside };
    struct Case {
        std::string name;
        Stage stage;
        unsigned moves;  // the moves the stage makes, kMoveSteps file steps each
    };
    const std::vector<Case> cases = {
        {"setting aside", kSettingAside, 1},
        {"putting back", kPuttingBack, 1},
        {"installing over the installed pair", kInstallingOver, 2},
        {"installing over a verdict's set-aside pair", kReplacingSetAside, 1},
    };
    const std::string cn = kVin + ":C003";
    // The check kelvard makes, on a new instance as after a start.
    auto startAndCheck = [&] {
        kelvard::Hsm hsm(std::make_shared<impl::ClientCertInitializerAPIImpl>(),
                         kelvard::X509ValidatorIf::CreateX509Validator());
        return hsm.CheckTrustStoreFalkValidity(kVin);
    };
    // The pairs are made once (a key pair, and a certificate from the test
    // PKI, are what takes time): each case arranges its store from the
    // installed good pair, and every cut starts from a copy of it.
    lumo_test::TempDirectory saved{"client-cert-saved"};
    const std::string installedStore = saved.Path() + "/installed";
    const std::string arranged = saved.Path() + "/arranged";
    // A vehicle checked before: the check's scratch entry holds another
    // pair's certificate, which no check may take for the pair it judges.
    ASSERT_EQ(mApi->set_client_cert_and_move_key(NewPendingPair(cn), "Falk_CSR", "Falk"), 0);
    ASSERT_EQ(startAndCheck(), kelvard::kStatusValid);
    const std::string oldChain = NewPendingPair(cn);
    ASSERT_EQ(mApi->set_client_cert_and_move_key(oldChain, "Falk_CSR", "Falk"), 0);
    CopyOver(ClientStore(), installedStore);
    unsigned kills = 0;
    for (const Case& c : cases) {
        CopyOver(installedStore, ClientStore());
        testing::Reset();
        if (c.stage == kPuttingBack || c.stage == kReplacingSetAside) {
            // A false verdict set the good pair aside.
            ASSERT_EQ(mApi->set_aside_client_cert("Falk"), 0) << c.name;
        }
        const std::string newChain =
            c.stage == kInstallingOver || c.stage == kReplacingSetAside ? NewPendingPair(cn) : std::string();
        CopyOver(ClientStore(), arranged);
        for (unsigned step = 0; step < c.moves * testing::kMoveSteps; ++step) {
            const std::string at = c.name + ", after file step " + std::to_string(step);
            CopyOver(arranged, ClientStore());
            testing::Reset();
            const bool killed = KilledAfterMoveStep(step, [&] {
                switch (c.stage) {
                    case kSettingAside:
                        mApi->set_aside_client_cert("Falk");
                        break;
                    case kPuttingBack:
                        startAndCheck();
                        break;
                    case kInstallingOver:
                    case kReplacingSetAside:
                        mApi->set_client_cert_and_move_key(newChain, "Falk_CSR", "Falk");
                        break;
                }
            });
            ASSERT_TRUE(killed) << at;
            ++kills;
            testing::Reset();
            ClearLog();
            EXPECT_EQ(startAndCheck(), kelvard::kStatusValid) << at;
            const std::string installed = mApi->get_client_cert("Falk");
            EXPECT_TRUE(installed == oldChain || (!newChain.empty() && installed == newChain)) << at;
            EXPECT_EQ(CountContaining("status 6"), 0) << at;
            // Found valid, it stays in use across the next start.
            EXPECT_EQ(InstalledAfterRestart(), installed) << at;
        }
    }
    EXPECT_EQ(kills, 25U);  // every file step of every move was cut
}

// A pair that leads to another root, set aside by a verdict (with a kill
// after any file step of that move), then put back and set aside again by
// a check that is killed after any file step of its two moves or between
// them: the next start leaves it aside, and so does the check after it.
TEST_F(ClientCertInitializerTest, BrokenPairCutInsideTheChecksTwoMovesStaysAsideAfterTheNextStart) {
    const std::string cn = kVin + ":C003";
    auto installedKeyAfterRestart = [] {
        impl::ClientCertInitializerAPIImpl restarted;
        return restarted.get_public_key("Falk");
    };
    auto startAndCheck = [&] {
        kelvard::Hsm hsm(std::make_shared<impl::ClientCertInitializerAPIImpl>(),
                         kelvard::X509ValidatorIf::CreateX509Validator());
        return hsm.CheckTrustStoreFalkValidity(kVin);
    };
    // The broken pair is made and installed once (a key pair, and a
    // certificate from the test PKI, are what takes time). Each cut of the
    // verdict's move starts from a copy of that store, and each cut of the
    // check from a copy of what the cut verdict and the start after it left.
    lumo_test::TempDirectory saved{"client-cert-saved"};
    // A vehicle checked before (another pair's scratch entry, see above).
    ASSERT_EQ(mApi->set_client_cert_and_move_key(NewPendingPair(cn), "Falk_CSR", "Falk"), 0);
    ASSERT_EQ(startAndCheck(), kelvard::kStatusValid);
    const std::string installed = saved.Path() + "/installed";
    const std::string setAside = saved.Path() + "/set-aside";
    EXPECT_EQ(mApi->generate_private_key("Falk_CSR"), 0);
    const std::string csr = Text(mApi->generate_csr(cn, "Falk_CSR"));
    const std::string broken = TestPki::Get().SignCsr(csr, 730, 0, "", "otherroot");
    ASSERT_EQ(mApi->set_client_cert_and_move_key(broken, "Falk_CSR", "Falk"), 0);
    CopyOver(ClientStore(), installed);
    unsigned checksCut = 0;
    for (unsigned first = 0; first < testing::kMoveSteps; ++first) {
        const std::string verdict = "set aside cut after file step " + std::to_string(first);
        CopyOver(installed, ClientStore());
        testing::Reset();
        ASSERT_TRUE(KilledAfterMoveStep(first, [&] { mApi->set_aside_client_cert("Falk"); })) << verdict;
        testing::Reset();
        EXPECT_EQ(installedKeyAfterRestart(), "") << verdict;
        CopyOver(ClientStore(), setAside);
        for (unsigned second = 0; second < 2 * testing::kMoveSteps; ++second) {
            const std::string at = verdict + ", check cut after file step " + std::to_string(second);
            CopyOver(setAside, ClientStore());
            testing::Reset();
            ASSERT_TRUE(KilledAfterMoveStep(second, [&] { startAndCheck(); })) << at;
            ++checksCut;
            testing::Reset();
            EXPECT_EQ(installedKeyAfterRestart(), "") << at;
            ClearLog();
            EXPECT_EQ(startAndCheck(), kelvard::kStatusPathInvalid) << at;
            EXPECT_EQ(mApi->get_public_key("Falk"), "") << at;
            EXPECT_EQ(installedKeyAfterRestart(), "") << at;
        }
    }
    EXPECT_EQ(checksCut, 2 * testing::kMoveSteps * testing::kMoveSteps);

    // Cut between the two moves: killed at the check's first read, after
    // the put-back.
    CopyOver(installed, ClientStore());
    testing::Reset();
    ASSERT_EQ(mApi->set_aside_client_cert("Falk"), 0);
    ASSERT_TRUE(KilledAt(Operation::kLoadCertificateForKeyPair, 0, [&] { startAndCheck(); }));
    testing::Reset();
    EXPECT_EQ(installedKeyAfterRestart(), "");
    EXPECT_EQ(startAndCheck(), kelvard::kStatusPathInvalid);
    EXPECT_EQ(mApi->get_public_key("Falk"), "");
}

// A pair set aside is the vehicle's until a new one replaces it: put back
// by the next check (restore_client_cert), not by a start, and deleted
// only by the installation of a new pair, which does not need to move it
// back first (a pair that cannot be moved must not block its replacement).
TEST_F(ClientCertInitializerTest, SetAsidePairComesBackUntilANewPairReplacesIt) {
    const std::string oldChain = Install();
    ASSERT_EQ(mApi->set_aside_client_cert("Falk"), 0);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "SetFalkCertificateAside: the installed keypair is set aside"));
    EXPECT_EQ(mApi->get_client_cert("Falk"), "");
    // Set aside twice, or with nothing installed: nothing changes, nor is
    // it said again.
    ClearLog();
    EXPECT_EQ(mApi->set_aside_client_cert("Falk"), 0);
    EXPECT_EQ(CountContaining("is set aside"), 0);
    // A start leaves it for the next check.
    EXPECT_EQ(InstalledAfterRestart(), "");
    EXPECT_TRUE(InstallationRecorded());
    EXPECT_EQ(mApi->restore_client_cert("Falk"), 0);
    EXPECT_EQ(mApi->get_client_cert("Falk"), oldChain);
    // Back only for its check: until the check keeps it, its record stays,
    // and a start sets it aside again.
    EXPECT_TRUE(InstallationRecorded());
    EXPECT_EQ(InstalledAfterRestart(), "");
    EXPECT_TRUE(Logged(LogLevel::kInfo,
                       "RestoreSetAsideKeyPair: the keypair a verdict set aside is set aside again"));
    EXPECT_EQ(mApi->restore_client_cert("Falk"), 0);
    EXPECT_EQ(mApi->keep_client_cert("Falk"), 0);
    EXPECT_FALSE(InstallationRecorded());
    EXPECT_EQ(InstalledAfterRestart(), oldChain);

    // A put-back that fails keeps it owed, and a new pair replaces it all
    // the same.
    ASSERT_EQ(mApi->set_aside_client_cert("Falk"), 0);
    testing::FailNext(Operation::kMoveKeyPair, 1);
    EXPECT_EQ(mApi->restore_client_cert("Falk"), 5);
    EXPECT_TRUE(InstallationRecorded());
    const std::string newChain = NewPendingPair();
    ClearLog();
    EXPECT_EQ(mApi->set_client_cert_and_move_key(newChain, "Falk_CSR", "Falk"), 0);
    EXPECT_EQ(Texts(LogLevel::kError), std::vector<std::string>{});
    EXPECT_TRUE(SetAsideFree());
    EXPECT_FALSE(InstallationRecorded());
    EXPECT_EQ(InstalledAfterRestart(), newChain);

    // A store that refuses the move keeps the pair installed.
    testing::FailNext(Operation::kMoveKeyPair, 1);
    EXPECT_EQ(mApi->set_aside_client_cert("Falk"), 5);
    EXPECT_EQ(mApi->get_client_cert("Falk"), newChain);
    EXPECT_FALSE(InstallationRecorded());
    EXPECT_EQ(mApi->set_aside_client_cert("Other"), 3);
    EXPECT_EQ(mApi->restore_client_cert("Other"), 3);
}

// A set-aside pair whose key file is damaged fails authentication at every
// move: it cannot be put back, and unlike a put-back refused once, it must
// not block its replacement. Each
// check leaves it aside and finds nothing installed, a status that starts
// a registration, and the new pair's installation takes its place.
TEST_F(ClientCertInitializerTest, DamagedSetAsidePairStaysAsideAndIsReplacedByTheNextRegistration) {
    const std::string cn = kVin + ":C003";
    ASSERT_EQ(mApi->set_client_cert_and_move_key(NewPendingPair(cn), "Falk_CSR", "Falk"), 0);
    ASSERT_EQ(mApi->set_aside_client_cert("Falk"), 0);
    kelvard::Hsm hsm(mApi, kelvard::X509ValidatorIf::CreateX509Validator());
    // A put-back refused once is no verdict, and it says that nothing is
    // installed to be kept.
    testing::FailNext(Operation::kMoveKeyPair, 1);
    EXPECT_EQ(hsm.CheckTrustStoreFalkValidity(kVin), kelvard::kStatusCheckNotMade);
    EXPECT_TRUE(Logged(LogLevel::kError, "CheckTrustStoreFalkValidity: check not made, the set-aside keypair stays "
                                         "aside: it could not be put back"));
    EXPECT_TRUE(InstallationRecorded());
    const std::string key = mTemp.Path() + "/stores/Falk/keys/Falk_OLD.key";
    ASSERT_TRUE(std::filesystem::exists(key));
    {
        std::fstream file(key, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(-1, std::ios::end);
        char last = 0;
        file.read(&last, 1);
        file.seekp(-1, std::ios::end);
        file.put(static_cast<char>(last ^ 0x5a));
    }
    for (int check = 0; check < 3; ++check) {
        ClearLog();
        const auto status = hsm.CheckTrustStoreFalkValidity(kVin);
        EXPECT_EQ(status, kelvard::kStatusNotStored) << "check " << check;
        EXPECT_TRUE(kelvard::IsFalkUpdateRequired(status)) << "check " << check;
        EXPECT_TRUE(Logged(LogLevel::kError,
                           "RestoreSetAsideKeyPair: the set-aside keypair is damaged, it stays aside for a new one: 5"))
            << "check " << check;
        EXPECT_EQ(CountContaining("check not made"), 0) << "check " << check;
        EXPECT_TRUE(InstallationRecorded()) << "check " << check;
        EXPECT_EQ(InstalledAfterRestart(), "") << "check " << check;
    }
    const std::string newChain = NewPendingPair(cn);
    EXPECT_EQ(mApi->set_client_cert_and_move_key(newChain, "Falk_CSR", "Falk"), 0);
    EXPECT_EQ(hsm.CheckTrustStoreFalkValidity(kVin), kelvard::kStatusValid);
    EXPECT_TRUE(SetAsideFree());
    EXPECT_FALSE(InstallationRecorded());
    EXPECT_EQ(InstalledAfterRestart(), newChain);
}

TEST_F(ClientCertInitializerTest, ChainThatDoesNotFitThePendingKeyIsNotInstalled) {
    NewPendingPair();
    EXPECT_EQ(mApi->set_client_cert_and_move_key(TestPki::Get().Chain("leaf"), "Falk_CSR", "Falk"), 3);
    EXPECT_TRUE(Logged(LogLevel::kError, "InstallCertificate: storeCertificateForKeyPair failed: 9"));
    EXPECT_EQ(mApi->get_client_cert("Falk"), "");
}

TEST_F(ClientCertInitializerTest, ConstructionFailuresThrowWithTheirText) {
    struct Case {
        Operation operation;
        bool null;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Operation::kCreateTrustStoreManager, false, "Failed to create TrustStoreManager"},
        {Operation::kCreateTrustStoreManager, true, "TrustStoreManager is null"},
        {Operation::kCreateTrustStore, false, "Failed to create ClientCertStore"},
        {Operation::kLookupForQUARNStore, false, "QUARNStore not found"},
        {Operation::kLookupForQUARNStore, true, "QUARNStore is null"},
    };
    for (const Case& c : cases) {
        testing::Reset();
        if (c.operation == Operation::kCreateTrustStore) {
            testing::SetStorageDirectory(mTemp.Path() + "/fresh");  // no "Falk" store there yet
        }
        if (c.null) {
            testing::ReturnNullNext(c.operation, 1);
        } else {
            testing::FailNext(c.operation, 1);
        }
        try {
            impl::ClientCertInitializerAPIImpl api;
            ADD_FAILURE() << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
        testing::SetStorageDirectory(mTemp.Path());
    }
}

}  // namespace
}  // namespace tee
}  // namespace trelk
