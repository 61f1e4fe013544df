#include "sarvind/storage/SVNDSecureStorage.h"

#include "sarvind/storage/SecretScrub.h"
#include "sarvind/utils/SVNDUtils.h"
#include "sarvind/vum_client/SsoidKey.h"

#include "FileSystemRefreshToken.pb.h"
#include "lumo_logging/LUMOLogging.h"
#include "thread_handler/ThreadHandler.h"

#include <botan/secmem.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <tuple>
#include <utility>

namespace sarvind {
namespace storage {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

constexpr const char* kLogPrefix = "SVNDSecureStorage: ";
constexpr const char* kNotInitialized = "SVNDSecureStorage: not initialized";

LUMOLogEntry Entry(const char* text) {
    return LUMOLogEntry(kLogPrefix) << text;
}

// Zeroes the token texts of a list when it goes out of scope.
class ScrubbedTokens {
public:
    ~ScrubbedTokens() {
        for (auto& token : mTokens) {
            ScrubString(token.refreshToken);
        }
    }
    std::vector<RefreshTokenObject>& Get() { return mTokens; }

private:
    std::vector<RefreshTokenObject> mTokens;
};

// Zeroes the message's token text before the message frees it.
class ScrubbedRecord {
public:
    ~ScrubbedRecord() { ScrubString(*mRecord.mutable_refreshtoken()); }
    FileSystemRefreshToken& Get() { return mRecord; }

private:
    FileSystemRefreshToken mRecord;
};

}  // namespace

SecStorageEnvelope::~SecStorageEnvelope() {
    ScrubString(tokenObject.refreshToken);
}

std::shared_ptr<SVNDSecureStorageIf> SVNDSecureStorageIf::Create(
    std::shared_ptr<thread_handler::ThreadHandler> threadHandler) {
    return std::make_shared<SVNDSecureStorage>(std::move(threadHandler), SVNDSecureStorageIoIf::Create());
}

SVNDSecureStorage::SVNDSecureStorage(std::shared_ptr<thread_handler::ThreadHandler> threadHandler,
                                     std::shared_ptr<SVNDSecureStorageIoIf> io)
    : mStarted(false),
      mStopping(false),
      mPreparingForShutdown(false),
      mQueue(kMaxQueueLength),
      mThreadHandler(std::move(threadHandler)),
      mIo(std::move(io)),
      mStorageCallback(nullptr),
      mRetryWaitLeftMs(kRetryWaitBudgetMs),
      mRun(0),
      mRunKnown(false),
      mRunSecured(false),
      mWritesInRun(0),
      mResetsBeforeStart(0),
      mResetsAsked(0),
      mRetryDelay(100),
      mSlotCount(64),
      mRetryCount(5),
      mStopWake(false),
      mInitialized(false),
      mWorkerRunning(false) {}

SVNDSecureStorage::~SVNDSecureStorage() {
    Stop();
    // The worker runs on this object; it must be gone before the object is.
    std::unique_lock<std::mutex> lock(mRetryMutex);
    mRetryCondition.wait(lock, [this] { return !mWorkerRunning; });
    DropKeptAdds();
}

void SVNDSecureStorage::Start(unsigned char slotCount, unsigned char retryCount, unsigned short retryDelay,
                              SecureStorageCallbackIf& callback) {
    if (mStarted) {
        return;
    }
    mSlotCount = slotCount;
    mRetryCount = retryCount;
    mRetryDelay = retryDelay;
    mStorageCallback = &callback;
    {
        std::lock_guard<std::mutex> lock(mRetryMutex);
        mStopWake = false;
        mWorkerRunning = true;
    }
    // Unknown until read: a start cut short leaves the slots it did not
    // reach unknown, never empty, for the commands queued behind it.
    mSlotSizes.assign(kSlotsThatMayHoldRecords, kSizeUnknown);
    mSlotIds.clear();
    mRunWrites.assign(kSlotsThatMayHoldRecords, WriteOrder{});
    mHighestSeen = WriteOrder{};
    mMarks.assign(kSlotsThatMayHoldRecords, SlotMark::kToken);
    mResetOrder = WriteOrder{};
    mUnstoredRemovals.clear();
    DropKeptAdds();
    mReadWhileStopping = false;
    mRun = 0;
    mRunKnown = false;
    mRunSecured = false;
    mWritesInRun = 0;
    // The destructor waits for the worker's function to be released: after
    // it has run, or at once when the thread handler does not start it.
    struct WorkerRelease {
        SVNDSecureStorage& storage;
        ~WorkerRelease() {
            std::lock_guard<std::mutex> lock(storage.mRetryMutex);
            storage.mWorkerRunning = false;
            storage.mRetryCondition.notify_all();
        }
    };
    const std::shared_ptr<WorkerRelease> release(new WorkerRelease{*this});
    mThreadHandler->StartThread([this, release] { ThreadFunction(); }, std::string());
    mStopping = false;
    mPreparingForShutdown = false;
    unsigned refused = 0;
    {
        std::lock_guard<std::mutex> lock(mStartMutex);
        mStarted = true;
        // With the start, under the lock: a reset asked before it is kept
        // for it, not taken as one asked after a stop.
        mLastCallback = &callback;
        // A reset asked before the start goes after the start's read, which
        // delivers no token while it waits (see mResetsAsked).
        const unsigned resets = std::exchange(mResetsBeforeStart, 0U);
        mResetsAsked += resets;
        Queue(SecStorageEnvelope{kInit, {}, {}, {}});
        Queue(SecStorageEnvelope{kReadRefreshTokens, {}, {}, {}});
        for (unsigned reset = 0; reset < resets; ++reset) {
            if (!Queue(SecStorageEnvelope{kRemoveAllRefreshTokens, {}, {}, {}})) {
                --mResetsAsked;
                ++refused;
            }
        }
    }
    // Outside the lock: the callback may ask for another reset.
    for (; refused > 0; --refused) {
        AnswerReset(false);
    }
}

void SVNDSecureStorage::Stop() {
    unsigned resetsDropped = 0;
    {
        // Under the lock, so that no reset is queued behind the shutdown.
        std::lock_guard<std::mutex> startLock(mStartMutex);
        if (!mStarted.exchange(false)) {
            return;
        }
        mStopping = true;
        {
            std::lock_guard<std::mutex> lock(mRetryMutex);
            mStopWake = true;
        }
        mRetryCondition.notify_all();
        // What is queued stays: the worker writes it before it shuts down.
        if (!mQueue.Push(SecStorageEnvelope{kShutdown, {}, {}, {}})) {
            LUMOLogging::LogError(Entry("queue full, pending updates dropped"));
            // Taken out one by one, each named: a reset among them is
            // reported failed.
            SecStorageEnvelope dropped;
            while (mQueue.PopUntil(std::chrono::steady_clock::now(), dropped)) {
                LogDropped("stop with the queue full, command dropped: ", dropped);
                if (dropped.command == kRemoveAllRefreshTokens) {
                    --mResetsAsked;
                    ++resetsDropped;
                }
            }
            mQueue.Push(SecStorageEnvelope{kShutdown, {}, {}, {}});
        }
        // No token is delivered from now on; resets are still answered
        // (see AnswerReset).
        mStorageCallback = nullptr;
    }
    // Outside the lock: the callback may ask for another reset.
    for (; resetsDropped > 0; --resetsDropped) {
        AnswerReset(false);
    }
}

void SVNDSecureStorage::PrepareForShutdown(std::function<void()> readyForShutdown) {
    if (!IsMsgAllowed()) {
        return;
    }
    mPreparingForShutdown = true;
    Queue(SecStorageEnvelope{kPrepareForShutdown, {}, {}, std::move(readyForShutdown)});
}

void SVNDSecureStorage::ReturnToRunning() {
    mPreparingForShutdown = false;
}

void SVNDSecureStorage::AddRefreshToken(const RefreshTokenObject& token) {
    if (!IsMsgAllowed()) {
        return;
    }
    LUMOLogging::LogDebug(Entry("AddRefreshToken"));
    Queue(SecStorageEnvelope{kAddRefreshToken, token, {}, {}});
}

void SVNDSecureStorage::RemoveRefreshTokens(const std::vector<std::string>& ssoIds) {
    if (!IsMsgAllowed()) {
        return;
    }
    LUMOLogging::LogDebug(Entry("RemoveRefreshTokens") << " size: " << std::to_string(ssoIds.size()));
    for (const auto& ssoId : ssoIds) {
        Queue(SecStorageEnvelope{kRemoveRefreshToken, {}, ssoId, {}});
    }
}

void SVNDSecureStorage::RemoveAllRefreshTokens() {
    LUMOLogging::LogDebug(Entry("RemoveAllRefreshTokens"));
    {
        std::lock_guard<std::mutex> lock(mStartMutex);
        if (mStarted) {
            ++mResetsAsked;
            if (Queue(SecStorageEnvelope{kRemoveAllRefreshTokens, {}, {}, {}})) {
                return;
            }
            --mResetsAsked;
        } else if (mLastCallback == nullptr) {
            // Never started: nobody to answer yet; the start carries it out
            // and answers.
            ++mResetsBeforeStart;
            LUMOLogging::LogInfo(Entry("factory reset kept until the storage starts"));
            return;
        } else {
            // Stopped: the process ends (the storage stops before the web
            // service), and a reset kept for a start that never comes would
            // be answered never and undone by the next run's delivery.
            LUMOLogging::LogError(Entry("factory reset asked after the stop, reported failed"));
        }
    }
    // Outside the lock: the callback may ask for another reset.
    AnswerReset(false);
}

void SVNDSecureStorage::AnswerReset(bool removed) {
    // The callback of the last start, also after the stop: the stop ends
    // the deliveries of tokens, not the answers owed for resets asked.
    if (SecureStorageCallbackIf* callback = mLastCallback) {
        callback->RefreshTokensRemoved(removed);
    }
}

bool SVNDSecureStorage::IsMsgAllowed() const {
    if (!mStarted) {
        LUMOLogging::LogDebug(Entry("Thread not started"));
        return false;
    }
    // Work that arrives while preparing for shutdown is still taken: the
    // token cache holds it as stored, and dropping it would lose a token.
    if (mPreparingForShutdown) {
        LUMOLogging::LogDebug(Entry("Preparing for shutdown"));
    }
    return true;
}

bool SVNDSecureStorage::Queue(SecStorageEnvelope envelope) {
    if (!mQueue.Push(envelope)) {
        LogDropped("queue full, command dropped: ", envelope);
        return false;
    }
    return true;
}

void SVNDSecureStorage::LogDropped(const char* why, const SecStorageEnvelope& envelope) {
    LUMOLogEntry entry = Entry(why);
    switch (envelope.command) {
    case kAddRefreshToken:
        entry << "token of SSO ID: " << envelope.tokenObject.ssoId;
        break;
    case kRemoveRefreshToken:
        entry << "removal of SSO ID: " << envelope.ssoId;
        break;
    case kRemoveAllRefreshTokens:
        entry << "factory reset, reported failed";
        break;
    case kPrepareForShutdown:
        entry << "preparation for shutdown";
        break;
    default:
        entry << "command " << std::to_string(static_cast<int>(envelope.command));
        break;
    }
    LUMOLogging::LogError(std::move(entry));
}

void SVNDSecureStorage::ThreadFunction() {
    LUMOLogging::LogDebug(Entry("Thread started"));
    for (;;) {
        SecStorageEnvelope envelope = mQueue.Pop();
        LUMOLogging::LogDebug(Entry("Processing command: ") << static_cast<int>(envelope.command));
        // The start's reading goes on with the budget of its initialisation.
        if (envelope.command != kReadRefreshTokens) {
            mRetryWaitLeftMs = kRetryWaitBudgetMs;
        }
        // Each command reads the unknown slots at most once (ReadUnknownSlots).
        mReadInCommand = false;
        if (!mInitialized &&
            (envelope.command == kAddRefreshToken || envelope.command == kRemoveRefreshToken)) {
            // Nothing was kept while the store could not be initialised: the
            // command is all there is to name.
            LogDropped("not initialized, command dropped: ", envelope);
            continue;
        }
        switch (envelope.command) {
        case kInit:
            InitInternal();
            break;
        case kReadRefreshTokens:
            ReadRefreshTokensInternal();
            break;
        case kAddRefreshToken:
            mUnstoredRemovals.erase(envelope.tokenObject.ssoId);
            DropKeptAdd(envelope.tokenObject.ssoId);
            RetryKeptCommands();
            AddRefreshTokenInternal(envelope.tokenObject);
            break;
        case kRemoveRefreshToken:
            DropKeptAdd(envelope.ssoId);
            RetryKeptCommands();
            RemoveRefreshTokenInternal(envelope.ssoId);
            break;
        case kRemoveAllRefreshTokens: {
            // Kept tokens came before the reset: it voids them, done or not.
            DropKeptAdds();
            const bool removed = RemoveAllRefreshTokenInternal();
            --mResetsAsked;
            if (removed) {
                mUnstoredRemovals.clear();
            }
            if (!removed) {
                LUMOLogging::LogError(Entry("removal of all refresh tokens not stored"));
            }
            AnswerReset(removed);
            break;
        }
        case kPrepareForShutdown:
            RetryKeptCommands();
            if (envelope.readyForShutdown) {
                envelope.readyForShutdown();
            }
            break;
        case kShutdown: {
            RetryKeptCommands(true);
            DeInitInternal();
            LUMOLogging::LogInfo(Entry("Shutdown command received. Thread stopped"));
            return;
        }
        default:
            LUMOLogging::LogInfo(Entry("Unknown command"));
            break;
        }
    }
}

void SVNDSecureStorage::WaitForRetry() {
    const unsigned wait = std::min<unsigned>(mRetryDelay, mRetryWaitLeftMs);
    mRetryWaitLeftMs -= wait;
    std::unique_lock<std::mutex> lock(mRetryMutex);
    mRetryCondition.wait_for(lock, std::chrono::milliseconds(wait), [this] { return mStopWake; });
}

bool SVNDSecureStorage::WithRetries(const std::function<bool()>& attempt) {
    for (unsigned int tries = 0; tries < mRetryCount; ++tries) {
        // A store that keeps failing has spent the command's waits: one
        // try per call from then on, so that a start or an add ends soon.
        if (tries > 0 && (mStopping || mRetryWaitLeftMs == 0)) {
            break;
        }
        if (attempt()) {
            return true;
        }
        if (tries + 1 < mRetryCount) {
            WaitForRetry();
        }
    }
    return false;
}

void SVNDSecureStorage::InitInternal() {
    if (!WithRetries([this] { return mInitialized = mIo->Initialize(); })) {
        LUMOLogging::LogInfo(Entry("failed to initialize SecureStorage"));
    }
}

void SVNDSecureStorage::DeInitInternal() {
    if (mInitialized) {
        mIo->Deinitialize();
        mInitialized = false;
        LUMOLogging::LogInfo(Entry("SecureStorage deinitialized"));
    }
}

bool SVNDSecureStorage::WriteToSlot(unsigned char slot, const unsigned char* data, unsigned long length) {
    return WithRetries([&] {
        if (mIo->Write(slot, data, length)) {
            return true;
        }
        LUMOLogging::LogInfo(Entry("failed to write data to slot: ") << slot);
        return false;
    });
}

bool SVNDSecureStorage::EraseSlot(unsigned char slot) {
    const unsigned char erase = 0xFF;
    if (!WriteToSlot(slot, &erase, 1)) {
        return false;
    }
    mSlotSizes[slot] = 0;
    mRunWrites[slot] = WriteOrder{};
    mMarks[slot] = SlotMark::kToken;
    LinkSlot(slot, nullptr);
    return true;
}

int SVNDSecureStorage::GetAnyEmptySlot(std::size_t below) const {
    // The highest free slot: beyond the count while one is free there, so
    // that the record takes no slot a new user's token needs (records stay
    // as long as a slot is unreadable), and above the slots tokens took at
    // any count; else the free slot of the count that new users take last.
    for (std::size_t slot = std::min(below, mSlotSizes.size()); slot > 0; --slot) {
        if (IsEmpty(mSlotSizes[slot - 1])) {
            return static_cast<int>(slot - 1);
        }
    }
    return -1;
}

bool SVNDSecureStorage::AnyUnknownSlot() const {
    return std::find(mSlotSizes.begin(), mSlotSizes.end(), kSizeUnknown) != mSlotSizes.end();
}

bool SVNDSecureStorage::UnlinkedUnknownSlot() const {
    for (std::size_t slot = 0; slot < mSlotSizes.size(); ++slot) {
        if (mSlotSizes[slot] == kSizeUnknown &&
            std::none_of(mSlotIds.begin(), mSlotIds.end(), [&](const auto& entry) { return entry.second == slot; })) {
            return true;
        }
    }
    return false;
}

void SVNDSecureStorage::ReportUnknownSlots(const char* what) const {
    std::string unknown;
    for (std::size_t slot = 0; slot < mSlotSizes.size(); ++slot) {
        if (mSlotSizes[slot] == kSizeUnknown) {
            unknown += (unknown.empty() ? "" : ", ") + std::to_string(slot);
        }
    }
    if (!unknown.empty()) {
        LUMOLogging::LogError(Entry(what) << unknown);
    }
}

int SVNDSecureStorage::GetFirstEmptySlot() const {
    for (std::size_t slot = 0; slot < mSlotCount && slot < mSlotSizes.size(); ++slot) {
        if (IsEmpty(mSlotSizes[slot])) {
            return static_cast<int>(slot);
        }
    }
    return -1;
}

std::vector<unsigned char> SVNDSecureStorage::SlotsOf(const std::string& ssoId) const {
    std::vector<unsigned char> slots;
    const auto range = mSlotIds.equal_range(ssoId);
    for (auto entry = range.first; entry != range.second; ++entry) {
        slots.push_back(entry->second);
    }
    std::sort(slots.begin(), slots.end());
    return slots;
}

void SVNDSecureStorage::LinkSlot(unsigned char slot, const std::string* ssoId) {
    for (auto entry = mSlotIds.begin(); entry != mSlotIds.end();) {
        entry = entry->second == slot ? mSlotIds.erase(entry) : std::next(entry);
    }
    if (ssoId != nullptr) {
        mSlotIds.emplace(*ssoId, slot);
    }
}

SVNDSecureStorage::SlotContent SVNDSecureStorage::ReadSlot(unsigned char slot, RefreshTokenObject& token,
                                                           WriteOrder& order) {
    // A slot that cannot be read keeps the user it is linked to, if any.
    order = WriteOrder{};
    unsigned long size = 0;
    if (!WithRetries([&] { return mIo->GetSize(slot, &size); })) {
        mSlotSizes[slot] = kSizeUnknown;
        LUMOLogging::LogInfo(Entry("failed to get size of slot: ") << slot);
        return SlotContent::kUnknown;
    }
    if (IsEmpty(size)) {
        mSlotSizes[slot] = size;
        mRunWrites[slot] = WriteOrder{};
        LinkSlot(slot, nullptr);
        return SlotContent::kEmpty;
    }
    Botan::secure_vector<unsigned char> buffer(size);
    const bool read = WithRetries([&] {
        unsigned long length = size;
        return mIo->Read(slot, buffer.data(), &length) && length == size;
    });
    if (!read) {
        mSlotSizes[slot] = kSizeUnknown;
        LUMOLogging::LogInfo(Entry("failed to read slot: ") << slot);
        return SlotContent::kUnknown;
    }
    mSlotSizes[slot] = size;
    bool removal = false;
    if (!Deserialize(token, buffer.data(), size, &order, &removal)) {
        // Occupied by something that is no user's record.
        mRunWrites[slot] = WriteOrder{};
        mMarks[slot] = SlotMark::kToken;
        LinkSlot(slot, nullptr);
        LUMOLogging::LogInfo(Entry("failed to de-serialize slot: ") << slot);
        return SlotContent::kUndecodable;
    }
    // Not the record this run wrote to the slot: that write did not land.
    if (!(mRunWrites[slot] == order)) {
        mRunWrites[slot] = WriteOrder{};
    }
    const bool reset = removal && token.ssoId.empty();
    // A record an earlier program keyed in another case of the user's
    // single-sign-on id is the user's: read under the key the token service
    // keeps, so that it is neither taken for another user's nor deleted as
    // unlisted, and of two records under two forms the newer counts.
    token.ssoId = vum_client::CanonicalSsoid(std::move(token.ssoId));
    mMarks[slot] = reset ? SlotMark::kReset : removal ? SlotMark::kRemoval : SlotMark::kToken;
    LinkSlot(slot, reset ? nullptr : &token.ssoId);
    return SlotContent::kRecord;
}

void SVNDSecureStorage::ReadUnknownSlots() {
    std::vector<unsigned char> earlier;  // slots now found to hold a record of an earlier run
    // Also while stopping (each call is tried once then): the command that
    // asks needs to know the slots, and would otherwise be kept or lost.
    // One pass serves the whole command, whatever it retries of what earlier
    // commands left (removals not stored, tokens kept), and one serves every
    // command behind the stop: a store whose reads fail slowly costs each
    // command one pass, never one per item left.
    if (mReadInCommand || mReadWhileStopping) {
        return;
    }
    mReadInCommand = true;
    for (std::size_t slot = 0; slot < mSlotSizes.size(); ++slot) {
        if (mSlotSizes[slot] == kSizeUnknown) {
            const auto slotNumber = static_cast<unsigned char>(slot);
            RefreshTokenObject token;
            WriteOrder order;
            if (ReadSlot(slotNumber, token, order) == SlotContent::kRecord) {
                const WriteOrder classified = Classify(slotNumber, order);
                if (mMarks[slot] == SlotMark::kReset) {
                    mResetOrder = std::max(mResetOrder, classified);
                }
                if (classified < mResetOrder) {
                    // Written before a reset: void.
                    EraseSlot(slotNumber);
                } else if (mRunWrites[slot] == WriteOrder{} && mMarks[slot] != SlotMark::kReset) {
                    earlier.push_back(slotNumber);
                }
            }
            ScrubString(token.refreshToken);
        }
    }
    // A stop that came during the pass: the slots after it were tried once.
    mReadWhileStopping = mStopping;
    ReportUnknownSlots("slots still not read: ");
    for (const unsigned char slot : earlier) {
        std::string ssoId;
        for (const auto& entry : mSlotIds) {
            if (entry.second == slot) {
                ssoId = entry.first;
            }
        }
        for (const unsigned char other : SlotsOf(ssoId)) {
            if (other != slot && !(mRunWrites[other] == WriteOrder{}) && mSlotSizes[other] != kSizeUnknown) {
                EraseSlot(slot);
                break;
            }
        }
    }
}

SVNDSecureStorage::WriteOrder SVNDSecureStorage::Classify(unsigned char slot, const WriteOrder& stored) {
    // A run not yet begun: above this one (once it is taken).
    const bool damaged = stored.run >= kNumberLimit || stored.number >= kNumberLimit ||
                         (mRunKnown && stored.run > mRun);
    if (damaged) {
        LUMOLogging::LogError(Entry("write number beyond reach, taken as damage, slot: ") << slot);
        return WriteOrder{};
    }
    mHighestSeen = std::max(mHighestSeen, stored);
    return stored;
}

SVNDSecureStorage::Ceiling SVNDSecureStorage::TakeCeiling(RunBlob blob, std::uint64_t stored,
                                                          const WriteOrder& highestRead, bool slotUnread) {
    if (blob != RunBlob::kSound) {
        stored = 0;
    }
    // Written by the run after the stored one, which could not store its
    // number. With a slot unread it may as well be a sign of a lost number.
    const bool ofARunNotStored = highestRead == WriteOrder{stored + 1, 0} && !slotUnread;
    const char* fault = nullptr;
    if (blob == RunBlob::kDamaged) {
        fault = "run number damaged";
    } else if (blob == RunBlob::kUnreadable) {
        fault = "run number unreadable, taken from the records read";
    } else if (highestRead.run > stored && !ofARunNotStored) {
        // Every record was written after its run was stored: a lower number
        // is a lost one (an absent blob, or one put back).
        fault = "run number lost, taken from the records read";
    }
    std::uint64_t run = std::max(stored, highestRead.run);
    if (blob != RunBlob::kSound && slotUnread) {
        run += kRunMargin;
    } else if (fault != nullptr && slotUnread) {
        run = highestRead.run + kRunMargin;
    }
    // The next run must be below the limit, and so must the one after it.
    return Ceiling{std::min(run, kNumberLimit - 2), fault};
}

void SVNDSecureStorage::ReadRunNumber(const WriteOrder& highestRead) {
    constexpr unsigned long kLength = 8;  // big-endian
    unsigned long size = 0;
    unsigned char bytes[kLength] = {};
    const bool read = WithRetries([&] {
        if (!mIo->GetSize(kRunBlob, &size)) {
            return false;
        }
        unsigned long length = kLength;
        // Absent (the first run), or a length no run number has.
        return size != kLength || (mIo->Read(kRunBlob, bytes, &length) && length == kLength);
    });
    std::uint64_t stored = 0;
    RunBlob blob = RunBlob::kSound;
    if (!read) {
        blob = RunBlob::kUnreadable;
    } else if (size == kLength) {
        for (const unsigned char byte : bytes) {
            stored = (stored << 8) | byte;
        }
        // A number that leaves no next run would keep every start without one.
        if (stored >= kNumberLimit - 1) {
            blob = RunBlob::kDamaged;
        }
    } else {
        blob = IsEmpty(size) ? RunBlob::kAbsent : RunBlob::kDamaged;
    }
    const bool slotUnread = std::find(mSlotSizes.begin(), mSlotSizes.end(), kSizeUnknown) != mSlotSizes.end();
    const Ceiling ceiling = TakeCeiling(blob, stored, highestRead, slotUnread);
    if (ceiling.fault != nullptr) {
        LUMOLogging::LogError(Entry(ceiling.fault));
    }
    mRun = ceiling.run + 1;
    mRunKnown = true;
}

bool SVNDSecureStorage::SecureRun() {
    if (mRunSecured) {
        return true;
    }
    if (!mRunKnown) {
        ReadRunNumber(mHighestSeen);
    }
    if (mRun >= kNumberLimit) {
        return false;
    }
    unsigned char bytes[8];
    for (unsigned int index = 0; index < sizeof bytes; ++index) {
        bytes[index] = static_cast<unsigned char>(mRun >> (8 * (sizeof bytes - 1 - index)));
    }
    if (!WriteToSlot(kRunBlob, bytes, sizeof bytes)) {
        return false;
    }
    mRunSecured = true;
    mWritesInRun = 0;
    return true;
}

SVNDSecureStorage::WriteOrder SVNDSecureStorage::NextWriteOrder() {
    if (mRunSecured && mWritesInRun + 1 >= kNumberLimit) {
        // Numbers run out: the writes go on in the next run.
        mRunSecured = false;
        ++mRun;
    }
    if (SecureRun()) {
        return WriteOrder{mRun, ++mWritesInRun};
    }
    LUMOLogging::LogError(Entry("run number not stored, the write is ordered after the records read"));
    return WriteOrder{mRun, 0};
}

bool SVNDSecureStorage::Newer(const RefreshTokenObject& candidate, const WriteOrder& candidateOrder,
                              const RefreshTokenObject& known, const WriteOrder& knownOrder) {
    if (!(candidateOrder == knownOrder)) {
        return knownOrder < candidateOrder;
    }
    const auto candidateExpiry = utils::ExpiryInstant(candidate.expiryDate);
    const auto knownExpiry = utils::ExpiryInstant(known.expiryDate);
    if (candidateExpiry != knownExpiry) {
        return candidateExpiry > knownExpiry;
    }
    // Nothing tells which came later; the choice must not hang on where
    // the records lie.
    return std::tie(candidate.refreshToken, candidate.refreshTokenLifetime, candidate.expiryDate) >
           std::tie(known.refreshToken, known.refreshTokenLifetime, known.expiryDate);
}

void SVNDSecureStorage::ReadRefreshTokensInternal() {
    if (!mInitialized) {
        LUMOLogging::LogError(kNotInitialized);
        return;
    }
    ScrubbedTokens records;
    std::vector<unsigned char> recordSlots;
    std::vector<WriteOrder> orders;
    WriteOrder highestRead;
    // Kept in slot order, the order they are delivered and weighed in.
    const auto take = [&](unsigned char slot) {
        RefreshTokenObject token;
        WriteOrder order;
        if (ReadSlot(slot, token, order) == SlotContent::kRecord) {
            const auto at = static_cast<std::ptrdiff_t>(
                std::lower_bound(recordSlots.begin(), recordSlots.end(), slot) - recordSlots.begin());
            records.Get().insert(records.Get().begin() + at, token);
            recordSlots.insert(recordSlots.begin() + at, slot);
            orders.insert(orders.begin() + at, order);
            if (order.run < kNumberLimit && order.number < kNumberLimit) {
                highestRead = std::max(highestRead, order);
            }
        }
        ScrubString(token.refreshToken);
    };
    // From the highest slot down: a removal's or a reset's record lies
    // beyond the slot count of its run, above the tokens it may void (see
    // GetAnyEmptySlot), and is read while the retry budget is whole. A stop
    // leaves the slots not reached unknown.
    for (std::size_t index = mSlotSizes.size(); index > 0; --index) {
        if (mStopping) {
            return;
        }
        take(static_cast<unsigned char>(index - 1));
    }
    // The slots left unread once more, lowest first, with waits of their
    // own: a budget spent high up (on slots a smaller store does not have,
    // or on failures at first) leaves no token's slot with a single try.
    if (AnyUnknownSlot()) {
        mRetryWaitLeftMs = kRetryWaitBudgetMs;
        for (std::size_t index = 0; index < mSlotSizes.size(); ++index) {
            if (mStopping) {
                return;
            }
            if (mSlotSizes[index] == kSizeUnknown) {
                take(static_cast<unsigned char>(index));
            }
        }
    }
    if (mStopping) {
        return;
    }
    ReportUnknownSlots("slots not read at start, their records not delivered: ");
    // The run number first: it tells which numbers no run has reached. The
    // run is taken before anything is delivered, so that every write of
    // this run comes after every record of an earlier one, read or not.
    ReadRunNumber(highestRead);
    for (std::size_t index = 0; index < orders.size(); ++index) {
        orders[index] = Classify(recordSlots[index], orders[index]);
        if (mMarks[recordSlots[index]] == SlotMark::kReset) {
            mResetOrder = std::max(mResetOrder, orders[index]);
        }
    }
    SecureRun();
    // Records written before the newest reset are void, and so are older
    // resets' records. Of several records of one user only the newest
    // counts, the others are erased; the newest is the one written last
    // (see Newer), and of a token and a removal ordered alike, the removal.
    // A user whose newest record is a removal gets nothing.
    const auto isVoid = [&](std::size_t index) { return orders[index] < mResetOrder; };
    const auto isRemoval = [&](std::size_t index) { return mMarks[recordSlots[index]] == SlotMark::kRemoval; };
    std::map<std::string, std::size_t> newest;
    for (std::size_t index = 0; index < records.Get().size(); ++index) {
        if (mMarks[recordSlots[index]] == SlotMark::kReset || isVoid(index)) {
            continue;
        }
        const auto known = newest.emplace(records.Get()[index].ssoId, index);
        const std::size_t other = known.first->second;
        if (known.second) {
            continue;
        }
        const bool newer =
            orders[index] == orders[other] && isRemoval(index) != isRemoval(other)
                ? isRemoval(index)
                : Newer(records.Get()[index], orders[index], records.Get()[other], orders[other]);
        if (newer) {
            known.first->second = index;
        }
    }
    std::vector<unsigned char> older;
    ScrubbedTokens delivered;
    // The records of removals that count, copies too, and the reset's.
    std::vector<unsigned char> removals;
    for (std::size_t index = 0; index < records.Get().size(); ++index) {
        const unsigned char slot = recordSlots[index];
        if (isVoid(index)) {
            older.push_back(slot);
            continue;
        }
        if (mMarks[slot] == SlotMark::kReset) {
            removals.push_back(slot);
            continue;
        }
        const std::size_t latest = newest[records.Get()[index].ssoId];
        if (latest == index) {
            if (isRemoval(index)) {
                removals.push_back(slot);
            } else {
                delivered.Get().push_back(records.Get()[index]);
            }
        } else if (isRemoval(index) && isRemoval(latest) && orders[index] == orders[latest]) {
            removals.push_back(slot);  // a copy of the removal that counts
        } else {
            older.push_back(slot);
        }
    }
    SecureStorageCallbackIf* callback = mStorageCallback;
    if (callback == nullptr || mStopping) {
        return;
    }
    if (mResetsAsked > 0 && !delivered.Get().empty()) {
        // A reset queued behind the start voids them; one that fails says so.
        LUMOLogging::LogInfo(Entry("refresh tokens not delivered: a factory reset is asked"));
        for (auto& token : delivered.Get()) {
            ScrubString(token.refreshToken);
        }
        delivered.Get().clear();
    }
    callback->SetRefreshTokens(delivered.Get());
    bool allErased = true;
    for (const unsigned char slot : older) {
        allErased = EraseSlot(slot) && allErased;
    }
    // A removal's record goes last, once nothing it voids can be left: not
    // while a slot that could not be read may hold such a record.
    if (allErased && std::find(mSlotSizes.begin(), mSlotSizes.end(), kSizeUnknown) == mSlotSizes.end()) {
        for (const unsigned char slot : removals) {
            EraseSlot(slot);
        }
    }
}

void SVNDSecureStorage::AddRefreshTokenInternal(const RefreshTokenObject& token) {
    if (!mInitialized) {
        LUMOLogging::LogError(kNotInitialized);
        return;
    }
    std::vector<unsigned char> slots = SlotsOf(token.ssoId);
    if (slots.empty()) {
        // A slot of unknown content may be this user's: the user must not
        // get a second one.
        ReadUnknownSlots();
        slots = SlotsOf(token.ssoId);
    }
    const int slot = !slots.empty() ? slots.front() : GetFirstEmptySlot();
    if (slot < 0 && AnyUnknownSlot()) {
        // A slot not read may be free, or the user's own: the token waits
        // for it rather than be lost at the next start.
        LUMOLogging::LogError(Entry("no known slot, token kept until a slot can be read, SSO ID: ") << token.ssoId);
        DropKeptAdd(token.ssoId);
        mKeptAdds.emplace(token.ssoId, token);
        return;
    }
    if (slot < 0) {
        // The token is lost at the next start: say why.
        std::size_t records = 0;
        std::string unknown;
        for (std::size_t index = 0; index < mSlotSizes.size(); ++index) {
            if (mSlotSizes[index] == kSizeUnknown) {
                unknown += (unknown.empty() ? "" : ", ") + std::to_string(index);
            } else if (!IsEmpty(mSlotSizes[index])) {
                ++records;
            }
        }
        LUMOLogging::LogError(Entry("All slots occupied") << ", records: " << std::to_string(records)
                                                          << ", unknown slots: "
                                                          << (unknown.empty() ? std::string("none") : unknown));
        return;
    }
    std::string bytes;
    const WriteOrder order = NextWriteOrder();
    if (!Serialize(token, order, bytes)) {
        LUMOLogging::LogInfo(Entry("Protobuf serialization failed"));
        return;
    }
    // A record of fewer than two bytes (every field empty) would read back
    // as an empty slot, which another user's token could then take.
    const std::size_t length = bytes.size();
    if (IsEmpty(length)) {
        LUMOLogging::LogInfo(Entry("empty record not stored"));
        return;
    }
    const auto slotNumber = static_cast<unsigned char>(slot);
    const bool written = WriteToSlot(slotNumber, reinterpret_cast<const unsigned char*>(bytes.data()), length);
    ScrubString(bytes);
    LinkSlot(slotNumber, &token.ssoId);
    mMarks[slotNumber] = SlotMark::kToken;
    // Also when the write failed: it may have landed.
    mRunWrites[slotNumber] = order;
    if (!written) {
        // The write may have landed: the slot may hold this user's new token.
        mSlotSizes[slotNumber] = kSizeUnknown;
        return;
    }
    mSlotSizes[slotNumber] = length;
    for (const unsigned char other : SlotsOf(token.ssoId)) {
        if (other != slotNumber) {
            EraseSlot(other);
        }
    }
}

void SVNDSecureStorage::RetryKeptCommands(bool last) {
    if (!mInitialized) {
        return;
    }
    const std::set<std::string> removals = std::move(mUnstoredRemovals);
    mUnstoredRemovals.clear();
    for (const auto& ssoId : removals) {
        RemoveRefreshTokenInternal(ssoId);
    }
    if (mKeptAdds.empty()) {
        return;
    }
    ReadUnknownSlots();
    std::vector<std::string> users;
    for (const auto& kept : mKeptAdds) {
        users.push_back(kept.first);
    }
    for (const auto& ssoId : users) {
        const auto kept = mKeptAdds.find(ssoId);
        // Only once a slot is known for it; else it stays kept as it is.
        if (SlotsOf(ssoId).empty() && GetFirstEmptySlot() < 0) {
            if (last) {
                LUMOLogging::LogError(Entry("token not stored, no slot could be read, SSO ID: ") << ssoId);
                DropKeptAdd(ssoId);
            }
            continue;
        }
        RefreshTokenObject token = kept->second;
        DropKeptAdd(ssoId);
        AddRefreshTokenInternal(token);
        ScrubString(token.refreshToken);
    }
}

void SVNDSecureStorage::DropKeptAdd(const std::string& ssoId) {
    const auto kept = mKeptAdds.find(ssoId);
    if (kept != mKeptAdds.end()) {
        ScrubString(kept->second.refreshToken);
        mKeptAdds.erase(kept);
    }
}

void SVNDSecureStorage::DropKeptAdds() {
    for (auto& kept : mKeptAdds) {
        ScrubString(kept.second.refreshToken);
    }
    mKeptAdds.clear();
}

void SVNDSecureStorage::RemoveRefreshTokenInternal(const std::string& ssoId) {
    if (!mInitialized) {
        LUMOLogging::LogError(kNotInitialized);
        return;
    }
    mUnstoredRemovals.erase(ssoId);
    // A slot of unknown content may be this user's.
    ReadUnknownSlots();
    const std::vector<unsigned char> slots = SlotsOf(ssoId);
    if (ssoId.empty()) {
        // No record can stand for this removal: one without a user is a
        // factory reset's, which would void every user's token.
        bool erased = true;
        for (const unsigned char slot : slots) {
            erased = EraseSlot(slot) && erased;
        }
        if (!erased || UnlinkedUnknownSlot()) {
            LUMOLogging::LogError(Entry("removal of the empty SSO ID not stored: a slot could not be erased or read"));
        }
        return;
    }
    if (!UnlinkedUnknownSlot()) {
        std::vector<unsigned char> left;
        for (const unsigned char slot : slots) {
            if (!EraseSlot(slot)) {
                left.push_back(slot);
            }
        }
        if (slots.empty()) {
            LUMOLogging::LogInfo(Entry("failed to find slot ID for SSOID: ") << ssoId);
        }
        if (left.empty()) {
            return;
        }
        // A record that could not be erased would come back at the next
        // start: the removal is stored over it, or beside it.
        WriteOrder order;
        if (StoreRemoval(ssoId, left, order) < 0) {
            LUMOLogging::LogError(Entry("removal not stored, SSO ID: ") << ssoId);
            mUnstoredRemovals.insert(ssoId);
        }
        return;
    }
    // A slot that could not be read may hold an older record of this user,
    // which the next start would deliver: the removal is stored as a record
    // of its own, ordered like a write, before the user's other records go,
    // so that no stop on the way brings an older one back.
    WriteOrder order;
    const int stored = StoreRemoval(ssoId, slots, order);
    if (stored < 0) {
        LUMOLogging::LogError(Entry("removal not stored, SSO ID: ") << ssoId);
        mUnstoredRemovals.insert(ssoId);
    }
    for (const unsigned char slot : slots) {
        if (static_cast<int>(slot) != stored) {
            EraseSlot(slot);
        }
    }
}

int SVNDSecureStorage::StoreRemoval(const std::string& ssoId, const std::vector<unsigned char>& candidates,
                                    WriteOrder& order) {
    order = NextWriteOrder();
    std::string bytes;
    if (!Serialize(RefreshTokenObject{ssoId, {}, {}, 0}, order, bytes, true)) {
        return -1;
    }
    const std::string* user = ssoId.empty() ? nullptr : &ssoId;
    const auto write = [&](int slot) {
        const auto slotNumber = static_cast<unsigned char>(slot);
        const bool written =
            WriteToSlot(slotNumber, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        // Also when the write failed: it may have landed.
        mRunWrites[slotNumber] = order;
        if (!written) {
            mSlotSizes[slotNumber] = kSizeUnknown;
            return false;
        }
        mSlotSizes[slotNumber] = bytes.size();
        mMarks[slotNumber] = user != nullptr ? SlotMark::kRemoval : SlotMark::kReset;
        LinkSlot(slotNumber, user);
        return true;
    };
    // Into a free slot beyond the count, which no new user's token needs;
    // should none be free there or the store take no write there (a store
    // that takes no new blob may still take one over a blob it holds), into
    // one of the given slots, which holds what the removal voids, else into
    // the free slot of the count new users take last: without a record the
    // next start would bring back what the removal voids. The few tries
    // bound the time a failing store costs.
    int stored = -1;
    const int beyond = GetAnyEmptySlot();
    if (beyond >= static_cast<int>(mSlotCount) && write(beyond)) {
        stored = beyond;
    } else {
        for (const unsigned char slot : candidates) {
            if (mSlotSizes[slot] != kSizeUnknown) {
                stored = write(slot) ? slot : -1;
                break;
            }
        }
        if (stored < 0 && !candidates.empty() && mSlotSizes[candidates.front()] == kSizeUnknown) {
            stored = write(candidates.front()) ? candidates.front() : -1;
        }
        if (stored < 0) {
            const int free = GetAnyEmptySlot(mSlotCount);
            stored = free >= 0 && write(free) ? free : -1;
        }
    }
    // A copy in a free slot: should a later start be unable to read one of
    // them, the other still voids what the removal voids.
    if (stored >= 0) {
        const int free = GetAnyEmptySlot();
        if (free >= 0) {
            write(free);
        }
    }
    return stored;
}

bool SVNDSecureStorage::RemoveAllRefreshTokenInternal() {
    if (!mInitialized) {
        LUMOLogging::LogError(kNotInitialized);
        return false;
    }
    // Every slot that may hold a token is erased, not only those of known
    // SSO ids: a slot that could not be read or decoded, or whose write
    // failed yet may have landed, holds a refresh token just as well.
    std::vector<unsigned char> occupied;
    for (std::size_t slot = 0; slot < mSlotSizes.size(); ++slot) {
        if (!IsEmpty(mSlotSizes[slot])) {
            occupied.push_back(static_cast<unsigned char>(slot));
        }
    }
    if (occupied.empty()) {
        return true;
    }
    // The reset's own record first: whatever the erases leave, and a stop
    // on the way, the next start voids every record written before it.
    // Into a free slot, else over a record that goes anyway.
    WriteOrder order;
    const int stored = StoreRemoval(std::string(),
                                    GetAnyEmptySlot() >= 0 ? std::vector<unsigned char>{}
                                                           : std::vector<unsigned char>{occupied.front()},
                                    order);
    if (stored >= 0) {
        mResetOrder = order;
    }
    bool allErased = true;
    // Whether a record this run wrote is left where the reset's order does
    // not rise above it: both numbered 0 while the run number is not stored.
    bool leftUnordered = false;
    for (const unsigned char slot : occupied) {
        if (static_cast<int>(slot) == stored) {
            continue;
        }
        if (!EraseSlot(slot)) {
            allErased = false;
            leftUnordered = leftUnordered || (order.number == 0 && !(mRunWrites[slot] == WriteOrder{}));
        }
    }
    if (stored >= 0 && allErased) {
        // Nothing is left for the records to void. Should this fail, a
        // record stays, which costs a slot until the next start.
        for (std::size_t slot = 0; slot < mMarks.size(); ++slot) {
            if (mMarks[slot] == SlotMark::kReset && !IsEmpty(mSlotSizes[slot])) {
                EraseSlot(static_cast<unsigned char>(slot));
            }
        }
    }
    return allErased || (stored >= 0 && !leftUnordered);
}

bool SVNDSecureStorage::Serialize(const RefreshTokenObject& token, const WriteOrder& order, std::string& bytes,
                                  bool removal) const {
    ScrubbedRecord record;
    record.Get().set_refreshtoken(token.refreshToken);
    record.Get().set_ssoid(token.ssoId);
    record.Get().set_expirydate(token.expiryDate);
    record.Get().set_expiryrt(token.refreshTokenLifetime);
    record.Get().set_writenumber(order.number);
    record.Get().set_runnumber(order.run);
    record.Get().set_removal(removal);
    if (!record.Get().SerializeToString(&bytes)) {
        LUMOLogging::LogInfo(Entry("failed to serialize RefreshTokenObject"));
        return false;
    }
    return true;
}

bool SVNDSecureStorage::Deserialize(RefreshTokenObject& token, const unsigned char* data, unsigned long length,
                                    WriteOrder* order, bool* removal) const {
    ScrubbedRecord record;
    if (length > static_cast<unsigned long>(INT_MAX) ||
        !record.Get().ParseFromArray(data, static_cast<int>(length))) {
        LUMOLogging::LogInfo(Entry("failed to de-serialize RefreshTokenObject"));
        return false;
    }
    token.ssoId = record.Get().ssoid();
    token.refreshToken = record.Get().refreshtoken();
    token.expiryDate = record.Get().expirydate();
    token.refreshTokenLifetime = record.Get().expiryrt();
    if (order != nullptr) {
        *order = WriteOrder{record.Get().runnumber(), record.Get().writenumber()};
    }
    if (removal != nullptr) {
        *removal = record.Get().removal();
    }
    return true;
}

}  // namespace storage
}  // namespace sarvind
