#ifndef LOG_TEXT_LINEWRITER_H
#define LOG_TEXT_LINEWRITER_H

// Writes log lines to one file descriptor (stderr, stdout) so that a reader
// that stalls costs lines, never the shape of a line and never a caller more
// than a bounded wait:
// - one thread of the writer's own calls write() (but for the two cases
//   below), on the descriptor as it is (blocking or not, shared with
//   whoever shares it); callers hand their bytes over and wait for them no
//   longer than their patience allows. A write that the reader holds keeps the thread,
//   never a caller: at the caller's deadline the piece under way is left to
//   the thread, which finishes it whenever the reader takes it;
// - each write holds whole lines: at most PIPE_BUF bytes ending at a line
//   end where one fits (a pipe keeps such a write in one piece beside other
//   writers; a longer line goes out in PIPE_BUF pieces, the most a pipe
//   keeps whole), a longer line on a terminal in one write (a terminal
//   takes a blocking write whole, other writers wait behind it), up to
//   1 MiB at a time to a regular file;
// - a line whose write was not begun by the caller's deadline keeps its
//   rest, which is written first at the next write, so that it arrives
//   whole and nothing is glued to it;
// - every line not written is counted, and the count goes out as a line of
//   its own (the sink's notice) at the next write that gets through;
// - once a wait for the reader has run out, no write waits again until the
//   piece that held it has gone out, or the descriptor polls writable (the
//   reader took bytes, and the piece is about to go);
// - a full file system is a reader that stalls: the thread tries again
//   until room returns;
// - where no thread can be started (the process at its limit of threads,
//   processes or memory), the caller writes its own lines, within the same
//   bound: it waits for room with poll(), and writes a piece that the
//   reader takes whole without letting the write wait where the descriptor
//   allows (a pipe, a socket) and without SIGPIPE; a thread is tried again
//   at most once a second;
// - in a child after fork, a caller writes its own lines the same way to a
//   pipe, a socket or a file; a terminal gets a thread of the child's own
//   at its first write.
// The writer opens, changes and closes no descriptor: what the descriptor
// number names when a write is made is where the bytes go.
// Built once and linked into each library that writes lines to a
// descriptor; one writer per descriptor and library.
//
// CountDropped, Stalled and WaitWritable may be called from any thread;
// WriteLocked only with Mutex() held; Write takes it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include <sys/types.h>

namespace log_text {

// A mutex whose taker may give up at a deadline. Not std::timed_mutex: its
// wait on the steady clock goes through pthread_mutex_clocklock, which the
// thread sanitizer of our toolchain does not follow.
class TimedMutex {
public:
    void lock();
    bool try_lock_until(std::chrono::steady_clock::time_point deadline);
    void unlock();

    // Around fork(): held, with nothing of it half taken, while the process
    // forks; the parent then releases it, and the child starts it afresh
    // (waiters it knew of are not in the child).
    // False when it stayed held past `deadline`: the fork goes on without
    // it (the child starts it afresh all the same), and there is nothing to
    // release after.
    bool LockForFork(std::chrono::steady_clock::time_point deadline);
    void UnlockAfterFork();
    void ResetInChild();

private:
    std::mutex mState;  // guards mHeld
    std::condition_variable mFree;
    bool mHeld = false;
};

class LineWriter {
public:
    using Clock = std::chrono::steady_clock;

    // The longest a call waits for a reader that takes nothing.
    static constexpr std::chrono::seconds kBound{5};

    // How long one write may wait for the reader: never past `deadline`, and
    // never longer than `idle` without a byte taken.
    struct Patience {
        Clock::time_point deadline;
        Clock::duration idle;

        // A caller's own write: at most kBound in all.
        static Patience ForCaller();
        // A writer thread's: as long as the reader moves, kBound without a
        // byte taken.
        static Patience WhileMoving();
    };

    // `droppedLine` makes the notice for a count of dropped lines: one whole
    // line, line end included.
    LineWriter(int fd, std::function<std::string(std::size_t)> droppedLine);
    // Ends its thread once that has no write under way.
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Serialises the writes; whoever holds it writes after whatever was
    // written before.
    TimedMutex& Mutex() { return mMutex; }

    // Lines given up without being handed to a write (no room for them).
    void CountDropped(std::size_t lines);

    // True from a wait that ran out until the write that held it has gone
    // out.
    bool Stalled() const;
    // The next write waits for the reader again, as its patience allows.
    void ExpectReader();

    // Waits, holding no lock, until the writer's thread has no write under
    // way or `limit` has passed. True when a write would begin at once.
    bool WaitWritable(Clock::duration limit) const;

    // Writes what is owed (the rest of a cut line, then the notice of the
    // lines dropped), then `lines`: whole lines, each ending in '\n'. Waits
    // only as the patience allows, and not at all while stalled. True when
    // all of it went out; what did not is kept (a cut line's rest) or
    // counted. The caller holds Mutex().
    bool WriteLocked(const char* lines, std::size_t size, const Patience& patience);

    // The program is ending: no write waits past `until`, nor begins a
    // piece after it (the rest of a line it cut is kept), so that what is
    // owed can still go after.
    void EndLinesBy(Clock::time_point until);

    // At the end: what is owed (a cut line's rest, the notice of the lines
    // dropped) gets until `deadline`, even from a reader that stalled.
    // Writes after it are their callers' again, each within its own
    // patience. The caller holds Mutex().
    bool FinishLocked(Clock::time_point deadline);
    // The program's exit work is over (done, or given up): what EndLinesBy
    // limited is lifted.
    void EndOfExitWork();
    // A cut line's rest or a count of dropped lines waits for a write. The
    // caller holds Mutex().
    bool OwesLocked() const;

    // WriteLocked after taking Mutex() within the patience's deadline; lines
    // that find it held past then are counted as dropped.
    bool Write(const std::string& lines, const Patience& patience);

    // In a child after fork: the parent's rest, count and thread are the
    // parent's. Nothing may hold Mutex() in the child.
    void ResetAfterFork();

private:
    // The thread that writes, and what is handed to it.
    struct Channel;
    static void Run(Channel* channel);
    static void* Start(void* channel);  // the thread's entry: runs Run
    // The channel of this process, its thread started at the first call
    // (again in a child after fork); null when no thread could be started.
    // Caller holds Mutex().
    Channel* OwnChannel();
    // Hands data over and waits as the patience allows; returns the bytes
    // written or under way (the thread finishes a piece it has begun).
    // `broken`: the descriptor failed (not for want of room).
    std::size_t Put(const char* data, std::size_t size, const Patience& patience, bool& broken);
    // The caller's own write, as the patience allows; returns the bytes
    // written. Caller holds Mutex().
    std::size_t PutDirect(const char* data, std::size_t size, const Patience& patience, bool& broken);
    // The descriptor takes a write that is told not to wait (a pipe, a
    // socket) or that never waits for a reader (a file).
    bool WritesWithoutWaiting() const;
    Clock::time_point Until() const { return Clock::time_point(Clock::duration(mUntil.load())); }
    Clock::time_point LinesUntil() const { return Clock::time_point(Clock::duration(mLinesUntil.load())); }

    const int mFd;
    const std::function<std::string(std::size_t)> mDroppedLine;
    TimedMutex mMutex;
    std::string mRest;  // the unwritten end of a cut line; guarded by mMutex
    std::atomic<Channel*> mChannel{nullptr};  // set under mMutex
    pid_t mChannelPid = 0;                    // the process whose thread it has; guarded by mMutex
    Channel* mInherited = nullptr;  // the parent's, in a child: its thread is not here, its locks may be held
    bool mInChild = false;                       // forked from the process that had a thread; guarded by mMutex
    Clock::time_point mNextThreadTry{};          // no thread is tried before; guarded by mMutex
    std::atomic<bool> mDirectStalled{false};     // a caller's own write ran out of patience
    // No wait past mUntil; no piece begun after mLinesUntil.
    std::atomic<Clock::rep> mUntil{Clock::time_point::max().time_since_epoch().count()};
    std::atomic<Clock::rep> mLinesUntil{Clock::time_point::max().time_since_epoch().count()};
    std::atomic<std::size_t> mDropped{0};
};

}  // namespace log_text

#endif
