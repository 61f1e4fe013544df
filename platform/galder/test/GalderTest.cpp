/*
 * Tests the container library end to end with real signatures from a test PKI: what the encoder
 * makes the decoder must give back, and altered, foreign or ill-formed containers must be refused
 * with the expected code. The fixture seeds a key store with a root and a signing key, and its
 * helpers go through the factory as a caller would. Containers the encoder would not make come
 * from a local Compose that signs directly with Botan, or from the galder_tool binary, run as a
 * separate process to show that library and tool agree.
 */
#include "trelk/sec/galder/galder.h"

#include "../src/ContainerFormat.h"
#include "lumo_test/TestSupport.h"
#include "support/TestPki.h"
#include "trelk/sec/crypto/testing.h"

#include <botan/auto_rng.h>
#include <botan/base64.h>
#include <botan/data_src.h>
#include <botan/pkcs8.h>
#include <botan/pubkey.h>
#include <botan/x509cert.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

namespace trelk {
namespace sec {
namespace galder {
namespace {

using secvault_test::TestPki;

const std::string kTool = std::string(LUMO_BINARY_DIR) + "/platform/galder/galder_tool";

// A container made as the backend makes it, with a signer's key and chain
// of the test PKI; `signature` may replace the signature it makes.
std::string Compose(const std::string& payload, const AuxiliaryData& aux, const std::string& signer = "base",
                    const std::string* chain = nullptr, const std::vector<std::uint8_t>* signature = nullptr) {
    TestPki& pki = TestPki::Get();
    Botan::DataSource_Memory keySource(pki.Key(signer));
    const auto key = Botan::PKCS8::load_key(keySource);
    const std::string text =
        format::Compose(payload, aux, chain ? *chain : pki.Chain(signer),
                        [&](const std::string& signedPart, std::vector<std::uint8_t>& out) {
                            Botan::AutoSeeded_RNG rng;
                            // The same scheme galder_tool signs with: a SHA-256 digest and the
                            // signature as a DER sequence, the encoding whose absence the
                            // "signature not DER" case checks.
                            Botan::PK_Signer pkSigner(*key, rng, "EMSA1(SHA-256)", Botan::DER_SEQUENCE);
                            out = pkSigner.sign_message(reinterpret_cast<const std::uint8_t*>(signedPart.data()),
                                                        signedPart.size(), rng);
                            return true;
                        });
    if (signature == nullptr) {
        return text;
    }
    // The last match is the real signature line, and everything from it on is replaced. The bytes
    // a, b, c give "signature:YWJj" and an empty vector gives "signature:" with nothing after it.
    const std::size_t line = text.rfind("signature:");
    return text.substr(0, line) + "signature:" + Botan::base64_encode(*signature) + "\n";
}

// The DER of a PEM certificate in URL-safe Base64 without padding, as the
// backend lists trust-store certificates.
std::string UrlBase64Der(const std::string& pem) {
    Botan::DataSource_Memory source(pem);
    std::string text = Botan::base64_encode(Botan::X509_Certificate(source).BER_encode());
    for (char& c : text) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    // Padding stands only at the end, so cutting at the first '=' removes all of it; without
    // padding find gives npos and substr keeps the whole text.
    return text.substr(0, text.find('='));
}

// gtest builds a new fixture for each test, so each one gets its own temporary directory and
// factory. Armed failures are process-wide and would outlive a test, which is why both SetUp and
// TearDown clear them.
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
        // gtest calls TearDown even when an ASSERT stopped SetUp early; mFactory is then null and
        // reset does nothing. Otherwise the factory lets go of its provider and store before the
        // library is cleaned up.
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
    // The root id also fills the intermediate slot, which the decoder ignores: it verifies with
    // the chain inside the container and the root alone.
    GalderResult<std::string> Decode(const std::string& container, AuxiliaryData& aux) {
        const auto root = mQuarn->makeCertId("QUARN").getObject();
        auto decoder = mFactory->CreateCertificateChainDecoder(mProvider, root, root, false);
        EXPECT_FALSE(decoder.failed());
        return decoder.getObject()->decode(container, aux);
    }
    // Arguments are joined unquoted into a command line, so paths with spaces would be split. The
    // tool's stderr is dropped, so a refusal shows only in the exit status.
    std::string Tool(const std::string& arguments, const std::string& input, int* status) {
        const std::string in = mTemp.Path() + "/in";
        // The temporary stream closes at the end of this statement, so the whole input is written
        // before the command reads it; binary mode keeps NUL and line-end bytes as they are.
        std::ofstream(in, std::ios::binary) << input;
        return lumo_test::RunCommand(kTool + " " + arguments + " < " + in + " 2>/dev/null", status);
    }

    lumo_test::TempDirectory mTemp{"galder"};
    std::shared_ptr<crypto::ICryptoServiceProvider> mProvider;
    std::shared_ptr<crypto::store::IQUARNStore> mQuarn;
    std::unique_ptr<factories::SignedContainerFactory> mFactory;
};

TEST_F(GalderTest, ContainerIsAsciiAndGivesBackPayloadAndItsData) {
    // The length is given because a plain literal would stop at the NUL after 36 characters. 39
    // takes those 36, the NUL, 0xff and the literal's own terminator, so the payload holds bytes
    // that are not text.
    const std::string payload("-----BEGIN CERTIFICATE REQUEST-----\n\x00\xff", 39);
    AuxiliaryData aux;
    aux.timestamp = 1765000000;
    aux.containerId = "container-7";
    aux.text = "t";
    aux.data = {1, 2};
    const auto container = Encode(payload, aux);
    ASSERT_FALSE(container.failed());
    // Read as unsigned, since a byte of 0x80 or more would be negative in a signed char and pass
    // the comparison.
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
    // Without --content the container does not claim to hold a trust store, so this payload passes
    // although its list is empty; an empty list in a trust-store container gives kEmptyTrustStore.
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
    // "payload:" is 8 characters long, so this is the second Base64 character. Flipping its low
    // bit turns the y of "eyJ0" into x, which is still Base64: the framing parses and the
    // signature check is what fails.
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
        // The changed container carries time stamp 42, so 0 shows that a refused decode wrote
        // nothing to aux.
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
    // Code 0 is success, so encode reports no failure but returns an empty container, a result
    // callers have to cope with as well.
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

// Every refusal code comes from a container built to show it; the
// trust-store checks run only on a container that says it holds a trust
// store, and only once its signature holds.
TEST_F(GalderTest, EachRefusalCodeComesFromARealContainer) {
    TestPki& pki = TestPki::Get();
    const std::string root = UrlBase64Der(pki.Pem("root"));
    const std::string inter = UrlBase64Der(pki.Pem("inter"));
    const std::string good = "{\"ts-a\": [\"" + root + "\", \"" + inter + "\"], \"ts-b\": [\"" + inter + "\"]}";
    AuxiliaryData store;
    store.text = kTrustStoreContent;
    store.timestamp = 1765000000;
    store.containerId = "cid-1";
    // Copies the valid data and changes one field, so the case fails for that field alone and
    // store stays intact for the others.
    const auto with = [&store](const std::function<void(AuxiliaryData&)>& change) {
        AuxiliaryData aux = store;
        change(aux);
        return aux;
    };
    const std::string junkChain = "not a certificate";
    // Differs from passing no vector: a null pointer keeps the real signature, while this empty
    // one leaves the signature line blank and gives kSigningFailed.
    const std::vector<std::uint8_t> noSignature;
    const std::vector<std::uint8_t> notDer = {'a', 'b', 'c'};
    std::string tampered = Compose(good, store);
    tampered[tampered.find("payload:") + 9] ^= 1;
    // A DER certificate with one octet after it, and a DER object that is no
    // certificate.
    std::string trailing = Botan::base64_encode(
        [&] {
            Botan::DataSource_Memory source(pki.Pem("root"));
            auto der = Botan::X509_Certificate(source).BER_encode();
            // The extended bytes still make proper Base64, so the refusal comes from the
            // certificate check, kInvalidCertificate, and not from the text check.
            der.push_back(0);
            return der;
        }());
    struct Case {
        std::string name;
        std::string container;
        GALDERResultCode code;
    };
    // Some rows turn on small details. "AAAAA" leaves one character after a group of four, 6 bits,
    // too few for an octet. "MIIB" decodes to 30 82 01, a DER sequence header cut off in its
    // length, so the text passes and the certificate does not. Forty nested arrays give
    // kPayloadNotJson, not kPayloadNotObject, because the depth is refused first. C0 AF is a
    // two-byte form of '/', 2F, which UTF-8 forbids. "[1, 2" is accepted because its auxiliary
    // data claim no trust store.
    const std::vector<Case> cases = {
        {"valid", Compose(good, store), kSuccess},
        {"standard Base64 with padding", Compose("{\"ts\": [\"" + Botan::base64_encode([&] {
                                                    // Here the Base64 keeps '+', '/' and padding, where
                                                    // root and inter use the URL-safe form; both have to
                                                    // be accepted.
                                                    Botan::DataSource_Memory source(pki.Pem("inter"));
                                                    return Botan::X509_Certificate(source).BER_encode();
                                                }()) + "\"]}", store),
         kSuccess},
        {"generic content is not read", Compose("[1, 2", AuxiliaryData()), kSuccess},
        {"framing", "GALDER-1\npayload:e30=\n", kMalformedContainer},
        {"signer chain unreadable", Compose(good, store, "base", &junkChain), kInvalidSignerCertificate},
        {"empty trust store", Compose("{\"ts\": []}", store), kEmptyTrustStore},
        {"trust store not an array", Compose("{\"ts\": \"" + root + "\"}", store), kEmptyTrustStore},
        {"certificate not Base64", Compose("{\"ts\": [\"" + root + "\", \"***\"]}", store), kInvalidCertificateText},
        {"certificate not a string", Compose("{\"ts\": [42]}", store), kInvalidCertificateText},
        {"Base64 of one octet too few", Compose("{\"ts\": [\"AAAAA\"]}", store), kInvalidCertificateText},
        {"certificate not DER", Compose("{\"ts\": [\"MIIB\"]}", store), kInvalidCertificate},
        {"certificate with trailing octet", Compose("{\"ts\": [\"" + trailing + "\"]}", store), kInvalidCertificate},
        {"no signature", Compose(good, store, "base", nullptr, &noSignature), kSigningFailed},
        {"signature not DER", Compose(good, store, "base", nullptr, &notDer), kMalformedSignature},
        {"no container id", Compose(good, with([](AuxiliaryData& a) { a.containerId.clear(); })),
         kMissingContainerId},
        {"not JSON", Compose("{\"ts\": [", store), kPayloadNotJson},
        {"too deeply nested", Compose(std::string(40, '[') + std::string(40, ']'), store), kPayloadNotJson},
        {"time stamp before the epoch", Compose(good, with([](AuxiliaryData& a) { a.timestamp = -1; })),
         kInvalidTimestamp},
        {"empty payload", Compose(" \n", store), kEmptyPayload},
        {"array payload", Compose("[\"" + root + "\"]", store), kPayloadNotObject},
        {"no trust store", Compose("{}", store), kNoTrustStore},
        {"empty trust-store id", Compose("{\"\": [\"" + root + "\"]}", store), kInvalidTrustStoreId},
        {"trust-store id with a line end", Compose("{\"a\\nb\": [\"" + root + "\"]}", store), kInvalidTrustStoreId},
        {"trust-store id of 101 octets", Compose("{\"" + std::string(101, 'x') + "\": [\"" + root + "\"]}", store),
         kInvalidTrustStoreId},
        {"trust-store id twice", Compose("{\"a\": [\"" + root + "\"], \"a\": [\"" + inter + "\"]}", store),
         kDuplicateTrustStoreId},
        {"payload not UTF-8", Compose("{\"ts\xff\": [\"" + root + "\"]}", store), kPayloadNotUtf8},
        {"overlong UTF-8", Compose("{\"\xc0\xaf\": [\"" + root + "\"]}", store), kPayloadNotUtf8},
        {"changed payload", tampered, kInvalidSignature},
        {"signer of another root", Compose(good, store, "otherroot"), kUntrustedSigner},
        {"text after the JSON object", Compose(good + " {}", store), kTrailingData},
        {"container id with a line end", Compose(good, with([](AuxiliaryData& a) { a.containerId = "a\nb"; })),
         kInvalidContainerId},
        {"container id of 101 octets",
         Compose(good, with([](AuxiliaryData& a) { a.containerId = std::string(101, 'c'); })), kInvalidContainerId},
    };
    for (const Case& c : cases) {
        AuxiliaryData aux;
        const auto result = Decode(c.container, aux);
        EXPECT_EQ(static_cast<int>(result.getResultCode()), static_cast<int>(c.code)) << c.name;
        EXPECT_EQ(result.failed(), c.code != kSuccess) << c.name;
        // An accepted container hands over its id, and a refused one leaves aux empty. The generic
        // row is accepted with an empty id because it was composed from default data.
        EXPECT_EQ(aux.containerId.empty(), c.code != kSuccess || c.name == "generic content is not read") << c.name;
        // The tool refuses what the library refuses, with the same code.
        int status = -1;
        Tool("unwrap --root " + pki.Path("root.pem"), c.container, &status);
        EXPECT_EQ(status == 0, c.code == kSuccess) << c.name;
    }

    // No root certificate under the id: the decoder cannot verify anything.
    const auto missing = mQuarn->makeCertId("NO_SUCH_ROOT").getObject();
    AuxiliaryData aux;
    // Even a valid container gives kGeneralFailure here: making the decoder succeeds, and decode
    // stops at the missing root before parsing.
    EXPECT_EQ(mFactory->CreateCertificateChainDecoder(mProvider, missing, missing, false)
                  .getObject()
                  ->decode(Compose(good, store), aux)
                  .getResultCode(),
              kGeneralFailure);

    // The tool signs a trust-store container when told so.
    int status = -1;
    const std::string signed_ = Tool("sign --key " + pki.Path("base.key") + " --chain " + pki.Path("base.chain.pem") +
                                         " --timestamp 5 --id t --content truststore",
                                     "{}", &status);
    // If signing had failed, the text would be empty and Decode would give kMalformedContainer, so
    // the status is settled first.
    ASSERT_EQ(status, 0);
    EXPECT_EQ(Decode(signed_, aux).getResultCode(), kNoTrustStore);
}

}  // namespace
}  // namespace galder
}  // namespace sec
}  // namespace trelk
