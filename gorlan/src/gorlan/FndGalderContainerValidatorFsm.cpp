/*
 * Checks a signed container of truststores and answers the target state machine with a status and,
 * if all went well, the certificates as PEM text. StartFsm prepares the crypto objects, stores the
 * inputs and raises an event to this machine, so the check itself runs when that event is
 * dispatched. The check decodes the container, then judges its timestamp, then converts the JSON
 * payload, and the first step that does not return Valid ends it. The steps leave their results in
 * members, from which SendValidationResponse builds the answer before it stops the machine. The
 * crypto setup has to succeed first, because decoding and conversion use the provider, stores and
 * root id it leaves behind.
 */
#include "gorlan/FndGalderContainerValidatorFsm.h"

#include "base64_utils/Base64Utils.h"
#include "gorlan/CryptoApiInstance.h"
#include "gorlan/CryptoIdentifiers.h"
#include "gorlan/TimestampChecker.h"
#include "json_parser/JsonParser.h"
#include "lumo_logging/LUMOLogging.h"

namespace gorlan {

using lumo_logging::LUMOLogging;
namespace crypto = trelk::sec::crypto;
namespace galder = trelk::sec::galder;

namespace {
// Used only for the event this machine raises to itself; the answer to the target carries the
// event id that was given to StartFsm.
constexpr int kCheckEvent = 0;
const std::string kStore = crypto_identifiers::kTrustStoreName;
}  // namespace

// Reduces the decoder's many result codes to the few statuses the target receives: 5 becomes
// InvalidCertificate and 18 becomes InvalidSignature, for example. Only 0 gives Valid. A code that
// is not listed, such as 1 or 11, falls through to ValidationFailure, so an unknown result is
// never taken for success.
ValidationStatus GALDERResultCodeToValidationStatus(galder::GALDERResultCode code) {
    switch (code) {
        case 0:
            return Valid;
        case 2:
        case 10:
        case 12:
        case 13:
        case 14:
        case 15:
        case 16:
        case 17:
        case 20:
            return InvalidPayload;
        case 3:
        case 4:
        case 5:
        case 6:
            return InvalidCertificate;
        case 18:
        case 19:
            return InvalidSignature;
        default:
            return ValidationFailure;
    }
}

FndGalderContainerValidatorFsm::FndGalderContainerValidatorFsm(const FsmFactory* /*factory*/)
    : ContainerValidatorFsmIf("FndGalderContainerValidatorFsm") {}

void FndGalderContainerValidatorFsm::OnTerminate() {}

// A false return means the setup failed and the check event was not raised, so the caller must not
// wait for a validation answer. After true, the outcome arrives later as answerEventId, including
// when the container is rejected.
bool FndGalderContainerValidatorFsm::StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher,
                                              std::shared_ptr<CorvaneFsmIf> /*connector*/,
                                              std::shared_ptr<fsm::Fsm> target, int answerEventId,
                                              std::string container, std::int64_t installedTimestamp) {
    SetupFsm(std::move(dispatcher), std::move(target), answerEventId);
    if (!InitializeGalderCrypto()) {
        LUMOLogging::LogError(mLogPrefix + "Error: Container validator initialization failed");
        StopFsm();
        return false;
    }
    mContainer = std::move(container);
    mInstalledTimestamp = installedTimestamp;
    RaiseEvent(kCheckEvent, 0);
    SetFsmState(&FndGalderContainerValidatorFsm::FsmStateCheckContainer, "FsmStateCheckContainer");
    return true;
}

// Builds the objects in the order they depend on each other: provider, manager, the two stores,
// then the root id, which the QUARN store makes. Each library result is tested twice, for failure
// and for a null object, since a call may succeed without delivering one. The manager is needed
// only here; the stores and the id are kept for DecodeContainer.
bool FndGalderContainerValidatorFsm::InitializeGalderCrypto() {
    const auto fail = [this](const std::string& text) {
        LUMOLogging::LogError(mLogPrefix + text);
        return false;
    };
    // GetCryptoApiInstance throws when the library cannot be initialised. The exception is logged
    // and goes no further; the provider is then null on a fresh object, and the test below turns
    // that into a false return.
    try {
        mCryptoProvider = CryptoApiInstance::GetCryptoApiInstance();
    } catch (const std::exception& e) {
        LUMOLogging::LogError(mLogPrefix + "Error: " + e.what());
    }
    if (!mCryptoProvider) {
        return fail("Error: Crypto API instance is null");
    }
    auto manager = mCryptoProvider->createTrustStoreManager();
    if (manager.failed()) {
        return fail("Error: createTrustStoreManager failed: " + std::to_string(manager.getResultCode()));
    }
    if (!manager.getObject()) {
        return fail("Error: createTrustStoreManager returned null");
    }
    auto quarn = manager.getObject()->lookupForQUARNStore();
    if (quarn.failed()) {
        return fail("Error: lookupForQUARNStore failed: " + std::to_string(quarn.getResultCode()));
    }
    mQuarnStore = quarn.getObject();
    if (!mQuarnStore) {
        return fail("Error: lookupForQUARNStore returned null");
    }
    // Any failure of the lookup is treated as a store that does not exist yet, so the first run
    // creates it. The same variable takes the new result, which lets the null test below cover
    // both paths.
    auto store = manager.getObject()->getTrustStore(kStore);
    if (store.failed()) {
        LUMOLogging::LogInfo(mLogPrefix + ": Certificate Store " + kStore + " not found. Create " + kStore + ".");
        store = manager.getObject()->createTrustStore(kStore);
        if (store.failed()) {
            return fail("Error: createTrustStore failed: " + std::to_string(store.getResultCode()));
        }
    }
    mTrustStore = store.getObject();
    if (!mTrustStore) {
        return fail("Error: createTrustStore returned null");
    }
    auto rootId = mQuarnStore->makeCertId(crypto_identifiers::quarn::RootCertificateId);
    if (rootId.failed()) {
        return fail("Error: makeCertId failed: " + std::to_string(rootId.getResultCode()));
    }
    mRootCertId = rootId.getObject();
    if (!mRootCertId) {
        return fail("Error: makeCertId returned null");
    }
    LUMOLogging::LogInfo(mLogPrefix + ": Container validator initialized successfully.");
    return true;
}

// The whole check runs inside this one event, and sending the response stops the machine, so one
// start leads to one check.
void FndGalderContainerValidatorFsm::FsmStateCheckContainer(int eventId, int eventInfo) {
    if (eventId != kCheckEvent) {
        DefaultEventHandler(eventId, eventInfo);
        return;
    }
    SendValidationResponse(ProcessContainer());
}

// Stops the machine without raising the answer event. A new event id therefore needs its own
// branch in the state function before this is called.
void FndGalderContainerValidatorFsm::DefaultEventHandler(int eventId, int /*eventInfo*/) {
    LUMOLogging::LogError(mLogPrefix + "Error: Unknown event: " + std::to_string(eventId));
    StopFsm();
}

// The order matters: the id, timestamp and payload are used only after DecodeContainer has
// returned Valid. Id and timestamp are stored before the timestamp check, so the answer carries
// them even when a later step rejects the container or no update is needed.
ValidationStatus FndGalderContainerValidatorFsm::ProcessContainer() {
    galder::AuxiliaryData aux;
    std::string payload;
    ValidationStatus status = DecodeContainer(payload, aux);
    if (status != Valid) {
        LUMOLogging::LogError(mLogPrefix + "Error: Failed to verify container");
        return status;
    }
    mContainerId = aux.containerId;
    mContainerTimestamp = aux.timestamp;
    status = CheckContainerTimestamp();
    // Tested ahead of the general comparison because NoUpdateNeeded is not Valid but is no error
    // either; the test below would log it as a failure.
    if (status == NoUpdateNeeded) {
        LUMOLogging::LogInfo(mLogPrefix + "Verify container, no update needed");
        return status;
    }
    if (status != Valid) {
        LUMOLogging::LogError(mLogPrefix + "Error: Container timestamp validation failed");
        return status;
    }
    status = ValidateCertificateBundles(payload, mCertificateBundles);
    if (status != Valid) {
        LUMOLogging::LogError(mLogPrefix + "Error: Failed to validate certificate bundle");
    }
    return status;
}

// Fills payload only on success. The decoder writes to aux directly, so use its content only when
// the return value is Valid.
ValidationStatus FndGalderContainerValidatorFsm::DecodeContainer(std::string& payload, galder::AuxiliaryData& aux) {
    galder::factories::SignedContainerFactory factory(mCryptoProvider, mQuarnStore, mTrustStore);
    auto decoder = factory.CreateCertificateChainDecoder(mCryptoProvider, mRootCertId, mRootCertId, false);
    if (decoder.failed()) {
        LUMOLogging::LogError(mLogPrefix + "Error: CreateCertificateChainDecoder failed: " +
                              std::to_string(decoder.getResultCode()));
        return ValidationFailure;
    }
    if (!decoder.getObject()) {
        LUMOLogging::LogError(mLogPrefix + "Error: CreateCertificateChainDecoder returned null");
        return ValidationFailure;
    }
    auto decoded = decoder.getObject()->decode(mContainer, aux);
    if (decoded.failed()) {
        LUMOLogging::LogError(mLogPrefix + "Error: GALDER container decoder failed: " +
                              std::to_string(decoded.getResultCode()));
        // Only a failure of the decode itself is translated code by code. The earlier failures
        // concern the decoder's creation and say nothing about the container, so they return
        // ValidationFailure.
        return GALDERResultCodeToValidationStatus(decoded.getResultCode());
    }
    // A decode can succeed and still yield no bytes; that is refused here, before the JSON step.
    if (decoded.getObject().empty()) {
        LUMOLogging::LogError(mLogPrefix + "Error: Empty payload was returned");
        return ValidationFailure;
    }
    payload = std::move(decoded.getObject());
    LUMOLogging::LogInfo(mLogPrefix + ": The GALDER Container was decoded successfully");
    return Valid;
}

// Looks at the container's timestamp alone first, then compares it with the installed one, passed
// as the first argument. A status other than Valid is returned unchanged, so ProcessContainer can
// tell NoUpdateNeeded from a real failure.
ValidationStatus FndGalderContainerValidatorFsm::CheckContainerTimestamp() {
    ValidationStatus status = timestamp_checker::CheckTimestampFuture(mContainerTimestamp);
    if (status != Valid) {
        LUMOLogging::LogError(mLogPrefix + "Error: Container timestamp future-check failed");
        return status;
    }
    status = timestamp_checker::CompareTimestamps(mInstalledTimestamp, mContainerTimestamp);
    if (status != Valid) {
        LUMOLogging::LogError(mLogPrefix + "Error: Container timestamp check failed");
        return status;
    }
    return Valid;
}

// Expects a JSON object that maps truststore names to arrays of base64url DER certificates. With
// {"a":["X","Y"],"b":["Z"]}, bundles receives "a" with the PEM of X followed by that of Y, then
// "b" with the PEM of Z. One bad certificate rejects the whole payload, but entries added before
// it stay in bundles, so callers must ignore the list unless the result is Valid.
ValidationStatus FndGalderContainerValidatorFsm::ValidateCertificateBundles(
    const std::string& payload, std::vector<std::pair<std::string, std::string>>& bundles) {
    LUMOLogging::LogInfo(mLogPrefix + "ValidateCertificateBundles" + ": payload size: " +
                         std::to_string(payload.size()));
    json_parser::JsonParser parser(payload);
    if (parser.GetParserStatus() == -1) {
        LUMOLogging::LogError(mLogPrefix + "Error: Payload is not valid JSON");
        return InvalidPayload;
    }
    if (parser.GetParserStatus() == 0) {
        LUMOLogging::LogError(mLogPrefix + "Error: Payload is empty");
        return InvalidPayload;
    }
    const auto pairs = parser.GetValuesForAllKeys();
    if (pairs.empty()) {
        LUMOLogging::LogError(mLogPrefix + "Error: Payload contains no truststores");
        return InvalidPayload;
    }
    // One handler serves all truststores. Failing to get it is not the payload's fault, hence
    // ValidationFailure instead of InvalidPayload.
    auto handler = mCryptoProvider->createCertificateHandler();
    if (handler.failed()) {
        LUMOLogging::LogError(mLogPrefix + "Error: createCertificateHandler failed");
        return ValidationFailure;
    }
    if (!handler.getObject()) {
        LUMOLogging::LogError(mLogPrefix + "Error: createCertificateHandler returned null");
        return ValidationFailure;
    }
    for (const auto& pair : pairs) {
        LUMOLogging::LogInfo(mLogPrefix + "Found truststore: '" + pair.key + "'");
        // The value is itself JSON text, so a second parser reads it as an array.
        json_parser::JsonParser array(pair.value);
        const auto size = array.GetArraySize();
        // The flag gathers the failures of this truststore, so that one place after the loop can
        // log its name and return.
        bool failed = size == 0;
        if (failed) {
            LUMOLogging::LogError("ParseTrustStoreBundle: Truststore is empty, or not an array");
        }
        std::string bundle;
        for (std::int64_t index = 0; !failed && index < size; ++index) {
            const auto der =
                base64_utils::Base64Utils::Base64UrlDecodeToBinaryVector(array.GetArrayValueByIndex(static_cast<int>(index)));
            // An empty result marks a decoding error; an empty string in the array is rejected the
            // same way.
            if (der.empty()) {
                LUMOLogging::LogError("VerifyCertificateBundle: Base64 decoding error when parsing certificate");
                failed = true;
                break;
            }
            const crypto::common::ByteVector bytes(der.begin(), der.end());
            auto pem = handler.getObject()->derToPem(bytes, false);
            if (pem.failed()) {
                LUMOLogging::LogError(std::string("VerifyAndEncodeCertificate") + ": derToPem failed");
                // Clearing the object lets the emptiness test below handle a failed conversion and
                // an empty one alike.
                pem.getObject().clear();
            }
            if (pem.getObject().empty()) {
                LUMOLogging::LogError("VerifyCertificateBundle: Invalid certificate format");
                failed = true;
                break;
            }
            // Certificates are joined in array order; each keeps its own PEM begin and end lines,
            // so they can be told apart in one string.
            bundle.append(pem.getObject().begin(), pem.getObject().end());
        }
        if (failed) {
            LUMOLogging::LogError(mLogPrefix + "Failed to parse truststore: '" + pair.key + "'");
            return InvalidCertificate;
        }
        bundles.emplace_back(pair.key, std::move(bundle));
    }
    return Valid;
}

// Sends the outcome of the check, good or bad. Bundles are attached only for Valid: if the first
// truststore converts and the second holds a bad certificate, mCertificateBundles has one entry
// but the answer has none. They are moved, not copied, so the member must not be read afterwards.
void FndGalderContainerValidatorFsm::SendValidationResponse(ValidationStatus status) {
    auto data = std::make_unique<ContainerEventData>();
    data->mContainerId = mContainerId;
    data->mContainerTimestamp = mContainerTimestamp;
    data->mValidationStatus = status;
    if (status == Valid) {
        data->mCertificateBundles = std::move(mCertificateBundles);
    }
    // The answer is raised first, while this machine is still running, and StopFsm comes last.
    RaiseEvent(mTargetFsm, mTargetEventId, 0, std::move(data));
    StopFsm();
}

}  // namespace gorlan
