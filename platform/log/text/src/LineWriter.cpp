#include "log_text/LineWriter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace log_text {

namespace {

std::size_t CountLines(const char* data, std::size_t size) {
    return static_cast<std::size_t>(std::count(data, data + size, '\n'));
}

// A regular file never makes a writer wait: it takes large pieces.
constexpr std::size_t kFileChunk = 1u << 20;

// How often a wait for the reader looks whether the program's end has
// shortened it.
constexpr std::chrono::milliseconds kLookAgain{100};

// How often a wait for room on a full file system looks again.
constexpr std::chrono::milliseconds kFullFileSystemLook{20};

void Pause(std::chrono::steady_clock::duration length) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(length).count();
    if (ms > 0) {
        (void)::poll(nullptr, 0, static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX)));
    }
}

// The largest piece of at most `limit` bytes that ends at a line end, or
// `limit` bytes of a line longer than that.
std::size_t Chunk(const char* data, std::size_t size, std::size_t limit) {
    if (size <= limit) {
        return size;
    }
    const void* lastEnd = ::memrchr(data, '\n', limit);
    return lastEnd != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lastEnd) - data) + 1 : limit;
}

}  // namespace

void TimedMutex::lock() {
    std::unique_lock<std::mutex> state(mState);
    mFree.wait(state, [this] { return !mHeld; });
    mHeld = true;
}

bool TimedMutex::try_lock_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> state(mState);
    if (!mFree.wait_until(state, deadline, [this] { return !mHeld; })) {
        return false;
    }
    mHeld = true;
    return true;
}

void TimedMutex::unlock() {
    {
        std::lock_guard<std::mutex> state(mState);
        mHeld = false;
    }
    mFree.notify_one();
}

bool TimedMutex::LockForFork(std::chrono::steady_clock::time_point deadline) {
    if (!try_lock_until(deadline)) {
        return false;
    }
    mState.lock();
    return true;
}

void TimedMutex::UnlockAfterFork() {
    mState.unlock();
    unlock();
}

void TimedMutex::ResetInChild() {
    // The parent's are abandoned, not destroyed: their state names threads
    // that the child does not have.
    new (&mState) std::mutex();
    new (&mFree) std::condition_variable();
    mHeld = false;
}

LineWriter::Patience LineWriter::Patience::ForCaller() {
    return Patience{Clock::now() + kBound, kBound};
}

LineWriter::Patience LineWriter::Patience::WhileMoving() {
    return Patience{Clock::time_point::max(), kBound};
}

LineWriter::LineWriter(int fd, std::function<std::string(std::size_t)> droppedLine)
    : mFd(fd), mDroppedLine(std::move(droppedLine)), mOut(fd) {}

void LineWriter::FollowTarget() {
    struct stat info {};
    if (::fstat(mFd, &info) != 0) {
        mOut.store(mFd);  // the write reports what is wrong
        mTarget.known = false;
        mChunk = PIPE_BUF;
        return;
    }
    const auto same = [&info](const Target& target) {
        return target.known && target.dev == info.st_dev && target.ino == info.st_ino && target.rdev == info.st_rdev;
    };
    if (same(mTarget)) {
        // Still ours? Someone may have closed it, and its number gone to
        // another file.
        struct stat own {};
        if (mOwn < 0 || (::fstat(mOwn, &own) == 0 && own.st_dev == mOwnTarget.dev && own.st_ino == mOwnTarget.ino &&
                         own.st_rdev == mOwnTarget.rdev)) {
            return;
        }
        mOwn = -1;  // not ours any more: not closed either
    }
    if (mOwn >= 0) {
        ::close(mOwn);
        mOwn = -1;
    }
    mTarget = Target{info.st_dev, info.st_ino, info.st_rdev, true};
    mFile.store(S_ISREG(info.st_mode));
    mFull.store(false);
    // A pipe that polls writable has room for PIPE_BUF bytes: a write of no
    // more does not block, and is not split.
    mChunk = S_ISREG(info.st_mode) ? kFileChunk : PIPE_BUF;
    int out = mFd;
    const int flags = ::fcntl(mFd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0 && ::isatty(mFd) == 1) {
        // A terminal polls writable while it has any room, then a blocking
        // write waits until all of it went; one's own non-blocking open of
        // it leaves the others that share it as they were.
        const std::string path = "/proc/self/fd/" + std::to_string(mFd);
        const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat opened {};
        if (own >= 0 && ::fstat(own, &opened) == 0 && opened.st_rdev == info.st_rdev && opened.st_ino == info.st_ino) {
            mOwn = own;
            mOwnTarget = Target{opened.st_dev, opened.st_ino, opened.st_rdev, true};
            out = own;
        } else if (own >= 0) {
            ::close(own);
        }
    }
    mOut.store(out);
}

bool LineWriter::FileSystemHasRoom() const {
    struct statfs info {};
    return ::fstatfs(mOut.load(), &info) != 0 || info.f_bavail > 0;
}

void LineWriter::EndLinesBy(Clock::time_point until) {
    mUntil.store(until.time_since_epoch().count());
    mLinesUntil.store(until.time_since_epoch().count());
}

bool LineWriter::FinishLocked(Clock::time_point deadline) {
    mLinesUntil.store(Clock::time_point::max().time_since_epoch().count());
    mUntil.store(deadline.time_since_epoch().count());
    ExpectReader();
    const auto now = Clock::now();
    return WriteLocked("", 0, Patience{deadline, deadline > now ? deadline - now : Clock::duration::zero()});
}

void LineWriter::CountDropped(std::size_t lines) {
    if (lines > 0) {
        mDropped.fetch_add(lines);
    }
}

bool LineWriter::WaitWritable(Clock::duration limit) const {
    return WaitWritableUntil(Clock::now() + limit);
}

bool LineWriter::WaitWritableUntil(Clock::time_point until) const {
    if (mFile.load()) {
        // A file polls writable always: while its file system is full, its
        // free space is what tells of room.
        while (mFull.load() && !FileSystemHasRoom()) {
            until = std::min(until, Clock::time_point(Clock::duration(mUntil.load())));
            const auto now = Clock::now();
            if (now >= until) {
                return false;
            }
            Pause(std::min<Clock::duration>(until - now, kFullFileSystemLook));
        }
        return true;
    }
    for (;;) {
        // The end of the program may shorten the wait while it runs: it is
        // looked at again every kLookAgain.
        until = std::min(until, Clock::time_point(Clock::duration(mUntil.load())));
        const auto left = std::min<std::chrono::milliseconds::rep>(
            std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count(), kLookAgain.count());
        pollfd entry{mOut.load(), POLLOUT, 0};
        // Recomputed after every interruption: a storm of signals neither
        // stretches nor ends the wait.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX)));
        if (ready > 0) {
            return true;  // room, or an error that the write reports
        }
        if (ready < 0 && errno != EINTR) {
            return true;
        }
        if (ready == 0 && Clock::now() >= until) {
            return false;
        }
    }
}

std::size_t LineWriter::Put(const char* data, std::size_t size, const Patience& patience, bool& broken) {
    const std::size_t limit = mChunk;
    const int out = mOut.load();
    std::size_t done = 0;
    auto idleUntil = Clock::now() + patience.idle;
    while (done < size) {
        if (Clock::now() >= Clock::time_point(Clock::duration(mLinesUntil.load()))) {
            return done;  // the program ends: what is left waits for FinishLocked, or is counted
        }
        const Clock::time_point last{Clock::duration(mUntil.load())};
        const auto until = mStalled.load() ? Clock::now() : std::min({patience.deadline, idleUntil, last});
        if (!WaitWritableUntil(until)) {
            mStalled.store(true);
            return done;
        }
        const ssize_t written = ::write(out, data + done, Chunk(data + done, size - done, limit));
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            mStalled.store(false);
            mFull.store(false);
            idleUntil = Clock::now() + patience.idle;
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (Clock::now() >= until) {
                mStalled.store(true);
                return done;
            }
            // Another writer took the room, or a terminal polled writable
            // with less room than it takes to write: wait again, without
            // spinning.
            Pause(std::min<Clock::duration>(until - Clock::now(), kFullFileSystemLook));
            continue;
        }
        if (written < 0 && (errno == ENOSPC || errno == EDQUOT)) {
            // No room on the file system: a stall like any other, until
            // room returns; what was cut keeps its rest.
            mFull.store(true);
            if (Clock::now() >= until) {
                mStalled.store(true);
                return done;
            }
            Pause(std::min<Clock::duration>(until - Clock::now(), kFullFileSystemLook));
            continue;
        }
        broken = true;
        return done;
    }
    return done;
}

bool LineWriter::WriteLocked(const char* lines, std::size_t size, const Patience& patience) {
    FollowTarget();
    bool broken = false;
    if (!mRest.empty()) {
        const std::size_t done = Put(mRest.data(), mRest.size(), patience, broken);
        mRest.erase(0, done);
        if (broken && !mRest.empty()) {
            mRest.clear();
            CountDropped(1);  // its head went out; its end cannot follow
        }
        if (!mRest.empty() || broken) {
            CountDropped(CountLines(lines, size));
            return false;
        }
    }
    const std::size_t dropped = mDropped.exchange(0);
    if (dropped > 0) {
        const std::string notice = mDroppedLine(dropped);
        const std::size_t done = Put(notice.data(), notice.size(), patience, broken);
        if (done == 0) {
            mDropped.fetch_add(dropped);  // still owed, whole
        } else if (done < notice.size() && !broken) {
            mRest.assign(notice, done, std::string::npos);  // the count travels in the rest
        }
        if (done < notice.size()) {
            CountDropped(CountLines(lines, size));
            return false;
        }
    }
    const std::size_t done = Put(lines, size, patience, broken);
    if (done == size) {
        return true;
    }
    std::size_t next = done;
    if (done > 0 && lines[done - 1] != '\n') {
        // Cut inside a line: its rest goes first at the next write.
        const void* end = std::memchr(lines + done, '\n', size - done);
        next = end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - lines) + 1 : size;
        if (broken) {
            CountDropped(1);
        } else {
            mRest.assign(lines + done, next - done);
        }
    }
    CountDropped(CountLines(lines + next, size - next));
    return false;
}

bool LineWriter::Write(const std::string& lines, const Patience& patience) {
    std::unique_lock<TimedMutex> lock(mMutex, std::defer_lock);
    if (!lock.try_lock_until(patience.deadline)) {
        CountDropped(CountLines(lines.data(), lines.size()));
        return false;
    }
    return WriteLocked(lines.data(), lines.size(), patience);
}

void LineWriter::ResetAfterFork() {
    // Another thread may have been changing it as the process forked: a
    // fresh one, the old abandoned.
    new (&mRest) std::string();
    mDropped.store(0);
    mStalled.store(false);
}

}  // namespace log_text
