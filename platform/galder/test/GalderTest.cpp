#include "trelk/sec/galder/galder.h"

#include "lumo_test/TestSupport.h"
#include "support/TestPki.h"
#include "trelk/sec/crypto/testing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace trelk {
namespace sec {
namespace galder {
namespace {

using secvault_test::TestPki;

const std::string kTool = std::string(LUMO_BINARY_DIR) + "/platform/galder/galder_tool";

class GalderTest : public ::testing::Test {
protected:
    void SetUp() override {
        crypto::testing::SetStorageDirectory(mTemp.Path());
        crypto::testing::Reset();
        testing::Reset();
        TestPki& pki = TestPki::Get();
        ASSERT_TRUE(crypto::testing::SeedQuarnCertificate("QUARN", pki.Pem("root")));
        ASSERT_TRUE(crypto::testing::SeedQuarnKeyPair("ECU_BASE_CERT", pki.Key("base"), pki.Chain("base")));
        mProvider = crypto::initCryptoLib().getObject();
        auto manager = mProvider->createTrustStoreManager().getObject();
        mQuarn = manager->lookupForQUARNStore().getObject();
        mFactory = std::make_unique<factories::SignedContainerFactory>(mProvider, mQuarn,
                                                                        manager->createTrustStore("Falk").getObject());
    }
    void TearDown() override {
        mFactory.reset();
        crypto::cleanupCryptoLib();
        testing::Reset();
    }
    GalderResult<std::string> Encode(const std::string& payload, const AuxiliaryData& aux) {
        auto encoder = mFactory->CreateCertificateChainEncoder(SignatureAlgorithmType::kEcdsaSha256,
                                                               mQuarn->makeKeyId("ECU_BASE_CERT").getObject(), false);
        EXPECT_FALSE(encoder.failed());
        return encoder.getObject()->encode(std::vector<std::uint8_t>(payload.begin(), payload.end()), aux);
    }
    GalderResult<std::string> Decode(const std::string& container, AuxiliaryData& aux) {
        const auto root = mQuarn->makeCertId("QUARN").getObject();
        auto decoder = mFactory->CreateCertificateChainDecoder(mProvider, root, root, false);
        EXPECT_FALSE(decoder.failed());
        return decoder.getObject()->decode(container, aux);
    }
    std::string Tool(const std::string& arguments, const std::string& input, int* status) {
        const std::string in = mTemp.Path() + "/in";
        std::ofstream(in, std::ios::binary) << input;
        return lumo_test::RunCommand(kTool + " " + arguments + " < " + in + " 2>/dev/null", status);
    }

    lumo_test::TempDirectory mTemp{"galder"};
    std::shared_ptr<crypto::ICryptoServiceProvider> mProvider;
    std::shared_ptr<crypto::store::IQUARNStore> mQuarn;
    std::unique_ptr<factories::SignedContainerFactory> mFactory;
};

TEST_F(GalderTest, ContainerIsAsciiAndGivesBackPayloadAndItsData) {
    const std::string payload("-----BEGIN CERTIFICATE REQUEST-----\n\x00\xff", 39);
    AuxiliaryData aux;
    aux.timestamp = 1765000000;
    aux.containerId = "container-7";
    aux.text = "t";
    aux.data = {1, 2};
    const auto container = Encode(payload, aux);
    ASSERT_FALSE(container.failed());
    for (const unsigned char c : container.getObject()) {
        ASSERT_LT(c, 0x80);
    }
    AuxiliaryData read;
    const auto decoded = Decode(container.getObject(), read);
    ASSERT_FALSE(decoded.failed());
    EXPECT_EQ(decoded.getObject(), payload);
    EXPECT_EQ(read.timestamp, aux.timestamp);
    EXPECT_EQ(read.containerId, aux.containerId);
    EXPECT_EQ(read.text, "t");
    EXPECT_EQ(read.data, aux.data);

    // The tool unwraps what the library made.
    int status = -1;
    EXPECT_EQ(Tool("unwrap --root " + TestPki::Get().Path("root.pem") + " --info " + mTemp.Path() + "/info",
                   container.getObject(), &status),
              payload);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(TestPki::ReadFile(mTemp.Path() + "/info"), "{\"timestamp\": 1765000000, \"id\": \"container-7\"}\n");
}

TEST_F(GalderTest, ToolSignedContainerOpensOnlyForItsRootAndUnchanged) {
    TestPki& pki = TestPki::Get();
    int status = -1;
    const std::string container = Tool("sign --key " + pki.Path("base.key") + " --chain " + pki.Path("base.chain.pem") +
                                           " --timestamp 42 --id abc",
                                       "{\"truststore\": []}", &status);
    ASSERT_EQ(status, 0);
    AuxiliaryData aux;
    const auto decoded = Decode(container, aux);
    ASSERT_FALSE(decoded.failed());
    EXPECT_EQ(decoded.getObject(), "{\"truststore\": []}");
    EXPECT_EQ(aux.timestamp, 42);

    struct Case {
        std::string name;
        std::string container;
        GALDERResultCode code;
    };
    std::string tampered = container;
    tampered[tampered.find("payload:") + 9] ^= 1;
    const std::string foreign = Tool("sign --key " + pki.Path("otherroot.key") + " --chain " +
                                         pki.Path("otherroot.pem"),
                                     "x", &status);
    const std::string expired = Tool("sign --key " + pki.Path("expired.key") + " --chain " +
                                         pki.Path("expired.chain.pem"),
                                     "x", &status);
    const std::vector<Case> cases = {
        {"changed payload", tampered, kInvalidSignature},
        {"signer of another root", foreign, kUntrustedSigner},
        {"expired signer", expired, kUntrustedSigner},
        {"not a container", "hello", kMalformedContainer},
        {"cut short", container.substr(0, container.size() - 10), kMalformedContainer},
        {"empty", "", kMalformedContainer},
    };
    for (const Case& c : cases) {
        AuxiliaryData untouched;
        const auto result = Decode(c.container, untouched);
        EXPECT_TRUE(result.failed()) << c.name;
        EXPECT_EQ(result.getResultCode(), c.code) << c.name;
        EXPECT_EQ(untouched.timestamp, 0) << c.name;
    }
    Tool("unwrap --root " + pki.Path("otherroot.pem"), container, &status);
    EXPECT_NE(status, 0);
}

TEST_F(GalderTest, EncoderNeedsTheSigningKeysCertificateAndInjectionsReachTheCaller) {
    auto encoder = mFactory->CreateCertificateChainEncoder(SignatureAlgorithmType::kEcdsaSha256,
                                                           mQuarn->makeKeyId("NO_SUCH_KEY").getObject(), false);
    ASSERT_FALSE(encoder.failed());
    EXPECT_EQ(encoder.getObject()->encode({1}, AuxiliaryData()).getResultCode(), kInvalidSignerCertificate);
    testing::FailNext(testing::Operation::kEncode, 1, 18);
    EXPECT_EQ(Encode("x", AuxiliaryData()).getResultCode(), 18);
    testing::FailNext(testing::Operation::kEncode, 1, 0);
    const auto empty = Encode("x", AuxiliaryData());
    EXPECT_FALSE(empty.failed());
    EXPECT_TRUE(empty.getObject().empty());
    testing::FailNext(testing::Operation::kCreateEncoder, 1, 5);
    EXPECT_EQ(mFactory
                  ->CreateCertificateChainEncoder(SignatureAlgorithmType::kEcdsaSha256,
                                                  mQuarn->makeKeyId("ECU_BASE_CERT").getObject(), false)
                  .getResultCode(),
              5);
}

}  // namespace
}  // namespace galder
}  // namespace sec
}  // namespace trelk
