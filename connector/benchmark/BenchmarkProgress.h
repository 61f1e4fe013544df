#ifndef CONNECTOR_BENCHMARK_BENCHMARKPROGRESS_H
#define CONNECTOR_BENCHMARK_BENCHMARKPROGRESS_H

// What a benchmarked MQTT client has reported so far. Its callbacks count on
// their own thread; the driving thread waits for the counts it needs.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace benchmark_mqtt {

class Progress {
public:
    struct Counts {
        unsigned connected = 0;
        unsigned subscribed = 0;
        unsigned acked = 0;
        unsigned received = 0;
        unsigned failed = 0;
    };

    void Connected() { Bump(&Counts::connected); }
    void Subscribed() { Bump(&Counts::subscribed); }
    void Acked() { Bump(&Counts::acked); }
    void Received() { Bump(&Counts::received); }
    void Failed() { Bump(&Counts::failed); }

    Counts Now() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCounts;
    }

    // Waits until done(counts) holds; a client that stops answering ends the
    // benchmark rather than hanging it.
    template <typename Done>
    void Wait(Done done) {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mChanged.wait_for(lock, std::chrono::seconds(60), [&] { return done(mCounts); })) {
            std::fprintf(stderr, "timed out: acked %u received %u failed %u\n", mCounts.acked, mCounts.received,
                         mCounts.failed);
            std::exit(1);
        }
    }

private:
    void Bump(unsigned Counts::*count) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++(mCounts.*count);
        }
        mChanged.notify_all();
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    Counts mCounts;
};

}  // namespace benchmark_mqtt

#endif
