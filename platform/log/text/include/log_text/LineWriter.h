#ifndef LOG_TEXT_LINEWRITER_H
#define LOG_TEXT_LINEWRITER_H

// Writes log lines to one file descriptor (stderr, stdout) so that a reader
// that stalls costs lines, never the shape of a line and never a caller more
// than a bounded wait:
// - it polls before each write and writes at most PIPE_BUF bytes at a time
//   (ending at a line end where one fits), so that a blocking descriptor
//   holds it no longer than a non-blocking one, and a line that fits in
//   PIPE_BUF goes out in one piece even beside other writers of the pipe;
// - a line cut by a reader that stopped taking bytes keeps its rest, which
//   is written first at the next write, so that it arrives whole and nothing
//   is glued to it;
// - every line not written is counted, and the count goes out as a line of
//   its own (the sink's notice) at the next write that gets through;
// - once a wait for the reader has run out, no write waits again until one
//   gets through (a write still tries, without waiting);
// - a terminal is written through a non-blocking open file description of
//   the writer's own (poll reports room on a terminal that then takes fewer
//   bytes than a write holds, and a blocking write would wait for good),
//   so that other users of the terminal keep theirs as it was;
// - a full file system is a reader that stalls: the rest of a cut line is
//   kept, and a wait for room looks at the file system's free space.
// Built once and linked into each library that writes lines to a
// descriptor; one writer per descriptor and library.
//
// CountDropped and Stalled may be called from any thread; WriteLocked only
// with Mutex() held; Write takes it.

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
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Serialises the writes; whoever holds it writes after whatever was
    // written before.
    TimedMutex& Mutex() { return mMutex; }

    // Lines given up without being handed to a write (no room for them).
    void CountDropped(std::size_t lines);

    // True from a wait that ran out until a write gets through.
    bool Stalled() const { return mStalled.load(); }
    // The next write waits for the reader again, as its patience allows.
    void ExpectReader() { mStalled.store(false); }

    // Waits, holding no lock, until the descriptor takes bytes (or reports
    // an error) or `limit` has passed. True when it may be written.
    bool WaitWritable(Clock::duration limit) const;

    // Writes what is owed (the rest of a cut line, then the notice of the
    // lines dropped), then `lines`: whole lines, each ending in '\n'. Waits
    // only as the patience allows, and not at all while stalled. True when
    // all of it went out; what did not is kept (a cut line's rest) or
    // counted. The caller holds Mutex().
    bool WriteLocked(const char* lines, std::size_t size, const Patience& patience);

    // The program is ending: no write waits past `until`, nor writes a byte
    // after it (a write under way stops there, the rest of a line it cut
    // kept), so that what is owed can still go after.
    void EndLinesBy(Clock::time_point until);

    // At the end: what is owed (a cut line's rest, the notice of the lines
    // dropped) gets until `deadline`, even from a reader that stalled.
    // Writes after it try without waiting. The caller holds Mutex().
    bool FinishLocked(Clock::time_point deadline);

    // WriteLocked after taking Mutex() within the patience's deadline; lines
    // that find it held past then are counted as dropped.
    bool Write(const std::string& lines, const Patience& patience);

    // In a child after fork: the parent's rest and count are the parent's.
    // Nothing may hold Mutex() in the child.
    void ResetAfterFork();

private:
    // Where the bytes go: the descriptor itself, or for a terminal a
    // non-blocking description of it of the writer's own. Looked at again
    // before each write (stderr may have been replaced). Caller holds
    // Mutex().
    void FollowTarget();
    // True while the file system of a regular file has free blocks.
    bool FileSystemHasRoom() const;
    // Writes from data as far as the reader takes it; returns the bytes
    // written. `broken`: the descriptor failed (not for want of room).
    std::size_t Put(const char* data, std::size_t size, const Patience& patience, bool& broken);
    // Waits until `until` (not at all when it has passed) for room.
    bool WaitWritableUntil(Clock::time_point until) const;
    const int mFd;
    const std::function<std::string(std::size_t)> mDroppedLine;
    TimedMutex mMutex;
    std::string mRest;  // the unwritten end of a cut line; guarded by mMutex
    // What mFd was when last looked at, and the writer's own description
    // of it (-1: none); guarded by mMutex.
    struct Target {
        dev_t dev = 0;
        ino_t ino = 0;
        dev_t rdev = 0;
        bool known = false;
    } mTarget;
    int mOwn = -1;
    Target mOwnTarget;
    std::atomic<int> mOut{-1};              // where writes and waits go
    std::atomic<bool> mFile{false};         // mOut is a regular file
    std::atomic<bool> mFull{false};         // its file system refused bytes
    std::size_t mChunk = 0;                 // the largest write; guarded by mMutex
    // No wait past mUntil; no byte written after mLinesUntil.
    std::atomic<Clock::rep> mUntil{Clock::time_point::max().time_since_epoch().count()};
    std::atomic<Clock::rep> mLinesUntil{Clock::time_point::max().time_since_epoch().count()};
    std::atomic<std::size_t> mDropped{0};
    std::atomic<bool> mStalled{false};
};

}  // namespace log_text

#endif
