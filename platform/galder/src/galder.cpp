/*
 * Implements a factory for an encoder, which signs a payload and its auxiliary data into one text
 * container, and a decoder, which verifies such a container against a root certificate before
 * giving the payload back. Layout and verification are left to format::Compose, Parse and Open;
 * the classes here fetch keys and certificates from the store and turn failures into result codes.
 * Each create, encode and decode call first consults a process-wide, mutex-guarded table, filled
 * through FailNext, whose forced result takes the place of the real work.
 */
#include "trelk/sec/galder/galder.h"

#include "ContainerFormat.h"

#include <map>
#include <mutex>

namespace trelk {
namespace sec {
namespace galder {

namespace {

// count is how many more calls to intercept and code is what they get; kSuccess as the code means
// a successful but empty result, not normal operation.
struct Injection {
    unsigned count = 0;
    GALDERResultCode code = 0;
};

// Allocated once and never freed, so a call made while static objects are being destroyed at exit
// still finds a live mutex.
std::mutex& InjectionMutex() {
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

// Callers must hold InjectionMutex for as long as they use the map or a reference to one of its
// entries.
std::map<testing::Operation, Injection>& Injections() {
    static auto* injections = new std::map<testing::Operation, Injection>();
    return *injections;
}

// True when the call is to be failed (or emptied); code tells which.
bool Injected(testing::Operation operation, GALDERResultCode& code) {
    std::lock_guard<std::mutex> lock(InjectionMutex());
    Injection& injection = Injections()[operation];
    if (injection.count == 0) {
        return false;
    }
    // Each intercepted call uses up one count: after FailNext(kEncode, 1, 18) the first encode
    // gets 18 and the second runs for real.
    --injection.count;
    code = injection.code;
    return true;
}

// For kSuccess the object is default-constructed: an empty string from encode or decode, a null
// pointer from the two Create methods.
template <typename Object>
GalderResult<Object> InjectedResult(GALDERResultCode code) {
    return code == kSuccess ? GalderResult<Object>::Success(Object()) : GalderResult<Object>::Failure(code, "injected");
}

class Encoder : public processors::IAuxiliaryDataStapledEncoder {
public:
    Encoder(std::shared_ptr<crypto::ICryptoServiceProvider> provider,
            std::shared_ptr<crypto::store::ICryptoStore> keyStore, std::shared_ptr<crypto::common::IKeyID> keyId)
        : mProvider(std::move(provider)), mKeyStore(std::move(keyStore)), mKeyId(std::move(keyId)) {}

    GalderResult<std::string> encode(const std::vector<std::uint8_t>& payload, const AuxiliaryData& aux) override {
        using Result = GalderResult<std::string>;
        GALDERResultCode injected = 0;
        if (Injected(testing::Operation::kEncode, injected)) {
            return InjectedResult<std::string>(injected);
        }
        // The key is first looked up here, not when the encoder is made, so an unknown key id
        // shows up as kInvalidSignerCertificate from encode.
        auto chain = mKeyStore->loadCertificateForKeyPair(*mKeyId);
        if (chain.failed() || chain.getObject().empty()) {
            return Result::Failure(kInvalidSignerCertificate, "no certificate with the signing key");
        }
        const std::uint8_t algorithm = 0;
        auto signer = mProvider->createDigitalSignature(algorithm, *mKeyId);
        if (signer.failed() || !signer.getObject()) {
            return Result::Failure(kGeneralFailure, "no signature operation");
        }
        // The signer's chain goes into the container, and Compose calls back with the bytes to
        // sign. The lambda holds signer by reference, so it must not be kept beyond this call.
        const std::string container = format::Compose(
            std::string(payload.begin(), payload.end()), aux,
            std::string(chain.getObject().begin(), chain.getObject().end()),
            [&signer](const std::string& signedPart, std::vector<std::uint8_t>& signature) {
                auto signed_ = signer.getObject()->sign(crypto::common::ByteVector(signedPart.begin(), signedPart.end()));
                if (signed_.failed()) {
                    return false;
                }
                signature.assign(signed_.getObject().begin(), signed_.getObject().end());
                return true;
            });
        // An empty container is how a failed signature comes back, since the callback's false
        // carries no code of its own.
        if (container.empty()) {
            return Result::Failure(kSigningFailed, "signing failed");
        }
        return Result::Success(container);
    }

private:
    std::shared_ptr<crypto::ICryptoServiceProvider> mProvider;
    std::shared_ptr<crypto::store::ICryptoStore> mKeyStore;
    std::shared_ptr<crypto::common::IKeyID> mKeyId;
};

class Decoder : public processors::IAuxiliaryDataStapledDecoder {
public:
    Decoder(std::shared_ptr<crypto::store::ICryptoStore> keyStore, std::shared_ptr<const crypto::common::ICertID> rootId)
        : mKeyStore(std::move(keyStore)), mRootId(std::move(rootId)) {}

    GalderResult<std::string> decode(const std::string& container, AuxiliaryData& aux) override {
        using Result = GalderResult<std::string>;
        GALDERResultCode injected = 0;
        if (Injected(testing::Operation::kDecode, injected)) {
            return InjectedResult<std::string>(injected);
        }
        // The root is loaded anew on each call, before the container is looked at, so a missing
        // root gives kGeneralFailure even for malformed text.
        auto root = mKeyStore->loadCertificate(*mRootId);
        if (root.failed()) {
            return Result::Failure(kGeneralFailure, "no root certificate");
        }
        format::Parsed parsed;
        GALDERResultCode code = format::Parse(container, parsed);
        if (code == kSuccess) {
            // Open runs only on a container that parsed, and takes the current time because a
            // signer whose certificate has expired is refused.
            code = format::Open(parsed, std::string(root.getObject().begin(), root.getObject().end()),
                                std::chrono::system_clock::now());
        }
        if (code != kSuccess) {
            return Result::Failure(code, "container refused");
        }
        // Written only after verification has passed, so on a refusal the caller's aux keeps what
        // it held.
        aux = parsed.aux;
        return Result::Success(parsed.payload);
    }

private:
    std::shared_ptr<crypto::store::ICryptoStore> mKeyStore;
    std::shared_ptr<const crypto::common::ICertID> mRootId;
};

}  // namespace

namespace factories {

SignedContainerFactory::SignedContainerFactory(std::shared_ptr<crypto::ICryptoServiceProvider> provider,
                                               std::shared_ptr<crypto::store::ICryptoStore> keyStore,
                                               std::shared_ptr<crypto::store::ITrustStore> trustStore)
    : mProvider(std::move(provider)), mKeyStore(std::move(keyStore)), mTrustStore(std::move(trustStore)) {}

GalderResult<std::shared_ptr<processors::IAuxiliaryDataStapledEncoder>>
SignedContainerFactory::CreateCertificateChainEncoder(SignatureAlgorithmType algorithm,
                                                      std::shared_ptr<crypto::common::IKeyID> keyId, bool /*flag*/) {
    using Result = GalderResult<std::shared_ptr<processors::IAuxiliaryDataStapledEncoder>>;
    GALDERResultCode injected = 0;
    if (Injected(testing::Operation::kCreateEncoder, injected)) {
        return InjectedResult<std::shared_ptr<processors::IAuxiliaryDataStapledEncoder>>(injected);
    }
    if (algorithm != SignatureAlgorithmType::kEcdsaSha256 || !keyId || !mProvider || !mKeyStore) {
        return Result::Failure(kGeneralFailure, "encoder needs the algorithm, a key, a provider and a store");
    }
    return Result::Success(std::make_shared<Encoder>(mProvider, mKeyStore, std::move(keyId)));
}

// Only rootId and the key store matter here: the provider, intermediate id and flag are ignored.
// Whether the root exists is not checked until decode.
GalderResult<std::shared_ptr<processors::IAuxiliaryDataStapledDecoder>>
SignedContainerFactory::CreateCertificateChainDecoder(std::shared_ptr<crypto::ICryptoServiceProvider> /*provider*/,
                                                      std::shared_ptr<const crypto::common::ICertID> rootId,
                                                      std::shared_ptr<const crypto::common::ICertID> /*intermediateId*/,
                                                      bool /*flag*/) {
    using Result = GalderResult<std::shared_ptr<processors::IAuxiliaryDataStapledDecoder>>;
    GALDERResultCode injected = 0;
    if (Injected(testing::Operation::kCreateDecoder, injected)) {
        return InjectedResult<std::shared_ptr<processors::IAuxiliaryDataStapledDecoder>>(injected);
    }
    if (!rootId || !mKeyStore) {
        return Result::Failure(kGeneralFailure, "decoder needs a root certificate id and a store");
    }
    return Result::Success(std::make_shared<Decoder>(mKeyStore, std::move(rootId)));
}

}  // namespace factories

namespace testing {

// Replaces whatever was armed for the operation instead of adding to it; a count of 0 disarms it.
void FailNext(Operation operation, unsigned count, GALDERResultCode code) {
    std::lock_guard<std::mutex> lock(InjectionMutex());
    Injections()[operation] = Injection{count, code};
}

void Reset() {
    std::lock_guard<std::mutex> lock(InjectionMutex());
    Injections().clear();
}

}  // namespace testing

}  // namespace galder
}  // namespace sec
}  // namespace trelk
