#include "ara/log/capture.h"
#include "ara/log/logging.h"
#include "log_text/LineSafe.h"
#include "log_text/LineWriter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <cstring>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace ara {
namespace log {

namespace {

// Threshold used before the process registers; the platform's own default.
constexpr LogLevel kUnregisteredLevel = LogLevel::kWarn;

// Lines waiting for the writer beyond this make their caller wait for the
// writer to take some (the callers slow down, and leave the writer the CPU,
// rather than lose lines while a busy machine gives the writer too little).
// A reader that stalls must neither grow the process nor hold its threads
// for long: a caller waits at most kStallWait, in all; after that, lines are
// dropped and counted without waiting until a write gets through again. A
// caller never has a queued line written while a write would wait on a
// stalled reader. A line larger than the whole queue is the exception: no
// room can ever come for it, so it is written at once, as an error
// line is written, rather than wait for nothing and lose it.
constexpr std::size_t kMaxPendingBytes = 4u << 20;
constexpr std::chrono::seconds kStallWait = log_text::LineWriter::kBound;
using Patience = log_text::LineWriter::Patience;

// A line takes no lock of this state unless a test captures: the level and
// the application id are read as atomics.
struct State {
    std::mutex mutex;  // guards the members below that are not atomic
    bool registered = false;
    int initCount = 0;
    // Every id ever registered, so that a line that read an earlier one
    // while InitLogging ran still reads valid text; there are a handful.
    std::vector<std::unique_ptr<const std::string>> appIds;
    std::atomic<const std::string*> appId{nullptr};  // read without the lock
    std::atomic<LogLevel> level{kUnregisteredLevel};  // read without the lock
    std::map<std::string, std::unique_ptr<Logger>> loggers;
    std::atomic<bool> capturing{false};
    std::vector<capture::Line> captured;
};

const char* const kUnregisteredAppId = "----";

// Caller holds state.mutex.
void SetAppIdLocked(State& state, std::string appId) {
    state.appIds.push_back(std::make_unique<const std::string>(std::move(appId)));
    state.appId.store(state.appIds.back().get(), std::memory_order_release);
}

const std::string& AppId(const State& state) {
    static const std::string* unregistered = new std::string(kUnregisteredAppId);  // never destroyed
    const std::string* appId = state.appId.load(std::memory_order_acquire);
    return appId != nullptr ? *appId : *unregistered;
}

// Never destroyed: loggers must stay valid for threads that log during exit.
// A child after fork finds its lock free: a thread of the parent's that held
// it is not in the child.
State& GlobalState() {
    static State* state = [] {
        auto* made = new State();
        pthread_atfork([] { GlobalState().mutex.lock(); }, [] { GlobalState().mutex.unlock(); },
                       [] { GlobalState().mutex.unlock(); });
        return made;
    }();
    return *state;
}

bool Passes(LogLevel level, const State& state) {
    return level != LogLevel::kOff && level <= state.level.load(std::memory_order_relaxed);
}

const char* LevelName(LogLevel level) {
    switch (level) {
    case LogLevel::kFatal:
        return "fatal";
    case LogLevel::kError:
        return "error";
    case LogLevel::kWarn:
        return "warn";
    case LogLevel::kInfo:
        return "info";
    case LogLevel::kDebug:
        return "debug";
    case LogLevel::kVerbose:
        return "verbose";
    case LogLevel::kOff:
        break;
    }
    return "off";
}

// Writes `value` as `width` decimal digits, zero-padded, at `out`.
void PutDigits(char* out, long long value, int width) {
    for (int digit = width - 1; digit >= 0; --digit) {
        out[digit] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// Appends "<date>T<time>.<microseconds>Z" in UTC. The calendar date is
// reckoned from the count of days (proleptic Gregorian), not asked of the C
// library: its conversion takes the time-zone lock, which a child forked
// while another thread held it would wait for on its first line, for good.
void AppendTimeStamp(std::string& line) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long seconds = now.tv_sec;
    long long days = seconds / 86400;
    long long secondOfDay = seconds % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    // Days since 0000-03-01, in eras of 400 years (146097 days): the leap
    // day falls at the end of such a year.
    const long long shifted = days + 719468;
    const long long era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const long long dayOfEra = shifted - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long monthFromMarch = (5 * dayOfYear + 2) / 153;
    const long long day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
    const long long month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[] = "0000-00-00T00:00:00.000000Z";
    PutDigits(text, year, 4);
    PutDigits(text + 5, month, 2);
    PutDigits(text + 8, day, 2);
    PutDigits(text + 11, secondOfDay / 3600, 2);
    PutDigits(text + 14, secondOfDay / 60 % 60, 2);
    PutDigits(text + 17, secondOfDay % 60, 2);
    PutDigits(text + 20, now.tv_nsec / 1000, 6);
    line.append(text, sizeof(text) - 1);
}

std::string TimeStamp() {
    std::string text;
    AppendTimeStamp(text);
    return text;
}

// A writer woken for lines lets this much time pass before it takes them,
// so that the lines handed over meanwhile cost their callers no wake-up and
// leave in the same write. Bounded: a line waits at most this long (plus
// the write before it) for stderr.
constexpr std::chrono::microseconds kBatchWindow{1000};
// Lines beyond this cut the window short: a burst is written at once
// rather than pushed towards the drop limit.
constexpr std::size_t kEarlyWriteBytes = 256u << 10;

// Lines are carved out of blocks that each thread keeps for its own lines,
// so that handing a line over allocates nothing most of the time and the
// writer, done with a line, only counts it off its block: freeing what other
// threads allocated, line by line, was most of the writer's work (and took
// the allocator's locks that the threads handing lines over need).
struct LineBlock {
    static constexpr std::size_t kSize = 8u << 10;  // an idle thread keeps at most this
    // One for each line in it not yet taken, and one for its thread while it
    // carves lines from it.
    std::atomic<std::size_t> users{1};
    std::size_t used = 0;  // its thread's alone

    char* Space() { return reinterpret_cast<char*>(this + 1); }
    static LineBlock* Make() {
        void* memory = ::operator new(sizeof(LineBlock) + kSize);
        return new (memory) LineBlock();
    }
    static void Release(LineBlock* block) {
        if (block->users.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            block->~LineBlock();
            ::operator delete(block);
        }
    }
};

// The block a thread carves its lines from. Trivially destructible, so that
// a line logged late in a thread's exit still finds it; the holder below
// gives the block up when the thread ends, and lines after that are
// allocated one by one.
struct ThreadBlock {
    LineBlock* block = nullptr;
    bool ended = false;
};
thread_local ThreadBlock tBlock;
struct ThreadBlockHolder {
    ~ThreadBlockHolder() {
        if (tBlock.block != nullptr) {
            LineBlock::Release(tBlock.block);
            tBlock.block = nullptr;
        }
        tBlock.ended = true;
    }
};

// One line handed over, in a list of lines that the writer has not taken.
// One piece of memory with its text behind it, in its thread's block or,
// when too long or logged at the thread's end, on its own.
struct PendingLine {
    PendingLine* next;  // the line handed over before this one
    std::size_t size;
    LineBlock* block;  // null: allocated on its own

    char* Text() { return reinterpret_cast<char*>(this + 1); }
    const char* Text() const { return reinterpret_cast<const char*>(this + 1); }

    static PendingLine* Make(const std::string& text) {
        static thread_local ThreadBlockHolder holder;
        (void)holder;
        const std::size_t need = (sizeof(PendingLine) + text.size() + alignof(PendingLine) - 1) &
                                 ~(alignof(PendingLine) - 1);
        void* memory = nullptr;
        LineBlock* block = nullptr;
        if (!tBlock.ended && need <= LineBlock::kSize / 8) {
            if (tBlock.block == nullptr || tBlock.block->used + need > LineBlock::kSize) {
                if (tBlock.block != nullptr) {
                    // Forgotten before the next one is made: a failed
                    // allocation there must not leave the released block
                    // as this thread's.
                    LineBlock* const released = tBlock.block;
                    tBlock.block = nullptr;
                    LineBlock::Release(released);
                }
                tBlock.block = LineBlock::Make();
            }
            block = tBlock.block;
            block->users.fetch_add(1, std::memory_order_relaxed);
            memory = block->Space() + block->used;
            block->used += need;
        } else {
            memory = ::operator new(sizeof(PendingLine) + text.size());
        }
        auto* line = new (memory) PendingLine{nullptr, text.size(), block};
        std::memcpy(line->Text(), text.data(), text.size());
        return line;
    }
    static void Free(PendingLine* line) {
        LineBlock* block = line->block;
        line->~PendingLine();
        if (block != nullptr) {
            LineBlock::Release(block);
        } else {
            ::operator delete(line);
        }
    }
};

// The log daemon in miniature: a caller pushes its finished line onto a
// lock-free list and goes on; one thread takes the whole list now and then
// and writes it in a single write. The list's order is the order of the
// pushes, so the lines of each thread stay in order. A caller wakes the
// writer only when the writer sleeps for want of lines (or a burst has
// filled its window); otherwise a push is all it does.
// Errors and fatal lines are written before their caller goes on (after
// everything handed over before them), so that the last words of a process
// that aborts reach stderr; so is a line too large for the queue. At exit
// the rest is written and the writer ends; lines logged after that, and in a
// child after fork, are written before their caller goes on.
// Every write goes through one LineWriter, whose own thread alone calls
// write(): a reader that stalls costs lines, counted, never a cut line or
// one glued to another, and no call waits more than kStallWait in all. Once
// a wait has run out, the writer waits for the reader holding no lock, and
// lines (errors too) wait in the queue, or are dropped without waiting when
// it is full, until a write gets through.
//
// Lock order: the write mutex (mLines.Mutex()) before roomMutex before
// wakeMutex. Whoever writes holds the write mutex from taking the list
// until its write is done, so batches leave in order.
class Writer {
public:
    void Submit(const std::string& line, bool now) {
        const bool huge = line.size() > kMaxPendingBytes;
        const bool queueRuns = mThreadRunning.load() || Start();
        if (huge || !queueRuns || now) {
            // Written before its caller goes on, after what was queued
            // before it. While the reader stalls, an error line waits in the
            // queue instead (nothing that needs the caller to wait is done
            // meanwhile).
            const bool mayQueue = !huge && queueRuns;
            if (WriteNow(line, mayQueue)) {
                return;
            }
        }
        const std::size_t size = line.size();
        std::size_t pending = mPendingBytes.fetch_add(size) + size;
        if (pending > kMaxPendingBytes) {
            mPendingBytes.fetch_sub(size);
            pending = now ? 0 : WaitForRoom(size);
        }
        if (pending == 0) {
            mDropped.fetch_add(1);
        } else {
            PendingLine* pushed = PendingLine::Make(line);
            pushed->next = mHead.load(std::memory_order_relaxed);
            while (!mHead.compare_exchange_weak(pushed->next, pushed)) {
            }
        }
        WakeWriterIfNeeded(pending);
        if (!mThreadRunning.load()) {
            // The writer stopped at exit meanwhile: its last flush may have
            // come before this line.
            Flush();
        }
    }

    // Writes the queue and `line` before the caller goes on, waiting for the
    // reader no longer than kStallWait in all. False when the line is to be
    // queued instead (`mayQueue`): the reader has stalled, or another write
    // held the write mutex for as long as the caller may wait.
    bool WriteNow(const std::string& line, bool mayQueue) {
        if (mayQueue && mLines.Stalled()) {
            return false;
        }
        const Patience patience = Patience::ForCaller();
        std::unique_lock<log_text::TimedMutex> writing(mWriteMutex, std::defer_lock);
        if (!writing.try_lock_until(patience.deadline)) {
            if (mayQueue) {
                return false;
            }
            mLines.CountDropped(1);
            return true;
        }
        if (mLines.Stalled() && mThreadRunning.load()) {
            if (mayQueue) {
                return false;  // the writer gave up on the reader meanwhile
            }
            // A line too large for the queue cannot wait in it, and may not
            // go before it: dropped while the reader stalls.
            mLines.CountDropped(1);
            return true;
        }
        WriteBatch(TakeLocked(line), patience);
        return true;
    }

    // Returns once every line submitted before the call has been written,
    // or counted: it waits for the write mutex and a stalled reader no
    // longer than any caller does.
    void Flush() {
        const Patience patience = Patience::ForCaller();
        std::unique_lock<log_text::TimedMutex> writing(mWriteMutex, std::defer_lock);
        if (!writing.try_lock_until(patience.deadline)) {
            // Whoever holds it waits for a reader that takes nothing; the
            // lines would wait for nobody after it: counted, their notice
            // owed to the next write.
            DropQueued();
            return;
        }
        WriteBatch(TakeLocked(std::string()), patience);
    }

    // When the library is unloaded at the process's end, after the
    // program's exit handlers and static destructors: what is still owed
    // (lines counted or queued late in the exit, the rest of a cut line)
    // gets one more write, within what is left of the exit's bound (and a
    // short try where nothing is).
    void LastWords() {
        const auto now = std::chrono::steady_clock::now();
        const std::chrono::steady_clock::rep exitStart = mExitStart.load();
        auto deadline = now + kStallWait;
        if (exitStart != 0) {
            deadline = std::max(std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(exitStart)) +
                                    kStallWait,
                                now + kLastTry);
        }
        const Patience patience{deadline, deadline - now};
        std::unique_lock<log_text::TimedMutex> writing(mWriteMutex, std::defer_lock);
        if (!writing.try_lock_until(patience.deadline)) {
            return;
        }
        if (HasLines() || mLines.OwesLocked()) {
            WriteBatch(TakeLocked(std::string()), patience);
        }
    }

    // For a test that looks at the writer while it gathers: held, a window
    // lasts until it is let go (or a burst cuts it short), so that whatever
    // the test does meanwhile happens inside it, however slowly. Either way
    // a window under way ends.
    void HoldGathering(bool hold) {
        mHoldGathering.store(hold);
        int state = kBatching;
        if (mWriterState.compare_exchange_strong(state, kBusy)) {
            std::lock_guard<std::mutex> lock(mWakeMutex);
            mWake.notify_one();
        }
    }

    // For a test that reads stderr: like Flush, but a reader that had
    // stalled is waited for again (the test reads by now), and what the
    // flush itself could not write is counted in a notice it writes.
    void FlushForReader() {
        std::lock_guard<log_text::TimedMutex> writing(mWriteMutex);
        mLines.ExpectReader();
        WriteBatch(TakeLocked(std::string()), Patience::ForCaller());
        mLines.ExpectReader();
        WriteBatch(std::string(), Patience::ForCaller());
    }

    // At exit: the writer ends and whatever it had not written is written;
    // later lines are written before their callers go on.
    // The exit waits for the reader no longer than a call does: lines get
    // until kExitLines, whatever the writer was doing (a large batch to a
    // slow reader), and none is begun after; what is owed after them (a cut
    // line's rest, the count of the lines that did not go) the rest of
    // kStallWait. Lines logged later (exit handlers and static destructors
    // that run after this one, threads still running) are their callers',
    // each within its own bound, however long the exit lasts.
    void StopAtExit() {
        const auto start = std::chrono::steady_clock::now();
        mExitStart.store(start.time_since_epoch().count());
        {
            std::lock_guard<std::mutex> lock(mWakeMutex);
            if (!mThreadRunning.load()) {
                mStopped = true;
                return;
            }
            mLines.EndLinesBy(start + kExitLines);
            mStopping.store(true);
            mWake.notify_one();
        }
        mThread.join();
        {
            std::lock_guard<std::mutex> lock(mWakeMutex);
            mThreadRunning.store(false);
            mStopped = true;
        }
        // The queue's last lines (once their time is over, they are
        // counted), then what is owed. A thread that still logs may hold
        // the write mutex: it is waited for no longer than the exit's bound.
        const auto end = start + kStallWait;
        std::unique_lock<log_text::TimedMutex> writing(mWriteMutex, std::defer_lock);
        if (writing.try_lock_until(end)) {
            WriteBatch(TakeLocked(std::string()), Patience{end, kStallWait});
            mLines.FinishLocked(end);
            return;
        }
        // Given up: the lines queued are counted (their notice goes with the
        // next write, at the latest with LastWords), and later lines are
        // their callers' again.
        mLines.EndOfExitWork();
        DropQueued();
    }

    // fork() copies neither the writer thread nor whoever held a lock: the
    // child writes each line before its caller goes on from then on.
    // A write that holds the mutex for a slow reader holds the fork no
    // longer than a call: past that the fork goes on without it.
    void PrepareFork() {
        mForkLocked = mWriteMutex.LockForFork(std::chrono::steady_clock::now() + kStallWait);
        mWakeMutex.lock();
    }
    void ParentAfterFork() {
        mWakeMutex.unlock();
        if (mForkLocked) {
            mWriteMutex.UnlockAfterFork();
        }
    }
    void ChildAfterFork() {
        mWakeMutex.unlock();
        mWriteMutex.ResetInChild();
        // mThread names a thread the child does not have: it is left alone.
        // What the parent had queued is the parent's to write.
        mThreadRunning.store(false);
        mStopped = true;
        FreeLines(mHead.exchange(nullptr));
        mPendingBytes.store(0);
        mDropped.store(0);
        mRoomStalled.store(false);
        mLines.ResetAfterFork();
    }

private:
    enum WriterState : int {
        kIdle,      // waits for lines: the next line wakes it
        kBatching,  // lets the window pass: only a burst wakes it
        kBusy,      // about to take the lines, or writing: it looks again after
    };

    // The caller has just pushed (or dropped) a line. Pairs with the
    // writer's last look at the list before it sleeps (both sequentially
    // consistent): either the writer sees the line or the caller sees it idle.
    void WakeWriterIfNeeded(std::size_t pending) {
        int state = mWriterState.load();
        if (state == kIdle || (state == kBatching && pending >= kEarlyWriteBytes)) {
            if (mWriterState.compare_exchange_strong(state, kBusy)) {
                std::lock_guard<std::mutex> lock(mWakeMutex);
                mWake.notify_one();
            }
        }
    }

    // The queue is full: waits (at most kStallWait) until the writer has
    // taken enough to leave room for `size` more bytes, and counts them in.
    // Returns the bytes pending with them, or 0 when no room came: the line
    // is to be dropped.
    std::size_t WaitForRoom(std::size_t size) {
        if (Stalled()) {
            return 0;
        }
        const auto deadline = std::chrono::steady_clock::now() + kStallWait;
        std::unique_lock<std::mutex> lock(mRoomMutex);
        ++mRoomWaiters;
        for (;;) {
            const std::size_t pending = mPendingBytes.fetch_add(size) + size;
            if (pending <= kMaxPendingBytes) {
                --mRoomWaiters;
                return pending;
            }
            mPendingBytes.fetch_sub(size);
            WakeWriterIfNeeded(pending);
            if (mRoom.wait_until(lock, deadline) == std::cv_status::timeout &&
                mPendingBytes.load() + size > kMaxPendingBytes) {
                --mRoomWaiters;
                mRoomStalled.store(true);
                return 0;
            }
        }
    }

    // True once a wait for the reader (a caller's for room, or a write's)
    // has run out, until a write gets through: nobody waits meanwhile.
    bool Stalled() const { return mRoomStalled.load() || mLines.Stalled(); }

    // Caller holds the write mutex.
    void WriteBatch(const std::string& batch, const Patience& patience) {
        mLines.WriteLocked(batch.data(), batch.size(), patience);
        if (!mLines.Stalled()) {
            mRoomStalled.store(false);
        }
    }

    // Counts the lines queued as dropped, without the write mutex: they are
    // not written, so no order is at stake.
    void DropQueued() {
        std::size_t lines = 0;
        std::size_t bytes = 0;
        for (PendingLine* line = mHead.exchange(nullptr); line != nullptr;) {
            PendingLine* next = line->next;
            ++lines;
            bytes += line->size;
            PendingLine::Free(line);
            line = next;
        }
        mPendingBytes.fetch_sub(bytes);
        mLines.CountDropped(lines + mDropped.exchange(0));
    }

    static void FreeLines(PendingLine* line) {
        while (line != nullptr) {
            PendingLine* next = line->next;
            PendingLine::Free(line);
            line = next;
        }
    }

    // Takes what is queued with `line` after it; the lines dropped meanwhile
    // go to the count of the notice that the write puts first.
    // Caller holds the write mutex.
    std::string TakeLocked(const std::string& line) {
        PendingLine* newest = mHead.exchange(nullptr);
        PendingLine* oldest = nullptr;
        std::size_t bytes = 0;
        while (newest != nullptr) {
            PendingLine* next = newest->next;
            newest->next = oldest;
            oldest = newest;
            bytes += newest->size;
            newest = next;
        }
        mPendingBytes.fetch_sub(bytes);
        if (bytes > 0 && mRoomWaiters.load() > 0) {
            std::lock_guard<std::mutex> lock(mRoomMutex);
            mRoom.notify_all();
        }
        mLines.CountDropped(mDropped.exchange(0));
        std::string batch;
        batch.reserve(bytes + line.size());
        for (const PendingLine* taken = oldest; taken != nullptr; taken = taken->next) {
            batch.append(taken->Text(), taken->size);
        }
        FreeLines(oldest);
        batch += line;
        return batch;
    }

    static std::string DroppedLine(std::size_t count) {
        return TimeStamp() + " " + AppId(GlobalState()) + " LOG warn " + std::to_string(count) +
               " log lines dropped: stderr took them slower than they came\n";
    }

    // False when there is no writer thread (any more, or for now): each
    // line is written before its caller goes on. Where no thread can be
    // started (the process at its limit of threads, processes or memory),
    // one is tried again at most every kStartTryAgain.
    bool Start() {
        std::lock_guard<std::mutex> lock(mWakeMutex);
        if (mThreadRunning.load()) {
            return true;
        }
        if (mStopped) {
            return false;
        }
        // Whether the thread starts or not: a child after fork must find the
        // write mutex free, and an exit must end a thread started later.
        static std::once_flag registered;
        std::call_once(registered, [] {
            std::atexit([] { TheWriter().StopAtExit(); });
            pthread_atfork([] { TheWriter().PrepareFork(); },
                           [] { TheWriter().ParentAfterFork(); },
                           [] { TheWriter().ChildAfterFork(); });
        });
        const auto now = std::chrono::steady_clock::now();
        if (now < mNextStartTry) {
            return false;
        }
        // The writer takes no signal: signals meant for the program go to
        // the program's own threads (it inherits the mask in force here).
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            mThread = std::thread([this] { Run(); });
            // Named here rather than by the thread itself, so that it
            // carries its name from the moment a line has been handed over.
            pthread_setname_np(mThread.native_handle(), "logWriter");
        } catch (const std::exception&) {  // std::system_error, or std::bad_alloc at a memory limit
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            mNextStartTry = now + kStartTryAgain;
            return false;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        mThreadRunning.store(true);
        return true;
    }

    bool HasLines() const { return mHead.load() != nullptr || mDropped.load() != 0; }

    void Run() {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mWakeMutex);
                while (!mStopping.load() && !HasLines()) {
                    mWriterState.store(kIdle);
                    if (HasLines()) {
                        mWriterState.store(kBusy);
                        break;
                    }
                    mWake.wait(lock, [this] { return mStopping.load() || mWriterState.load() != kIdle; });
                }
                if (!mStopping.load()) {
                    mWriterState.store(kBatching);
                    const auto windowEnds = [this] { return mStopping.load() || mWriterState.load() != kBatching; };
                    if (mHoldGathering.load()) {
                        mWake.wait(lock, windowEnds);
                    } else {
                        mWake.wait_for(lock, kBatchWindow, windowEnds);
                    }
                }
                mWriterState.store(kBusy);
                if (mStopping.load()) {
                    return;
                }
            }
            // A stalled reader is waited for here, holding no lock: the
            // lines stay queued, and no caller waits behind this wait.
            while (mLines.Stalled() && !mLines.WaitWritable(kStallPoll)) {
                if (mStopping.load()) {
                    return;
                }
            }
            std::lock_guard<log_text::TimedMutex> writing(mWriteMutex);
            WriteBatch(TakeLocked(std::string()), Patience::WhileMoving());
        }
    }

public:
    static Writer& TheWriter() {
        static Writer* writer = [] {
            auto* made = new Writer();  // never destroyed, like the state
            gWriter.store(made);
            return made;
        }();
        return *writer;
    }

    // Null until a line has been logged.
    static Writer* Existing() { return gWriter.load(); }

private:
    // How often the writer, waiting for a stalled reader, looks whether it
    // is to stop.
    static constexpr std::chrono::milliseconds kStallPoll{100};
    // At exit, lines are written until then; the rest of kStallWait is for
    // what is owed after them.
    static constexpr std::chrono::milliseconds kExitLines{2000};
    // How often a writer thread that could not be started is tried again.
    static constexpr std::chrono::seconds kStartTryAgain{1};
    // What LastWords gets at least once the exit's bound has passed.
    static constexpr std::chrono::milliseconds kLastTry{100};
    static std::atomic<Writer*> gWriter;

    log_text::LineWriter mLines{STDERR_FILENO, &DroppedLine};
    log_text::TimedMutex& mWriteMutex = mLines.Mutex();
    std::atomic<bool> mRoomStalled{false};  // a full queue held a caller past kStallWait
    std::atomic<int> mRoomWaiters{0};    // callers waiting in WaitForRoom
    std::mutex mRoomMutex;               // taken after the write mutex, before mWakeMutex
    std::condition_variable mRoom;       // the writer took lines
    std::atomic<PendingLine*> mHead{nullptr};  // the newest line not taken
    std::atomic<std::size_t> mPendingBytes{0};
    std::atomic<std::size_t> mDropped{0};
    std::atomic<int> mWriterState{kBusy};
    std::atomic<bool> mHoldGathering{false};  // a test holds each window open (HoldGathering)
    std::atomic<bool> mThreadRunning{false};
    std::mutex mWakeMutex;  // guards the members below; the writer sleeps under it
    std::condition_variable mWake;
    std::atomic<bool> mStopping{false};
    bool mStopped = false;  // no writer thread any more: each line written before its call returns
    std::chrono::steady_clock::time_point mNextStartTry{};  // no thread is tried before
    std::atomic<std::chrono::steady_clock::rep> mExitStart{0};  // when StopAtExit began (0: not yet)
    bool mForkLocked = false;  // the forking thread holds the write mutex
    std::thread mThread;
};

std::atomic<Writer*> Writer::gWriter{nullptr};

// Run when the library is unloaded at the process's end: after the
// program's exit handlers and the destructors of its static objects.
__attribute__((destructor)) void SayLastWords() {
    if (Writer* writer = Writer::Existing()) {
        writer->LastWords();
    }
}

}  // namespace

Logger::Logger(std::string contextId, std::string description)
    : mContextId(std::move(contextId)), mDescription(std::move(description)) {}

void InitLogging(std::string appId, std::string /*appDescription*/, LogLevel appDefLogLevel,
                 LogMode /*logMode*/, std::string /*directoryPath*/) {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.registered = true;
    ++state.initCount;
    SetAppIdLocked(state, std::move(appId));
    state.level.store(appDefLogLevel);
}

Logger& CreateLogger(std::string ctxId, std::string ctxDescription) {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto found = state.loggers.find(ctxId);
    if (found == state.loggers.end()) {
        auto logger = std::make_unique<Logger>(ctxId, std::move(ctxDescription));
        found = state.loggers.emplace(std::move(ctxId), std::move(logger)).first;
    }
    return *found->second;
}

bool IsLogEnabled(LogLevel level) {
    return Passes(level, GlobalState());
}

// The line is built in place from the start: its head (time stamp,
// application, context, level) when the stream is made, the text as it
// comes, and the whole handed over when the stream goes.
LogStream::LogStream(LogLevel level, const Logger& logger)
    : mLevel(level), mLogger(logger), mEnabled(Passes(level, GlobalState())) {
    if (!mEnabled) {
        return;
    }
    const std::string& appId = AppId(GlobalState());
    const std::string& context = mLogger.ContextId();
    mText.reserve(48 + appId.size() + context.size() + 96);
    AppendTimeStamp(mText);
    mText += ' ';
    mText += appId;
    mText += ' ';
    mText += context;
    mText += ' ';
    mText += LevelName(mLevel);
    mText += ' ';
    mHeadLength = mText.size();
}

// Each message is one line of the log, whatever its text holds: a byte that
// would end the line or drive the terminal is written escaped.
LogStream& LogStream::operator<<(const char* text) {
    if (mEnabled && text != nullptr) {
        log_text::AppendLineSafe(mText, text, std::strlen(text));
    }
    return *this;
}

LogStream& LogStream::operator<<(const std::string& text) {
    if (mEnabled) {
        log_text::AppendLineSafe(mText, text.data(), text.size());
    }
    return *this;
}

LogStream::~LogStream() {
    State& state = GlobalState();
    if (!mEnabled || !Passes(mLevel, state)) {
        return;
    }
    // A line that cannot be had for want of memory is lost, not the
    // program: a destructor that throws ends it.
    try {
        if (state.capturing.load(std::memory_order_relaxed)) {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (state.capturing.load(std::memory_order_relaxed)) {
                state.captured.push_back({mLevel, AppId(state), mLogger.ContextId(), mText.substr(mHeadLength),
                                          std::chrono::steady_clock::now()});
            }
        }
        mText += '\n';
        Writer::TheWriter().Submit(mText, mLevel <= LogLevel::kError);
    } catch (const std::bad_alloc&) {
    }
}

namespace capture {

void Start() {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.capturing = true;
    state.captured.clear();
}

std::vector<Line> Stop() {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.capturing = false;
    std::vector<Line> lines;
    lines.swap(state.captured);
    return lines;
}

std::vector<Line> Snapshot() {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.captured;
}

LogLevel RegisteredLevel() {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.registered ? state.level.load() : LogLevel::kOff;
}

int InitCount() {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.initCount;
}

void Flush() {
    Writer::TheWriter().FlushForReader();
}

void HoldGathering(bool hold) {
    Writer::TheWriter().HoldGathering(hold);
}

void ResetForTest() {
    if (Writer* writer = Writer::Existing()) {
        writer->HoldGathering(false);
    }
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.registered = false;
    state.initCount = 0;
    state.appId.store(nullptr, std::memory_order_release);
    state.level = kUnregisteredLevel;
    state.capturing = false;
    state.captured.clear();
}

}  // namespace capture
}  // namespace log
}  // namespace ara
