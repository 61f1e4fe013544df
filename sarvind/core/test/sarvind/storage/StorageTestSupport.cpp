/*
 * Support code for the secure storage tests: it runs a real storage on its own thread handler over
 * a temporary crypto-service directory. TokenReceiver stands at the callback end. The storage's
 * worker appends to its lists under a mutex, and test code waits on the condition variable until
 * enough entries have come. StorageTest starts, stops and restarts the storage over the same
 * directory, so a later run meets what an earlier one wrote. Its blob helpers go past the storage,
 * either through the crypto service or straight to the files.
 */
#include "sarvind/storage/StorageTestSupport.h"

#include "trelk/sec/crypto/crypto.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>

namespace sarvind {
namespace storage {
namespace test {

namespace fs = std::filesystem;
namespace crypto = trelk::sec::crypto;

void TokenReceiver::SetRefreshTokens(const std::vector<RefreshTokenObject>& tokens) {
    // The hook runs before the lock is taken, so it can call the receiver's own methods without
    // deadlocking. Waiters see this delivery only after the hook has returned.
    if (mDuring) {
        mDuring();
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mDeliveries.push_back(tokens);
    mChanged.notify_all();
}

std::vector<RefreshTokenObject> TokenReceiver::Delivery(int n) {
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate tests the count, not the wake-up, so a delivery that came before this call is
    // found at once.
    const bool arrived = mChanged.wait_for(lock, std::chrono::seconds(30),
                                           [&] { return static_cast<int>(mDeliveries.size()) >= n; });
    EXPECT_TRUE(arrived) << "no delivery " << n;
    // Delivery(2) returns element 1. A timeout gives an empty list, just like a delivery without
    // tokens, but the expectation above has failed the test by then.
    return arrived ? mDeliveries[static_cast<std::size_t>(n - 1)] : std::vector<RefreshTokenObject>();
}

void TokenReceiver::RefreshTokensRemoved(bool removed) {
    std::lock_guard<std::mutex> lock(mMutex);
    mRemovals.push_back(removed);
    mChanged.notify_all();
}

bool TokenReceiver::Removed(bool& removed, int n) {
    std::unique_lock<std::mutex> lock(mMutex);
    const bool arrived = mChanged.wait_for(lock, std::chrono::seconds(30),
                                           [&] { return static_cast<int>(mRemovals.size()) >= n; });
    // On a timeout the caller's variable keeps its old value, and no expectation fails here, so
    // the caller has to look at the return value.
    if (arrived) {
        removed = mRemovals[static_cast<std::size_t>(n - 1)];
    }
    return arrived;
}

std::vector<bool> TokenReceiver::Removals() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRemovals;
}

int TokenReceiver::Deliveries() {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<int>(mDeliveries.size());
}

// Token(1, "x3") gives "user-1", "secret-1-x3" and the number 3601. Keep the "secret-" prefix:
// TearDown searches the log for it.
RefreshTokenObject Token(int user, const std::string& version) {
    return RefreshTokenObject{"user-" + std::to_string(user), "secret-" + std::to_string(user) + "-" + version,
                              "2999-01-01T00:00:00Z", 3600 + user};
}

void StorageTest::SetUp() {
    LoggedTest::SetUp();
    ASSERT_FALSE(mDirectory.empty());
    crypto::testing::SetStorageDirectory(mDirectory);
    crypto::testing::Reset();
}

void StorageTest::TearDown() {
    // Stopping joins the worker, so whatever it logs on its way out is already among the lines
    // checked below.
    StopStorage();
    crypto::testing::Reset();
    for (const auto& line : Lines()) {
        EXPECT_EQ(line.text.find("secret-"), std::string::npos) << "refresh token logged: " << line.text;
    }
    LoggedTest::TearDown();
}

void StorageTest::StartStorage(unsigned char slots, unsigned char retries, unsigned short delayMs,
                               std::function<void()> during) {
    mThreadHandler = std::make_shared<thread_handler::ThreadHandler>();
    // An mIo set by the test is used again at each start, so faults configured in it outlast a
    // restart.
    mStorage = std::make_shared<SVNDSecureStorage>(mThreadHandler, mIo ? mIo : SVNDSecureStorageIoIf::Create());
    mReceiver = std::make_unique<TokenReceiver>();
    // Set before Start, because the worker reads mDuring without a lock.
    mReceiver->mDuring = std::move(during);
    mStorage->Start(slots, retries, delayMs, *mReceiver);
}

void StorageTest::StopStorage() {
    // Makes a second call harmless, as when a test has stopped the storage itself and TearDown
    // stops it again.
    if (!mStorage) {
        return;
    }
    mStorage->Stop();
    mThreadHandler->Stop();
    mStorage.reset();
    mThreadHandler.reset();
}

void StorageTest::Flush() {
    // Shared with the callback, so the promise still exists if the callback comes after the wait
    // has timed out and this method has returned.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // The shutdown preparation serves as a barrier: its callback marks the queued work as done.
    // ReturnToRunning then lets the test go on with the same storage.
    mStorage->PrepareForShutdown([done] { done->set_value(); });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    mStorage->ReturnToRunning();
}

std::vector<RefreshTokenObject> StorageTest::Restart(unsigned char slots) {
    StopStorage();
    StartStorage(slots);
    // StartStorage makes a new receiver, so the first delivery is the one of this run.
    return mReceiver->Delivery();
}

std::vector<int> StorageTest::BlobSlots() const {
    std::vector<int> slots;
    const fs::path store = fs::path(mDirectory) / "stores" / "SarvindStorage";
    // Not the run number's blob.
    for (int slot = 0; slot < SVNDSecureStorage::kRunBlob; ++slot) {
        if (fs::exists(store / (std::to_string(slot) + ".blob"))) {
            slots.push_back(slot);
        }
    }
    return slots;
}

std::map<int, std::string> StorageTest::Blobs() {
    std::map<int, std::string> blobs;
    for (const int slot : BlobSlots()) {
        std::string bytes;
        const bool read = ReadBlob(static_cast<unsigned char>(slot), bytes);
        EXPECT_TRUE(read) << "slot " << slot;
        // An unreadable slot fails the test but is left out of the map, so the other slots are
        // still collected.
        if (read) {
            blobs[slot] = bytes;
        }
    }
    return blobs;
}

bool StorageTest::ReadBlob(unsigned char slot, std::string& bytes) {
    auto provider = crypto::initCryptoLib().getObject();
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
    // void.
    EXPECT_NE(provider, nullptr);
    if (provider == nullptr) {
        return false;
    }
    auto store = provider->createTrustStoreManager().getObject()->createTrustStore("SarvindStorage").getObject();
    auto blob = store->readValueBlob(slot);
    if (!blob.failed()) {
        bytes.assign(blob.getObject().begin(), blob.getObject().end());
    }
    // The store came from the provider, so it is released before the library is cleaned up.
    store.reset();
    crypto::cleanupCryptoLib();
    return !blob.failed();
}

std::string StorageTest::BlobFile(int slot) const {
    std::ifstream file(fs::path(mDirectory) / "stores" / "SarvindStorage" / (std::to_string(slot) + ".blob"),
                       std::ios::binary);
    // A file that did not open ends the iteration at once, which gives the empty string.
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void StorageTest::WipeStores() {
    // A missing directory is no error for remove_all, so this also works before the first store
    // exists.
    fs::remove_all(fs::path(mDirectory) / "stores");
}

void StorageTest::PutBlob(unsigned char slot, const std::string& bytes) {
    auto provider = crypto::initCryptoLib().getObject();
    ASSERT_NE(provider, nullptr);
    auto manager = provider->createTrustStoreManager().getObject();
    auto store = manager->createTrustStore("SarvindStorage").getObject();
    ASSERT_EQ(store->storeValueBlob(slot, crypto::common::ByteVector(bytes.begin(), bytes.end())),
              crypto::common::kSuccess);
    store.reset();
    crypto::cleanupCryptoLib();
}

}  // namespace test
}  // namespace storage
}  // namespace sarvind
