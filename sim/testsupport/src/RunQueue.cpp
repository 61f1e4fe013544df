#include "lumo_test/RunQueue.h"

#include <dirent.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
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

RunQueueLooks::RunQueueLooks(pid_t pid)
    : mPid(pid), mLooking("queueLooks", std::chrono::milliseconds(20), [this] { LookOnce(); }) {}

void RunQueueLooks::LookOnce() {
    const std::string tasks = "/proc/" + std::to_string(mPid) + "/task";
    std::vector<std::pair<pid_t, long long>> seen;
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
                seen.emplace_back(static_cast<pid_t>(std::atoi(task->d_name)), queued);
            }
        }
        closedir(dir);
    }
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& [tid, queued] : seen) {
        mLooks[tid].push_back(Look{now, queued});
    }
}

std::chrono::milliseconds RunQueueLooks::LongestWaitWithin(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::chrono::nanoseconds longest{0};
    for (const auto& [tid, looks] : mLooks) {
        // The last look at or before `from`, else the first; the first at or
        // after `to`, else the last.
        auto first = std::upper_bound(looks.begin(), looks.end(), from,
                                      [](Clock::time_point at, const Look& look) { return at < look.at; });
        if (first != looks.begin()) {
            --first;
        }
        auto last = std::lower_bound(looks.begin(), looks.end(), to,
                                     [](const Look& look, Clock::time_point at) { return look.at < at; });
        if (last == looks.end()) {
            --last;
        }
        if (last <= first) {
            continue;
        }
        const std::chrono::nanoseconds waited{last->queuedNs - first->queuedNs};
        if (2 * waited >= last->at - first->at) {
            longest = std::max(longest, waited);
        }
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

}  // namespace lumo_test
