/*
 * Keeps each slot as one value blob in a trust store of the crypto library. Initialize goes from
 * the library to its provider, the trust store manager and the store, and keeps just the store
 * pointer. GetSize, Read and Write work through that pointer and return false while it is null, so
 * they need a successful Initialize first and fail again after Deinitialize. A failing library
 * call puts its result code in the log, while the caller sees a plain false.
 */
#include "sarvind/storage/SVNDSecureStorageIoCryptoImpl.h"

#include "lumo_logging/LUMOLogging.h"

#include <cstring>

namespace sarvind {
namespace storage {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;
namespace crypto = trelk::sec::crypto;

namespace {

constexpr const char* kLogPrefix = "SVNDSecureStorageIoImpl: ";

LUMOLogEntry Entry(const char* text) {
    return LUMOLogEntry(kLogPrefix) << text;
}

// "<what>CryptoResultCode: <code> errorInfo: <text>"
template <typename Result>
void LogFailure(const char* what, const Result& result) {
    // A template because the library calls return different result types; it needs no more of them
    // than getResultCode and getErrorInfo.
    LUMOLogging::LogError(Entry(what) << static_cast<unsigned int>(result.getResultCode()) << " errorInfo: "
                                      << result.getErrorInfo());
}

}  // namespace

// The interface's factory is defined here, so callers get the trust store implementation without
// including its header.
std::shared_ptr<SVNDSecureStorageIoIf> SVNDSecureStorageIoIf::Create() {
    return std::make_shared<SVNDSecureStorageIoCryptoImpl>();
}

// Once initCryptoLib has succeeded, every failing exit goes through Deinitialize, so the library
// does not stay initialized behind a false. A failed initCryptoLib returns without that cleanup.
bool SVNDSecureStorageIoCryptoImpl::Initialize() {
    auto init = crypto::initCryptoLib();
    if (init.failed()) {
        LogFailure("Failed to initCryptoLib CryptoResultCode: ", init);
        return false;
    }
    // A result that has not failed may still hold a null pointer, so each object is tested apart
    // from its result.
    const std::shared_ptr<crypto::ICryptoServiceProvider> provider = init.getObject();
    if (!provider) {
        LUMOLogging::LogError(Entry("ICryptoServiceProvider nullptr"));
        Deinitialize();
        return false;
    }
    auto managerResult = provider->createTrustStoreManager();
    if (managerResult.failed()) {
        LogFailure("Failed to create TrustStoreManager CryptoResultCode: ", managerResult);
        Deinitialize();
        return false;
    }
    const std::shared_ptr<crypto::operation::ITrustStoreManager> manager = managerResult.getObject();
    if (!manager) {
        LUMOLogging::LogError(Entry("TrustStoreManager nullptr"));
        Deinitialize();
        return false;
    }
    // The store exists from the first start on; only then is it created.
    auto storeResult = manager->getTrustStore(kTrustStoreName);
    // Whatever the reason for the failed lookup, creation is tried next, and an error is logged
    // when that fails too. The result is reused, so the object below comes from whichever call
    // succeeded.
    if (storeResult.failed()) {
        storeResult = manager->createTrustStore(kTrustStoreName);
        if (storeResult.failed()) {
            LogFailure("Failed to create ITrustStore CryptoResultCode: ", storeResult);
            Deinitialize();
            return false;
        }
    }
    mTrustStore = storeResult.getObject();
    if (!mTrustStore) {
        LUMOLogging::LogError(Entry("ITrustStore nullptr"));
        Deinitialize();
        return false;
    }
    LUMOLogging::LogInfo(Entry("CryptoLibApi version: ") << crypto::getApiVersion());
    return true;
}

// The store is released before the library it came from is cleaned up. A failed cleanup is logged
// and nothing more, as the store is already gone by then.
void SVNDSecureStorageIoCryptoImpl::Deinitialize() {
    mTrustStore.reset();
    if (crypto::cleanupCryptoLib() != crypto::common::kSuccess) {
        LUMOLogging::LogInfo(Entry("cleanupCryptoLib failed"));
    }
}

bool SVNDSecureStorageIoCryptoImpl::GetSize(unsigned char slot, unsigned long* size) {
    if (!mTrustStore || size == nullptr) {
        return false;
    }
    auto result = mTrustStore->getValueBlobSize(slot);
    if (result.failed()) {
        LogFailure("getValueBlobSize: CryptoResultCode: ", result);
        return false;
    }
    *size = static_cast<unsigned long>(result.getObject());
    return true;
}

bool SVNDSecureStorageIoCryptoImpl::Read(unsigned char slot, unsigned char* buffer, unsigned long* length) {
    if (!mTrustStore || length == nullptr) {
        return false;
    }
    // The blob's vector zeroes itself when released.
    auto result = mTrustStore->readValueBlob(slot);
    if (result.failed()) {
        LogFailure("readValueBlob: CryptoResultCode: ", result);
        return false;
    }
    const crypto::common::ByteVector& blob = result.getObject();
    // A blob above the capacity is refused, not cut: with a capacity of 100, a blob of 120 bytes
    // returns false and leaves both buffer and *length as they were.
    if (blob.size() > *length) {
        LUMOLogging::LogError(Entry("unexpected size, expected: ")
                              << std::to_string(*length) << " received: " << std::to_string(blob.size()));
        return false;
    }
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    // The read still succeeds, with *length set to 0.
    if (!blob.empty()) {
        std::memcpy(buffer, blob.data(), blob.size());
    }
    *length = blob.size();
    LUMOLogging::LogDebug(Entry("readValueBlob: ") << std::to_string(blob.size()) << " bytes read from slot: "
                                                   << slot);
    return true;
}

bool SVNDSecureStorageIoCryptoImpl::Write(unsigned char slot, const unsigned char* data, unsigned long length) {
    if (!mTrustStore) {
        return false;
    }
    // One byte is the storage's way of saying "erase".
    if (length == 1) {
        // The single byte itself is not looked at; the length alone selects the deletion.
        const crypto::common::CryptoResultCode code = mTrustStore->deleteValueBlob(slot);
        if (code != crypto::common::kSuccess) {
            LUMOLogging::LogError(Entry("deleteValueBlob: CryptoResultCode: ") << static_cast<unsigned int>(code));
            return false;
        }
        return true;
    }
    // Every other length is stored as a blob, 0 included, which stores an empty blob and does not
    // delete.
    const crypto::common::ByteVector bytes(data, data + length);
    const crypto::common::CryptoResultCode code = mTrustStore->storeValueBlob(slot, bytes);
    if (code != crypto::common::kSuccess) {
        LUMOLogging::LogError(Entry("storeValueBlob: CryptoResultCode: ") << static_cast<unsigned int>(code));
        return false;
    }
    LUMOLogging::LogDebug(Entry("storeValueBlob: ") << std::to_string(length) << " bytes written to slot: " << slot);
    return true;
}

}  // namespace storage
}  // namespace sarvind
