#ifndef SARVIND_STORAGE_SVNDSECURESTORAGE_H
#define SARVIND_STORAGE_SVNDSECURESTORAGE_H

#include "sarvind/storage/SVNDSecureStorageIf.h"
#include "sarvind/storage/SVNDSecureStorageIoIf.h"

#include "thread_safe_queue/ThreadSafeQueue.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sarvind {
namespace storage {

enum SecStorageCommand : int {
    kInit = 0,
    kReadRefreshTokens = 1,
    kAddRefreshToken = 2,
    kRemoveRefreshToken = 3,
    kRemoveAllRefreshTokens = 4,
    kPrepareForShutdown = 5,
    kShutdown = 6,
};

// One queued command. The ready function of a shutdown preparation travels
// with its own command, so the worker never reads a member that another
// thread may be replacing. A copy's token text is zeroed when it goes.
struct SecStorageEnvelope {
    SecStorageCommand command = kInit;
    RefreshTokenObject tokenObject;  // kAddRefreshToken
    std::string ssoId;               // kRemoveRefreshToken
    std::function<void()> readyForShutdown;  // kPrepareForShutdown

    SecStorageEnvelope() = default;
    SecStorageEnvelope(const SecStorageEnvelope&) = default;
    SecStorageEnvelope(SecStorageEnvelope&&) = default;
    SecStorageEnvelope& operator=(const SecStorageEnvelope&) = default;
    SecStorageEnvelope& operator=(SecStorageEnvelope&&) = default;
    ~SecStorageEnvelope();
};

// See SVNDSecureStorageIf. Lock order: mRetryMutex is a leaf; the queue's
// own mutex is never held while another lock is taken.
class SVNDSecureStorage : public SVNDSecureStorageIf, public SecureStorageUpdateIf {
public:
    static constexpr std::uint64_t kMaxQueueLength = 10000;
    // A slot whose content is unknown: its size or contents could not be
    // read, or a write to it failed, which may yet have landed. Such a slot
    // may hold a token: it is never taken as empty, and it is read again
    // before a user without a slot takes a new one and before a removal.
    static constexpr std::uint64_t kSizeUnknown = UINT64_MAX;

    SVNDSecureStorage(std::shared_ptr<thread_handler::ThreadHandler> threadHandler,
                      std::shared_ptr<SVNDSecureStorageIoIf> io);
    // Stops the storage and waits until its worker has ended.
    ~SVNDSecureStorage() override;
    SVNDSecureStorage(const SVNDSecureStorage&) = delete;
    SVNDSecureStorage& operator=(const SVNDSecureStorage&) = delete;

    void Start(unsigned char slotCount, unsigned char retryCount, unsigned short retryDelay,
               SecureStorageCallbackIf& callback) override;
    void Stop() override;
    void PrepareForShutdown(std::function<void()> readyForShutdown) override;
    void ReturnToRunning() override;
    SecureStorageUpdateIf* GetSecureStorageUpdateIf() override { return this; }

    void AddRefreshToken(const RefreshTokenObject& token) override;
    void RemoveRefreshTokens(const std::vector<std::string>& ssoIds) override;
    void RemoveAllRefreshTokens() override;

    // The stored form of a record with its write number; worker thread. A
    // record without number (0) is what stored files of earlier versions hold.
    bool Serialize(const RefreshTokenObject& token, std::uint64_t writeNumber, std::string& bytes) const;
    bool Serialize(const RefreshTokenObject& token, std::string& bytes) const { return Serialize(token, 0, bytes); }
    bool Deserialize(RefreshTokenObject& token, const unsigned char* data, unsigned long length,
                     std::uint64_t* writeNumber = nullptr) const;

private:
    bool IsMsgAllowed() const;
    void Queue(SecStorageEnvelope envelope);
    void ThreadFunction();
    void WaitForRetry();
    // Up to mRetryCount attempts with a wait after each failed one; once the
    // storage is stopping, no attempt after the first.
    bool WithRetries(const std::function<bool()>& attempt);

    void InitInternal();
    void DeInitInternal();
    void ReadRefreshTokensInternal();
    void AddRefreshTokenInternal(const RefreshTokenObject& token);
    void RemoveRefreshTokenInternal(const std::string& ssoId);
    void RemoveAllRefreshTokenInternal();
    bool WriteToSlot(unsigned char slot, const unsigned char* data, unsigned long length);
    // Erases the slot and records it empty; a failure changes nothing: the
    // slot still counts as holding what it held, for the same user.
    bool EraseSlot(unsigned char slot);
    int GetFirstEmptySlot() const;

    // What a read of a slot found.
    enum class SlotContent { kEmpty, kRecord, kUndecodable, kUnknown };
    // Reads the slot with retries and records what it holds: its size, and
    // the user of the record it holds. `token` receives that record.
    // `writeNumber` receives the record's write number (0 when it has none).
    SlotContent ReadSlot(unsigned char slot, RefreshTokenObject& token, std::uint64_t& writeNumber);
    // Reads again every slot whose content is unknown. A record found there
    // of an earlier run is erased when its user has a record written in this
    // run: that one is newer, whatever the numbers say.
    void ReadUnknownSlots();
    // A number above every write number seen or taken so far.
    std::uint64_t NextWriteNumber();
    // The slots linked to the SSO id, lowest first.
    std::vector<unsigned char> SlotsOf(const std::string& ssoId) const;
    // Links the slot to the SSO id only, or (with nullptr) to nobody.
    void LinkSlot(unsigned char slot, const std::string* ssoId);
    static bool IsEmpty(std::uint64_t size) { return size < 2; }

    std::atomic<bool> mStarted;
    std::atomic<bool> mStopping;
    std::atomic<bool> mPreparingForShutdown;
    thread_safe_queue::ThreadSafeQueue<SecStorageEnvelope> mQueue;
    std::shared_ptr<thread_handler::ThreadHandler> mThreadHandler;
    std::shared_ptr<SVNDSecureStorageIoIf> mIo;
    // Set by Start, cleared by Stop, read by the worker.
    std::atomic<SecureStorageCallbackIf*> mStorageCallback;

    // Worker thread only, after Start. A user normally has one slot; more
    // only until the user's next write or the next start erases the older
    // ones (after a failed erase, or when a slot read again was the user's).
    std::vector<std::uint64_t> mSlotSizes;
    std::multimap<std::string, unsigned char> mSlotIds;
    // By slot, the write number this run gave the record written to it, 0
    // when none: the slot holds (or, while unknown, may hold) that record.
    std::vector<std::uint64_t> mRunWrites;
    // The highest write number seen in a slot or taken by a write.
    std::uint64_t mLastWriteNumber;

    std::mutex mRetryMutex;  // guards mStopWake and mWorkerRunning
    // Also signals the end of the worker (notified under the lock, since the
    // destructor may free it as soon as it sees the flag).
    std::condition_variable mRetryCondition;

    // Set by Start before the worker starts; read by the worker.
    unsigned short mRetryDelay;
    unsigned char mSlotCount;
    unsigned char mRetryCount;

    bool mStopWake;
    bool mInitialized;  // worker thread only
    bool mWorkerRunning;
};

}  // namespace storage
}  // namespace sarvind

#endif
