/*
 * Wraps a certificate signing request in a signed GALDER container and returns it as a string.
 * ConstructContainer is the outer shell that turns exceptions into an empty result. Construct goes
 * from the crypto provider through the trust store manager, the QUARN store, the named trust store
 * and the signing key to the encoder. Later steps need the objects of earlier ones, so the first
 * failure without a fallback is logged and ends the run with an empty string.
 */
#include "kelvard/GalderGeneratorFndGalder.h"

#include "kelvard/CryptoApiInstance.h"

#include "lumo_logging/LUMOLogging.h"
#include "trelk/sec/galder/galder.h"

namespace kelvard {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

constexpr const char* kTrustStoreName = "Falk";
constexpr const char* kSigningKeyId = "ECU_BASE_CERT";

void Error(const char* text) {
    LUMOLogging::LogError(LUMOLogEntry("ConstructContainer") << text);
}

void Error(const char* text, unsigned int code) {
    LUMOLogging::LogError(LUMOLogEntry("ConstructContainer") << text << code);
}

}  // namespace

std::shared_ptr<GalderGeneratorIf> GalderGeneratorIf::Create() {
    return std::make_shared<GalderGeneratorFndGalder>();
}

// The crypto service's first initialisation, and the library, may throw:
// the caller is a state machine that only knows an empty result.
std::string GalderGeneratorFndGalder::ConstructContainer(const std::vector<unsigned char>& csr) {
    try {
        return Construct(csr);
    } catch (const std::exception& e) {
        LUMOLogging::LogError(LUMOLogEntry("ConstructContainer") << ": exception: " << e.what());
    } catch (...) {
        Error(": unknown exception");
    }
    // Both catch branches end here, with the same empty string that Construct returns for a
    // failure it noticed itself.
    return {};
}

std::string GalderGeneratorFndGalder::Construct(const std::vector<unsigned char>& csr) {
    namespace galder = trelk::sec::galder;
    const auto provider = CryptoApiInstance::GetCryptoApiInstance();
    if (!provider) {
        Error(": Crypto API instance is null");
        return {};
    }
    auto manager = provider->createTrustStoreManager();
    // A result is tested in two steps: failed() for an error code, then getObject() for a null
    // that came with a reported success, because the object is used right after. The crypto calls
    // below follow the same pattern.
    if (manager.failed()) {
        Error(": createTrustStoreManager failed: ", manager.getResultCode());
        return {};
    }
    if (!manager.getObject()) {
        Error(": createTrustStoreManager returned null");
        return {};
    }
    auto quarn = manager.getObject()->lookupForQUARNStore();
    if (quarn.failed()) {
        Error(": lookupForQUARNStore failed: ", quarn.getResultCode());
        return {};
    }
    if (!quarn.getObject()) {
        Error(": lookupForQUARNStore returned null");
        return {};
    }
    auto store = manager.getObject()->getTrustStore(kTrustStoreName);
    // A failed lookup is taken as a store that does not exist yet, whatever its error code, and
    // the store is created under the same name. Only a failure of that second call ends the run.
    if (store.failed()) {
        store = manager.getObject()->createTrustStore(kTrustStoreName);
        if (store.failed()) {
            Error(": createTrustStore failed: ", store.getResultCode());
            return {};
        }
    }
    if (!store.getObject()) {
        Error(": createTrustStore returned null");
        return {};
    }
    auto keyId = quarn.getObject()->makeKeyId(kSigningKeyId);
    if (keyId.failed()) {
        Error(": makeKeyId failed: ", keyId.getResultCode());
        return {};
    }
    if (!keyId.getObject()) {
        Error(": makeKeyId returned null");
        return {};
    }
    galder::factories::SignedContainerFactory factory(provider, quarn.getObject(), store.getObject());
    auto encoder = factory.CreateCertificateChainEncoder(galder::SignatureAlgorithmType::kEcdsaSha256,
                                                         keyId.getObject(), false);
    if (encoder.failed()) {
        Error(": CreateCertificateChainEncoder failed: ", encoder.getResultCode());
        return {};
    }
    if (!encoder.getObject()) {
        Error(": CreateCertificateChainEncoder returned null");
        return {};
    }
    auto container = encoder.getObject()->encode(std::vector<std::uint8_t>(csr.begin(), csr.end()),
                                                 galder::AuxiliaryData());
    if (container.failed()) {
        Error(": GALDER container generation failed: ", container.getResultCode());
        return {};
    }
    // Empty has to count as a failure here, since the caller knows a failure only by the empty
    // string; passed on without this test, it would leave no cause in the log.
    if (container.getObject().empty()) {
        Error(": empty GALDER container was returned");
        return {};
    }
    LUMOLogging::LogInfo("GalderGenerator: The GALDER Container was created successfully");
    return container.getObject();
}

}  // namespace kelvard
