#ifndef GORLAN_CRYPTOAPIINSTANCE_H
#define GORLAN_CRYPTOAPIINSTANCE_H

#include "trelk/sec/crypto/crypto.h"

#include <memory>

namespace gorlan {

// The process-wide owner of the initialised crypto service: created at the
// first GetCryptoApiInstance, cleaned up when the program ends. Every part
// of the program that talks to the crypto service takes its provider here;
// the registration program links the same class (library
// gorlan_crypto_api) as kelvard::CryptoApiInstance.
class CryptoApiInstance {
public:
    // Throws std::runtime_error when the first initialisation fails; a
    // later call tries again.
    static std::shared_ptr<trelk::sec::crypto::ICryptoServiceProvider> GetCryptoApiInstance();

    CryptoApiInstance();
    ~CryptoApiInstance();
    CryptoApiInstance(const CryptoApiInstance&) = delete;
    CryptoApiInstance& operator=(const CryptoApiInstance&) = delete;

private:
    std::shared_ptr<trelk::sec::crypto::ICryptoServiceProvider> mCryptoProvider;
};

}  // namespace gorlan

#endif
