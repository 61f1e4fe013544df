// The message worker beside a bare std::mutex + std::condition_variable
// priority queue doing the same work in the same run: heap-allocated
// messages with a virtual processData, served lowest priority first and in
// arrival order within one, on one worker thread.
//
//   RoundTrip:   one producer posts a message and waits until it has run.
//   Throughput:  1, 4 or 16 producers each post batches of 100 messages and
//                wait for the last of each batch (items/s counts all).
// Built as messagesync_benchmark; run it on a Release build:
//   build/release/OrnalSharedLibs/UtilLib/messagesync_benchmark

#include "Logging/Log.h"
#include "Ornal/Util/MessageSync.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kBatch = 100;

// The work of one message, the same for both queues.
std::atomic<std::uint64_t> g_work{0};
inline void work(int value) {
    g_work.fetch_add(static_cast<std::uint64_t>(value), std::memory_order_relaxed);
}

// --- the message worker ---------------------------------------------------

class Posted : public Ornal::Util::DataMessageBase {
public:
    explicit Posted(int value) : m_value(value) {}
    void processData() override { work(m_value); }

private:
    int m_value;
};

class Waited : public Ornal::Util::DataWaitMessageBase {
public:
    Waited(int value, Poco::SharedPtr<Poco::SynchronizedObject> done)
        : DataWaitMessageBase(std::move(done)), m_value(value) {}
    void processData() override { work(m_value); }

private:
    int m_value;
};

struct WorkerFixture {
    WorkerFixture() { sync.start(); }
    Ornal::Util::MessageSync sync;
};

void postBatchToWorker(Ornal::Util::MessageSync& sync, int batch) {
    for (int i = 0; i < batch - 1; ++i) {
        sync.enqueueDataMessage(new Posted(i), Ornal::Util::MESSAGE_PRIO_NORMAL);
    }
    Poco::SharedPtr<Poco::SynchronizedObject> done(new Poco::SynchronizedObject);
    sync.enqueueDataMessage(new Waited(batch, done), Ornal::Util::MESSAGE_PRIO_NORMAL);
    done->wait();
}

// --- the bare queue -------------------------------------------------------

class BareMessage {
public:
    virtual ~BareMessage() = default;
    virtual void processData() = 0;
    virtual void destroyData() {}
};

class BarePosted : public BareMessage {
public:
    explicit BarePosted(int value) : m_value(value) {}
    void processData() override { work(m_value); }

private:
    int m_value;
};

struct Completion {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    void notify() {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        done.notify_one();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [this] { return finished; });
    }
};

class BareWaited : public BareMessage {
public:
    BareWaited(int value, std::shared_ptr<Completion> completion)
        : m_value(value), m_completion(std::move(completion)) {}
    void processData() override { work(m_value); }
    void destroyData() override { m_completion->notify(); }

private:
    int m_value;
    std::shared_ptr<Completion> m_completion;
};

class BareQueue {
public:
    BareQueue() : m_worker([this] { run(); }) {}
    ~BareQueue() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_ready.notify_one();
        m_worker.join();
    }
    void post(std::unique_ptr<BareMessage> message, int priority) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push(Entry{priority, m_sequence++, std::move(message)});
        }
        m_ready.notify_one();
    }

private:
    struct Entry {
        int priority;
        std::uint64_t sequence;
        std::unique_ptr<BareMessage> message;
        bool operator<(const Entry& other) const {
            // std::priority_queue serves the largest: lowest priority and
            // earliest arrival first.
            return priority != other.priority ? priority > other.priority : sequence > other.sequence;
        }
    };

    void run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_ready.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            if (m_queue.empty()) {
                return;
            }
            std::unique_ptr<BareMessage> message = std::move(const_cast<Entry&>(m_queue.top()).message);
            m_queue.pop();
            lock.unlock();
            message->processData();
            message->destroyData();
            message.reset();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::priority_queue<Entry> m_queue;
    std::uint64_t m_sequence = 0;
    bool m_stop = false;
    std::thread m_worker;
};

void postBatchToBare(BareQueue& queue, int batch) {
    for (int i = 0; i < batch - 1; ++i) {
        queue.post(std::make_unique<BarePosted>(i), 20);
    }
    auto completion = std::make_shared<Completion>();
    queue.post(std::make_unique<BareWaited>(batch, completion), 20);
    completion->wait();
}

// --- benchmarks -------------------------------------------------------------

// One queue per benchmark run, shared by its producer threads.
template <class Fixture>
class Shared {
public:
    static void setUp(const benchmark::State& state) {
        if (state.thread_index() == 0) {
            s_instance = std::make_unique<Fixture>();
        }
    }
    static void tearDown(const benchmark::State& state) {
        if (state.thread_index() == 0) {
            s_instance.reset();
        }
    }
    static Fixture& get() { return *s_instance; }

private:
    static inline std::unique_ptr<Fixture> s_instance;
};

void BM_MessageSync_RoundTrip(benchmark::State& state) {
    WorkerFixture fixture;
    for (auto _ : state) {
        postBatchToWorker(fixture.sync, 1);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BareQueue_RoundTrip(benchmark::State& state) {
    BareQueue queue;
    for (auto _ : state) {
        postBatchToBare(queue, 1);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_MessageSync_Throughput(benchmark::State& state) {
    for (auto _ : state) {
        postBatchToWorker(Shared<WorkerFixture>::get().sync, kBatch);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_BareQueue_Throughput(benchmark::State& state) {
    for (auto _ : state) {
        postBatchToBare(Shared<BareQueue>::get(), kBatch);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

BENCHMARK(BM_MessageSync_RoundTrip)->UseRealTime();
BENCHMARK(BM_BareQueue_RoundTrip)->UseRealTime();
BENCHMARK(BM_MessageSync_Throughput)
    ->Setup(Shared<WorkerFixture>::setUp)
    ->Teardown(Shared<WorkerFixture>::tearDown)
    ->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_BareQueue_Throughput)
    ->Setup(Shared<BareQueue>::setUp)
    ->Teardown(Shared<BareQueue>::tearDown)
    ->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// The worker writes an information line whenever its queue size ends in 9;
// "--quiet" runs it at warning level, where those lines cost one comparison.
int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::string(argv[i]) == "--quiet") {
            Logging::Log::SetLogLevel(Poco::Message::PRIO_WARNING, "benchmark");
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
