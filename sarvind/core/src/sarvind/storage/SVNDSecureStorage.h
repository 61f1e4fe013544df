#ifndef SARVIND_STORAGE_SVNDSECURESTORAGE_H
#define SARVIND_STORAGE_SVNDSECURESTORAGE_H

#include "sarvind/storage/SVNDSecureStorageIf.h"
#include "sarvind/storage/SVNDSecureStorageIoIf.h"
#include "sarvind/storage/SlotDecision.h"

#include "thread_safe_queue/ThreadSafeQueue.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// See SVNDSecureStorageIf. Lock order: mStartMutex, then mRetryMutex or the
// queue's own mutex; mRetryMutex is a leaf, and the queue's own mutex is
// never held while another lock is taken.
class SVNDSecureStorage : public SVNDSecureStorageIf, public SecureStorageUpdateIf {
public:
    static constexpr std::uint64_t kMaxQueueLength = 10000;
    // The blob that holds the number of the latest run: no slot, as there
    // are at most 255 slots (0 to 254).
    static constexpr unsigned char kRunBlob = 255;
    // Every slot that a configured count may have put a record in. The
    // start reads them all, and removing all tokens erases them all, whatever
    // the count now: a count lowered since records were stored neither hides
    // them nor keeps them through a factory reset. The count only bounds the
    // slots that new users take.
    static constexpr unsigned kSlotsThatMayHoldRecords = kRunBlob;
    // Run and write numbers stay below this: a write of a run that has taken
    // this many numbers goes on in a new run, and a record's number at or
    // above it (or of a run after this one) is damage.
    static constexpr std::uint64_t kNumberLimit = std::uint64_t{1} << 63;
    // The writes of a run whose number is stored are numbered from here
    // up; those of a run that cannot store it (yet) take the numbers below,
    // 1, 2, ...: ordered among themselves, and below every write of a run
    // that stores the same number (one that could not read them).
    static constexpr std::uint64_t kNumberedFrom = std::uint64_t{1} << 62;
    // How far above the highest run read the ceiling goes when the run
    // number is not known while a slot could not be read: that slot may
    // hold a record of any run up to the lost number, and no store sees
    // this many starts.
    static constexpr std::uint64_t kRunMargin = std::uint64_t{1} << 32;
    // The waits between the tries of one queued command (a start counts as
    // one) add up to at most this; once it is spent, each further call is
    // tried once. A store whose every call fails then costs a command this
    // wait and one try per call, whatever the retry count and delay; a
    // healthy store's calls still all run, however slow.
    static constexpr unsigned kRetryWaitBudgetMs = 2000;

    using WriteOrder = storage::WriteOrder;

    // What a start found in kRunBlob.
    enum class RunBlob { kSound, kAbsent, kDamaged, kUnreadable };
    // The highest run a record in the store may carry, read or not, and the
    // fault that is logged, if any (see TakeCeiling).
    struct Ceiling {
        std::uint64_t run = 0;
        const char* fault = nullptr;
    };
    // The rule that orders the records of all runs, in one place.
    //
    // A start takes the ceiling: the stored run number when it is sound and
    // no record read is above it, or is above it only by records of the run
    // after it numbered 0 (see below) while every slot was read. Else the
    // number is lost (below a record read), damaged, unreadable or absent,
    // and the ceiling is the highest run read, kRunMargin above it while a
    // slot could not be read; a fault is logged, except for an absent blob
    // that no record read contradicts (the first run).
    //
    // The run that starts is the one after the ceiling; its number is
    // stored before any write counts on it. Its writes are numbered from
    // kNumberedFrom once it is stored, and 1, 2, ... below that while it
    // cannot be stored (0: a record of an earlier version's such run). Such
    // a record is above every record of the ceiling or below, read or not,
    // and below every write of a later run that stores the same run number
    // without having read it. A later run that reads it at its start takes
    // its run as the ceiling; one that could not, and so shares its run,
    // numbers the writes it has yet to number above every record of that
    // run it reads later (Classify).
    static Ceiling TakeCeiling(RunBlob blob, std::uint64_t stored, const WriteOrder& highestRead, bool slotUnread);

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

    // The stored form of a record with its write order; worker thread. A
    // record without order is what stored files of earlier versions hold.
    bool Serialize(const RefreshTokenObject& token, const WriteOrder& order, std::string& bytes,
                   bool removal = false) const;
    bool Serialize(const RefreshTokenObject& token, std::string& bytes) const { return Serialize(token, {}, bytes); }
    // `removal`: whether the record is a removal's (see the record format).
    static bool Deserialize(RefreshTokenObject& token, const unsigned char* data, unsigned long length,
                            WriteOrder* order = nullptr, bool* removal = nullptr);

    // What the record's bytes put into the state (its order as stored), and
    // the token; false (and kForeign) when they are no record.
    static bool Describe(const unsigned char* data, unsigned long length, RefreshTokenObject& token,
                         SlotContent& content);

private:
    bool IsMsgAllowed() const;
    // Every reset's one answer goes through here, whatever stop came
    // meanwhile: to the callback of the last start.
    void AnswerReset(bool removed);
    // Queues the command; one the full queue refuses is logged by name.
    bool Queue(SecStorageEnvelope envelope);
    // The error line of a command dropped unexecuted: its kind and its
    // user's SSO ID.
    static void LogDropped(const char* why, const SecStorageEnvelope& envelope);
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
    // True when no later start can deliver a record stored before it.
    bool RemoveAllRefreshTokenInternal();
    // What a flush and the shutdown do: read the unknown slots, erase what
    // is obsolete.
    void Settle();
    // Erases what the decision calls obsolete, one record at a time, the
    // oldest first, deciding again after each.
    void EraseObsolete();
    // Writes the record (ordered after every write so far) into the first
    // candidate that takes it; a refused one becomes unknown. The slot, or
    // -1 when none took it.
    int WriteRecord(const std::vector<unsigned char>& candidates, const RefreshTokenObject& token,
                    SlotContent::Record kind);
    // Erases, while no slot is unknown, the records a reset whose record
    // was not stored may take away: one at a time, each only when every
    // user's answer stays as it was or becomes none.
    void EraseWithoutResetRecord();
    // The empty slots in [from, to), lowest or highest first.
    std::vector<unsigned char> FreeSlots(std::size_t from, std::size_t to, bool highestFirst) const;
    // Logs the slots whose content could not be read, if any.
    void ReportUnknownSlots(const char* what) const;
    bool WriteToSlot(unsigned char slot, const unsigned char* data, unsigned long length);
    // Erases the slot and records it empty; a refusal changes nothing.
    bool EraseSlot(unsigned char slot);
    // Reads the slot with retries into the state; true when it holds a
    // record, which `token` receives.
    bool ReadSlot(unsigned char slot, RefreshTokenObject& token);
    // Reads again every unknown slot, once per command (while stopping,
    // once in all).
    void ReadUnknownSlots();
    static std::uint64_t Digest(const unsigned char* data, std::size_t length);
    // The order of the next write: in this run, numbered from
    // kNumberedFrom once its number is stored, below it until then (see
    // TakeCeiling).
    WriteOrder NextWriteOrder();
    // Reads kRunBlob and takes the ceiling from it and `highestRead` (the
    // highest order of a record read), logging a fault; this run is the
    // one after the ceiling. A run number that cannot be read is written
    // anew, like a damaged one.
    void ReadRunNumber(const WriteOrder& highestRead);
    // Stores this run's number, first taking it when the start has not;
    // true once that is done. A failed write may have landed: the same
    // number is written again at the next try, which changes nothing then.
    bool SecureRun();
    // The order a record read from the slot counts with: as stored, or, for
    // a number no run has reached, no order at all (logged as damage), which
    // puts the record below every record of this run.
    WriteOrder Classify(unsigned char slot, const WriteOrder& stored);
    static bool IsEmpty(std::uint64_t size) { return size < 2; }

    std::atomic<bool> mStarted;
    std::atomic<bool> mStopping;
    std::atomic<bool> mPreparingForShutdown;
    thread_safe_queue::ThreadSafeQueue<SecStorageEnvelope> mQueue;
    std::shared_ptr<thread_handler::ThreadHandler> mThreadHandler;
    std::shared_ptr<SVNDSecureStorageIoIf> mIo;
    // Set by Start, cleared by Stop, read by the worker.
    std::atomic<SecureStorageCallbackIf*> mStorageCallback;

    // Worker thread only, after Start: the state, one entry per slot that
    // may hold a record (kSlotsThatMayHoldRecords).
    SlotState mSlots;
    // The highest order of a record read that is no damage.
    WriteOrder mHighestSeen;
    // What is left of the current command's retry waits (kRetryWaitBudgetMs).
    unsigned mRetryWaitLeftMs;
    // The slots were read again once while stopping: the commands queued
    // behind the stop take what that pass found, so that a store whose
    // reads fail slowly holds the stop for one pass, not one per command.
    bool mReadWhileStopping = false;
    // The current command has read the unknown slots once: what it asks
    // after that takes what the pass found.
    bool mReadInCommand = false;
    // This run's number, once taken (mRunKnown): the one after the ceiling;
    // stored once mRunSecured. mWritesInRun: the numbers its writes took.
    std::uint64_t mRun;
    bool mRunKnown;
    bool mRunSecured;
    std::uint64_t mWritesInRun;
    // The writes of this run before its number was stored.
    std::uint64_t mWritesUnnumbered = 0;
    // The slots this run has read (an empty one too): only one it has not
    // may hold a record of an earlier run with the same number above its
    // unnumbered writes.
    std::vector<bool> mReadInRun;

    // Guards mResetsBeforeStart, and orders a reset asked against Start and
    // Stop: one asked before mStarted is set is queued by Start (after its
    // read), one after by RemoveAllRefreshTokens, never behind the shutdown.
    // Taken before mRetryMutex and the queue's mutex, never after.
    std::mutex mStartMutex;
    unsigned mResetsBeforeStart;
    // Resets asked and not yet answered: while there is one, a start
    // delivers no token (the reset would void it).
    std::atomic<unsigned> mResetsAsked;
    // The callback of the last start: every reset is answered through it
    // (AnswerReset), one asked after the stop failed at once, since no
    // start follows in this process.
    std::atomic<SecureStorageCallbackIf*> mLastCallback{nullptr};

    std::mutex mRetryMutex;  // guards mStopWake and mWorkerRunning
    // Also signals the end of the worker (notified under the lock, since the
    // destructor may free it as soon as it sees the flag).
    std::condition_variable mRetryCondition;

    // Set by Start before the worker starts; read by the worker.
    unsigned short mRetryDelay;
    unsigned char mSlotCount;  // the slots new users may take: 0 to mSlotCount - 1
    unsigned char mRetryCount;

    bool mStopWake;
    bool mInitialized;  // worker thread only
    bool mWorkerRunning;
};

}  // namespace storage
}  // namespace sarvind

#endif
