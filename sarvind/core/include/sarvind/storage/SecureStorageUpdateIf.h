#ifndef SARVIND_STORAGE_SECURESTORAGEUPDATEIF_H
#define SARVIND_STORAGE_SECURESTORAGEUPDATEIF_H

#include "sarvind/RefreshTokenObject.h"

#include <string>
#include <vector>

namespace sarvind {
namespace storage {

// What the token cache tells the secure refresh-token storage. Each call
// queues its work for the storage's worker thread and returns at once; any
// thread may call. Work that arrives while the storage is not started is
// dropped with a debug line, except a factory reset, which the next start
// carries out and answers.
class SecureStorageUpdateIf {
public:
    virtual ~SecureStorageUpdateIf() = default;

    // Stores the token, replacing the one stored for the same SSO id.
    virtual void AddRefreshToken(const RefreshTokenObject& token) = 0;
    // Erases the tokens of these SSO ids, in the order given. Where a record
    // cannot be erased, or a slot that may hold an older one cannot be read,
    // the removal is stored as a record of its own, which voids the user's
    // older records at every later start.
    virtual void RemoveRefreshTokens(const std::vector<std::string>& ssoIds) = 0;
    // Erases every stored token (the factory reset); its outcome comes back
    // through SecureStorageCallbackIf::RefreshTokensRemoved. Asked before
    // the storage starts, it is kept: the start carries it out after its
    // read, and delivers no token while a reset is asked and unanswered.
    virtual void RemoveAllRefreshTokens() = 0;
};

}  // namespace storage
}  // namespace sarvind

#endif
