#include "lumo_test/RunQueue.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace lumo_test {

EveryPeriod::EveryPeriod(const std::string& name, std::chrono::milliseconds period, std::function<void()> look)
    : mPeriod(period), mLook(std::move(look)), mThread([this, name] {
          pthread_setname_np(pthread_self(), name.c_str());
          std::unique_lock<std::mutex> lock(mMutex);
          while (!mStop) {
              lock.unlock();
              mLook();
              lock.lock();
              mWake.wait_for(lock, mPeriod, [this] { return mStop; });
          }
      }) {}

EveryPeriod::~EveryPeriod() {
    Stop();
}

void EveryPeriod::Stop() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStop) {
            return;
        }
        mStop = true;
    }
    mWake.notify_all();
    mThread.join();
    mLook();
}

RunQueueLooks::RunQueueLooks(pid_t pid, std::function<void()> amidLook)
    : mPid(pid),
      mAmidLook(std::move(amidLook)),
      mLooking("queueLooks", std::chrono::milliseconds(20), [this] { LookOnce(); }) {}

namespace {

// The whole process's time on a processor, its ended threads' too, in ns
// (counted in clock ticks); -1 when it cannot be read.
long long ProcessRanNs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return -1;
    }
    const std::size_t nameEnd = line.rfind(')');
    std::istringstream fields(nameEnd == std::string::npos ? std::string() : line.substr(nameEnd + 1));
    std::string skipped;
    // From the state to the major faults of the children: 11 fields.
    for (int i = 0; i < 11; ++i) {
        fields >> skipped;
    }
    long long user = 0;
    long long system = 0;
    if (!(fields >> user >> system)) {
        return -1;
    }
    static const long long kNsPerTick = 1000000000LL / sysconf(_SC_CLK_TCK);
    return (user + system) * kNsPerTick;
}

}  // namespace

void RunQueueLooks::LookOnce() {
    // The threads' figures are read between these two moments.
    const Clock::time_point begun = Clock::now();
    // The whole process's time is read before the threads' figures and
    // after them: measured from the first look's earlier read to the last
    // look's later one, it covers all that any thread's figures do.
    const long long processBefore = ProcessRanNs(mPid);
    if (mAmidLook) {
        mAmidLook();
    }
    const std::string tasks = "/proc/" + std::to_string(mPid) + "/task";
    std::vector<std::pair<pid_t, std::pair<long long, long long>>> seen;
    if (DIR* dir = opendir(tasks.c_str())) {
        while (const dirent* task = readdir(dir)) {
            if (task->d_name[0] == '.') {
                continue;
            }
            // Its time on a processor and its time waiting for one, in ns.
            std::ifstream stats(tasks + "/" + task->d_name + "/schedstat");
            long long ran = 0;
            long long queued = 0;
            if (stats >> ran >> queued) {
                seen.emplace_back(static_cast<pid_t>(std::atoi(task->d_name)), std::make_pair(ran, queued));
            }
        }
        closedir(dir);
    }
    if (mAmidLook) {
        mAmidLook();
    }
    const long long processAfter = ProcessRanNs(mPid);
    if (processBefore >= 0 && processAfter >= 0) {
        seen.emplace_back(kWholeProcessBefore, std::make_pair(processBefore, 0LL));
        seen.emplace_back(kWholeProcess, std::make_pair(processAfter, 0LL));
    }
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mMutex);
    if (mLooker == 0) {
        // The first look is the looking thread's own.
        mLooker = static_cast<pid_t>(syscall(SYS_gettid));
    }
    mLastLookBegun = begun;
    for (const auto& [tid, times] : seen) {
        mLooks[tid].push_back(Look{now, begun, times.first, times.second});
    }
}

bool RunQueueLooks::LookedAtOrAfter(Clock::time_point at) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLastLookBegun >= at;
}

RunQueueLooks::Stretch RunQueueLooks::Of(pid_t tid, Clock::time_point from, Clock::time_point to) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return OfLocked(tid, from, to);
}

std::pair<const RunQueueLooks::Look*, const RunQueueLooks::Look*> RunQueueLooks::Bounds(
    const std::vector<Look>& looks, Clock::time_point from, Clock::time_point to) {
    if (looks.empty()) {
        return {nullptr, nullptr};
    }
    // The last look read wholly before `from`, else the first; the first
    // read wholly after `to`, else the last. A look whose reading spans `to`
    // would leave out what ran after its reads and before `to`.
    auto first = std::upper_bound(looks.begin(), looks.end(), from,
                                  [](Clock::time_point at, const Look& look) { return at < look.at; });
    if (first != looks.begin()) {
        --first;
    }
    auto last = std::lower_bound(looks.begin(), looks.end(), to,
                                 [](const Look& look, Clock::time_point at) { return look.begun < at; });
    if (last == looks.end()) {
        --last;
    }
    if (last <= first) {
        return {nullptr, nullptr};
    }
    return {&*first, &*last};
}

RunQueueLooks::Stretch RunQueueLooks::OfLocked(pid_t tid, Clock::time_point from, Clock::time_point to) const {
    const auto found = mLooks.find(tid);
    if (found == mLooks.end()) {
        return {};
    }
    const auto [first, last] = Bounds(found->second, from, to);
    if (first == nullptr) {
        return {};
    }
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    Stretch stretch;
    stretch.span = duration_cast<milliseconds>(last->at - first->at);
    stretch.queued = duration_cast<milliseconds>(nanoseconds(last->queuedNs - first->queuedNs));
    stretch.ran = duration_cast<milliseconds>(nanoseconds(last->ranNs - first->ranNs));
    // The figures were read between a look's two moments: the earlier one
    // of the first look, the later one of the last bound what they cover.
    // Rounded up, so as not to count the looks' time as the stretch's.
    const auto before = first->begun < from ? from - first->begun : Clock::duration::zero();
    const auto after = last->at > to ? last->at - to : Clock::duration::zero();
    stretch.beyond = std::chrono::ceil<milliseconds>(before + after);
    return stretch;
}

std::chrono::milliseconds RunQueueLooks::OthersRan(Clock::time_point from, Clock::time_point to,
                                                   std::initializer_list<pid_t> path) const {
    std::lock_guard<std::mutex> lock(mMutex);
    // The whole process's time, which keeps what its ended threads ran,
    // less the path's threads and the looker's own. It is taken from the
    // first look's read before the threads' figures to the last look's read
    // after them, so a path thread's time, read in between, is taken off
    // only where the whole counted it (to a scheduler tick a running thread
    // may lag by).
    const auto before = mLooks.find(kWholeProcessBefore);
    const auto after = mLooks.find(kWholeProcess);
    if (before == mLooks.end() || after == mLooks.end()) {
        return std::chrono::milliseconds(0);
    }
    const Look* first = Bounds(before->second, from, to).first;
    const Look* last = Bounds(after->second, from, to).second;
    if (first == nullptr || last == nullptr) {
        return std::chrono::milliseconds(0);
    }
    std::chrono::milliseconds ran =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(last->ranNs - first->ranNs)) -
        OfLocked(mLooker, from, to).ran;
    for (const pid_t tid : path) {
        ran -= OfLocked(tid, from, to).ran;
    }
    return std::max(ran, std::chrono::milliseconds(0));
}

bool RunQueueLooks::QueuedForTheMiss(std::chrono::milliseconds miss, std::chrono::milliseconds othersRan,
                                     std::initializer_list<Stretch> path) {
    std::chrono::milliseconds queued{0};
    for (const Stretch& stretch : path) {
        queued += stretch.QueuedWithin();
    }
    return miss.count() > 0 && queued >= miss + othersRan;
}

}  // namespace lumo_test
