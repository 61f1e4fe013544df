#include "gorlan/CryptoApiInstance.h"

#include "lumo_logging/LUMOLogging.h"

#include <stdexcept>

namespace gorlan {

std::shared_ptr<trelk::sec::crypto::ICryptoServiceProvider> CryptoApiInstance::GetCryptoApiInstance() {
    // Initialised by the construction itself: a construction that throws
    // leaves it unset for the next call to try again, and the instance is
    // destroyed before the statics that the crypto library created while
    // it was made (its secure memory pool among them).
    static const std::shared_ptr<CryptoApiInstance> instance = std::make_shared<CryptoApiInstance>();
    return instance->mCryptoProvider;
}

CryptoApiInstance::CryptoApiInstance() {
    auto result = trelk::sec::crypto::initCryptoLib();
    if (result.failed()) {
        throw std::runtime_error("Failed to initialize Crypto Library API");
    }
    if (!result.getObject()) {
        trelk::sec::crypto::cleanupCryptoLib();
        throw std::runtime_error("initCryptoLib returned null");
    }
    mCryptoProvider = result.getObject();
    lumo_logging::LUMOLogging::LogInfo("Crypto API initialized successfully");
}

CryptoApiInstance::~CryptoApiInstance() {
    if (trelk::sec::crypto::cleanupCryptoLib() != 0) {
        lumo_logging::LUMOLogging::LogError("Failed to cleanup Crypto Library API");
    }
    mCryptoProvider.reset();
}

}  // namespace gorlan
