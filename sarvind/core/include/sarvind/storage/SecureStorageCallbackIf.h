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
    // The outcome of one RemoveAllRefreshTokens, in the order they were
    // queued: true when no later start can deliver a token stored before it
    // (every record erased, or the reset's own record stored, which voids
    // them); false when that could not be made sure. A reset dropped because
    // the storage is not started gets no outcome.
    virtual void RefreshTokensRemoved(bool removed) { static_cast<void>(removed); }
};

}  // namespace storage
}  // namespace sarvind

#endif
