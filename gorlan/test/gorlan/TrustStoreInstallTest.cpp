#include "gorlan/Hsm.h"
#include "trelk/tee/TrustStoreUpdateAPIImpl.h"

#include "ara/per/key_value_storage.h"
#include "support/KelvardTestSupport.h"
#include "support/TestPki.h"
#include "trelk/sec/crypto/testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace gorlan {
namespace {

using ara::log::LogLevel;
using secvault_test::TestPki;
using trelk::sec::crypto::testing::Operation;
namespace crypto_testing = trelk::sec::crypto::testing;
using Bundles = std::vector<std::pair<std::string, std::string>>;

class TrustStoreInstallTest : public kelvard_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        crypto_testing::SetStorageDirectory(mTemp.Path() + "/secvault");
        crypto_testing::Reset();
        ara::per::testing::SetStorageDirectory(mTemp.Path() + "/per");
        ASSERT_TRUE(crypto_testing::SeedQuarnCertificate("QUARN", TestPki::Get().Pem("root")));
        mHsm = std::make_shared<Hsm>();
        mApi = trelk::tee::TrustStoreUpdateAPI::get_instance();
        ClearLog();
    }
    void TearDown() override {
        crypto_testing::Reset();
        DisarmStorageFaults();
        LoggedTest::TearDown();
    }
    static void DisarmStorageFaults() {
        ara::per::testing::FailWriteLater(~0U);
        ara::per::testing::FailReadLater(0, 0);
        ara::per::testing::FailDirectorySyncLater(~0U);
    }
    // One byte of an entry of the trust store changed on disk: the crypto
    // service can no longer read it back.
    void Damage(const std::string& id) {
        const std::string path = mTemp.Path() + "/secvault/stores/GRLN/certs/" + id + ".crt";
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(file.is_open()) << path;
        file.seekg(-1, std::ios::end);
        const char last = static_cast<char>(file.get());
        file.seekp(-1, std::ios::end);
        file.put(static_cast<char>(last ^ 0x01));
    }
    static std::string Raw(const std::string& key) {
        ara::per::KeyValueStorage storage("FileStoragePort");
        return storage.HasKey(key) ? storage.GetValue(key).GetString() : "<none>";
    }
    static void SetRaw(const std::string& key, const std::string& value, const char* storage = "FileStoragePort") {
        ara::per::KeyValueStorage(storage).SetValue(key, ara::per::KvsType(value));
    }
    // The report owed; "<unknown>" when that cannot be read.
    std::string Owed() {
        std::string id;
        return mHsm->ReadOwedReport(id) ? id : "<unknown>";
    }
    // The second record of the trust store's ids, in its own storage.
    static std::string RawIds() {
        ara::per::KeyValueStorage storage("FileStoragePortIds");
        return storage.HasKey("truststore-ids") ? storage.GetValue("truststore-ids").GetString() : "<none>";
    }
    std::vector<std::string> TrustStoreEntries() const {
        std::vector<std::string> entries;
        for (const auto& entry : std::filesystem::directory_iterator(mTemp.Path() + "/secvault/stores/GRLN/certs")) {
            entries.push_back(entry.path().filename().string());
        }
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    lumo_test::TempDirectory mTemp{"gorlan-install"};
    std::shared_ptr<Hsm> mHsm;
    std::shared_ptr<trelk::tee::TrustStoreUpdateAPI> mApi;
    const std::string mRoot = TestPki::Get().Pem("root");
    const std::string mInter = TestPki::Get().Pem("inter");
};

TEST_F(TrustStoreInstallTest, EmptyArgumentsAreRefusedWithoutTouchingTheCryptoService) {
    EXPECT_EQ(mApi->set_root_cert_bundle("", mRoot), 4);
    EXPECT_EQ(mApi->set_root_cert_bundle("A", ""), 4);
    EXPECT_EQ(crypto_testing::CallCount(Operation::kGetTrustStore), 0U);
    EXPECT_EQ(crypto_testing::CallCount(Operation::kStoreCertificate), 0U);
}

TEST_F(TrustStoreInstallTest, BundleIsStoredInANewTrustStoreAndItsIdRecorded) {
    EXPECT_EQ(mApi->set_root_cert_bundle("A", mRoot), 0);
    EXPECT_EQ(mApi->set_root_cert_bundle("B", mInter), 0);
    EXPECT_EQ(mApi->get_root_cert_bundle("A"), mRoot);
    EXPECT_EQ(mApi->get_root_cert_bundle("B"), mInter);
    EXPECT_EQ(Raw("truststore-ids"), "A\nB");
    // The root of the key manager's store under its own id only.
    EXPECT_EQ(mApi->get_root_cert_bundle("QUARN"), mRoot);
    EXPECT_EQ(mApi->get_root_cert_bundle("QUARNX"), "");
    EXPECT_EQ(mApi->get_root_cert_bundle(""), "");
}

TEST_F(TrustStoreInstallTest, CryptoCodesOfTheStoreMapOntoResultCodes) {
    struct Case {
        std::uint8_t crypto;
        int result;
    };
    for (const auto& c : std::vector<Case>{{4, 5}, {9, 4}, {1, 6}, {3, 4}, {8, 6}}) {
        crypto_testing::FailNext(Operation::kStoreCertificate, 1, c.crypto);
        EXPECT_EQ(mApi->set_root_cert_bundle("A", mRoot), c.result) << int(c.crypto);
    }
    EXPECT_EQ(Raw("truststore-ids"), "<none>");
    EXPECT_EQ(trelk::tee::impl::MapCryptoResult(14), 4);
    EXPECT_EQ(trelk::tee::impl::MapCryptoResult(15), 6);
}

TEST_F(TrustStoreInstallTest, RemovalKeepsTheIdsWhoseEntriesStayTrusted) {
    EXPECT_EQ(mApi->remove_all_truststores(), 0);
    ASSERT_EQ(mApi->set_root_cert_bundle("A", mRoot), 0);
    ASSERT_EQ(mApi->set_root_cert_bundle("B", mInter), 0);
    ASSERT_EQ(mApi->set_root_cert_bundle("C", mRoot), 0);
    crypto_testing::FailLater(Operation::kRemoveCertificate, 1, 1, 8);
    EXPECT_EQ(mApi->remove_all_truststores(), 6);
    EXPECT_EQ(mApi->get_root_cert_bundle("A"), "");
    EXPECT_EQ(mApi->get_root_cert_bundle("B"), mInter);
    EXPECT_EQ(mApi->get_root_cert_bundle("C"), "");
    EXPECT_EQ(Raw("truststore-ids"), "B");
    EXPECT_EQ(mApi->remove_all_truststores(), 0);
    EXPECT_EQ(mApi->get_root_cert_bundle("B"), "");
    EXPECT_EQ(Raw("truststore-ids"), "<none>");
}

TEST_F(TrustStoreInstallTest, InstallReplacesTheStoreAndRecordsIdLast) {
    ASSERT_TRUE(mHsm->InstallContainer("c1", 100, Bundles{{"OLD", mRoot}}));
    ASSERT_TRUE(mHsm->InstallContainer("c2", 200, Bundles{{"A", mRoot}, {"B", mInter}}));
    EXPECT_EQ(mApi->get_root_cert_bundle("OLD"), "");
    EXPECT_EQ(mApi->get_root_cert_bundle("A"), mRoot);
    EXPECT_EQ(mApi->get_root_cert_bundle("B"), mInter);
    EXPECT_EQ(mHsm->GetInstalledContainerId(), "c2");
    EXPECT_EQ(mHsm->GetInstalledContainerTimestamp(), 200);
    EXPECT_EQ(Raw("truststore-ids"), "A\nB");
    EXPECT_TRUE(Logged(LogLevel::kInfo, "Certification bundle B updated succesfully."));
}

// Every crypto and storage operation of a replacement fails once, one
// after the other: each failure leaves the old container whole, under its
// own records and downgrade floor, and no copy behind; the same container
// then installs.
TEST_F(TrustStoreInstallTest, FailureAtAnyStepOfAReplacementKeepsTheOldContainerWhole) {
    struct Step {
        const char* name;
        std::function<void(unsigned)> failLater;
    };
    const std::vector<Step> steps = {
        {"storeCertificate", [](unsigned n) { crypto_testing::FailLater(Operation::kStoreCertificate, n, 1, 8); }},
        {"loadCertificate", [](unsigned n) { crypto_testing::FailLater(Operation::kLoadCertificate, n, 1, 8); }},
        {"removeCertificate", [](unsigned n) { crypto_testing::FailLater(Operation::kRemoveCertificate, n, 1, 8); }},
        {"makeCertId", [](unsigned n) { crypto_testing::FailLater(Operation::kMakeCertId, n, 1, 8); }},
        {"getTrustStore", [](unsigned n) { crypto_testing::FailLater(Operation::kGetTrustStore, n, 1, 8); }},
        {"createTrustStore", [](unsigned n) { crypto_testing::FailLater(Operation::kCreateTrustStore, n, 1, 8); }},
        {"key-value storage write", [](unsigned n) { ara::per::testing::FailWriteLater(n); }},
        {"key-value storage read", [](unsigned n) { ara::per::testing::FailReadLater(n); }},
        // The write is in the file, but not known to be on disk.
        {"directory sync", [](unsigned n) { ara::per::testing::FailDirectorySyncLater(n); }},
    };
    int failures = 0;
    for (const auto& step : steps) {
        for (unsigned skip = 0;; ++skip) {
            const std::string where = std::string(step.name) + " #" + std::to_string(skip);
            crypto_testing::Reset();
            ASSERT_TRUE(mHsm->InstallContainer("c1", 100, Bundles{{"A", mRoot}, {"B", mInter}})) << where;
            crypto_testing::Reset();
            step.failLater(skip);
            const bool installed =
                mHsm->InstallContainer("c2", 200, Bundles{{"B", mRoot}, {"C", mInter}, {"D", mRoot}});
            crypto_testing::Reset();
            DisarmStorageFaults();
            if (installed) {
                // No failure left to inject at this step.
                EXPECT_EQ(mHsm->GetInstalledContainerId(), "c2") << where;
                EXPECT_EQ(Raw("truststore-ids"), "B\nC\nD") << where;
                EXPECT_EQ(mApi->get_root_cert_bundle("A"), "") << where;
                EXPECT_EQ(mApi->get_root_cert_bundle("B"), mRoot) << where;
                EXPECT_EQ(mApi->get_root_cert_bundle("C"), mInter) << where;
                EXPECT_EQ(Raw("truststore-report-owed"), "c2") << where;
                break;
            }
            ++failures;
            EXPECT_EQ(mHsm->GetInstalledContainerId(), "c1") << where;
            EXPECT_EQ(mHsm->GetInstalledContainerTimestamp(), 100) << where;
            EXPECT_EQ(Raw("truststore-ids"), "A\nB") << where;
            EXPECT_EQ(mApi->get_root_cert_bundle("A"), mRoot) << where;
            EXPECT_EQ(mApi->get_root_cert_bundle("B"), mInter) << where;
            EXPECT_EQ(mApi->get_root_cert_bundle("C"), "") << where;
            EXPECT_EQ(mApi->get_root_cert_bundle("D"), "") << where;
            EXPECT_EQ(Raw("truststore-install"), "<none>") << where;
            EXPECT_EQ(Raw("truststore-report-owed"), "c1") << where;
            ASSERT_TRUE(mHsm->InstallContainer("c2", 200, Bundles{{"B", mRoot}, {"C", mInter}, {"D", mRoot}}))
                << where;
            EXPECT_EQ(Raw("truststore-ids"), "B\nC\nD") << where;
            EXPECT_EQ(mApi->get_root_cert_bundle("A"), "") << where;
            EXPECT_EQ(mApi->get_root_cert_bundle("B"), mRoot) << where;
            ASSERT_TRUE(mHsm->InstallContainer("c1", 100, Bundles{{"A", mRoot}, {"B", mInter}})) << where;
        }
    }
    EXPECT_GT(failures, 20);
}

// The crypto service goes away in the middle of the switch: storing the
// new entries fails, and so does putting the old ones back. The records
// then name the new container while the trust store holds neither set, so
// until the undo has been finished nothing answers with them: not the
// installed id, not the downgrade floor, not a second installation.
TEST_F(TrustStoreInstallTest, UndoThatFailsTooLeavesTheInstalledContainerUnknownUntilItIsFinished) {
    ASSERT_TRUE(mHsm->InstallContainer("c1", 100, Bundles{{"A", mRoot}, {"B", mInter}}));
    crypto_testing::Reset();
    // Three staged entries and two copies go through, then the switch
    // writes B and fails at C; the undo fails at A.
    crypto_testing::FailLater(Operation::kStoreCertificate, 6, ~0U);
    const Bundles next{{"B", mRoot}, {"C", mInter}, {"D", mRoot}};
    EXPECT_FALSE(mHsm->InstallContainer("c2", 200, next));
    EXPECT_TRUE(Logged(LogLevel::kError, "InstallContainer: Restoring failed, tried again before the next decision"));
    EXPECT_EQ(Raw("truststore-container-id"), "c2");
    EXPECT_EQ(mApi->get_root_cert_bundle("B"), mRoot);
    EXPECT_EQ(mApi->get_root_cert_bundle("C"), "");

    EXPECT_FALSE(mHsm->InstallationSettled());
    EXPECT_EQ(mHsm->GetInstalledContainerId(), "");
    EXPECT_EQ(mHsm->GetInstalledContainerTimestamp(), HsmIf::kUnreadableTimestamp);
    EXPECT_FALSE(mHsm->InstallContainer("c2", 200, next));
    // Whether a report is owed is not known while the records may still
    // change either way.
    EXPECT_EQ(Owed(), "<unknown>");
    EXPECT_EQ(Raw("truststore-report-owed"), "c1");

    // Back, the crypto service lets the undo finish before the next answer.
    crypto_testing::Reset();
    EXPECT_EQ(mHsm->GetInstalledContainerId(), "c1");
    EXPECT_TRUE(mHsm->InstallationSettled());
    EXPECT_EQ(mHsm->GetInstalledContainerTimestamp(), 100);
    EXPECT_EQ(Raw("truststore-ids"), "A\nB");
    EXPECT_EQ(Raw("truststore-install"), "<none>");
    EXPECT_EQ(mApi->get_root_cert_bundle("A"), mRoot);
    EXPECT_EQ(mApi->get_root_cert_bundle("B"), mInter);
    EXPECT_EQ(mApi->get_root_cert_bundle("C"), "");
    EXPECT_EQ(mApi->get_root_cert_bundle("D"), "");
    EXPECT_TRUE(mHsm->InstallContainer("c2", 200, next));
    EXPECT_EQ(mHsm->GetInstalledContainerId(), "c2");
}

// An entry of the installed set that the crypto service cannot read back
// (damaged for good) blocks no installation: the new set goes in without
// it, whether it replaces that entry or drops it. A passing error still
// stops the installation with nothing changed.
TEST_F(TrustStoreInstallTest, DamagedEntryOfTheInstalledSetIsLeftOutAndTheNewSetInstalled) {
    for (const std::string damaged : {"A", "B"}) {
        crypto_testing::Reset();
        ASSERT_TRUE(mHsm->InstallContainer("c1", 100, Bundles{{"A", mRoot}, {"B", mInter}})) << damaged;
        Damage(damaged);
        ASSERT_EQ(mApi->get_root_cert_bundle(damaged), "") << damaged;
        ClearLog();
        crypto_testing::FailNext(Operation::kLoadCertificate, 1, trelk::sec::crypto::common::kStorageError);
        EXPECT_FALSE(mHsm->InstallContainer("c2", 200, Bundles{{"B", mRoot}, {"C", mInter}})) << damaged;
        EXPECT_EQ(mHsm->GetInstalledContainerId(), "c1") << damaged;
        EXPECT_TRUE(mHsm->InstallContainer("c2", 200, Bundles{{"B", mRoot}, {"C", mInter}})) << damaged;
        EXPECT_TRUE(Logged(LogLevel::kError, "TrustStoreUpdateAPIImpl:copy_entries: Entry '" + damaged +
                                                 "' of GRLN cannot be read back (5), going on without it"))
            << damaged;
        EXPECT_EQ(mHsm->GetInstalledContainerId(), "c2") << damaged;
        EXPECT_EQ(Raw("truststore-ids"), "B\nC") << damaged;
        EXPECT_EQ(mApi->get_root_cert_bundle("A"), "") << damaged;
        EXPECT_EQ(mApi->get_root_cert_bundle("B"), mRoot) << damaged;
        EXPECT_EQ(mApi->get_root_cert_bundle("C"), mInter) << damaged;
    }
}

// A storage file that cannot be parsed is kept aside at the next start and
// read as empty, the installed set's records with it. The entries of that
// set are still in the trust store: the next installation removes them
// too, so that after two more the trust store holds exactly the last set.
TEST_F(TrustStoreInstallTest, DamagedStorageFileLeavesNoEntryOfAnEarlierSetTrusted) {
    ASSERT_TRUE(mHsm->InstallContainer("c1", 100, Bundles{{"A", mRoot}, {"B", mInter}}));
    mHsm.reset();
    std::ofstream(mTemp.Path() + "/per/FileStoragePort.kvs", std::ios::binary | std::ios::trunc) << "\x7fnot a storage";
    mHsm = std::make_shared<Hsm>();
    EXPECT_EQ(mHsm->GetInstalledContainerId(), "");
    EXPECT_EQ(mHsm->GetInstalledContainerTimestamp(), 0);
    EXPECT_EQ(CountContaining("kept aside as"), 1);
    ASSERT_TRUE(mHsm->InstallContainer("c2", 200, Bundles{{"C", mRoot}}));
    EXPECT_TRUE(Logged(LogLevel::kWarn,
                       "InstallContainer: Entries not in the records, removed with the installed set: A, B"));
    ASSERT_TRUE(mHsm->InstallContainer("c3", 300, Bundles{{"D", mInter}}));
    EXPECT_EQ(TrustStoreEntries(), std::vector<std::string>{"D.crt"});
    EXPECT_EQ(mApi->get_root_cert_bundle("D"), mInter);
    EXPECT_EQ(Raw("truststore-ids"), "D");
    EXPECT_EQ(mHsm->GetInstalledContainerId(), "c3");
}

// A record of the trust store's ids that still parses but holds a line no
// id can have (two ids run together by a changed separator, say) blocks
// no installation: the line is dropped, the ids it can name are removed
// with the installed set, and the record is written anew.
TEST_F(TrustStoreInstallTest, RecordOfIdsWithALineNoIdCanHaveIsRepairedByTheNextInstallation) {
    const std::string merged(101, 'M');
    struct Case {
        const char* storage;
        std::string ids;
    };
    const std::vector<Case> cases = {
        {"FileStoragePortIds", merged},
        {"FileStoragePortIds", "A\n" + merged + "\nB"},
        {"FileStoragePort", "A\n" + merged + "\nB"},
    };
    for (const auto& c : cases) {
        const std::string where = std::string(c.storage) + ": " + c.ids;
        mHsm.reset();
        std::filesystem::remove_all(mTemp.Path() + "/per");
        std::filesystem::remove_all(mTemp.Path() + "/secvault");
        crypto_testing::Reset();
        mHsm = std::make_shared<Hsm>();
        ASSERT_TRUE(mHsm->InstallContainer("c1", 100, Bundles{{"A", mRoot}, {"B", mInter}})) << where;
        SetRaw("truststore-ids", c.ids, c.storage);
        ClearLog();
        mHsm = std::make_shared<Hsm>();
        EXPECT_TRUE(mHsm->InstallContainer("c2", 200, Bundles{{"C", mRoot}})) << where;
        EXPECT_TRUE(Logged(LogLevel::kWarn, "InstallContainer: Lines of a record of the trust store's ids that name "
                                            "no entry, dropped: 1"))
            << where;
        EXPECT_EQ(TrustStoreEntries(), std::vector<std::string>{"C.crt"}) << where;
        EXPECT_EQ(RawIds(), "C") << where;
        EXPECT_EQ(Raw("truststore-ids"), "C") << where;
        EXPECT_TRUE(mHsm->InstallContainer("c3", 300, Bundles{{"D", mRoot}})) << where;
        EXPECT_EQ(RawIds(), "D") << where;
    }
}

// The report of an installation is owed from its commit until its answer,
// and only an answer for that container clears it.
TEST_F(TrustStoreInstallTest, OwedReportIsRecordedWithTheCommitAndClearedForItsContainerOnly) {
    EXPECT_EQ(Owed(), "");
    EXPECT_TRUE(mHsm->ClearOwedReport("c1"));
    ASSERT_TRUE(mHsm->InstallContainer("c1", 100, Bundles{{"A", mRoot}}));
    EXPECT_EQ(Owed(), "c1");
    EXPECT_TRUE(mHsm->ClearOwedReport("c0"));
    EXPECT_EQ(Owed(), "c1");
    EXPECT_TRUE(mHsm->ClearOwedReport("c1"));
    EXPECT_EQ(Owed(), "");
    crypto_testing::FailNext(Operation::kStoreCertificate, 1);
    EXPECT_FALSE(mHsm->InstallContainer("c2", 200, Bundles{{"B", mRoot}}));
    EXPECT_EQ(Owed(), "");
    EXPECT_EQ(Raw("truststore-report-owed"), "<none>");
}

// The signed-container library takes ids that the crypto service cannot
// store as certificate ids: such a container is refused before anything
// is written.
TEST_F(TrustStoreInstallTest, IdsTheCryptoServiceCannotStoreAreRefusedBeforeAnythingChanges) {
    ASSERT_TRUE(mHsm->InstallContainer("c1", 100, Bundles{{"A", mRoot}}));
    crypto_testing::Reset();
    for (const std::string& id : std::vector<std::string>{"my.store", std::string(65, 'x'), "a/b"}) {
        EXPECT_FALSE(mHsm->InstallContainer("c2", 200, Bundles{{"B", mRoot}, {id, mInter}})) << id;
    }
    EXPECT_EQ(crypto_testing::CallCount(Operation::kStoreCertificate), 0U);
    EXPECT_EQ(crypto_testing::CallCount(Operation::kRemoveCertificate), 0U);
    EXPECT_EQ(mHsm->GetInstalledContainerId(), "c1");
    EXPECT_EQ(mHsm->GetInstalledContainerTimestamp(), 100);
    EXPECT_EQ(mApi->get_root_cert_bundle("A"), mRoot);
    EXPECT_TRUE(Logged(LogLevel::kError, "TrustStoreUpdateAPIImpl:check_truststore_ids: makeCertId: my.store failed: 2"));
}

// An earlier version recorded ids before it wrote their entries, also ids
// the crypto service refused: they do not stop a later installation.
TEST_F(TrustStoreInstallTest, RecordedIdsThatCanHaveNoEntryDoNotStopAnInstallation) {
    ASSERT_TRUE(mHsm->InstallContainer("c1", 100, Bundles{{"A", mRoot}}));
    SetRaw("truststore-ids", "A\nmy.store");
    ASSERT_TRUE(mHsm->InstallContainer("c2", 200, Bundles{{"B", mInter}}));
    EXPECT_EQ(Raw("truststore-ids"), "B");
    EXPECT_EQ(mApi->get_root_cert_bundle("A"), "");
    EXPECT_EQ(mApi->get_root_cert_bundle("B"), mInter);
}

// The storage's temporary file cannot be made: nothing is written, and
// nothing is reported as written.
TEST_F(TrustStoreInstallTest, StorageThatCannotBeWrittenFailsSettersAndInstallation) {
    ASSERT_TRUE(mHsm->InstallContainer("c1", 100, Bundles{{"A", mRoot}}));
    const std::string blocked = mTemp.Path() + "/per/FileStoragePort.kvs.tmp." + std::to_string(getpid());
    ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
    EXPECT_FALSE(mHsm->SetInstalledContainerId("c2"));
    EXPECT_FALSE(mHsm->SetInstalledContainerTimestamp(50));
    EXPECT_FALSE(mHsm->InstallContainer("c2", 200, Bundles{{"B", mInter}}));
    EXPECT_EQ(mApi->set_root_cert_bundle("B", mInter), 2);
    ASSERT_EQ(rmdir(blocked.c_str()), 0);
    EXPECT_EQ(mHsm->GetInstalledContainerId(), "c1");
    EXPECT_EQ(mHsm->GetInstalledContainerTimestamp(), 100);
    EXPECT_EQ(Raw("truststore-ids"), "A");
    EXPECT_EQ(mApi->get_root_cert_bundle("A"), mRoot);
    EXPECT_TRUE(Logged(LogLevel::kError, "Error: Failed to store Container ID to persistent file storage!"));
}

TEST_F(TrustStoreInstallTest, IdsThatWouldCorruptTheListAreRefusedBeforeAnythingChanges) {
    ASSERT_TRUE(mHsm->InstallContainer("c1", 100, Bundles{{"A", mRoot}}));
    EXPECT_FALSE(mHsm->InstallContainer("c2", 200, Bundles{{"B\nC", mRoot}}));
    EXPECT_FALSE(mHsm->InstallContainer("c2", 200, Bundles{{"", mRoot}}));
    EXPECT_FALSE(mHsm->InstallContainer("c2", 200, Bundles{{"B", mRoot}, {"B", mInter}}));
    EXPECT_FALSE(mHsm->InstallContainer("c2", 200, Bundles{{"B", ""}}));
    EXPECT_FALSE(mHsm->InstallContainer("c\n2", 200, Bundles{{"B", mRoot}}));
    EXPECT_EQ(mHsm->GetInstalledContainerId(), "c1");
    EXPECT_EQ(mApi->get_root_cert_bundle("A"), mRoot);
}

TEST_F(TrustStoreInstallTest, UnreadableTimestampCountsAsZeroOnlyWithoutAnInstalledId) {
    for (const std::string text : {"abc", ""}) {
        SetRaw("truststore-timestamp", text);
        EXPECT_EQ(mHsm->GetInstalledContainerTimestamp(), 0) << text;
        EXPECT_TRUE(Logged(LogLevel::kError, "Error: Failed to interpret timestamp!"));
    }
    SetRaw("truststore-timestamp", " 42x");
    EXPECT_EQ(mHsm->GetInstalledContainerTimestamp(), 42);
    SetRaw("truststore-container-id", "c1");
    SetRaw("truststore-timestamp", "abc");
    EXPECT_EQ(mHsm->GetInstalledContainerTimestamp(), HsmIf::kUnreadableTimestamp);
    SetRaw("truststore-timestamp", "99999999999999999999");
    EXPECT_EQ(mHsm->GetInstalledContainerTimestamp(), HsmIf::kUnreadableTimestamp);
}

// Storage that cannot be read tells nothing about the installed container:
// its floor is not 0, and nothing is lost once it reads again.
TEST_F(TrustStoreInstallTest, StorageThatCannotBeReadGivesNoFloorAndLosesNothing) {
    ASSERT_TRUE(mHsm->InstallContainer("c1", 100, Bundles{{"A", mRoot}}));
    ara::per::testing::FailReadLater(0, ~0U);
    EXPECT_EQ(mHsm->GetInstalledContainerTimestamp(), HsmIf::kUnreadableTimestamp);
    EXPECT_EQ(mHsm->GetInstalledContainerId(), "");
    // Not known is not "none owed".
    EXPECT_EQ(Owed(), "<unknown>");
    EXPECT_FALSE(mHsm->InstallContainer("c0", 50, Bundles{{"B", mRoot}}));
    ara::per::testing::FailReadLater(0, 0);
    EXPECT_EQ(mHsm->GetInstalledContainerId(), "c1");
    EXPECT_EQ(Owed(), "c1");
    EXPECT_EQ(mHsm->GetInstalledContainerTimestamp(), 100);
    EXPECT_EQ(Raw("truststore-ids"), "A");
    EXPECT_EQ(mApi->get_root_cert_bundle("A"), mRoot);
    EXPECT_EQ(mApi->get_root_cert_bundle("B"), "");
}

TEST_F(TrustStoreInstallTest, RemoveAllClearsIdAndStampFirst) {
    ASSERT_TRUE(mHsm->InstallContainer("c1", 100, Bundles{{"A", mRoot}}));
    EXPECT_TRUE(mHsm->RemoveAllTrustStores());
    EXPECT_EQ(Raw("truststore-container-id"), "");
    EXPECT_EQ(Raw("truststore-timestamp"), "0");
    EXPECT_EQ(mApi->get_root_cert_bundle("A"), "");
}

// Each new entry is written twice (staged, then installed), each old one
// copied once, and each removed once: linear in the number of entries.
TEST_F(TrustStoreInstallTest, InstallCostIsLinearInTheNumberOfEntries) {
    const auto install = [this](int count) {
        Bundles bundles;
        for (int i = 0; i < count; ++i) {
            bundles.emplace_back("ts" + std::to_string(i), mRoot);
        }
        EXPECT_TRUE(mHsm->InstallContainer("c" + std::to_string(count), count, std::move(bundles)));
    };
    install(5);
    EXPECT_EQ(crypto_testing::CallCount(Operation::kStoreCertificate), 2 * 5U);
    crypto_testing::Reset();
    install(40);
    EXPECT_EQ(crypto_testing::CallCount(Operation::kStoreCertificate), 2 * 40U + 5U);
    // The staged and the previous copies.
    EXPECT_EQ(crypto_testing::CallCount(Operation::kRemoveCertificate), 40U + 5U);
    crypto_testing::Reset();
    install(3);
    // And the 37 entries that the new set lacks.
    EXPECT_EQ(crypto_testing::CallCount(Operation::kRemoveCertificate), 3U + 40U + 37U);
}

// A fault plan for one run: the `write`-th write of the key-value storage
// (counted from the start of the run) has `outcome`; after it, the
// `step`-th change (a store or remove of the crypto service, or a write of
// the storage) fails or is where the process is killed.
enum class Outcome { kNotLanded, kLandedButFailed, kLanded };
enum class Then { kNothing, kFailsOnce, kFails, kKilled };
struct Plan {
    unsigned write;
    Outcome outcome;
    Then then;
    unsigned step;
};

std::string Describe(const Plan& plan) {
    static const char* const outcomes[] = {"not landed", "landed but failed", "landed"};
    static const char* const thens[] = {"nothing more", "fails once at change", "fails from change",
                                        "killed at change"};
    return "write #" + std::to_string(plan.write) + " " + outcomes[static_cast<int>(plan.outcome)] + ", then " +
           thens[static_cast<int>(plan.then)] +
           (plan.then == Then::kNothing ? std::string() : " #" + std::to_string(plan.step));
}

// Arms the plan through both stand-ins' observers. A killed process
// changes nothing any more: every later call of the crypto service fails
// and every later write reaches nothing, so the object can be abandoned
// and a new one started from what is on disk. A change of the crypto
// service that fails fails once, or with every later one in this run; a
// write that fails lands but reports failure.
class FaultPlan {
public:
    explicit FaultPlan(const Plan& plan) : mPlan(plan) {
        ara::per::testing::ObserveWrites([this] { OnWrite(); });
        crypto_testing::ObserveCalls([this](Operation operation) { return OnCall(operation); });
    }
    ~FaultPlan() {
        ara::per::testing::ObserveWrites(nullptr);
        crypto_testing::ObserveCalls(nullptr);
        ara::per::testing::FailWriteLater(~0U);
        ara::per::testing::FailDirectorySyncLater(~0U);
    }
    FaultPlan(const FaultPlan&) = delete;
    FaultPlan& operator=(const FaultPlan&) = delete;

    bool WriteReached() const { return mWrites > mPlan.write; }
    bool StepReached() const { return mStepReached; }

private:
    void OnWrite() {
        if (mDead) {
            ara::per::testing::FailWriteLater(0);
        } else if (mWrites == mPlan.write) {
            if (mPlan.outcome == Outcome::kNotLanded) {
                ara::per::testing::FailWriteLater(0);
            } else if (mPlan.outcome == Outcome::kLandedButFailed) {
                ara::per::testing::FailDirectorySyncLater(0);
            }
        } else if (mWrites > mPlan.write && Step()) {
            if (mDead) {
                ara::per::testing::FailWriteLater(0);
            } else {
                ara::per::testing::FailDirectorySyncLater(0);
            }
        }
        ++mWrites;
    }
    // Under the crypto service's lock: touches nothing but this object.
    bool OnCall(Operation operation) {
        if (mDead) {
            return true;
        }
        if (operation != Operation::kStoreCertificate && operation != Operation::kRemoveCertificate) {
            return false;
        }
        if (mCryptoGone) {
            return true;
        }
        if (mWrites > mPlan.write && Step()) {
            mCryptoGone = mPlan.then == Then::kFails;
            return true;
        }
        return false;
    }
    // Counts a change after the planned write; true when it is the one
    // that fails or is killed.
    bool Step() {
        if (mPlan.then == Then::kNothing || mSteps++ != mPlan.step) {
            return false;
        }
        mStepReached = true;
        mDead = mPlan.then == Then::kKilled;
        return true;
    }

    const Plan mPlan;
    unsigned mWrites = 0;
    unsigned mSteps = 0;
    bool mStepReached = false;
    bool mDead = false;
    bool mCryptoGone = false;
};

// c1 {A, B} is installed and reported; c2 {B, C, D} replaces it. For every
// write of the replacement, and of the recovery of one that was killed
// half-way, each outcome, then each later change failing or killed, then a
// restart: after each, the trust store holds one set whole, its records
// name exactly that set, no copy is left, and a report is owed (Success)
// only for c2 whole and recorded.
class InstallationMatrixTest : public TrustStoreInstallTest, public ::testing::WithParamInterface<Outcome> {
protected:
    void SetUp() override {
        TrustStoreInstallTest::SetUp();
        ASSERT_TRUE(mHsm->InstallContainer("c1", 100, Bundles{{"A", mRoot}, {"B", mInter}}));
        ASSERT_TRUE(mHsm->ClearOwedReport("c1"));
        mHsm.reset();
        Snapshot(mInitial);
    }
    void Snapshot(const std::string& name) {
        const std::string to = mTemp.Path() + "/" + name;
        std::filesystem::remove_all(to);
        std::filesystem::create_directories(to);
        for (const char* part : {"secvault", "per"}) {
            std::filesystem::copy(mTemp.Path() + "/" + part, to + "/" + part,
                                  std::filesystem::copy_options::recursive);
        }
    }
    void Load(const std::string& name) {
        for (const char* part : {"secvault", "per"}) {
            std::filesystem::remove_all(mTemp.Path() + "/" + part);
            std::filesystem::copy(mTemp.Path() + "/" + name + "/" + part, mTemp.Path() + "/" + part,
                                  std::filesystem::copy_options::recursive);
        }
        crypto_testing::Reset();
        ClearLog();
    }
    bool Replace() { return mHsm->InstallContainer("c2", 200, Bundles{{"B", mRoot}, {"C", mInter}, {"D", mRoot}}); }
    std::vector<std::string> Copies() const {
        std::vector<std::string> left;
        for (const char* store : {"GRLN-staged", "GRLN-previous"}) {
            const std::string certs = mTemp.Path() + "/secvault/stores/" + store + "/certs";
            if (std::filesystem::exists(certs)) {
                for (const auto& entry : std::filesystem::directory_iterator(certs)) {
                    left.push_back(std::string(store) + "/" + entry.path().filename().string());
                }
            }
        }
        return left;
    }
    // The set that is installed, after the invariants have been checked.
    std::string CheckWhole(const std::string& where, bool reportedSuccess) {
        EXPECT_TRUE(mHsm->InstallationSettled()) << where;
        const std::string id = mHsm->GetInstalledContainerId();
        const std::map<std::string, std::string> c1{{"A", mRoot}, {"B", mInter}};
        const std::map<std::string, std::string> c2{{"B", mRoot}, {"C", mInter}, {"D", mRoot}};
        const auto& set = id == "c2" ? c2 : c1;
        EXPECT_TRUE(id == "c1" || id == "c2") << where << ": installed '" << id << "'";
        EXPECT_EQ(mHsm->GetInstalledContainerTimestamp(), id == "c2" ? 200 : 100) << where;
        EXPECT_EQ(Raw("truststore-ids"), id == "c2" ? "B\nC\nD" : "A\nB") << where;
        // The second record names the installed set alone once settled.
        EXPECT_EQ(RawIds(), id == "c2" ? "B\nC\nD" : "A\nB") << where;
        for (const std::string entry : {"A", "B", "C", "D"}) {
            const auto named = set.find(entry);
            EXPECT_EQ(mApi->get_root_cert_bundle(entry), named == set.end() ? "" : named->second)
                << where << ": entry " << entry << " under the records of " << id;
        }
        // Success only for a set whole and recorded, and always for it.
        EXPECT_EQ(Owed(), id == "c2" ? "c2" : "") << where;
        if (reportedSuccess) {
            EXPECT_EQ(id, "c2") << where;
        }
        return id;
    }
    // Runs `run` under the plan, then the running process's next decision
    // (unless it was killed), then a restart; checks after both. False once
    // the plan reaches beyond what the run does.
    bool RunCase(const Plan& plan, const std::string& start, const std::function<bool()>& run,
                 std::map<std::string, int>& ends) {
        Load(start);
        const std::string where = start + ": " + Describe(plan);
        bool succeeded = false;
        bool reached = false;
        {
            FaultPlan faults(plan);
            succeeded = run();
            reached = faults.WriteReached() && (plan.then == Then::kNothing || faults.StepReached());
        }
        crypto_testing::Reset();
        if (!reached) {
            mHsm.reset();
            return false;
        }
        if (plan.then != Then::kKilled && mHsm->InstallationSettled()) {
            CheckWhole(where + ", same process", succeeded);
        }
        mHsm = std::make_shared<Hsm>();
        ++ends[CheckWhole(where + ", after a restart", succeeded)];
        EXPECT_EQ(Raw("truststore-install"), "<none>") << where;
        EXPECT_EQ(Copies(), std::vector<std::string>{}) << where;
        mHsm.reset();
        return true;
    }
    // Every plan over the run's writes, with the outcome under test; the
    // number of cases.
    int RunMatrix(const std::string& start, const std::function<bool()>& run, std::map<std::string, int>& ends) {
        int cases = 0;
        for (unsigned write = 0;; ++write) {
            bool writeReached = false;
            for (const auto then : {Then::kNothing, Then::kFailsOnce, Then::kFails, Then::kKilled}) {
                for (unsigned step = 0;; ++step) {
                    if (!RunCase({write, GetParam(), then, step}, start, run, ends)) {
                        break;
                    }
                    writeReached = true;
                    ++cases;
                    if (then == Then::kNothing || HasFailure()) {
                        break;
                    }
                }
                if (HasFailure()) {
                    return cases;
                }
            }
            if (!writeReached) {
                return cases;
            }
        }
    }

    // Killed by `kill` at each of its changes, the run leaves the journal
    // open at "switching" `expectedStarts` times; the recovery of each goes
    // through the matrix.
    void RunRecoveryMatrix(Plan kill, const std::string& name, int expectedStarts) {
        std::map<std::string, int> ends;
        int cases = 0;
        int starts = 0;
        for (kill.step = 0;; ++kill.step) {
            Load(mInitial);
            bool killed = false;
            {
                FaultPlan faults(kill);
                mHsm = std::make_shared<Hsm>();
                Replace();
                killed = faults.StepReached();
            }
            mHsm.reset();
            crypto_testing::Reset();
            if (!killed) {
                break;
            }
            // Settled, the journal names no recovery.
            if (Raw("truststore-install") != "switching") {
                continue;
            }
            ++starts;
            const std::string start = name + "-killed-at-change-" + std::to_string(kill.step);
            Snapshot(start);
            cases += RunMatrix(start, [this] {
                mHsm = std::make_shared<Hsm>();
                return false;
            }, ends);
            ASSERT_FALSE(HasFailure());
        }
        EXPECT_EQ(starts, expectedStarts);
        // A failed write stops the recovery's run: each of its writes
        // (undo, previous records, close) fails alone.
        EXPECT_GE(cases, (GetParam() == Outcome::kLanded ? 20 : 3) * expectedStarts);
        EXPECT_GT(ends["c1"], 0);
        // Finished rather than undone when an undo's move fails once.
        if (GetParam() == Outcome::kLanded) {
            EXPECT_GT(ends["c2"], 0);
        }
    }

    const std::string mInitial = "c1-installed";
};

TEST_P(InstallationMatrixTest, EveryWriteOfAReplacementLeavesOneSetWholeAndRecorded) {
    std::map<std::string, int> ends;
    const int cases = RunMatrix(mInitial, [this] {
        mHsm = std::make_shared<Hsm>();
        return Replace();
    }, ends);
    // Six writes (journal, ids record, switch, commit, ids record, close)
    // and the undo's.
    EXPECT_GE(cases, 80);
    EXPECT_GT(ends["c1"], 0);
    EXPECT_GT(ends["c2"], 0);
}

// Killed at each change of the switch (trust store old, half-switched, or
// new), or of the undo that follows a commit whose write reported failure,
// the journal is left open at "switching"; every write of the recovery at
// the next start goes through the same matrix.
TEST_P(InstallationMatrixTest, EveryWriteOfTheRecoveryOfAKilledSwitchLeavesOneSetWholeAndRecorded) {
    // Write #2: the switch (after the journal and the ids record).
    RunRecoveryMatrix({2, Outcome::kLanded, Then::kKilled, 0}, "switch", 5);
}

TEST_P(InstallationMatrixTest, EveryWriteOfTheRecoveryOfAKilledUndoLeavesOneSetWholeAndRecorded) {
    // Write #3: the commit.
    RunRecoveryMatrix({3, Outcome::kLandedButFailed, Then::kKilled, 0}, "undo", 5);
}

std::string OutcomeName(const ::testing::TestParamInfo<Outcome>& info) {
    static const char* const names[] = {"NotLanded", "LandedButFailed", "Landed"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Outcomes, InstallationMatrixTest,
                         ::testing::Values(Outcome::kNotLanded, Outcome::kLandedButFailed, Outcome::kLanded),
                         OutcomeName);

}  // namespace
}  // namespace gorlan
