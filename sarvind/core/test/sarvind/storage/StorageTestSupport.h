#ifndef SARVIND_TEST_STORAGE_STORAGETESTSUPPORT_H
#define SARVIND_TEST_STORAGE_STORAGETESTSUPPORT_H

// The secure storage's tests share a fixture: a fresh crypto-service
// directory, a thread handler, the token cache's side of the callback, and a
// check that no refresh token ever reaches the log.

#include "sarvind/storage/SVNDSecureStorage.h"
#include "support/CoreTestSupport.h"

#include "lumo_test/TestSupport.h"
#include "thread_handler/ThreadHandler.h"
#include "trelk/sec/crypto/testing.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sarvind {
namespace storage {
namespace test {

// Records what the storage hands to the token cache.
class TokenReceiver : public SecureStorageCallbackIf {
public:
    void SetRefreshTokens(const std::vector<RefreshTokenObject>& tokens) override;
    // Waits for the n-th delivery (1-based) and returns it.
    std::vector<RefreshTokenObject> Delivery(int n = 1);
    int Deliveries();
    void RefreshTokensRemoved(bool removed) override;
    // Waits for the n-th reset outcome (1-based); false when none came.
    bool Removed(bool& removed, int n = 1);
    // Every reset outcome so far, in order.
    std::vector<bool> Removals();
    // Runs on the worker thread inside SetRefreshTokens, before it returns.
    std::function<void()> mDuring;

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::vector<RefreshTokenObject>> mDeliveries;
    std::vector<bool> mRemovals;
};

// "user-<n>" as SSO id and "secret-<n>-<version>" as refresh token.
RefreshTokenObject Token(int user, const std::string& version = "a");

class StorageTest : public sarvind_test::LoggedTest {
protected:
    void SetUp() override;
    // Stops what runs, checks that no refresh token text was logged, removes
    // the directory.
    void TearDown() override;

    // A started storage over the directory, with its own thread handler;
    // `during` becomes the receiver's mDuring before the worker starts.
    void StartStorage(unsigned char slots = 64, unsigned char retries = 3, unsigned short delayMs = 1,
                      std::function<void()> during = nullptr);
    // Stop, the thread handler's stop (joining the worker), destruction.
    void StopStorage();
    // Waits until everything queued so far has been carried out.
    void Flush();
    // Restarts over the same directory and returns what was read.
    std::vector<RefreshTokenObject> Restart(unsigned char slots = 64);

    // Files holding blobs of the trust store's slots, by slot.
    std::vector<int> BlobSlots() const;
    // The bytes of every blob, by slot, read through the crypto service.
    std::map<int, std::string> Blobs();
    // The bytes of one blob (also the run number's), read through the crypto
    // service; false when it cannot be read.
    bool ReadBlob(unsigned char slot, std::string& bytes);
    // The file of the slot's blob as it lies on disk (empty when absent).
    std::string BlobFile(int slot) const;
    // Removes every store of the crypto service (the key stays).
    void WipeStores();
    // Writes a blob directly into the crypto service, past the storage.
    void PutBlob(unsigned char slot, const std::string& bytes);

    lumo_test::TempDirectory mTemp{"sarvind-storage"};
    std::string mDirectory = mTemp.Path();
    std::shared_ptr<thread_handler::ThreadHandler> mThreadHandler;
    std::shared_ptr<SVNDSecureStorage> mStorage;
    // The slot I/O of the storages StartStorage makes; a fresh one when empty.
    std::shared_ptr<SVNDSecureStorageIoIf> mIo;
    std::unique_ptr<TokenReceiver> mReceiver;
};

}  // namespace test
}  // namespace storage
}  // namespace sarvind

#endif
