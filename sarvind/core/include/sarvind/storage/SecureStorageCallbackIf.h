#ifndef SARVIND_STORAGE_SECURESTORAGECALLBACKIF_H
#define SARVIND_STORAGE_SECURESTORAGECALLBACKIF_H

#include "sarvind/RefreshTokenObject.h"

#include <vector>

namespace sarvind {
namespace storage {

// Implemented by the cache controller. The storage calls it once per start,
// on its worker thread, with the tokens read from every occupied slot in
// slot order (none while a factory reset is asked and not yet answered);
// the receiver copies what it needs and returns promptly.
class SecureStorageCallbackIf {
public:
    virtual ~SecureStorageCallbackIf() = default;

    virtual void SetRefreshTokens(const std::vector<RefreshTokenObject>& tokens) = 0;
    // The outcome of one RemoveAllRefreshTokens, in the order they were
    // queued: true when no later start can deliver a token stored before it
    // (every record erased, or the reset's own record stored, which voids
    // them); false when that could not be made sure. A reset asked before
    // the start is answered once the storage has started.
    virtual void RefreshTokensRemoved(bool removed) { static_cast<void>(removed); }
};

}  // namespace storage
}  // namespace sarvind

#endif
