#ifndef SARVIND_STORAGE_SVNDSECURESTORAGEIOCRYPTOIMPL_H
#define SARVIND_STORAGE_SVNDSECURESTORAGEIOCRYPTOIMPL_H

#include "sarvind/storage/SVNDSecureStorageIoIf.h"

#include "trelk/sec/crypto/crypto.h"

#include <memory>

namespace sarvind {
namespace storage {

// The slots as value blobs of the crypto service's trust store
// "SarvindStorage", slot n being blob n. Holds the store from a successful
// Initialize to Deinitialize.
class SVNDSecureStorageIoCryptoImpl : public SVNDSecureStorageIoIf {
public:
    static constexpr const char* kTrustStoreName = "SarvindStorage";

    ~SVNDSecureStorageIoCryptoImpl() override = default;

    bool Initialize() override;
    void Deinitialize() override;
    bool Write(unsigned char slot, const unsigned char* data, unsigned long length) override;
    bool Read(unsigned char slot, unsigned char* buffer, unsigned long* length) override;
    bool GetSize(unsigned char slot, unsigned long* size) override;

private:
    std::shared_ptr<trelk::sec::crypto::store::ITrustStore> mTrustStore;
};

}  // namespace storage
}  // namespace sarvind

#endif
