#include "log_text/LineWriter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace log_text {

namespace {

std::size_t CountLines(const char* data, std::size_t size) {
    return static_cast<std::size_t>(std::count(data, data + size, '\n'));
}

// A regular file never makes a writer wait: it takes large pieces.
constexpr std::size_t kFileChunk = 1u << 20;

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

void TimedMutex::LockForFork() {
    lock();
    mState.lock();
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
    : mFd(fd), mDroppedLine(std::move(droppedLine)) {}

void LineWriter::CountDropped(std::size_t lines) {
    if (lines > 0) {
        mDropped.fetch_add(lines);
    }
}

bool LineWriter::WaitWritable(Clock::duration limit) const {
    return WaitWritableUntil(Clock::now() + limit);
}

bool LineWriter::WaitWritableUntil(Clock::time_point until) const {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd entry{mFd, POLLOUT, 0};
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

std::size_t LineWriter::ChunkLimit() const {
    struct stat info {};
    if (::fstat(mFd, &info) == 0 && S_ISREG(info.st_mode)) {
        return kFileChunk;
    }
    // A pipe that polls writable has room for PIPE_BUF bytes: a write of no
    // more does not block, and is not split.
    return PIPE_BUF;
}

std::size_t LineWriter::Put(const char* data, std::size_t size, const Patience& patience, bool& broken) {
    const std::size_t limit = ChunkLimit();
    std::size_t done = 0;
    auto idleUntil = Clock::now() + patience.idle;
    while (done < size) {
        const auto until = mStalled.load() ? Clock::now() : std::min(patience.deadline, idleUntil);
        if (!WaitWritableUntil(until)) {
            mStalled.store(true);
            return done;
        }
        const ssize_t written = ::write(mFd, data + done, Chunk(data + done, size - done, limit));
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            mStalled.store(false);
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
            continue;  // another writer took the room: wait again
        }
        broken = true;
        return done;
    }
    return done;
}

bool LineWriter::WriteLocked(const char* lines, std::size_t size, const Patience& patience) {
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
    mRest.clear();
    mDropped.store(0);
    mStalled.store(false);
}

}  // namespace log_text
