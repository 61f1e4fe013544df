/*
 * Sets up the crypto library on first use and shares one provider across the process.
 */
#include "kelvard/CryptoApiInstance.h"

#include "lumo_logging/LUMOLogging.h"

#include <mutex>
#include <stdexcept>

namespace kelvard {

std::shared_ptr<trelk::sec::crypto::ICryptoServiceProvider> CryptoApiInstance::GetCryptoApiInstance() {
    static std::mutex mutex;
    static std::shared_ptr<CryptoApiInstance> instance;
    // Makes concurrent first calls initialize the library once. If the constructor throws,
    // instance stays empty and the next call tries again.
    std::lock_guard<std::mutex> lock(mutex);
    if (!instance) {
        instance = std::make_shared<CryptoApiInstance>();
    }
    return instance->mCryptoProvider;
}

CryptoApiInstance::CryptoApiInstance() {
    auto result = trelk::sec::crypto::initCryptoLib();
    if (result.failed()) {
        throw std::runtime_error("Failed to initialize Crypto Library API");
    }
    if (!result.getObject()) {
        // A constructor that throws never gets its destructor run, so the successful
        // initialization is undone here.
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

}  // namespace kelvard
