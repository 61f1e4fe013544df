#ifndef LUMO_TEST_RUNQUEUE_H
#define LUMO_TEST_RUNQUEUE_H

// How long the machine kept another process's threads from a processor:
// ready to run, they waited on a run queue. A test whose program missed a
// time limit asks it whether the program was starved meanwhile, and makes
// its scene again instead of judging it.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumo_test {

// Calls `look` on a thread of its own (named `name`), at once and then
// every `period`, until Stop(), which makes one last call after the
// thread's. An owner whose `look` reads its members declares this last.
class EveryPeriod {
public:
    EveryPeriod(const std::string& name, std::chrono::milliseconds period, std::function<void()> look);
    ~EveryPeriod();
    EveryPeriod(const EveryPeriod&) = delete;
    EveryPeriod& operator=(const EveryPeriod&) = delete;

    void Stop();

private:
    const std::chrono::milliseconds mPeriod;
    const std::function<void()> mLook;
    std::mutex mMutex;
    std::condition_variable mWake;
    bool mStop = false;
    std::thread mThread;
};

class RunQueueLooks {
public:
    using Clock = std::chrono::system_clock;  // the clock of the logs' time stamps

    // Looks at every thread of `pid` every 20 ms, by a thread of its own,
    // until Stop().
    // `amidLook`, when given, is called inside each look on either side of
    // the threads' figures, between the whole process's two reads: a test
    // holds the looking thread there (the caller's, in the last look that
    // Stop() makes).
    explicit RunQueueLooks(pid_t pid, std::function<void()> amidLook = nullptr);

    void Stop() { mLooking.Stop(); }

    // What one thread of the process did between `from` and `to`, measured
    // from its last look read by `from` (its first look, for a thread
    // started later) to its first look begun at or after `to` (its last one,
    // for a thread that ended before).
    struct Stretch {
        std::chrono::milliseconds span{0};    // between those looks
        std::chrono::milliseconds queued{0};  // waiting for a processor
        std::chrono::milliseconds ran{0};     // on a processor
        // The machine kept it from a processor for at least half the span,
        // and for at least twice as long as it ran: a thread busy by itself
        // loses its turn on any shared machine, and looks far apart (this
        // thread starved too) stretch the span, not the wait.
        bool Starved() const { return span.count() > 0 && 2 * queued >= span && queued >= 2 * ran; }
        // Of the span, the part outside `from`..`to`: the looks lie 20 ms
        // apart, farther when the looking thread is starved too, and the
        // thread may have waited all of it.
        std::chrono::milliseconds beyond{0};
        // How long, within `from`..`to` itself, the thread waited for a
        // processor. The kernel counts a wait when the thread gets its turn:
        // one that ended within the stretch counts whole, so the figure may
        // hold up to one turn's wait from just before `from`.
        std::chrono::milliseconds QueuedWithin() const {
            return queued > beyond ? queued - beyond : std::chrono::milliseconds(0);
        }
    };
    Stretch Of(pid_t tid, Clock::time_point from, Clock::time_point to) const;

    // Whether a look began at or after `at` (of any thread): its figures
    // were all read after `at`, so a stretch that ends there is then
    // measured whole.
    bool LookedAtOrAfter(Clock::time_point at) const;

    // A time bound missed by `miss` on a piece of work whose threads, the
    // stretches of `path`, carried it out in turn (one worked while the
    // others slept, waiting for it): every moment one of them waited for a
    // processor held the work up by as much. When that adds up to the miss
    // or more, the machine took at least as long from the work as the
    // bound was missed by, and the miss shows nothing of the code; less,
    // and the code itself took too long. Unlike Starved(), it also excuses
    // a thread that sleeps most of its stretch (retry delays, a time-out)
    // and loses its turn only when it wakes.
    // What the process's other threads ran meanwhile (`othersRan`, see
    // OthersRan()) counts against the excuse: the program's own threads
    // may have made the wait, as a fault that keeps threads busy would.
    // The excuse holds for work that sleeps or waits; a wait that spins
    // until a time looks like work held up, and is judged only by the
    // re-runs' deadline.
    static bool QueuedForTheMiss(std::chrono::milliseconds miss, std::chrono::milliseconds othersRan,
                                 std::initializer_list<Stretch> path);
    // The processor time that the process's threads other than `path` and
    // the looking thread took between `from` and `to`, the threads that
    // ended meanwhile too (to the clock tick).
    std::chrono::milliseconds OthersRan(Clock::time_point from, Clock::time_point to,
                                        std::initializer_list<pid_t> path) const;

private:
    struct Look {
        Clock::time_point at;     // once the figures were read
        Clock::time_point begun;  // before they were read
        long long ranNs;
        long long queuedNs;
    };
    // The whole process's figures, kept as those of threads no process has:
    // read after its threads' figures, and read before them.
    static constexpr pid_t kWholeProcess = 0;
    static constexpr pid_t kWholeProcessBefore = -1;
    void LookOnce();
    // The looks a stretch is measured between, of one thread; none when
    // there are not two.
    static std::pair<const Look*, const Look*> Bounds(const std::vector<Look>& looks, Clock::time_point from,
                                                      Clock::time_point to);
    Stretch OfLocked(pid_t tid, Clock::time_point from, Clock::time_point to) const;

    const pid_t mPid;
    const std::function<void()> mAmidLook;
    mutable std::mutex mMutex;
    std::map<pid_t, std::vector<Look>> mLooks;  // by thread
    Clock::time_point mLastLookBegun;
    pid_t mLooker = 0;  // the looking thread, of this process when it looks at itself
    EveryPeriod mLooking;  // last: it looks at the members above
};

}  // namespace lumo_test

#endif
