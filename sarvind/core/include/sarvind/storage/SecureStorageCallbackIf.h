#ifndef SARVIND_STORAGE_SECURESTORAGECALLBACKIF_H
#define SARVIND_STORAGE_SECURESTORAGECALLBACKIF_H

#include "sarvind/RefreshTokenObject.h"

#include <vector>

namespace sarvind {
namespace storage {

// Implemented by the cache controller. The storage calls it once per start,
// on its worker thread, with the tokens read from every occupied slot in
// slot order; the receiver copies what it needs and returns promptly.
class SecureStorageCallbackIf {
public:
    virtual ~SecureStorageCallbackIf() = default;

    virtual void SetRefreshTokens(const std::vector<RefreshTokenObject>& tokens) = 0;
};

}  // namespace storage
}  // namespace sarvind

#endif
