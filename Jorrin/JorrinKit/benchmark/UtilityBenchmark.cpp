// The receive buffer and the single-thread executor, each beside the least
// work that does the same job, measured in turns in one run:
//   - ReadBuffer, 10,000 small objects ("}\n{"-separated) in one block, one
//     parseJsonObjects call; baseline: cut the block at each "}\n{" by hand
//     and parse each piece with the same JSON parser. Figure: ns per object.
//   - ReadBuffer, the same stream in frames of 1000 bytes, so nearly every
//     frame ends inside an object, at 2,500, 10,000 and 40,000 objects. The
//     cost per byte must stay flat as the stream grows: a buffer that went
//     back to the start of its block on every call would grow with it.
//     Baseline: the hand cut of the whole stream. Figure: ns per byte.
//   - executor round trip: add a task and wait until it has run, beside a
//     bare mutex + condition-variable queue with one worker thread. Figure:
//     ns per round trip; and ns per task for 200,000 tasks added at once.
// Each figure is the median [min..max] of the runs; the ratio is project over
// baseline (above 1: the project is slower).
// Not run by the tests: build/<dir>/Jorrin/JorrinKit/jorrinkit_utility_benchmark [runs]
// (a build without sanitizers gives the figures that count).

#include "tolmutil/JsonFactory.h"
#include "tolmutil/JsonObject.h"
#include "tolmutil/JsonParser.h"
#include "tolmutil/JsonDocument.h"
#include "tolmutil/ReadBuffer.h"
#include "tolmutil/SingleThreadAsyncTaskExecutor.h"
#include "tolmutil/MemBuf.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <istream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Objects = std::vector<std::shared_ptr<tolmutil::JsonObject>>;

double nanosSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

std::string stream(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += (i == 0 ? "" : "\n");
        text += "{\"type\":\"data\",\"i\":" + std::to_string(i) + ",\"v\":\"abcdefgh\"}";
    }
    return text;
}

// --- ReadBuffer ------------------------------------------------------------

// Feeds text in frames of frame bytes; returns the objects delivered.
std::size_t viaReadBuffer(const std::string& text, std::size_t frame) {
    tolmutil::ReadBuffer buffer(std::max<std::size_t>(tolmutil::ReadBuffer::DEFAULT_LENGTH, text.size()));
    Objects objects;
    objects.reserve(text.size() / 16);
    for (std::size_t at = 0; at < text.size(); at += frame) {
        const std::size_t take = std::min(frame, text.size() - at);
        buffer.read(text.data() + at, take);
        buffer.parseJsonObjects(objects);
    }
    return objects.size();
}

// The least work: cut at each separator, parse each piece once and keep its
// object, as the buffer's caller does.
std::size_t byHand(const std::string& text) {
    const auto parser = tolmutil::JsonFactory::createJsonParser();
    Objects objects;
    objects.reserve(text.size() / 16);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("}\n{", start);
        end = end == std::string::npos ? text.size() : end + 1;
        tolmutil::MemBuf piece(text.data() + start, text.data() + end);
        std::istream in(&piece);
        const auto document = parser->parse(in);
        if (document->isObject()) {
            objects.push_back(document->getObject());
        }
        start = end + 1;
    }
    return objects.size();
}

// --- executors ---------------------------------------------------------------

// A bare queue of functions with one worker thread.
class BareQueue {
public:
    BareQueue() : m_worker([this] { run(); }) {}
    ~BareQueue() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_condition.notify_one();
        m_worker.join();
    }
    void add(std::function<void()> f) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_tasks.push_back(std::move(f));
        }
        m_condition.notify_one();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_condition.wait(lock, [&] { return m_stop || !m_tasks.empty(); });
            if (m_stop) {
                return;
            }
            auto f = std::move(m_tasks.front());
            m_tasks.pop_front();
            lock.unlock();
            f();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<std::function<void()>> m_tasks;
    bool m_stop = false;
    std::thread m_worker;
};

// One waiter and one signaller, reused for every round trip.
class Signal {
public:
    void set() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_set = true;
        m_condition.notify_one();
    }
    void waitAndClear() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait(lock, [&] { return m_set; });
        m_set = false;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_set = false;
};

template <typename Add>
double roundTrips(Add add, int count) {
    Signal signal;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        add([&signal] { signal.set(); });
        signal.waitAndClear();
    }
    return nanosSince(start) / count;
}

template <typename Add>
double burst(Add add, int count) {
    Signal signal;
    int ran = 0;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        add([&ran, &signal, count] {
            if (++ran == count) {
                signal.set();
            }
        });
    }
    signal.waitAndClear();
    return nanosSince(start) / count;
}

// --- report ------------------------------------------------------------------

struct Series {
    std::vector<double> project;
    std::vector<double> baseline;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void print(const char* name, const char* unit, const Series& s) {
    auto cell = [](const std::vector<double>& v) {
        char text[96];
        std::snprintf(text, sizeof text, "%.1f [%.1f..%.1f]", median(v), *std::min_element(v.begin(), v.end()),
                      *std::max_element(v.begin(), v.end()));
        return std::string(text);
    };
    std::printf("%-38s %-9s %-28s %-28s %.2f\n", name, unit, cell(s.project).c_str(), cell(s.baseline).c_str(),
                median(s.project) / median(s.baseline));
}

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "benchmark check failed: %s\n", what);
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    std::printf("Tolm utilities: project beside baseline, %d runs in turns, median [min..max], ratio project/baseline\n",
                runs);
    std::printf("%-38s %-9s %-28s %-28s %s\n", "figure", "unit", "project", "baseline", "ratio");

    const std::string block = stream(10000);
    Series oneBlock;
    for (int r = 0; r < runs; ++r) {
        auto start = Clock::now();
        check(viaReadBuffer(block, block.size()) == 10000, "one block: every object");
        oneBlock.project.push_back(nanosSince(start) / 10000);
        start = Clock::now();
        check(byHand(block) == 10000, "hand cut: every object");
        oneBlock.baseline.push_back(nanosSince(start) / 10000);
    }
    print("ReadBuffer 10,000 objects in one block", "ns/object", oneBlock);

    for (int count : {2500, 10000, 40000}) {
        const std::string text = stream(count);
        Series split;
        for (int r = 0; r < runs; ++r) {
            auto start = Clock::now();
            check(viaReadBuffer(text, 1000) == static_cast<std::size_t>(count), "split: every object");
            split.project.push_back(nanosSince(start) / text.size());
            start = Clock::now();
            check(byHand(text) == static_cast<std::size_t>(count), "hand cut: every object");
            split.baseline.push_back(nanosSince(start) / text.size());
        }
        char name[64];
        std::snprintf(name, sizeof name, "ReadBuffer %d objects, 1000-byte frames", count);
        print(name, "ns/byte", split);
    }

    tolmutil::SingleThreadAsyncTaskExecutor executor("benchmark", nullptr);
    executor.start();
    BareQueue bare;
    const auto addToExecutor = [&executor](std::function<void()> f) { executor.add(std::move(f), "bench"); };
    const auto addToBare = [&bare](std::function<void()> f) { bare.add(std::move(f)); };
    Series trips;
    Series bursts;
    for (int r = 0; r < runs; ++r) {
        trips.project.push_back(roundTrips(addToExecutor, 20000));
        trips.baseline.push_back(roundTrips(addToBare, 20000));
        bursts.project.push_back(burst(addToExecutor, 200000));
        bursts.baseline.push_back(burst(addToBare, 200000));
    }
    executor.stop();
    print("executor round trip", "ns/trip", trips);
    print("executor 200,000 tasks added at once", "ns/task", bursts);
    return 0;
}
