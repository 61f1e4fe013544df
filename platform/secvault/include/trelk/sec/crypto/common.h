#ifndef TRELK_SEC_CRYPTO_COMMON_H
#define TRELK_SEC_CRYPTO_COMMON_H

// Result and buffer types of the crypto service stand-in.

#include <botan/secmem.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace trelk {
namespace sec {
namespace crypto {
namespace common {

// 0 is success.
using CryptoResultCode = std::uint8_t;
constexpr CryptoResultCode kSuccess = 0;
constexpr CryptoResultCode kNotInitialized = 1;
constexpr CryptoResultCode kInvalidArgument = 2;
constexpr CryptoResultCode kNotFound = 3;
// No key pair under the key id (deleting, moving or using one).
constexpr CryptoResultCode kNoSuchKeyPair = 4;
constexpr CryptoResultCode kIntegrityError = 5;
constexpr CryptoResultCode kCryptoError = 6;
// The destination of a move already holds a key pair.
constexpr CryptoResultCode kKeyIdOccupied = 7;
constexpr CryptoResultCode kStorageError = 8;
// A certificate that does not verify, or does not fit its key.
constexpr CryptoResultCode kVerificationFailed = 9;

// Buffers that may hold secrets are overwritten with zeros when released.
template <typename T>
using CryptoAllocator = Botan::secure_allocator<T>;
using ByteVector = std::vector<std::uint8_t, CryptoAllocator<std::uint8_t>>;

// A result code, an error flag, an error text and, on success, the object.
// It counts as failed when the code is not 0 or the flag is set.
template <typename Code, typename Object>
class ErrorOrObjectResult {
public:
    static ErrorOrObjectResult Success(Object object) {
        return ErrorOrObjectResult(Code(), false, std::string(), std::move(object));
    }
    static ErrorOrObjectResult Failure(Code code, std::string errorInfo) {
        return ErrorOrObjectResult(code, true, std::move(errorInfo), Object());
    }

    Code getResultCode() const { return mCode; }
    bool isError() const { return mError; }
    const std::string& getErrorInfo() const { return mErrorInfo; }
    bool failed() const { return mCode != Code() || mError; }
    Object& getObject() { return mObject; }
    const Object& getObject() const { return mObject; }

private:
    ErrorOrObjectResult(Code code, bool error, std::string errorInfo, Object object)
        : mCode(code), mError(error), mErrorInfo(std::move(errorInfo)), mObject(std::move(object)) {}

    Code mCode;
    bool mError;
    std::string mErrorInfo;
    Object mObject;
};

template <typename Object>
using CryptoResult = ErrorOrObjectResult<CryptoResultCode, Object>;

// Names a key pair (and the certificate stored with it) in one store.
class IKeyID {
public:
    virtual ~IKeyID() = default;
    virtual const std::string& getId() const = 0;
    virtual const std::string& getStoreName() const = 0;
};

// Names a certificate entry in one store.
class ICertID {
public:
    virtual ~ICertID() = default;
    virtual const std::string& getId() const = 0;
    virtual const std::string& getStoreName() const = 0;
};

}  // namespace common
}  // namespace crypto
}  // namespace sec
}  // namespace trelk

#endif
