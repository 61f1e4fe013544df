#include "log_text/LineWriter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace log_text {

namespace {

std::size_t CountLines(const char* data, std::size_t size) {
    return static_cast<std::size_t>(std::count(data, data + size, '\n'));
}

// A regular file never makes a writer wait for a reader: it takes large
// pieces.
constexpr std::size_t kFileChunk = 1u << 20;

// How often a wait for the writer's thread looks at what it has written and
// whether the program's end has shortened the wait.
constexpr std::chrono::milliseconds kLookAgain{100};

// How often the thread tries again a full file system, or a descriptor that
// somebody made non-blocking and that refused bytes.
constexpr std::chrono::milliseconds kTryAgain{20};

void Pause(std::chrono::milliseconds length) {
    (void)::poll(nullptr, 0, static_cast<int>(length.count()));
}

// The largest piece of at most `limit` bytes that ends at a line end; for a
// line longer than that, `limit` bytes of it or, with `wholeLine`, the line.
std::size_t Chunk(const char* data, std::size_t size, std::size_t limit, bool wholeLine) {
    if (size <= limit) {
        return size;
    }
    if (const void* lastEnd = ::memrchr(data, '\n', limit)) {
        return static_cast<std::size_t>(static_cast<const char*>(lastEnd) - data) + 1;
    }
    if (!wholeLine) {
        return limit;
    }
    const void* end = std::memchr(data + limit, '\n', size - limit);
    return end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - data) + 1 : size;
}

// Writes all of data, waiting for the reader as long as it takes (only the
// writer's thread calls it). False when the descriptor failed.
bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written > 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Somebody made the description non-blocking: wait for room.
            pollfd entry{fd, POLLOUT, 0};
            (void)::poll(&entry, 1, static_cast<int>(kTryAgain.count()));
            continue;
        }
        if (written < 0 && (errno == ENOSPC || errno == EDQUOT)) {
            // No room on the file system: a stall like any other, until room
            // returns; the piece under way keeps its rest.
            Pause(kTryAgain);
            continue;
        }
        return false;
    }
    return true;
}

// How often a writer that has no thread tries again to start one.
constexpr std::chrono::seconds kThreadTryAgain{1};

// False once the kernel refused a write to a pipe that may not wait (it
// predates them): pipes then wait for room with poll() alone.
std::atomic<bool> gPipeWritesMayNotWait{true};

// One write(2) of a caller that writes its own lines: a reader gone ends it
// with EPIPE, never with the signal, which would end the program. The
// signal the write raised is taken back (unless one was pending before).
ssize_t WriteWithoutSignal(int fd, const char* data, std::size_t size, bool pipe) {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    ssize_t written = -1;
    bool tried = false;
    if (pipe && gPipeWritesMayNotWait.load(std::memory_order_relaxed)) {
        // The description may be blocking, and others share it: this write
        // alone is told not to wait, so that a writer that took the room
        // between our poll and our write holds nobody.
        iovec part{const_cast<char*>(data), size};
        written = ::pwritev2(fd, &part, 1, -1, RWF_NOWAIT);
        tried = !(written < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS));
        if (!tried) {
            gPipeWritesMayNotWait.store(false, std::memory_order_relaxed);
        }
    }
    if (!tried) {
        written = ::write(fd, data, size);
    }
    const int error = errno;
    if (written < 0 && error == EPIPE && !pendingBefore) {
        const timespec none{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return written;
}

// The signal that interrupts a caller's own write to a terminal at its
// deadline, where the program leaves it at its default.
int AlarmSignal() {
    return SIGRTMAX;
}

}  // namespace
}  // namespace log_text

// One handler for every copy of the writer in the process (each library that
// links one, each writer of a copy): a copy that finds it installed knows it
// for its own. Installed once, and never taken back: putting back what was
// there before raced with another writer's alarm still armed.
extern "C" __attribute__((visibility("default"), weak)) void lumo_log_text_write_interrupted(int) {}

namespace log_text {
namespace {

// A terminal takes no write that is told not to wait, and a blocking write
// to one waits for room its reader may never make: while it lives, a write
// of the calling thread that still blocks at `deadline` (or 10 ms after
// each look since) is interrupted by a signal sent to this thread alone.
// Where the program has a use of its own for the signal, or no timer can be
// made, nothing is armed.
class WriteAlarm {
public:
    explicit WriteAlarm(std::chrono::steady_clock::time_point deadline) {
        sigemptyset(&mSignal);
        sigaddset(&mSignal, AlarmSignal());
        pthread_sigmask(SIG_BLOCK, &mSignal, &mPreviousMask);
        struct sigaction current {};
        if (sigaction(AlarmSignal(), nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0) {
            return;
        }
        if (current.sa_handler != &lumo_log_text_write_interrupted) {
            if (current.sa_handler != SIG_DFL) {
                return;  // the program's own use
            }
            struct sigaction interrupting {};
            interrupting.sa_handler = &lumo_log_text_write_interrupted;
            interrupting.sa_flags = 0;  // no SA_RESTART: the write returns
            sigfillset(&interrupting.sa_mask);
            struct sigaction before {};
            if (sigaction(AlarmSignal(), &interrupting, &before) != 0) {
                return;
            }
            if ((before.sa_flags & SA_SIGINFO) != 0 ||
                (before.sa_handler != SIG_DFL && before.sa_handler != &lumo_log_text_write_interrupted)) {
                sigaction(AlarmSignal(), &before, nullptr);  // the program installed its own meanwhile
                return;
            }
        }
        mHandled = true;
        sigevent event {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = AlarmSignal();
        event._sigev_un._tid = static_cast<pid_t>(::gettid());
        if (timer_create(CLOCK_MONOTONIC, &event, &mTimer) != 0) {
            return;
        }
        mTimed = true;
        const auto since = deadline.time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        itimerspec when {};
        when.it_value.tv_sec = static_cast<time_t>(seconds.count());
        when.it_value.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
        if (when.it_value.tv_sec <= 0 && when.it_value.tv_nsec <= 0) {
            when.it_value.tv_nsec = 1;  // zero would disarm it
        }
        when.it_interval.tv_nsec = 10000000;  // a signal that came just before the write began is no loss
        if (timer_settime(mTimer, TIMER_ABSTIME, &when, nullptr) != 0) {
            return;
        }
        pthread_sigmask(SIG_UNBLOCK, &mSignal, nullptr);
        mArmed = true;
    }

    ~WriteAlarm() {
        pthread_sigmask(SIG_BLOCK, &mSignal, nullptr);
        if (mTimed) {
            timer_delete(mTimer);
        }
        if (mHandled) {
            // A signal sent meanwhile is taken before the program's own
            // handling of it comes back.
            const timespec none{0, 0};
            while (sigtimedwait(&mSignal, nullptr, &none) == AlarmSignal() || errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &mPreviousMask, nullptr);
    }

    WriteAlarm(const WriteAlarm&) = delete;
    WriteAlarm& operator=(const WriteAlarm&) = delete;

    bool Armed() const { return mArmed; }

private:
    sigset_t mSignal;
    sigset_t mPreviousMask;
    timer_t mTimer{};
    bool mHandled = false;
    bool mTimed = false;
    bool mArmed = false;
};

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

// What the callers hand to the writer's thread. Lock order: the writer's
// Mutex() before `mutex`; the thread holds `mutex` only between writes.
struct LineWriter::Channel {
    explicit Channel(int descriptor) : fd(descriptor) {}

    const int fd;
    std::mutex mutex;  // guards the members below but `stalled`
    std::condition_variable work;      // for the thread: a piece to begin, or stop
    std::condition_variable progress;  // for a caller: the job ended
    std::string job;             // the bytes handed over; not changed while active
    std::size_t done = 0;        // bytes of job written
    std::size_t underWay = 0;    // the end of the piece being written (done: none)
    bool active = false;         // the thread has job, or a piece of it under way
    bool cancelled = false;      // no further piece of job is begun
    bool broken = false;         // the descriptor failed: job ended there
    bool stop = false;           // the writer is gone: end once no piece is under way
    // A caller's wait ran out while the thread wrote; cleared when that
    // write has gone out.
    std::atomic<bool> stalled{false};
};

void* LineWriter::Start(void* channel) {
    Run(static_cast<Channel*>(channel));
    return nullptr;
}

void LineWriter::Run(Channel* channel) {
    std::unique_lock<std::mutex> lock(channel->mutex);
    bool file = false;
    bool terminal = false;
    for (;;) {
        channel->work.wait(lock, [channel] {
            return channel->stop || (channel->active && !channel->cancelled && channel->done < channel->job.size());
        });
        if (channel->stop) {
            lock.unlock();
            delete channel;
            return;
        }
        const std::size_t from = channel->done;
        if (from == 0) {
            // What stands behind the descriptor now (stderr may have been
            // replaced since the last job).
            struct stat info {};
            file = ::fstat(channel->fd, &info) == 0 && S_ISREG(info.st_mode);
            terminal = !file && ::isatty(channel->fd) == 1;
        }
        const std::size_t piece = Chunk(channel->job.data() + from, channel->job.size() - from,
                                        file ? kFileChunk : PIPE_BUF, terminal);
        channel->underWay = from + piece;
        lock.unlock();
        // The job is not changed while a piece of it is under way.
        const bool written = WriteAll(channel->fd, channel->job.data() + from, piece);
        lock.lock();
        if (written) {
            channel->done = channel->underWay;
            channel->stalled.store(false);
        } else {
            channel->underWay = from;
            channel->broken = true;
        }
        if (!written || channel->cancelled || channel->done == channel->job.size()) {
            channel->active = false;
            // Only the job's end wakes its caller: a caller that waits looks
            // at the progress every kLookAgain all the same.
            channel->progress.notify_all();
        }
    }
}

LineWriter::LineWriter(int fd, std::function<std::string(std::size_t)> droppedLine)
    : mFd(fd), mDroppedLine(std::move(droppedLine)) {}

LineWriter::~LineWriter() {
    Channel* channel = mChannel.load();
    if (channel != nullptr && mChannelPid == ::getpid()) {
        // Its thread deletes it: it may be in a write that never returns.
        std::lock_guard<std::mutex> lock(channel->mutex);
        channel->stop = true;
        channel->work.notify_one();
    }
}

LineWriter::Channel* LineWriter::OwnChannel() {
    Channel* channel = mChannel.load();
    const pid_t pid = ::getpid();
    if (channel != nullptr && mChannelPid == pid) {
        return channel;
    }
    if (channel != nullptr) {
        // The parent's, after fork: its thread is not in this process.
        mInherited = channel;
        mChannel.store(nullptr);
    }
    // Where no thread could be started, the callers write their own lines;
    // a thread is tried again now and then (the process may have come back
    // under its limits).
    const auto now = Clock::now();
    if (now < mNextThreadTry) {
        return nullptr;
    }
    Channel* fresh = nullptr;
    try {
        fresh = new Channel(mFd);
    } catch (const std::bad_alloc&) {
        mNextThreadTry = now + kThreadTryAgain;
        return nullptr;
    }
    // The thread takes no signal: a signal that interrupted a write would
    // cut a line where another writer's bytes could follow, and signals
    // meant for the program go to its own threads.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    // Started without std::thread, whose start state lives on the heap and
    // is reached only from the thread's own stack: in a child after fork,
    // where that thread is gone, a leak checker would take it for a leak.
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &LineWriter::Start, fresh) == 0) {
        pthread_setname_np(thread, "lineWrite");
        pthread_detach(thread);  // a write that never returns keeps it; nobody waits for it
    } else {
        delete fresh;
        fresh = nullptr;
        mNextThreadTry = now + kThreadTryAgain;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (fresh != nullptr) {
        mChannel.store(fresh);
        mChannelPid = pid;
    }
    return fresh;
}

bool LineWriter::Stalled() const {
    const Channel* channel = mChannel.load();
    return mDirectStalled.load() || (channel != nullptr && channel->stalled.load());
}

void LineWriter::ExpectReader() {
    mDirectStalled.store(false);
    if (Channel* channel = mChannel.load()) {
        channel->stalled.store(false);
    }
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
    const bool written =
        WriteLocked("", 0, Patience{deadline, deadline > now ? deadline - now : Clock::duration::zero()});
    EndOfExitWork();
    return written;
}

void LineWriter::EndOfExitWork() {
    // Lines logged from here on (exit handlers, static destructors, threads
    // still running) are their callers' again, each within its own bound:
    // an exit may last longer than any bound of the writer's.
    mLinesUntil.store(Clock::time_point::max().time_since_epoch().count());
    mUntil.store(Clock::time_point::max().time_since_epoch().count());
}

bool LineWriter::OwesLocked() const {
    return !mRest.empty() || mDropped.load() > 0;
}

void LineWriter::CountDropped(std::size_t lines) {
    if (lines > 0) {
        mDropped.fetch_add(lines);
    }
}

bool LineWriter::WaitWritable(Clock::duration limit) const {
    Channel* channel = mChannel.load();
    if (channel == nullptr) {
        return true;
    }
    std::unique_lock<std::mutex> lock(channel->mutex);
    return channel->progress.wait_for(lock, limit, [channel] { return !channel->active; });
}

std::size_t LineWriter::Put(const char* data, std::size_t size, const Patience& patience, bool& broken) {
    if (size == 0 || Clock::now() >= LinesUntil()) {
        return 0;  // the program ends: what is left waits for FinishLocked, or is counted
    }
    if (Channel* current = mChannel.load(); current != nullptr && mChannelPid != ::getpid()) {
        // The parent's, after fork: its thread is not in this process.
        mInherited = current;
        mChannel.store(nullptr);
        mInChild = true;
        mNextThreadTry = Clock::time_point::min();
    }
    if (mInChild && mChannel.load() == nullptr && WritesWithoutWaiting()) {
        // A child after fork writes what takes a write that cannot wait
        // itself: a thread started there may never run (a sanitizer's, or
        // the process's limits), and the child may end at any moment.
        return PutDirect(data, size, patience, broken);
    }
    Channel* channel = OwnChannel();
    if (channel == nullptr) {
        return PutDirect(data, size, patience, broken);  // no thread to write: the caller's own write
    }
    std::unique_lock<std::mutex> lock(channel->mutex);
    auto idleUntil = Clock::now() + patience.idle;
    // Waits for `ready`, as the patience allows; the program's end may
    // shorten the wait while it runs, so it is looked at every kLookAgain.
    const auto waitFor = [&](auto ready, bool& moved) {
        std::size_t seen = channel->done;
        for (;;) {
            if (ready()) {
                return true;
            }
            const auto now = Clock::now();
            const auto until = std::min({patience.deadline, idleUntil, Until(), LinesUntil()});
            if (now >= until) {
                return false;
            }
            channel->progress.wait_until(lock, std::min(until, now + kLookAgain));
            if (channel->done != seen) {
                seen = channel->done;
                moved = true;
                idleUntil = Clock::now() + patience.idle;
            }
        }
    };
    bool moved = false;
    // A piece handed over before may still be under way (its caller's wait
    // ran out): while the reader stalls, no write waits for it, unless the
    // descriptor has room again (the reader has taken bytes, and the piece
    // is about to go out).
    if (channel->active) {
        pollfd entry{mFd, POLLOUT, 0};
        if ((channel->stalled.load() && ::poll(&entry, 1, 0) <= 0) ||
            !waitFor([channel] { return !channel->active; }, moved)) {
            channel->stalled.store(true);
            return 0;
        }
    }
    channel->job.assign(data, size);
    channel->done = 0;
    channel->underWay = 0;
    channel->active = true;
    channel->cancelled = false;
    channel->broken = false;
    channel->work.notify_one();
    if (waitFor([channel] { return !channel->active; }, moved)) {
        broken = channel->broken;
        return channel->done;
    }
    // No further piece is begun; the one under way is the thread's to
    // finish, whenever the reader takes it.
    channel->cancelled = true;
    if (channel->underWay == channel->done) {
        channel->active = false;
    } else {
        channel->stalled.store(true);
    }
    return channel->underWay;
}

bool LineWriter::WritesWithoutWaiting() const {
    struct stat info {};
    if (::fstat(mFd, &info) != 0) {
        return true;  // the write says what became of it, at once
    }
    return S_ISREG(info.st_mode) || S_ISSOCK(info.st_mode) ||
           (S_ISFIFO(info.st_mode) && gPipeWritesMayNotWait.load(std::memory_order_relaxed));
}

std::size_t LineWriter::PutDirect(const char* data, std::size_t size, const Patience& patience, bool& broken) {
    // What stands behind the descriptor now (stderr may have been replaced
    // since the last write).
    struct stat info {};
    if (::fstat(mFd, &info) != 0) {
        broken = true;
        return 0;
    }
    const bool file = S_ISREG(info.st_mode);
    const bool socket = S_ISSOCK(info.st_mode);
    const bool pipe = S_ISFIFO(info.st_mode);
    auto idleUntil = Clock::now() + patience.idle;
    std::size_t done = 0;
    while (done < size) {
        // Pieces the reader takes whole; a terminal's longer line too in
        // PIPE_BUF pieces: a larger blocking write to a terminal may wait
        // for its reader, and no thread is there to keep it.
        const std::size_t piece = Chunk(data + done, size - done, file ? kFileChunk : PIPE_BUF, false);
        const auto until = std::min({patience.deadline, idleUntil, Until(), LinesUntil()});
        if (!file) {
            // Room for the piece, as long as the patience allows; a reader
            // that stalled is not waited for until it takes bytes again.
            pollfd entry{mFd, POLLOUT, 0};
            int ready = 0;
            for (;;) {
                const auto now = Clock::now();
                const auto left = mDirectStalled.load() || now >= until
                                      ? std::chrono::milliseconds(0)
                                      : std::chrono::ceil<std::chrono::milliseconds>(until - now);
                ready = ::poll(&entry, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                                              left.count(), std::numeric_limits<int>::max())));
                if (ready >= 0 || errno != EINTR) {
                    break;
                }
            }
            if (ready == 0) {
                mDirectStalled.store(true);
                return done;
            }
            if (ready < 0 || (entry.revents & POLLNVAL) != 0) {
                broken = true;
                return done;
            }
        }
        ssize_t written = -1;
        if (socket) {
            written = ::send(mFd, data + done, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        if (!socket || (written < 0 && errno == ENOTSOCK)) {
            if (file || (pipe && gPipeWritesMayNotWait.load(std::memory_order_relaxed))) {
                written = WriteWithoutSignal(mFd, data + done, piece, pipe);
            } else {
                // A terminal: the write may block for want of room that poll()
                // did not tell; it is interrupted at the deadline.
                WriteAlarm alarm(until);
                written = WriteWithoutSignal(mFd, data + done, piece, pipe);
                if (written < 0 && errno == EINTR && Clock::now() >= until) {
                    mDirectStalled.store(true);
                    return done;
                }
            }
        }
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            idleUntil = Clock::now() + patience.idle;
            mDirectStalled.store(false);
            continue;
        }
        const int error = written < 0 ? errno : EAGAIN;
        if (error == EINTR) {
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK || error == ENOSPC || error == EDQUOT) {
            // Room was taken meanwhile, or the file system is full: a stall
            // like any other, for as long as the patience allows.
            if (Clock::now() >= until) {
                mDirectStalled.store(true);
                return done;
            }
            if (file || error == ENOSPC || error == EDQUOT) {
                Pause(std::min(kTryAgain, std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now())));
            }
            continue;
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
    // Another thread may have been changing it as the process forked: a
    // fresh one, the old abandoned.
    new (&mRest) std::string();
    mDropped.store(0);
    mInChild = true;
    mNextThreadTry = Clock::time_point::min();
    if (Channel* channel = mChannel.load(); channel != nullptr && mChannelPid != ::getpid()) {
        mInherited = channel;
        mChannel.store(nullptr);
    }
}

}  // namespace log_text
