#include "permwell_if/Permwell.h"
#include "permwell_if/testing.h"

#include "ara/log/logging.h"
#include "lumo_file_read/RegularFile.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

namespace permwell_if {

namespace {

void Log(ara::log::LogLevel level, const std::string& text) {
    static ara::log::Logger& logger = ara::log::CreateLogger("PRMW", "capability query stand-in");
    ara::log::LogStream(level, logger) << text;
}

std::atomic<unsigned> gCheckActionCalls{0};
std::atomic<unsigned> gPolicyReads{0};
std::atomic<unsigned> gPolicyLookups{0};

struct Rule {
    std::string kind;
    std::string first;
    std::string second;
    bool operator<(const Rule& other) const {
        return std::tie(kind, first, second) < std::tie(other.kind, other.first, other.second);
    }
};

// The answer to one question, as a search of the policy line by line gives
// it: whether a rule matched, and how many malformed lines the search met
// before it stopped (each is reported with the answer).
struct Decision {
    bool found = false;
    unsigned malformedBefore = 0;
};

// Tells whether the policy file may have changed, without a system call:
// a thread of its own waits for inotify events on the file's directory
// (names created, removed, renamed) and on the file itself (written,
// truncated, its mode changed), and counts them. A reader that noted the
// count before reading the file has read the current policy for as long as
// the count stays the same. Started on first use; it lives as long as the
// process and takes no signal. Where inotify is unavailable, or the policy
// is a symbolic link (its target's directory would go unwatched), the
// cache asks the file system on every query instead.
class PolicyWatch {
public:
    static PolicyWatch& Instance() {
        static PolicyWatch* watch = new PolicyWatch();  // never destroyed: its thread may outlive exit
        return *watch;
    }

    // Changes seen so far; a new value means "read the policy again".
    std::uint64_t Generation() const { return mGeneration.load(std::memory_order_acquire); }

    // Watches the directory and the file of `path` (dropping whatever was
    // watched before when the path differs). False when changes of the
    // path cannot be seen this way. The caller serialises calls.
    bool Watch(const std::string& path) {
        if (!Start()) {
            return false;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        if (path != mPath) {
            Forget();
            mPath = path;
        }
        const std::size_t slash = path.rfind('/');
        const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        mName = slash == std::string::npos ? path : path.substr(slash + 1);
        struct stat link {};
        if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            Forget();
            return false;
        }
        if (mDirectoryWd < 0 || mDirectoryLost.load(std::memory_order_acquire)) {
            mDirectoryLost.store(false, std::memory_order_release);
            mDirectoryWd = inotify_add_watch(mFd, directory.c_str(),
                                             IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                                 IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
                                                 IN_MOVE_SELF | IN_ONLYDIR);
            if (mDirectoryWd < 0) {
                return false;
            }
        }
        // The file as it is now (a new one after a rename over it): its
        // content may also change through another link to it.
        const int fileWd = inotify_add_watch(mFd, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DONT_FOLLOW);
        if (fileWd >= 0) {
            mFileWds.insert(fileWd);
        } else if (errno != ENOENT) {
            return false;
        }
        return true;
    }

    // The directory's watch ended (it was removed or renamed, or events
    // were lost): Watch must set it up again. Also true for good in a child
    // after fork, which has no watching thread.
    bool Lost() const {
        return mDirectoryLost.load(std::memory_order_acquire) || mBroken.load(std::memory_order_acquire);
    }

    // A child after fork has no watching thread.
    void ChildAfterFork() { mBroken.store(true, std::memory_order_release); }

    // Returns once the watching thread has taken every event queued before
    // the call (false when nothing is watched, or after a long wait). The
    // kernel queues events in order: a file made and removed beside the
    // policy marks the point.
    bool Drain() {
        std::string marker;
        std::uint64_t number = 0;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mDirectoryWd < 0 || Lost()) {
                return false;
            }
            number = ++mMarkersMade;
            const std::size_t slash = mPath.rfind('/');
            marker = (slash == std::string::npos ? std::string() : mPath.substr(0, slash + 1)) + kMarkerPrefix +
                     std::to_string(number);
        }
        const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            return false;
        }
        ::close(fd);
        ::unlink(marker.c_str());
        std::unique_lock<std::mutex> lock(mMutex);
        return mMarkerSeen.wait_for(lock, std::chrono::seconds(30), [&] { return mMarkersSeen >= number; });
    }

private:
    PolicyWatch() = default;

    bool Start() {
        std::call_once(mStarted, [this] {
            mFd = inotify_init1(IN_CLOEXEC);
            if (mFd < 0) {
                return;
            }
            sigset_t all;
            sigset_t previous;
            sigfillset(&all);
            pthread_sigmask(SIG_SETMASK, &all, &previous);
            try {
                std::thread watcher([this] { Run(); });
                pthread_setname_np(watcher.native_handle(), "permwellWatch");
                watcher.detach();
                mRunning = true;
            } catch (const std::system_error&) {
                ::close(mFd);
                mFd = -1;
            }
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            pthread_atfork(nullptr, nullptr, [] { Instance().ChildAfterFork(); });
        });
        return mRunning && !mBroken.load(std::memory_order_acquire);
    }

    // Caller holds mMutex. Events of watches removed here may still come:
    // the watching thread no longer knows their watches and passes them by.
    void Forget() {
        if (mDirectoryWd >= 0) {
            inotify_rm_watch(mFd, mDirectoryWd);
        }
        for (int wd : mFileWds) {
            inotify_rm_watch(mFd, wd);  // fails for a file gone since: its watch went with it
        }
        mFileWds.clear();
        mDirectoryWd = -1;
        mGeneration.fetch_add(1, std::memory_order_acq_rel);
    }

    void Run() {
        alignas(struct inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(mFd, buffer, sizeof(buffer));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                // The descriptor failed: nothing tells of changes any more.
                mBroken.store(true, std::memory_order_release);
                mGeneration.fetch_add(1, std::memory_order_acq_rel);
                return;
            }
            bool changed = false;
            {
                // Under the lock that Watch holds while it adds a watch: every
                // watch of this batch's events is known here.
                std::lock_guard<std::mutex> lock(mMutex);
                for (ssize_t at = 0; at < got;) {
                    const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                    at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                    if ((event->mask & IN_Q_OVERFLOW) != 0 ||
                        (event->wd == mDirectoryWd &&
                         (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0)) {
                        mDirectoryLost.store(true, std::memory_order_release);
                        changed = true;
                    } else if (event->wd != mDirectoryWd) {
                        // The file itself (or one it was before a rename);
                        // events of watches forgotten with an earlier path
                        // tell nothing of this one.
                        if (mFileWds.count(event->wd) != 0) {
                            changed = true;
                            if ((event->mask & IN_IGNORED) != 0) {
                                mFileWds.erase(event->wd);  // that file is gone, and its watch with it
                            }
                        }
                    } else if (event->len > 0 && mName == event->name) {
                        changed = true;
                    } else if (event->len > 0 &&
                               std::strncmp(event->name, kMarkerPrefix, kMarkerPrefixLength) == 0) {
                        mMarkersSeen = std::max<std::uint64_t>(
                            mMarkersSeen, std::strtoull(event->name + kMarkerPrefixLength, nullptr, 10));
                        mMarkerSeen.notify_all();
                    }
                }
            }
            if (changed) {
                mGeneration.fetch_add(1, std::memory_order_acq_rel);
            }
        }
    }

    std::once_flag mStarted;
    int mFd = -1;
    bool mRunning = false;
    std::atomic<bool> mBroken{false};
    std::atomic<std::uint64_t> mGeneration{0};
    std::atomic<bool> mDirectoryLost{false};
    std::mutex mMutex;                      // guards the members below
    std::string mPath;
    std::string mName;
    int mDirectoryWd = -1;
    std::set<int> mFileWds;  // the policy file's watches (one per file it has been)
    std::uint64_t mMarkersMade = 0;
    std::uint64_t mMarkersSeen = 0;
    std::condition_variable mMarkerSeen;

    static constexpr const char* kMarkerPrefix = ".permwell-drain-";
    static constexpr std::size_t kMarkerPrefixLength = 16;
};

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A policy modified less than this before it was read is read again by the
// next query: a file rewritten within the same time stamp tick, at the same
// size, looks unchanged to stat, and a change the watch has not yet counted
// would go unseen by a query right after it. Provisioned policies are older
// than this, so the re-reading stops soon after a change.
constexpr std::chrono::seconds kSettled{2};

// The decisions of the policy as last read, and how to tell that they are
// still current: under a watch, the watch's count of changes is the one
// noted before the read (no system call); without one, the file still has
// the identity it had then (one stat). A missing or unreadable policy, and
// one changed shortly before the read, is read again by every query.
struct PolicyCache {
    std::string path = kPolicyFile;
    bool valid = false;
    bool readable = false;
    bool watched = false;
    std::uint64_t generation = 0;
    struct stat identity {};
    bool settled = false;
    std::string unreadable;  // why a policy that exists could not be read
    std::map<Rule, Decision> decisions;  // every rule of the policy; any other question is refused
    unsigned malformedLines = 0;         // what a search that finds nothing meets
};

// Guards gCache. Queries share it; a read of the policy (or a new path) takes
// it alone.
std::shared_mutex gCacheMutex;
PolicyCache gCache;

// The decision while the cache is known current; false when it is not (the
// caller then takes the lock alone and reads). Caller holds gCacheMutex.
bool CachedDecision(const Rule& rule, Decision& decision) {
    if (!gCache.valid || !gCache.readable || !gCache.settled) {
        return false;
    }
    if (gCache.watched) {
        PolicyWatch& watch = PolicyWatch::Instance();
        if (watch.Generation() != gCache.generation || watch.Lost()) {
            return false;
        }
    } else {
        struct stat now {};
        gPolicyLookups.fetch_add(1, std::memory_order_relaxed);
        if (::stat(gCache.path.c_str(), &now) != 0 || !SameFile(gCache.identity, now)) {
            return false;
        }
    }
    const auto found = gCache.decisions.find(rule);
    decision = found != gCache.decisions.end() ? found->second : Decision{false, gCache.malformedLines};
    return true;
}

// Far above any provisioned policy; the read happens under the cache's
// exclusive lock, which every query waits for meanwhile.
constexpr std::size_t kMaxPolicySize = 4 * 1024 * 1024;

// Reads and parses the policy into gCache; false, with the reason, when it
// is not readable. Only a regular file is read: a FIFO or device in its
// place would hold the lock, and with it every query, for good. Caller holds
// gCacheMutex alone.
bool ReadPolicyLocked(std::string& reason) {
    std::string text;
    if (!lumo_file_read::ReadRegularFile(gCache.path, kMaxPolicySize, text, reason)) {
        return false;
    }
    std::istringstream in(text);
    gPolicyReads.fetch_add(1);
    std::string line;
    for (std::size_t number = 0; std::getline(in, line); ++number) {
        std::istringstream fields(line);
        Rule rule;
        std::string surplus;
        if (!(fields >> rule.kind) || rule.kind.front() == '#') {
            continue;
        }
        if (!(fields >> rule.first >> rule.second) || (fields >> surplus)) {
            ++gCache.malformedLines;
            continue;
        }
        // The first appearance of a rule decides, with the malformed lines above it.
        gCache.decisions.emplace(std::move(rule), Decision{true, gCache.malformedLines});
    }
    return true;
}

// Brings gCache up to date. Caller holds gCacheMutex alone.
void RefreshLocked() {
    PolicyWatch& watch = PolicyWatch::Instance();
    gCache.valid = false;
    gCache.readable = false;
    gCache.decisions.clear();
    gCache.malformedLines = 0;
    gCache.watched = watch.Watch(gCache.path);
    // Noted before the read: a change during the read makes the next query read again.
    gCache.generation = watch.Generation();
    struct stat now {};
    gPolicyLookups.fetch_add(1, std::memory_order_relaxed);
    const bool exists = ::stat(gCache.path.c_str(), &now) == 0;
    const auto readAt = std::chrono::system_clock::now();
    gCache.valid = true;
    gCache.unreadable.clear();
    if (!exists || !ReadPolicyLocked(gCache.unreadable)) {
        gCache.decisions.clear();
        gCache.malformedLines = 0;
        return;
    }
    gCache.readable = true;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(now.st_mtim.tv_sec) + std::chrono::nanoseconds(now.st_mtim.tv_nsec)));
    gCache.identity = now;
    gCache.settled = modified + kSettled < readAt;
}

// True when some line of the policy has exactly these three fields. A
// missing or unreadable policy matches nothing: the platform denies by
// default.
bool PolicyHasRule(const std::string& kind, const std::string& first, const std::string& second) {
    const Rule rule{kind, first, second};
    Decision decision;
    bool known = false;
    {
        std::shared_lock<std::shared_mutex> lock(gCacheMutex);
        known = CachedDecision(rule, decision);
    }
    if (!known) {
        bool unreadable = false;
        std::string path;
        std::string reason;
        {
            std::unique_lock<std::shared_mutex> lock(gCacheMutex);
            if (!CachedDecision(rule, decision)) {
                RefreshLocked();
                if (gCache.readable) {
                    const auto found = gCache.decisions.find(rule);
                    decision = found != gCache.decisions.end() ? found->second
                                                               : Decision{false, gCache.malformedLines};
                } else {
                    unreadable = true;
                    path = gCache.path;
                    reason = gCache.unreadable;
                }
            }
        }
        if (unreadable) {
            Log(ara::log::LogLevel::kWarn,
                "no policy readable at " + path + ", refusing" + (reason.empty() ? "" : ": " + reason));
            return false;
        }
    }
    // Each query reports the malformed lines before its answer, as a search
    // line by line that stops at the first match meets them.
    for (unsigned i = 0; i < decision.malformedBefore; ++i) {
        Log(ara::log::LogLevel::kWarn, "malformed policy line ignored");
    }
    return decision.found;
}

}  // namespace

bool Permwell::CheckAction(const QueryAction& action) const {
    gCheckActionCalls.fetch_add(1);
    if (action.subject.empty() || action.object.empty()) {
        return false;
    }
    return PolicyHasRule("allow", action.subject, action.object);
}

bool Permwell::IsBoundToUser(const std::string& fqn, uid_t uid) const {
    if (fqn.empty()) {
        return false;
    }
    return PolicyHasRule("bind", fqn, std::to_string(uid));
}

namespace testing {

void SetPolicyFile(const std::string& path) {
    std::unique_lock<std::shared_mutex> lock(gCacheMutex);
    gCache.path = path;
    gCache.valid = false;
}

void ResetCounters() {
    gCheckActionCalls.store(0);
    gPolicyReads.store(0);
    gPolicyLookups.store(0);
}

unsigned CheckActionCount() {
    return gCheckActionCalls.load();
}

unsigned PolicyReadCount() {
    return gPolicyReads.load();
}

unsigned PolicyLookupCount() {
    return gPolicyLookups.load();
}

bool WaitUntilPolicyChangesSeen() {
    return PolicyWatch::Instance().Drain();
}

}  // namespace testing
}  // namespace permwell_if
