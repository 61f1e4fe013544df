/*
 * Runs an on-disk key store library against a test certificate authority, from key generation and
 * signing requests to stored chains, moves, deletions, signatures and certificate parsing. The
 * fixture sets the library up on its own temporary directory before a test body runs and shuts it
 * down afterwards, so tests share no stored keys. Inside a test, the provider hands out a manager,
 * a store and a certificate handler, and key ids made by the store select the key for the later
 * calls. Expected values come from the test authority's own files, from openssl and date, or from
 * fixed numbers. Refusals are mostly checked by their exact result code, since callers can tell
 * the cases apart only by it.
 */
#include "trelk/sec/crypto/crypto.h"
#include "trelk/sec/crypto/testing.h"

#include "lumo_test/TestSupport.h"
#include "support/TestPki.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace trelk {
namespace sec {
namespace crypto {
namespace {

namespace fs = std::filesystem;
using common::ByteVector;
using secvault_test::TestPki;
using testing::Operation;

ByteVector Bytes(const std::string& text) {
    return ByteVector(text.begin(), text.end());
}

// The length comes from the iterators, so binary DER with zero bytes in it survives the conversion
// and can be searched as a string.
std::string Text(const ByteVector& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

class KeyStoreTest : public ::testing::Test {
protected:
    // The order matters: the storage directory is set and old state reset before the library
    // starts. A failed ASSERT here makes googletest skip the test body, though TearDown still
    // runs.
    void SetUp() override {
        ASSERT_FALSE(mDirectory.empty());
        testing::SetStorageDirectory(mDirectory);
        testing::Reset();
        auto init = initCryptoLib();
        ASSERT_FALSE(init.failed());
        mProvider = init.getObject();
        mManager = mProvider->createTrustStoreManager().getObject();
        mStore = mManager->createTrustStore("Falk").getObject();
        mHandler = mProvider->createCertificateHandler().getObject();
        ASSERT_TRUE(mStore && mHandler);
    }
    void TearDown() override {
        // The store handle is dropped before cleanup, while the provider, manager and handler are
        // still held. Cleanup is expected to succeed with those three alive.
        mStore.reset();
        EXPECT_EQ(cleanupCryptoLib(), common::kSuccess);
        // State set up by one test must not reach the next: the exact call count in the last test
        // holds only if counting starts afresh.
        testing::Reset();
    }
    // Callers dereference the result at once, so pass only ids that makeKeyId accepts. It also
    // counts as a makeKeyId call, which matters where calls are counted or made to fail.
    std::shared_ptr<common::IKeyID> KeyIdOf(const std::string& id) { return mStore->makeKeyId(id).getObject(); }
    // Every byte the library wrote, to look for what must not be there.
    std::string EverythingOnDisk() const {
        std::string all;
        // Files come in no fixed order and are joined without a separator, so the result is fit
        // for searching for a substring, not for comparing.
        for (const auto& entry : fs::recursive_directory_iterator(mDirectory)) {
            if (entry.is_regular_file()) {
                all += TestPki::ReadFile(entry.path().string());
            }
        }
        return all;
    }

    // mTemp must stay declared before mDirectory, which is initialised from it. Members are
    // destroyed in reverse, so the library handles below go before the directory object.
    lumo_test::TempDirectory mTemp{"keystore-test"};
    std::string mDirectory = mTemp.Path();
    std::shared_ptr<ICryptoServiceProvider> mProvider;
    std::shared_ptr<operation::ITrustStoreManager> mManager;
    std::shared_ptr<store::ITrustStore> mStore;
    std::shared_ptr<operation::ICertificateHandler> mHandler;
};

TEST_F(KeyStoreTest, KeyPairMakesACsrThatACaSignsAndTheChainIsKeptWithIt) {
    const auto keyId = KeyIdOf("Falk_CSR");
    EXPECT_TRUE(mStore->isKeyIdFree(*keyId).getObject());
    // The refused call must leave the id unused, because the next line generates a pair under the
    // same id.
    EXPECT_EQ(mStore->generateKeyPair(*keyId, 1), common::kInvalidArgument);
    ASSERT_EQ(mStore->generateKeyPair(*keyId, 2), common::kSuccess);
    EXPECT_FALSE(mStore->isKeyIdFree(*keyId).getObject());
    const auto csr = mStore->generateCsr("WVWZZZ1JZ3W386752", 0, *keyId);
    ASSERT_FALSE(csr.failed());
    const std::string csrText = Text(csr.getObject());
    // With a start position of 0, rfind can match only at index 0, so this tests that the text
    // starts with the PEM header.
    ASSERT_EQ(csrText.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0U);
    // openssl checks the request's own signature and reads its subject.
    const std::string csrPath = mDirectory + "/x.csr";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before openssl opens it.
    std::ofstream(csrPath) << csrText;
    EXPECT_NE(lumo_test::RunCommand("openssl req -in " + csrPath + " -noout -verify -subject 2>&1")
                  .find("CN = WVWZZZ1JZ3W386752"),
              std::string::npos);

    const std::string chain = TestPki::Get().SignCsr(csrText);
    ASSERT_EQ(mStore->storeCertificateForKeyPair(*keyId, Bytes(chain)), common::kSuccess);
    EXPECT_EQ(Text(mStore->loadCertificateForKeyPair(*keyId).getObject()), chain);
    const auto split = mHandler->splitCertificatesChain(Bytes(chain));
    // The chain is ordered leaf first: element 0 carries the requested name and element 1 is its
    // issuer.
    ASSERT_EQ(split.getObject().size(), 2U);
    EXPECT_EQ(mHandler->getCertificateCommonName(split.getObject()[0]).getObject(), "WVWZZZ1JZ3W386752");
    EXPECT_EQ(mHandler->verifyCertificate(split.getObject()[0], split.getObject()[1]), common::kSuccess);
    // The arguments are certificate, then issuer. Swapping them gives a failed verification, not
    // an invalid argument, as both still parse.
    EXPECT_EQ(mHandler->verifyCertificate(split.getObject()[1], split.getObject()[0]), common::kVerificationFailed);

    // Certificate's key and key pair's public key are the same bytes.
    ASSERT_EQ(mStore->storeCertificate(*mStore->makeCertId("Falk_TMP").getObject(), split.getObject()[0]),
              common::kSuccess);
    EXPECT_EQ(mStore->loadPublicKey(*KeyIdOf("Falk_TMP")).getObject(), mStore->loadPublicKey(*keyId).getObject());

    // Another key's chain does not fit.
    const auto other = KeyIdOf("Other");
    ASSERT_EQ(mStore->generateKeyPair(*other, 2), common::kSuccess);
    // Three refusals with three codes: a readable chain for a different key, text that is no
    // certificate, and an id without a key pair.
    EXPECT_EQ(mStore->storeCertificateForKeyPair(*other, Bytes(chain)), common::kVerificationFailed);
    EXPECT_EQ(mStore->storeCertificateForKeyPair(*other, Bytes("no pem")), common::kInvalidArgument);
    EXPECT_EQ(mStore->storeCertificateForKeyPair(*KeyIdOf("None"), Bytes(chain)), common::kNoSuchKeyPair);
}

TEST_F(KeyStoreTest, SignaturesVerifyWithTheKeyPairAndWithItsCertificate) {
    const auto keyId = KeyIdOf("Falk");
    ASSERT_EQ(mStore->generateKeyPair(*keyId, 2), common::kSuccess);
    const auto signer = mProvider->createDigitalSignature(0, *keyId).getObject();
    const auto signature = signer->sign(Bytes("content"));
    ASSERT_FALSE(signature.failed());
    EXPECT_EQ(signer->verify(signature.getObject(), Bytes("content")), common::kSuccess);
    // Only the case of the last letter differs, so the signature has to cover the content to its
    // end.
    EXPECT_EQ(signer->verify(signature.getObject(), Bytes("contenT")), common::kVerificationFailed);
    EXPECT_EQ(mProvider->createDigitalSignature(1, *keyId).getResultCode(), common::kInvalidArgument);

    const std::string chain = TestPki::Get().SignCsr(Text(mStore->generateCsr("cn", 0, *keyId).getObject()));
    const auto first = mHandler->splitCertificatesChain(Bytes(chain)).getObject()[0];
    ASSERT_EQ(mStore->storeCertificate(*mStore->makeCertId("Falk_TMP").getObject(), first), common::kSuccess);
    // This key id names a stored certificate without a private key. Verifying works with its
    // public key, while signing must fail; the test accepts any code but success for that.
    const auto verifier = mProvider->createDigitalSignature(0, *KeyIdOf("Falk_TMP")).getObject();
    EXPECT_EQ(verifier->verify(signature.getObject(), Bytes("content")), common::kSuccess);
    EXPECT_FALSE(verifier->sign(Bytes("x")).getResultCode() == common::kSuccess);
}

// A move never leaves the pair half at either place, and never overwrites.
TEST_F(KeyStoreTest, MovingAKeyPairTakesItsCertificateAndRefusesAnOccupiedDestination) {
    const auto source = KeyIdOf("Falk_CSR");
    const auto destination = KeyIdOf("Falk");
    ASSERT_EQ(mStore->generateKeyPair(*source, 2), common::kSuccess);
    const std::string chain = TestPki::Get().SignCsr(Text(mStore->generateCsr("cn", 0, *source).getObject()));
    ASSERT_EQ(mStore->storeCertificateForKeyPair(*source, Bytes(chain)), common::kSuccess);
    // Kept from before the move, to prove later that the same key arrived and that the refused
    // second move did not replace it.
    const auto publicKey = mStore->loadPublicKey(*source).getObject();

    ASSERT_EQ(mStore->moveKeyPair(*source, *destination), common::kSuccess);
    EXPECT_TRUE(mStore->isKeyIdFree(*source).getObject());
    EXPECT_EQ(mStore->loadPublicKey(*destination).getObject(), publicKey);
    EXPECT_EQ(Text(mStore->loadCertificateForKeyPair(*destination).getObject()), chain);
    EXPECT_EQ(mStore->loadCertificateForKeyPair(*source).getResultCode(), common::kNotFound);

    // The source is now empty and the destination occupied, so both objections apply. The missing
    // source is the one reported.
    EXPECT_EQ(mStore->moveKeyPair(*source, *destination), common::kNoSuchKeyPair);
    // An id vacated by a move can be used again. With a pair at both ends, the next move is
    // refused because of the destination.
    ASSERT_EQ(mStore->generateKeyPair(*source, 2), common::kSuccess);
    EXPECT_EQ(mStore->moveKeyPair(*source, *destination), common::kKeyIdOccupied);
    EXPECT_EQ(mStore->loadPublicKey(*destination).getObject(), publicKey);

    EXPECT_EQ(mStore->deleteKeyPair(*destination), common::kSuccess);
    EXPECT_EQ(mStore->deleteKeyPair(*destination), common::kNoSuchKeyPair);
    EXPECT_EQ(mStore->loadCertificateForKeyPair(*destination).getResultCode(), common::kNotFound);
}

// A deletion that could not remove the certificate kept with the pair
// (here replaced by a directory) is no deletion done.
TEST_F(KeyStoreTest, DeletingAKeyPairWhoseCertificateCannotBeRemovedReportsTheFailure) {
    const auto keyId = KeyIdOf("Falk");
    ASSERT_EQ(mStore->generateKeyPair(*keyId, 2), common::kSuccess);
    const std::string chain = TestPki::Get().SignCsr(Text(mStore->generateCsr("cn", 0, *keyId).getObject()));
    ASSERT_EQ(mStore->storeCertificateForKeyPair(*keyId, Bytes(chain)), common::kSuccess);
    // This spells out the library's storage layout: store name, then keys, then the key id with
    // .crt. If the layout changes, the remove below returns false and stops the test.
    const std::string certificate = mDirectory + "/stores/Falk/keys/Falk.crt";
    ASSERT_TRUE(fs::remove(certificate));
    // The extra inner directory is needed: a plain file removal also removes an empty directory,
    // but fails on one that has something in it.
    ASSERT_TRUE(fs::create_directories(certificate + "/inside"));
    EXPECT_EQ(mStore->deleteKeyPair(*keyId), common::kStorageError);
    ASSERT_TRUE(fs::remove_all(certificate) > 0);
    // The failed deletion had already taken the key pair away, so a retry finds none.
    // kStorageError here means that the certificate entry stayed behind, not that the pair is
    // still usable.
    EXPECT_EQ(mStore->deleteKeyPair(*keyId), common::kNoSuchKeyPair);
}

TEST_F(KeyStoreTest, KeyManagersStoreServesWhatThePlantSeededAndNothingIsKeptInTheClear) {
    TestPki& pki = TestPki::Get();
    ASSERT_TRUE(testing::SeedQuarnCertificate("PRODUCT_PKI_ROOT_CERT", pki.Pem("root")));
    ASSERT_TRUE(testing::SeedQuarnKeyPair("ECU_BASE_CERT", pki.Key("base"), pki.Chain("base")));
    // Seeding refuses a key that does not belong to the chain's certificate, and below it text
    // that is no certificate.
    EXPECT_FALSE(testing::SeedQuarnKeyPair("X", pki.Key("leaf"), pki.Chain("base")));
    EXPECT_FALSE(testing::SeedQuarnCertificate("Y", "junk"));
    const auto quarn = mManager->lookupForQUARNStore().getObject();
    ASSERT_TRUE(quarn);
    EXPECT_EQ(Text(quarn->loadCertificate(*quarn->makeCertId("PRODUCT_PKI_ROOT_CERT").getObject()).getObject()),
              pki.Pem("root"));
    const auto base = quarn->makeKeyId("ECU_BASE_CERT").getObject();
    EXPECT_EQ(Text(quarn->loadCertificateForKeyPair(*base).getObject()), pki.Chain("base"));
    // Its key signs inside the library.
    const auto signature = mProvider->createDigitalSignature(0, *base).getObject()->sign(Bytes("payload"));
    ASSERT_FALSE(signature.failed());
    // A trust store named like it is another store.
    const auto lookalike = mManager->createTrustStore("quarn").getObject();
    EXPECT_EQ(lookalike->loadCertificate(*lookalike->makeCertId("PRODUCT_PKI_ROOT_CERT").getObject()).getResultCode(),
              common::kNotFound);
    // The id was made by the other store. This one refuses it as an invalid argument instead of
    // looking for a key of that name.
    EXPECT_EQ(mStore->loadPublicKey(*base).getResultCode(), common::kInvalidArgument);

    const auto falk = KeyIdOf("Falk");
    ASSERT_EQ(mStore->generateKeyPair(*falk, 2), common::kSuccess);
    // Read after both the seeding and the key generation, so the search covers seeded and
    // generated keys alike.
    const std::string disk = EverythingOnDisk();
    // The third string is 32 characters taken from offset 40 of the base key's PEM text, so key
    // text written without its header line would be found too.
    for (const std::string& secret : {std::string("PRIVATE KEY"), std::string("BEGIN CERTIFICATE"),
                                      pki.Key("base").substr(40, 32)}) {
        EXPECT_EQ(disk.find(secret), std::string::npos) << secret;
    }
}

TEST_F(KeyStoreTest, CertificateHandlerReadsDatesUpToYear9999AndConvertsEncodings) {
    TestPki& pki = TestPki::Get();
    // Botan 2 parses no certificate time after 3100; the dates are read
    // from the DER all the same.
    const auto far = Bytes(pki.Pem("far"));
    // This is 9999-12-31 23:59:59 UTC in seconds since 1970. It does not fit in 32 bits, so dates
    // need a 64-bit type throughout.
    EXPECT_EQ(mHandler->getCertificateNotAfterDate(far).getObject(), 253402300799);
    const auto leaf = Bytes(pki.Pem("leaf"));
    const auto der = mHandler->pemToDer(leaf, 0);
    ASSERT_FALSE(der.failed());
    // The date calls take both encodings and must give the same answer for each.
    EXPECT_EQ(mHandler->getCertificateNotAfterDate(der.getObject()).getObject(),
              mHandler->getCertificateNotAfterDate(leaf).getObject());
    // The round trip must restore the PEM text exactly, line breaks included. derToPem, unlike the
    // date calls, refuses input that is already PEM.
    EXPECT_EQ(Text(mHandler->derToPem(der.getObject(), false).getObject()), pki.Pem("leaf"));
    EXPECT_EQ(mHandler->pemToDer(leaf, 1).getResultCode(), common::kInvalidArgument);
    EXPECT_EQ(mHandler->derToPem(leaf, false).getResultCode(), common::kInvalidArgument);
    // Empty input is an error, not a chain of no certificates.
    EXPECT_EQ(mHandler->splitCertificatesChain(Bytes("")).getResultCode(), common::kInvalidArgument);
    EXPECT_EQ(mHandler->getCertificateNotBeforeDate(Bytes("x")).getResultCode(), common::kInvalidArgument);
    for (const std::string name : {"expired", "notyet", "leaf"}) {
        const std::string path = TestPki::Get().Directory() + "/" + name + ".pem";
        for (const std::string which : {"start", "end"}) {
            // openssl prints a line such as notAfter=date; cut keeps what follows the equals sign
            // and date turns it into seconds since 1970. The output ends in a newline, which is
            // why one is added to the actual value below.
            const std::string expected = lumo_test::RunCommand("date -u -d \"$(openssl x509 -in " + path +
                                                               " -noout -" + which + "date | cut -d= -f2)\" +%s");
            const auto bytes = Bytes(pki.Pem(name));
            const auto actual = which == "start" ? mHandler->getCertificateNotBeforeDate(bytes).getObject()
                                                 : mHandler->getCertificateNotAfterDate(bytes).getObject();
            EXPECT_EQ(std::to_string(actual) + "\n", expected) << name << " " << which;
        }
    }
}

// A certificate that never expires (notAfter 99991231235959Z) is read and
// verified like any other: Botan reads its names and key from a copy with
// the year capped, and its signature is checked over its own bytes.
TEST_F(KeyStoreTest, CertificateEndingInYear9999IsSplitNamedAndVerifiedOverItsOwnBytes) {
    TestPki& pki = TestPki::Get();
    const auto split = mHandler->splitCertificatesChain(Bytes(pki.Chain("far")));
    ASSERT_FALSE(split.failed());
    ASSERT_EQ(split.getObject().size(), 2U);
    const ByteVector far = split.getObject()[0];
    EXPECT_EQ(Text(far), pki.Pem("far"));
    EXPECT_EQ(mHandler->getCertificateCommonName(far).getObject(), "WVWZZZ1JZ3W386752");
    EXPECT_EQ(mHandler->getCertificateNotAfterDate(far).getObject(), 253402300799);
    const ByteVector inter = Bytes(pki.Pem("inter"));
    EXPECT_EQ(mHandler->verifyCertificate(far, inter), common::kSuccess);
    // A certificate that did not issue this one gives a failed verification, so the far date does
    // not let the signature check be skipped.
    EXPECT_EQ(mHandler->verifyCertificate(far, Bytes(pki.Pem("otherroot"))), common::kVerificationFailed);
    // One bit of the signed part changed (in the subject's name): the
    // signature no longer fits.
    std::string tampered = Text(mHandler->pemToDer(far, 0).getObject());
    const std::size_t name = tampered.find("WVWZZZ1JZ3W386752");
    ASSERT_NE(name, std::string::npos);
    // W becomes X, one byte for one byte, so the DER lengths still hold and the certificate still
    // parses. The name can then be read in its changed form, while the signature check fails.
    tampered[name] = 'X';
    EXPECT_EQ(mHandler->verifyCertificate(Bytes(tampered), inter), common::kVerificationFailed);
    EXPECT_EQ(mHandler->getCertificateCommonName(Bytes(tampered)).getObject(), "XVWZZZ1JZ3W386752");
    // Kept with its key pair like any other chain, and its key read back.
    auto certId = mStore->makeCertId("Far").getObject();
    ASSERT_EQ(mStore->storeCertificate(*certId, far), common::kSuccess);
    EXPECT_EQ(mStore->loadPublicKey(*KeyIdOf("Far")).failed(), false);
}

// 29 February of a year past the library's last one: the copy it reads
// must name a date too, also when the certificate is the root.
TEST_F(KeyStoreTest, CertificateEndingOnTwentyNinthFebruaryPastTheLibrarysLastYearIsReadAndVerified) {
    // 9996 is a leap year, but lowering only the year could give a date that does not exist: 3100
    // is divisible by 100 and not by 400, so it has no 29 February.
    TestPki& pki = TestPki::Get();
    const auto leaf = Bytes(pki.Pem("leapfar"));
    EXPECT_EQ(mHandler->getCertificateCommonName(leaf).getObject(), "WVWZZZ1JZ3W386752");
    EXPECT_EQ(mHandler->getCertificateNotAfterDate(leaf).getObject(), 253281254399);  // 9996-02-29 23:59:59
    EXPECT_EQ(mHandler->verifyCertificate(leaf, Bytes(pki.Pem("inter"))), common::kSuccess);
    const auto root = Bytes(pki.Pem("leaproot"));
    EXPECT_EQ(mHandler->getCertificateCommonName(root).getObject(), "Test Leap Day Root");
    // The root serves as both certificate and issuer here, so reading the key from the issuer side
    // must cope with the same date.
    EXPECT_EQ(mHandler->verifyCertificate(root, root), common::kSuccess);
    EXPECT_EQ(mHandler->verifyCertificate(Bytes(pki.Pem("underleaproot")), root), common::kSuccess);
    auto certId = mStore->makeCertId("LeapRoot").getObject();
    ASSERT_EQ(mStore->storeCertificate(*certId, root), common::kSuccess);
    EXPECT_FALSE(mStore->loadPublicKey(*KeyIdOf("LeapRoot")).failed());
}

TEST_F(KeyStoreTest, InjectedFailuresAndEmptyObjectsReachTheCaller) {
    // One call is made to fail with code 9, which must reach the caller unchanged. The failure is
    // then used up, so KeyIdOf works again below.
    testing::FailNext(Operation::kMakeKeyId, 1, 9);
    EXPECT_EQ(mStore->makeKeyId("Falk").getResultCode(), 9);
    testing::ReturnNullNext(Operation::kMakeCertId, 1);
    auto certId = mStore->makeCertId("Falk");
    // An injected null is a result that has not failed yet holds no object, so checking failed()
    // alone does not make the pointer usable.
    EXPECT_FALSE(certId.failed());
    EXPECT_FALSE(certId.getObject());
    testing::FailNext(Operation::kDeleteKeyPair, 1, 4);
    EXPECT_EQ(mStore->deleteKeyPair(*KeyIdOf("Falk")), 4);
    testing::ReturnNullNext(Operation::kLookupForQUARNStore, 1);
    EXPECT_FALSE(mManager->lookupForQUARNStore().getObject());
    // The two calls are the injected failure and the one inside KeyIdOf, so a call that is made to
    // fail still counts. The refused id below comes after the count is taken.
    EXPECT_EQ(testing::CallCount(Operation::kMakeKeyId), 2U);
    EXPECT_EQ(mStore->makeKeyId("bad id").getResultCode(), common::kInvalidArgument);
}

}  // namespace
}  // namespace crypto
}  // namespace sec
}  // namespace trelk
