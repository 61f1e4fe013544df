#include "sarvind/storage/SVNDSecureStorage.h"

#include "sarvind/storage/SecretScrub.h"
#include "sarvind/utils/SVNDUtils.h"
#include "sarvind/vum_client/SsoidKey.h"

#include "FileSystemRefreshToken.pb.h"
#include "lumo_logging/LUMOLogging.h"
#include "thread_handler/ThreadHandler.h"

#include <botan/hash.h>
#include <botan/secmem.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <set>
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
    mSlots.assign(kSlotsThatMayHoldRecords, SlotContent{});
    mReadInRun.assign(kSlotsThatMayHoldRecords, false);
    mHighestSeen = WriteOrder{};
    mReadWhileStopping = false;
    mRun = 0;
    mRunKnown = false;
    mRunSecured = false;
    mWritesInRun = 0;
    mWritesUnnumbered = 0;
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
            AddRefreshTokenInternal(envelope.tokenObject);
            break;
        case kRemoveRefreshToken:
            RemoveRefreshTokenInternal(envelope.ssoId);
            break;
        case kRemoveAllRefreshTokens: {
            const bool removed = RemoveAllRefreshTokenInternal();
            --mResetsAsked;
            if (!removed) {
                LUMOLogging::LogError(Entry("removal of all refresh tokens not stored"));
            }
            AnswerReset(removed);
            break;
        }
        case kPrepareForShutdown:
            Settle();
            if (envelope.readyForShutdown) {
                envelope.readyForShutdown();
            }
            break;
        case kShutdown: {
            Settle();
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
        // It may have landed or not: the slot counts as holding what it
        // held, which the decision still weighs.
        return false;
    }
    mSlots[slot] = SlotContent{SlotContent::Kind::kEmpty, {}, {}, {}, 0, 0};
    return true;
}

void SVNDSecureStorage::ReportUnknownSlots(const char* what) const {
    std::string unknown;
    for (std::size_t slot = 0; slot < mSlots.size(); ++slot) {
        if (mSlots[slot].kind == SlotContent::Kind::kUnknown) {
            unknown += (unknown.empty() ? "" : ", ") + std::to_string(slot);
        }
    }
    if (!unknown.empty()) {
        LUMOLogging::LogError(Entry(what) << unknown);
    }
}

std::uint64_t SVNDSecureStorage::Digest(const unsigned char* data, std::size_t length) {
    const std::unique_ptr<Botan::HashFunction> hash = Botan::HashFunction::create_or_throw("SHA-256");
    const Botan::secure_vector<std::uint8_t> sum = hash->process(data, length);
    std::uint64_t digest = 0;
    for (std::size_t index = 0; index < sizeof digest; ++index) {
        digest = (digest << 8) | sum[index];
    }
    return digest;
}

bool SVNDSecureStorage::Describe(const unsigned char* data, unsigned long length, RefreshTokenObject& token,
                                 SlotContent& content) {
    WriteOrder order;
    bool removal = false;
    if (!Deserialize(token, data, length, &order, &removal)) {
        content = SlotContent{SlotContent::Kind::kForeign, {}, {}, {}, 0, 0};
        return false;
    }
    // A record an earlier program keyed in another case of the user's
    // single-sign-on id is the user's: read under the key the token service
    // keeps, so that it is neither taken for another user's nor deleted as
    // unlisted, and of two records under two forms the newer counts.
    token.ssoId = vum_client::CanonicalSsoid(std::move(token.ssoId));
    const bool reset = removal && token.ssoId.empty();
    content.kind = SlotContent::Kind::kRecord;
    content.record = reset ? SlotContent::Record::kReset
                           : removal ? SlotContent::Record::kRemoval : SlotContent::Record::kToken;
    content.ssoId = reset ? std::string() : token.ssoId;
    content.order = order;
    content.expiry = utils::ExpiryInstant(token.expiryDate);
    content.digest = Digest(data, length);
    return true;
}

bool SVNDSecureStorage::ReadSlot(unsigned char slot, RefreshTokenObject& token) {
    SlotContent& content = mSlots[slot];
    unsigned long size = 0;
    if (!WithRetries([&] { return mIo->GetSize(slot, &size); })) {
        content = SlotContent{};
        LUMOLogging::LogInfo(Entry("failed to get size of slot: ") << slot);
        return false;
    }
    if (IsEmpty(size)) {
        content = SlotContent{SlotContent::Kind::kEmpty, {}, {}, {}, 0, 0};
        mReadInRun[slot] = true;
        return false;
    }
    Botan::secure_vector<unsigned char> buffer(size);
    const bool read = WithRetries([&] {
        unsigned long length = size;
        return mIo->Read(slot, buffer.data(), &length) && length == size;
    });
    if (!read) {
        content = SlotContent{};
        LUMOLogging::LogInfo(Entry("failed to read slot: ") << slot);
        return false;
    }
    mReadInRun[slot] = true;
    if (!Describe(buffer.data(), size, token, content)) {
        LUMOLogging::LogInfo(Entry("failed to de-serialize slot: ") << slot);
        return false;
    }
    // Taken as stored until the run is known (see the start's read).
    if (mRunKnown) {
        content.order = Classify(slot, content.order);
    }
    return true;
}

void SVNDSecureStorage::ReadUnknownSlots() {
    // Also while stopping (each call is tried once then). One pass serves
    // the whole command, and one serves every command behind the stop: a
    // store whose reads fail slowly costs each command one pass at most.
    if (mReadInCommand || mReadWhileStopping) {
        return;
    }
    mReadInCommand = true;
    bool any = false;
    for (std::size_t slot = 0; slot < mSlots.size(); ++slot) {
        if (mSlots[slot].kind == SlotContent::Kind::kUnknown) {
            any = true;
            RefreshTokenObject token;
            ReadSlot(static_cast<unsigned char>(slot), token);
            ScrubString(token.refreshToken);
        }
    }
    // A stop that came during the pass: the slots after it were tried once.
    mReadWhileStopping = mStopping;
    if (any) {
        ReportUnknownSlots("slots still not read: ");
    }
}

void SVNDSecureStorage::Settle() {
    if (mInitialized) {
        ReadUnknownSlots();
        EraseObsolete();
    }
}

void SVNDSecureStorage::EraseObsolete() {
    // One record at a time, asking the decision again after each: every
    // step a kill may cut leaves each user's answer as it was.
    std::set<std::size_t> refused;
    for (;;) {
        const Decision decision = Decide(mSlots);
        const auto next = std::find_if(decision.obsolete.begin(), decision.obsolete.end(),
                                       [&](std::size_t slot) { return refused.count(slot) == 0; });
        if (next == decision.obsolete.end()) {
            return;
        }
        if (!EraseSlot(static_cast<unsigned char>(*next))) {
            refused.insert(*next);
        }
    }
}

int SVNDSecureStorage::WriteRecord(const std::vector<unsigned char>& candidates, const RefreshTokenObject& token,
                                   SlotContent::Record kind) {
    const WriteOrder order = NextWriteOrder();
    std::string bytes;
    if (!Serialize(token, order, bytes, kind != SlotContent::Record::kToken)) {
        return -1;
    }
    // A record of fewer than two bytes (every field empty) would read back
    // as an empty slot, which another user's token could then take.
    if (IsEmpty(bytes.size())) {
        LUMOLogging::LogInfo(Entry("empty record not stored"));
        ScrubString(bytes);
        return -1;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const SlotContent content{SlotContent::Kind::kRecord,
                              kind,
                              kind == SlotContent::Record::kReset ? std::string() : token.ssoId,
                              order,
                              utils::ExpiryInstant(token.expiryDate),
                              Digest(data, bytes.size())};
    int stored = -1;
    std::set<unsigned char> tried;
    for (const unsigned char slot : candidates) {
        if (!tried.insert(slot).second) {
            continue;
        }
        if (WriteToSlot(slot, data, bytes.size())) {
            mSlots[slot] = content;
            stored = slot;
            break;
        }
        // The write may have landed.
        mSlots[slot] = SlotContent{};
    }
    ScrubString(bytes);
    return stored;
}

std::vector<unsigned char> SVNDSecureStorage::FreeSlots(std::size_t from, std::size_t to, bool highestFirst) const {
    std::vector<unsigned char> free;
    for (std::size_t slot = from; slot < to && slot < mSlots.size(); ++slot) {
        if (mSlots[slot].kind == SlotContent::Kind::kEmpty) {
            free.push_back(static_cast<unsigned char>(slot));
        }
    }
    if (highestFirst) {
        std::reverse(free.begin(), free.end());
    }
    return free;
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
    // An earlier run that could not store its number either took the same
    // one (this run read none of its records at the start): the writes this
    // run has yet to number go above what it wrote.
    if (mRunKnown && stored.run == mRun && stored.number < kNumberedFrom) {
        mWritesUnnumbered = std::max(mWritesUnnumbered, stored.number);
    }
    return stored;
}

SVNDSecureStorage::Ceiling SVNDSecureStorage::TakeCeiling(RunBlob blob, std::uint64_t stored,
                                                          const WriteOrder& highestRead, bool slotUnread) {
    if (blob != RunBlob::kSound) {
        stored = 0;
    }
    // Written by the run after the stored one, which could not store its
    // number. With a slot unread it may as well be a sign of a lost number.
    const bool ofARunNotStored =
        highestRead.run == stored + 1 && highestRead.number < kNumberedFrom && !slotUnread;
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
    const bool slotUnread = Decide(mSlots).unknown;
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
    if (mRunSecured && kNumberedFrom + mWritesInRun + 1 >= kNumberLimit) {
        // Numbers run out: the writes go on in the next run.
        mRunSecured = false;
        ++mRun;
    }
    if (SecureRun()) {
        return WriteOrder{mRun, kNumberedFrom + ++mWritesInRun};
    }
    LUMOLogging::LogError(Entry("run number not stored, the write is ordered after the records read"));
    // Below kNumberedFrom: 2^62 writes are never reached in one run.
    return WriteOrder{mRun, std::min(++mWritesUnnumbered, kNumberedFrom - 1)};
}

void SVNDSecureStorage::ReadRefreshTokensInternal() {
    if (!mInitialized) {
        LUMOLogging::LogError(kNotInitialized);
        return;
    }
    // The tokens read, by slot, until the decision has picked its own.
    std::map<std::size_t, RefreshTokenObject> read;
    struct Scrub {
        std::map<std::size_t, RefreshTokenObject>& tokens;
        ~Scrub() {
            for (auto& token : tokens) {
                ScrubString(token.second.refreshToken);
            }
        }
    } scrub{read};
    WriteOrder highestRead;
    const auto take = [&](std::size_t slot) {
        RefreshTokenObject token;
        if (ReadSlot(static_cast<unsigned char>(slot), token)) {
            const WriteOrder& order = mSlots[slot].order;
            if (order.run < kNumberLimit && order.number < kNumberLimit) {
                highestRead = std::max(highestRead, order);
            }
            if (mSlots[slot].record == SlotContent::Record::kToken) {
                read[slot] = token;
            }
        }
        ScrubString(token.refreshToken);
    };
    // From the highest slot down: the records of removals and resets lie
    // beyond the count, and are read while the retry budget is whole. A
    // stop leaves the slots not reached unknown.
    for (std::size_t slot = mSlots.size(); slot > 0; --slot) {
        if (mStopping) {
            return;
        }
        take(slot - 1);
    }
    // The slots left unread once more, lowest first, with waits of their
    // own: a budget spent high up (on slots a smaller store does not have,
    // or on a store failing at first) leaves no token's slot one try.
    if (Decide(mSlots).unknown) {
        mRetryWaitLeftMs = kRetryWaitBudgetMs;
        for (std::size_t slot = 0; slot < mSlots.size(); ++slot) {
            if (mStopping) {
                return;
            }
            if (mSlots[slot].kind == SlotContent::Kind::kUnknown) {
                take(slot);
            }
        }
    }
    ReportUnknownSlots("slots not read at start, their records not delivered: ");
    // The run number first: it tells which numbers no run has reached. The
    // run is taken before anything is delivered, so that every write of
    // this run comes after every record of an earlier one, read or not.
    ReadRunNumber(highestRead);
    for (std::size_t slot = 0; slot < mSlots.size(); ++slot) {
        if (mSlots[slot].kind == SlotContent::Kind::kRecord) {
            mSlots[slot].order = Classify(static_cast<unsigned char>(slot), mSlots[slot].order);
        }
    }
    SecureRun();
    SecureStorageCallbackIf* callback = mStorageCallback;
    if (callback == nullptr || mStopping) {
        return;
    }
    ScrubbedTokens delivered;
    const Decision decision = Decide(mSlots);
    if (mResetsAsked > 0 && !decision.tokens.empty()) {
        // A reset queued behind the start voids them; one that fails says so.
        LUMOLogging::LogInfo(Entry("refresh tokens not delivered: a factory reset is asked"));
    } else {
        std::vector<std::size_t> slots;
        for (const auto& token : decision.tokens) {
            slots.push_back(token.second);
        }
        std::sort(slots.begin(), slots.end());
        for (const std::size_t slot : slots) {
            delivered.Get().push_back(read.at(slot));
        }
    }
    callback->SetRefreshTokens(delivered.Get());
    EraseObsolete();
}

void SVNDSecureStorage::AddRefreshTokenInternal(const RefreshTokenObject& token) {
    if (!mInitialized) {
        LUMOLogging::LogError(kNotInitialized);
        return;
    }
    // What is obsolete goes first: a reset's or a removal's record left while
    // a slot was unknown may hold the free slot the token needs.
    Settle();
    // A free slot of the count, else over the user's own newest record: one
    // write turns the user's answer from the old token to the new.
    std::vector<unsigned char> candidates = FreeSlots(0, mSlotCount, false);
    const Decision decision = Decide(mSlots);
    const auto own = decision.newest.find(token.ssoId);
    if (own != decision.newest.end()) {
        candidates.push_back(static_cast<unsigned char>(own->second));
    }
    if (candidates.empty()) {
        // The token is lost at the next start: say why.
        std::size_t records = 0;
        std::string unknown;
        for (std::size_t slot = 0; slot < mSlots.size(); ++slot) {
            if (mSlots[slot].kind == SlotContent::Kind::kUnknown) {
                unknown += (unknown.empty() ? "" : ", ") + std::to_string(slot);
            } else if (mSlots[slot].kind != SlotContent::Kind::kEmpty) {
                ++records;
            }
        }
        LUMOLogging::LogError(Entry("All slots occupied") << ", records: " << std::to_string(records)
                                                          << ", unknown slots: "
                                                          << (unknown.empty() ? std::string("none") : unknown));
        return;
    }
    if (WriteRecord(candidates, token, SlotContent::Record::kToken) < 0) {
        LUMOLogging::LogError(Entry("token not stored, SSO ID: ") << token.ssoId);
        return;
    }
    EraseObsolete();
}

void SVNDSecureStorage::RemoveRefreshTokenInternal(const std::string& ssoId) {
    if (!mInitialized) {
        LUMOLogging::LogError(kNotInitialized);
        return;
    }
    ReadUnknownSlots();
    const Decision decision = Decide(mSlots);
    const auto own = decision.newest.find(ssoId);
    if (ssoId.empty()) {
        // No record can stand for this removal: one without a user is a
        // factory reset's, which would void every user's token. The user's
        // records go, the newest last.
        bool erased = true;
        std::vector<std::size_t> slots;
        for (std::size_t slot = 0; slot < mSlots.size(); ++slot) {
            const SlotContent& content = mSlots[slot];
            if (content.kind == SlotContent::Kind::kRecord && content.record == SlotContent::Record::kToken &&
                content.ssoId.empty()) {
                slots.push_back(slot);
            }
        }
        std::stable_sort(slots.begin(), slots.end(),
                         [&](std::size_t a, std::size_t b) { return mSlots[a].order < mSlots[b].order; });
        for (const std::size_t slot : slots) {
            erased = EraseSlot(static_cast<unsigned char>(slot)) && erased;
        }
        if (!erased || decision.unknown) {
            LUMOLogging::LogError(Entry("removal of the empty SSO ID not stored: a slot could not be erased or read"));
        }
        return;
    }
    if (own == decision.newest.end() && !decision.unknown) {
        LUMOLogging::LogInfo(Entry("failed to find slot ID for SSOID: ") << ssoId);
        return;
    }
    // Beyond the count, where no new user's token goes; else over the
    // user's own newest record. Never into a slot of the count another
    // user's token may need.
    std::vector<unsigned char> candidates;
    const std::vector<unsigned char> beyond = FreeSlots(mSlotCount, mSlots.size(), true);
    if (!beyond.empty()) {
        candidates.push_back(beyond.front());
    }
    if (own != decision.newest.end()) {
        candidates.push_back(static_cast<unsigned char>(own->second));
    }
    if (WriteRecord(candidates, RefreshTokenObject{ssoId, {}, {}, 0}, SlotContent::Record::kRemoval) < 0) {
        LUMOLogging::LogError(Entry("removal not stored, SSO ID: ") << ssoId);
        return;
    }
    EraseObsolete();
}

bool SVNDSecureStorage::RemoveAllRefreshTokenInternal() {
    if (!mInitialized) {
        LUMOLogging::LogError(kNotInitialized);
        return false;
    }
    ReadUnknownSlots();
    std::vector<unsigned char> occupied;
    for (std::size_t slot = mSlots.size(); slot > 0; --slot) {
        const SlotContent::Kind kind = mSlots[slot - 1].kind;
        if (kind == SlotContent::Kind::kRecord || kind == SlotContent::Kind::kForeign) {
            occupied.push_back(static_cast<unsigned char>(slot - 1));
        }
    }
    if (occupied.empty() && !Decide(mSlots).unknown) {
        return true;
    }
    // The reset's record first: whatever the erases leave, and a kill on
    // the way, every record written before it is void. Beyond the count
    // (one slot: a store refusing one write there refuses the others), else
    // over any record (each is written before it, so it voids what it
    // replaces), else into the count's free slots, highest first.
    std::vector<unsigned char> candidates;
    const std::vector<unsigned char> beyond = FreeSlots(mSlotCount, mSlots.size(), true);
    if (!beyond.empty()) {
        candidates.push_back(beyond.front());
    }
    candidates.insert(candidates.end(), occupied.begin(), occupied.end());
    const std::vector<unsigned char> within = FreeSlots(0, mSlotCount, true);
    candidates.insert(candidates.end(), within.begin(), within.end());
    const int stored = WriteRecord(candidates, RefreshTokenObject{}, SlotContent::Record::kReset);
    if (stored < 0) {
        // Nothing voids the records: erasing one may bring an older one of
        // its user back, so only what leaves every answer before or after.
        EraseObsolete();
        EraseWithoutResetRecord();
        for (const SlotContent& slot : mSlots) {
            if (slot.kind != SlotContent::Kind::kEmpty) {
                return false;
            }
        }
        return true;
    }
    EraseObsolete();
    const Decision decision = Decide(mSlots);
    if (!decision.tokens.empty()) {
        return false;
    }
    // A record of an earlier run that could not store this run's number
    // either may be ordered above a reset that could not store it: only in
    // a slot this run has not read (one it read counts its writes on above
    // it), and such a slot was unread at the start, or the run would not
    // share that number.
    return mSlots[static_cast<std::size_t>(stored)].order.number >= kNumberedFrom ||
           std::find(mReadInRun.begin(), mReadInRun.end(), false) == mReadInRun.end();
}

void SVNDSecureStorage::EraseWithoutResetRecord() {
    std::set<std::size_t> refused;
    for (;;) {
        const Decision decision = Decide(mSlots);
        if (decision.unknown) {
            return;
        }
        // A user's token goes when the user has no record left below it;
        // else the user's older records go first (obsolete ones, whose
        // erase was refused: their user keeps the answer).
        bool erased = false;
        for (std::size_t slot = 0; slot < mSlots.size() && !erased; ++slot) {
            const SlotContent::Kind kind = mSlots[slot].kind;
            if ((kind != SlotContent::Kind::kRecord && kind != SlotContent::Kind::kForeign) || refused.count(slot) > 0) {
                continue;
            }
            SlotState without = mSlots;
            without[slot] = SlotContent{SlotContent::Kind::kEmpty, {}, {}, {}, 0, 0};
            const Decision after = Decide(without);
            const bool keepsAnswers = std::all_of(after.tokens.begin(), after.tokens.end(), [&](const auto& token) {
                const auto was = decision.tokens.find(token.first);
                return was != decision.tokens.end() && was->second == token.second;
            });
            if (!keepsAnswers) {
                continue;
            }
            if (EraseSlot(static_cast<unsigned char>(slot))) {
                erased = true;
            } else {
                refused.insert(slot);
            }
        }
        if (!erased) {
            return;
        }
    }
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
                                    WriteOrder* order, bool* removal) {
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
