/*
 * Runs the container validator state machine against containers signed by the galder command line
 * tool and checks the one answer event it sends back. A test builds a payload, signs it into a
 * container and hands it to Validate, which starts the validator and steps the dispatcher on the
 * test's own thread until the answer machine has counted an event. The assertions then read
 * status, id, time stamp and bundles from that shared answer machine. Validate does not reset the
 * count, so a test that validates again must first set it to zero.
 */
#include "gorlan/FndGalderContainerValidatorFsm.h"

#include "support/KelvardTestSupport.h"
#include "support/TestPki.h"
#include "trelk/sec/crypto/testing.h"
#include "trelk/sec/galder/galder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace gorlan {
namespace {

using ara::log::LogLevel;
using secvault_test::TestPki;
namespace crypto_testing = trelk::sec::crypto::testing;
namespace galder_testing = trelk::sec::galder::testing;
using Bundles = std::vector<std::pair<std::string, std::string>>;

const std::string kTool = std::string(LUMO_BINARY_DIR) + "/platform/galder/galder_tool";

// The main state machine's part: receives the one answer.
class AnswerFsm : public fsm::Fsm {
public:
    AnswerFsm() : fsm::Fsm("Answer") {}
    // No target and a zero report id, since this machine reports to nobody; events reach Receiving
    // because it is set as the state here.
    void Start(const std::shared_ptr<fsm::EventDispatcher>& dispatcher) {
        SetupFsm(dispatcher, nullptr, 0);
        SetFsmState(&AnswerFsm::Receiving, "Receiving");
    }
    void OnTerminate() override {}
    void Receiving(int eventId, int /*eventInfo*/) {
        ++mAnswers;
        mEventId = eventId;
        // Takes the data out of the dispatcher, so that the test can still read it after the event
        // has been handled.
        auto data = std::move(GetDispatcher()->mCurrentEventData);
        // Data of another type casts to null, which Validate then returns as false.
        mData.reset(dynamic_cast<ContainerEventData*>(data.release()));
    }
    // Counts events over the machine's whole life; Validate dispatches only while this is zero.
    int mAnswers = 0;
    int mEventId = -1;
    std::unique_ptr<ContainerEventData> mData;
};

// Whole seconds since the epoch, the unit of the container time stamps, so 86400 added to it is
// one day.
std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The certificate of a PEM text as URL-safe Base64 of its DER.
std::string UrlBase64Der(const std::string& pem, bool urlSafe = true) {
    std::string body;
    // Skips the first line whatever it holds: "x\nAAAA\n-----END" gives "AAAA", which one of the
    // bad payloads relies on.
    std::size_t at = pem.find('\n') + 1;
    const std::size_t end = pem.find("-----END");
    for (; at < end; ++at) {
        char c = pem[at];
        // The JSON string must hold the Base64 in one piece, so the line breaks of the PEM text
        // are dropped.
        if (c == '\n') {
            continue;
        }
        // Only these two characters differ between the alphabets; padding is kept as it is.
        if (urlSafe && c == '+') {
            c = '-';
        } else if (urlSafe && c == '/') {
            c = '_';
        }
        body += c;
    }
    return body;
}

class ContainerValidatorTest : public kelvard_test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        crypto_testing::SetStorageDirectory(mTemp.Path() + "/secvault");
        crypto_testing::Reset();
        galder_testing::Reset();
        // Signer chains are checked against this root: "base" leads to it, "otherroot" does not.
        ASSERT_TRUE(crypto_testing::SeedQuarnCertificate("QUARN", TestPki::Get().Pem("root")));
        mDispatcher = std::make_shared<fsm::EventDispatcher>("test", false);
        mAnswer->Start(mDispatcher);
        // Drops what the set-up itself logged, so that a test finds only its own lines.
        ClearLog();
    }
    void TearDown() override {
        crypto_testing::Reset();
        galder_testing::Reset();
        mAnswer->StopFsm();
        LoggedTest::TearDown();
    }
    std::string Sign(const std::string& payload, std::int64_t timestamp, const std::string& id,
                     const std::string& signer = "base", const std::string& content = "") {
        // The payload goes to the tool through a file on its standard input, so bytes such as \xff
        // need no shell quoting. The id is put between single quotes and must not contain one.
        const std::string in = mTemp.Path() + "/payload";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the tool reads it.
        std::ofstream(in, std::ios::binary) << payload;
        int status = -1;
        const auto container =
            lumo_test::RunCommand(kTool + " sign --key " + TestPki::Get().Path(signer + ".key") + " --chain " +
                                      TestPki::Get().Path(signer + ".chain.pem") + " --timestamp " +
                                      std::to_string(timestamp) + " --id '" + id + "'" +
                                      (content.empty() ? "" : " --content " + content) + " < " + in,
                                  &status);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(status, 0);
        return container;
    }
    // Runs one validation to its answer.
    bool Validate(const std::string& container, std::int64_t installed) {
        auto validator = std::make_shared<FndGalderContainerValidatorFsm>();
        // A refused start returns before any dispatching, since no answer would come; 9 is the
        // event id expected back below.
        if (!validator->StartFsm(mDispatcher, nullptr, mAnswer, 9, container, installed)) {
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (mAnswer->mAnswers == 0 && std::chrono::steady_clock::now() < deadline) {
            mDispatcher->DispatchStep();
        }
        EXPECT_EQ(mAnswer->mAnswers, 1);
        EXPECT_EQ(mAnswer->mEventId, 9);
        // The validator must have left the dispatcher by itself once its answer is out; the local
        // pointer keeps the object alive for this check.
        EXPECT_FALSE(mDispatcher->IsFsmRegistered(validator));
        // True means that a container answer arrived, not that the container was valid; that is in
        // mValidationStatus.
        return mAnswer->mData != nullptr;
    }
    std::string Payload() {
        return "{\"ts-a\": [\"" + UrlBase64Der(mRoot) + "\", \"" + UrlBase64Der(mInter) + "\"], \"ts-b\": [\"" +
               UrlBase64Der(mInter) + "\"]}";
    }

    lumo_test::TempDirectory mTemp{"gorlan-validator"};
    std::shared_ptr<fsm::EventDispatcher> mDispatcher;
    std::shared_ptr<AnswerFsm> mAnswer = std::make_shared<AnswerFsm>();
    // These texts are both the source of the payloads and the expected bundles, so a match shows
    // that the Base64 was turned back into the same PEM.
    const std::string mRoot = TestPki::Get().Pem("root");
    const std::string mInter = TestPki::Get().Pem("inter");
};

TEST_F(ContainerValidatorTest, ValidContainerGivesItsBundlesInPayloadOrder) {
    const auto stamp = Now() - 60;
    ASSERT_TRUE(Validate(Sign(Payload(), stamp, "cid-1"), 0));
    const auto& data = *mAnswer->mData;
    EXPECT_EQ(data.mValidationStatus, Valid);
    EXPECT_EQ(data.mContainerId, "cid-1");
    EXPECT_EQ(data.mContainerTimestamp, stamp);
    // The certificates of one trust store are joined into a single PEM text, in the order of its
    // list.
    EXPECT_EQ(data.mCertificateBundles, (Bundles{{"ts-a", mRoot + mInter}, {"ts-b", mInter}}));
}

TEST_F(ContainerValidatorTest, StandardBase64CertificatesDecodeAsWell) {
    const auto payload = "{\"ts\": [\"" + UrlBase64Der(mRoot, false) + "\"]}";
    ASSERT_TRUE(Validate(Sign(payload, Now(), "c"), 0));
    EXPECT_EQ(mAnswer->mData->mValidationStatus, Valid);
    EXPECT_EQ(mAnswer->mData->mCertificateBundles, (Bundles{{"ts", mRoot}}));
}

TEST_F(ContainerValidatorTest, TimeStampsDecideBeforeThePayloadIsRead) {
    struct Case {
        std::int64_t installed;
        std::int64_t stamp;
        ValidationStatus status;
    };
    const auto now = Now();
    // A stamp equal to the installed one needs no update, even 0 against 0, and one ten seconds
    // older is refused. One hour ahead still passes while 25 hours ahead does not, so the
    // tolerance lies between the two.
    const std::vector<Case> cases = {
        {now - 10, now - 10, NoUpdateNeeded},
        {now - 10, now - 20, OlderThanInstalled},
        {0, now + 86400 + 3600, FutureTimestamp},
        {0, 0, NoUpdateNeeded},
        {0, now + 3600, Valid},
    };
    for (const auto& c : cases) {
        // Without this the loop in Validate would not run, and the previous answer would be read
        // again.
        mAnswer->mAnswers = 0;
        ClearLog();
        ASSERT_TRUE(Validate(Sign(Payload(), c.stamp, "cid"), c.installed));
        EXPECT_EQ(mAnswer->mData->mValidationStatus, c.status) << c.stamp;
        EXPECT_EQ(mAnswer->mData->mCertificateBundles.empty(), c.status != Valid);
        EXPECT_EQ(mAnswer->mData->mContainerId, "cid");
        // An equal stamp logs both this line and the error below, an older one only the error, and
        // a future one neither.
        EXPECT_EQ(Logged(LogLevel::kInfo, "FndGalderContainerValidatorFsm: Verify container, no update needed"),
                  c.status == NoUpdateNeeded);
        EXPECT_EQ(Logged(LogLevel::kError, "FndGalderContainerValidatorFsm: Error: Container timestamp check failed"),
                  c.status == NoUpdateNeeded || c.status == OlderThanInstalled);
    }
}

TEST_F(ContainerValidatorTest, BadPayloadsAreRefusedWithTheirStatus) {
    struct Case {
        std::string payload;
        ValidationStatus status;
    };
    // An empty object or blank text fails as a payload; an empty list, a bare string instead of a
    // list or an undecodable entry fails as a certificate. The bad entry in "b" also discards the
    // good certificate in "a". The last row holds valid Base64 ("AAAA") whose three bytes are no
    // certificate.
    const std::vector<Case> cases = {
        {"{}", InvalidPayload},
        {"   ", InvalidPayload},
        {"{\"ts\": []}", InvalidCertificate},
        {"{\"ts\": \"" + UrlBase64Der(mRoot) + "\"}", InvalidCertificate},
        {"{\"a\": [\"" + UrlBase64Der(mRoot) + "\"], \"b\": [\"***\"]}", InvalidCertificate},
        {"{\"a\": [\"" + UrlBase64Der("x\nAAAA\n-----END") + "\"]}", InvalidCertificate},
    };
    for (const auto& c : cases) {
        mAnswer->mAnswers = 0;
        ASSERT_TRUE(Validate(Sign(c.payload, Now(), "cid"), 0));
        EXPECT_EQ(mAnswer->mData->mValidationStatus, c.status) << c.payload;
        EXPECT_TRUE(mAnswer->mData->mCertificateBundles.empty());
    }
}

TEST_F(ContainerValidatorTest, SignatureFailuresAndDecoderCodesMapOntoStatuses) {
    // Signed by a key whose chain does not lead to the root.
    ASSERT_TRUE(Validate(Sign(Payload(), Now(), "cid", "otherroot"), 0));
    EXPECT_EQ(mAnswer->mData->mValidationStatus, InvalidSignature);
    // The container did carry "cid" and a current stamp, but neither is passed on when the
    // signature fails.
    EXPECT_EQ(mAnswer->mData->mContainerId, "");
    EXPECT_EQ(mAnswer->mData->mContainerTimestamp, 0);
    mAnswer->mAnswers = 0;
    ASSERT_TRUE(Validate("not a container", 0));
    EXPECT_EQ(mAnswer->mData->mValidationStatus, InvalidPayload);
    struct Case {
        std::uint8_t code;
        ValidationStatus status;
    };
    for (const auto& c : std::vector<Case>{{19, InvalidSignature}, {200, ValidationFailure}, {5, InvalidCertificate},
                                           {15, InvalidPayload}, {11, ValidationFailure}}) {
        mAnswer->mAnswers = 0;
        // The container itself is good, so the status can only come from the code forced on the
        // decoder here.
        galder_testing::FailNext(galder_testing::Operation::kDecode, 1, c.code);
        ASSERT_TRUE(Validate(Sign(Payload(), Now(), "cid"), 0));
        EXPECT_EQ(mAnswer->mData->mValidationStatus, c.status) << int(c.code);
    }
    // Asks the mapping directly, with no container involved.
    EXPECT_EQ(GALDERResultCodeToValidationStatus(21), ValidationFailure);
    EXPECT_EQ(GALDERResultCodeToValidationStatus(20), InvalidPayload);
}

// Trust-store containers that the decoder itself refuses: each code's
// status, from a real container, with neither id nor bundles.
TEST_F(ContainerValidatorTest, TrustStoreContainersTheDecoderRefusesGiveTheirCodesStatus) {
    const std::string root = UrlBase64Der(mRoot);
    struct Case {
        std::string payload;
        std::int64_t stamp;
        std::string id;
        int code;
        ValidationStatus status;
    };
    const auto now = Now();
    // Code 0 marks the row that must pass, which shows that this content type is accepted as such.
    // Certificate faults give 4 to 6. An empty id (9), a negative stamp (11) and an id of 101
    // characters (21) end as ValidationFailure, and the other codes are payload faults.
    const std::vector<Case> cases = {
        {Payload(), now, "cid", 0, Valid},
        {"{\"ts\": []}", now, "cid", 4, InvalidCertificate},
        {"{\"ts\": [\"***\"]}", now, "cid", 5, InvalidCertificate},
        {"{\"ts\": [\"MIIB\"]}", now, "cid", 6, InvalidCertificate},
        {Payload(), now, "", 9, ValidationFailure},
        {"{\"ts\": [", now, "cid", 10, InvalidPayload},
        {Payload(), -5, "cid", 11, ValidationFailure},
        {" ", now, "cid", 12, InvalidPayload},
        {"[]", now, "cid", 13, InvalidPayload},
        {"{}", now, "cid", 14, InvalidPayload},
        {"{\"\": [\"" + root + "\"]}", now, "cid", 15, InvalidPayload},
        {"{\"a\": [\"" + root + "\"], \"a\": [\"" + root + "\"]}", now, "cid", 16, InvalidPayload},
        {"{\"a\xff\": [\"" + root + "\"]}", now, "cid", 17, InvalidPayload},
        {Payload() + " 1", now, "cid", 20, InvalidPayload},
        {Payload(), now, std::string(101, 'c'), 21, ValidationFailure},
    };
    for (const auto& c : cases) {
        mAnswer->mAnswers = 0;
        ClearLog();
        // The "truststore" content makes the decoder check the payload, so the refusal comes with
        // a decoder code.
        ASSERT_TRUE(Validate(Sign(c.payload, c.stamp, c.id, "base", "truststore"), 0)) << c.code;
        EXPECT_EQ(mAnswer->mData->mValidationStatus, c.status) << c.code;
        EXPECT_EQ(mAnswer->mData->mCertificateBundles.empty(), c.status != Valid) << c.code;
        if (c.code != 0) {
            // Unlike a container refused for its time stamp, one refused by the decoder gives no
            // id, although most rows were signed with one.
            EXPECT_EQ(mAnswer->mData->mContainerId, "") << c.code;
            EXPECT_TRUE(Logged(LogLevel::kError, "FndGalderContainerValidatorFsm: Error: GALDER container decoder failed: " +
                                                     std::to_string(c.code)))
                << c.code;
        }
    }
}

TEST_F(ContainerValidatorTest, CryptoObjectsMissingFailTheStartWithoutAnswer) {
    // The lookup fails while the validator starts, so Validate returns before its loop and the
    // content "x" does not matter.
    crypto_testing::FailNext(crypto_testing::Operation::kLookupForQUARNStore, 1, 8);
    EXPECT_FALSE(Validate("x", 0));
    EXPECT_EQ(mAnswer->mAnswers, 0);
    EXPECT_TRUE(Logged(LogLevel::kError, "FndGalderContainerValidatorFsm: Error: lookupForQUARNStore failed: 8"));
    EXPECT_TRUE(Logged(LogLevel::kError, "FndGalderContainerValidatorFsm: Error: Container validator initialization failed"));
}

}  // namespace
}  // namespace gorlan
