#include "gorlan/Hsm.h"
#include "trelk/tee/TrustStoreUpdateAPIImpl.h"

#include "ara/per/key_value_storage.h"
#include "support/KelvardTestSupport.h"
#include "support/TestPki.h"
#include "trelk/sec/crypto/testing.h"

#include <gtest/gtest.h>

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
        LoggedTest::TearDown();
    }
    static std::string Raw(const std::string& key) {
        ara::per::KeyValueStorage storage("FileStoragePort");
        return storage.HasKey(key) ? storage.GetValue(key).GetString() : "<none>";
    }
    static void SetRaw(const std::string& key, const std::string& value) {
        ara::per::KeyValueStorage("FileStoragePort").SetValue(key, ara::per::KvsType(value));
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

TEST_F(TrustStoreInstallTest, FailedInstallLeavesNoContainerInstalledAndTheNextOneRepairs) {
    ASSERT_TRUE(mHsm->InstallContainer("c1", 100, Bundles{{"A", mRoot}}));
    crypto_testing::FailLater(Operation::kStoreCertificate, 1, 1, 8);
    EXPECT_FALSE(mHsm->InstallContainer("c2", 200, Bundles{{"X", mRoot}, {"Y", mInter}, {"Z", mRoot}}));
    EXPECT_EQ(mApi->get_root_cert_bundle("Z"), "");
    // Not the old id over a changed store: the next run asks again.
    EXPECT_EQ(mHsm->GetInstalledContainerId(), "");
    EXPECT_EQ(mHsm->GetInstalledContainerTimestamp(), 0);
    ASSERT_TRUE(mHsm->InstallContainer("c2", 200, Bundles{{"Z", mRoot}}));
    EXPECT_EQ(mApi->get_root_cert_bundle("X"), "");
    EXPECT_EQ(mApi->get_root_cert_bundle("Y"), "");
    EXPECT_EQ(Raw("truststore-ids"), "Z");
}

TEST_F(TrustStoreInstallTest, IdsThatWouldCorruptTheListAreRefusedBeforeAnythingChanges) {
    ASSERT_TRUE(mHsm->InstallContainer("c1", 100, Bundles{{"A", mRoot}}));
    EXPECT_FALSE(mHsm->InstallContainer("c2", 200, Bundles{{"B\nC", mRoot}}));
    EXPECT_FALSE(mHsm->InstallContainer("c2", 200, Bundles{{"", mRoot}}));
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

TEST_F(TrustStoreInstallTest, RemoveAllClearsIdAndStampFirst) {
    ASSERT_TRUE(mHsm->InstallContainer("c1", 100, Bundles{{"A", mRoot}}));
    EXPECT_TRUE(mHsm->RemoveAllTrustStores());
    EXPECT_EQ(Raw("truststore-container-id"), "");
    EXPECT_EQ(Raw("truststore-timestamp"), "0");
    EXPECT_EQ(mApi->get_root_cert_bundle("A"), "");
}

TEST_F(TrustStoreInstallTest, InstallWritesEachEntryOnceAndRemovesEachOldOneOnce) {
    const auto install = [this](int count) {
        Bundles bundles;
        for (int i = 0; i < count; ++i) {
            bundles.emplace_back("ts" + std::to_string(i), mRoot);
        }
        EXPECT_TRUE(mHsm->InstallContainer("c" + std::to_string(count), count, std::move(bundles)));
    };
    install(5);
    EXPECT_EQ(crypto_testing::CallCount(Operation::kStoreCertificate), 5U);
    crypto_testing::Reset();
    install(40);
    EXPECT_EQ(crypto_testing::CallCount(Operation::kStoreCertificate), 40U);
    EXPECT_EQ(crypto_testing::CallCount(Operation::kRemoveCertificate), 5U);
}

}  // namespace
}  // namespace gorlan
