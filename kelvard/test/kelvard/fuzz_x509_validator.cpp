// Feeds arbitrary bytes to the validator as chain, root bundle and
// certificate: every call must answer (true, false, empty) and never crash
// or throw. The first byte chooses where the chain ends and the root begins.

#include "kelvard/X509CryptoApiValidator.h"

#include "trelk/sec/crypto/testing.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

kelvard::X509CryptoApiValidator& Validator() {
    static kelvard::X509CryptoApiValidator* validator = [] {
        char directory[] = "/tmp/fuzz-x509-XXXXXX";
        if (mkdtemp(directory) == nullptr) {
            std::abort();
        }
        trelk::sec::crypto::testing::SetStorageDirectory(directory);
        return new kelvard::X509CryptoApiValidator();
    }();
    return *validator;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t cut = text.empty() ? 0 : (static_cast<std::size_t>(data[0]) * text.size()) / 255;
    const std::string chain = text.substr(0, cut);
    const std::string root = text.substr(cut);
    auto& validator = Validator();
    const auto certificates = validator.SplitCertificateChain(chain);
    validator.ValidateCertificatePath(certificates.empty() ? std::vector<std::string>{chain} : certificates, root,
                                      "cn", std::chrono::system_clock::now());
    validator.GetCertificateCommonName(chain);
    validator.CheckCertificateValidityTime(chain, std::chrono::system_clock::now());
    validator.EncodePemToDer(root);
    return 0;
}
