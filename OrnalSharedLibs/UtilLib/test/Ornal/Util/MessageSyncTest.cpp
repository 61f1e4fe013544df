/*
 * Exercises MessageSync, whose single worker thread runs queued messages by priority: order, stop
 * and restart, throwing handlers, size reports, and the views under which other threads read what
 * messages write. Many tests first hold the worker in a message that waits for a semaphore, fill
 * the queue meanwhile, then post a permit and compare the journal that the messages write. A
 * derived fixture drives the queue to exact sizes, and the last one takes the reader-writer lock
 * through its states one by one.
 */
#include "Ornal/Util/MessageSync.h"

#include "Logging/LogCaptureTestSupport.h"
#include "lumo_test/SimProcess.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/Semaphore.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <new>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Ornal::Util::DataMessageBase;
using Ornal::Util::DataWaitMessageBase;
using Ornal::Util::MessageSync;

// What the worker did, in order, from the test's view.
class Journal {
public:
    void add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back(entry);
        m_changed.notify_all();
    }
    // Returns a copy, so a test can go through it while the worker adds more.
    std::vector<std::string> entries() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }
    // Waits for at least this many entries. A Recorded message that is run adds two, one when
    // processed and one when destroyed; a drained one adds only the second.
    bool waitForSize(std::size_t size) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [&] { return m_entries.size() >= size; });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_entries;
};

// Records its processing and its release; may hold the worker until a
// permit is posted, and may throw.
class Recorded : public DataWaitMessageBase {
public:
    // Chooses what is thrown and from which call, as the worker reports Poco exceptions with their
    // text and others without.
    enum class Throw { Nothing, PocoInProcess, OtherInProcess, PocoInDestroy };

    Recorded(Journal& journal, std::string name, Poco::Semaphore* gate = nullptr, Throw throws = Throw::Nothing,
             Poco::SharedPtr<Poco::SynchronizedObject> sync = nullptr)
        : DataWaitMessageBase(std::move(sync)), m_journal(journal), m_name(std::move(name)), m_gate(gate),
          m_throws(throws) {}

    void processData() override {
        // Written before the wait at the gate, so a test that sees this entry knows the worker has
        // taken the message off the queue and stands still in it.
        m_journal.add("process " + m_name);
        if (m_gate != nullptr) {
            m_gate->wait();
        }
        if (m_throws == Throw::PocoInProcess) {
            throw Poco::InvalidArgumentException("bad payload");
        }
        if (m_throws == Throw::OtherInProcess) {
            throw std::runtime_error("plain");
        }
    }
    void destroyData() override {
        m_journal.add("destroy " + m_name);
        // The base version runs before the throw, so a failing release still does the base class's
        // part.
        DataWaitMessageBase::destroyData();
        if (m_throws == Throw::PocoInDestroy) {
            throw Poco::IllegalStateException("late");
        }
    }

private:
    // Neither the journal nor the gate is owned; both have to outlive every queued message.
    Journal& m_journal;
    std::string m_name;
    Poco::Semaphore* m_gate;
    Throw m_throws;
};

Poco::AutoPtr<DataMessageBase> message(Journal& journal, const std::string& name, Poco::Semaphore* gate = nullptr,
                                       Recorded::Throw throws = Recorded::Throw::Nothing) {
    // The AutoPtr takes over the reference that the new object starts with, so nothing has to
    // release it by hand.
    return new Recorded(journal, name, gate, throws);
}

std::vector<std::string> processed(const std::vector<std::string>& entries) {
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        // rfind with position 0 tests for a prefix; 8 is the length of "process ". "process high"
        // gives "high", and "destroy high" is skipped.
        if (entry.rfind("process ", 0) == 0) {
            names.push_back(entry.substr(8));
        }
    }
    return names;
}

class MessageSyncTest : public ::testing::Test {
protected:
    void SetUp() override { capture = &ornal_test::LogCapture::install(); }

    // Holds the worker in a first message until release() posts permits.
    void holdWorker() {
        // Needs a started worker and an empty journal. The wait for the first entry makes sure
        // that the holder is running and no longer counts as queued.
        ASSERT_TRUE(sync.enqueueDataMessage(message(journal, "holder", &gate), Ornal::Util::MESSAGE_PRIO_NORMAL));
        ASSERT_TRUE(journal.waitForSize(1));
    }

    ornal_test::LogCapture* capture = nullptr;
    Journal journal;
    // Starts without permits, so the first message at the gate blocks. The high maximum lets a
    // test post many permits ahead of the messages that use them.
    Poco::Semaphore gate{0, 100000};
    // Declared last and so destroyed first, while the journal and the gate that its messages refer
    // to still exist.
    MessageSync sync;
};

TEST_F(MessageSyncTest, MessagesRunByPriorityAndInArrivalOrderWithinOne) {
    sync.start();
    // Without a held worker, the first message to arrive would run at once, whatever its priority.
    holdWorker();
    ASSERT_TRUE(sync.enqueueDataMessage(message(journal, "normal-a"), Ornal::Util::MESSAGE_PRIO_NORMAL));
    ASSERT_TRUE(sync.enqueueDataMessage(message(journal, "high"), Ornal::Util::MESSAGE_PRIO_HIGH));
    ASSERT_TRUE(sync.enqueueDataMessage(message(journal, "medium"), Ornal::Util::MESSAGE_PRIO_MEDIUM));
    ASSERT_TRUE(sync.enqueueDataMessage(message(journal, "normal-b"), Ornal::Util::MESSAGE_PRIO_NORMAL));
    gate.set();
    // Five messages with two entries each.
    ASSERT_TRUE(journal.waitForSize(10));
    EXPECT_EQ((std::vector<std::string>{"holder", "high", "medium", "normal-a", "normal-b"}),
              processed(journal.entries()));
}

TEST_F(MessageSyncTest, NothingIsAcceptedBeforeStartOrAfterStop) {
    EXPECT_FALSE(sync.enqueueDataMessage(message(journal, "early"), Ornal::Util::MESSAGE_PRIO_NORMAL));
    EXPECT_FALSE(sync.isRunning());
    sync.start();
    EXPECT_TRUE(sync.isRunning());
    sync.stop();
    EXPECT_FALSE(sync.enqueueDataMessage(message(journal, "late"), Ornal::Util::MESSAGE_PRIO_NORMAL));
    // A refused message is neither processed nor passed to destroyData(), so a producer must not
    // count on either call.
    EXPECT_TRUE(journal.entries().empty());
}

TEST_F(MessageSyncTest, StopDrainsQueuedMessagesWithoutProcessingAndReleasesEveryWaiter) {
    sync.start();
    holdWorker();
    std::vector<std::thread> producers;
    std::atomic<int> released{0};
    std::atomic<int> enqueued{0};
    for (int i = 0; i < 4; ++i) {
        producers.emplace_back([&, i] {
            Poco::SharedPtr<Poco::SynchronizedObject> done(new Poco::SynchronizedObject);
            Poco::AutoPtr<DataMessageBase> waited(new Recorded(journal, "waiter" + std::to_string(i), nullptr,
                                                               Recorded::Throw::Nothing, done));
            // Waits only for an accepted message, as a refused one gets no destroyData() call.
            if (sync.enqueueDataMessage(waited, Ornal::Util::MESSAGE_PRIO_NORMAL)) {
                ++enqueued;
                // Poco's SynchronizedObject keeps a notification that comes before the wait, so a
                // quick release is not lost.
                done->wait();
                ++released;
            }
        });
    }
    // All four have to be in the queue before the stop, or a late one would be refused instead of
    // drained.
    while (enqueued.load() < 4) {
        std::this_thread::yield();
    }
    sync.stop();
    EXPECT_TRUE(sync.isRunning());  // messages remain
    // One permit lets the holder finish; the worker then drains the waiters, which have no gate.
    gate.set();
    for (auto& producer : producers) {
        producer.join();
    }
    EXPECT_EQ(4, released.load());
    EXPECT_EQ((std::vector<std::string>{"holder"}), processed(journal.entries()));
    EXPECT_EQ(6u, journal.entries().size());  // holder processed and destroyed, four destroyed
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The last waiter can be released a moment before the worker counts as stopped, so the state
    // is polled and not checked just once.
    while (sync.isRunning() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(sync.isRunning());
}

TEST_F(MessageSyncTest, AMessageMayStopTheWorkerFromTheWorker) {
    class Stopper : public DataMessageBase {
    public:
        explicit Stopper(MessageSync& sync) : m_sync(sync) {}
        // Runs on the worker, so a stop() that waited for the worker to end would wait for itself.
        void processData() override { m_sync.stop(); }
        MessageSync& m_sync;
    };
    sync.start();
    holdWorker();
    // The high priority puts the stop ahead of "after", whichever of the two is queued first.
    ASSERT_TRUE(sync.enqueueDataMessage(new Stopper(sync), Ornal::Util::MESSAGE_PRIO_HIGH));
    ASSERT_TRUE(sync.enqueueDataMessage(message(journal, "after"), Ornal::Util::MESSAGE_PRIO_NORMAL));
    gate.set();
    // The entries are process holder, destroy holder and destroy after; Stopper writes none of its
    // own.
    ASSERT_TRUE(journal.waitForSize(3));
    EXPECT_EQ((std::vector<std::string>{"holder"}), processed(journal.entries()));
    EXPECT_EQ("destroy after", journal.entries().back());
}

TEST_F(MessageSyncTest, AStoppedWorkerStartsAgainOnceTheOldThreadHasDrained) {
    sync.start();
    sync.start();  // already running: nothing happens
    holdWorker();
    ASSERT_TRUE(sync.enqueueDataMessage(message(journal, "queued"), Ornal::Util::MESSAGE_PRIO_NORMAL));
    sync.stop();
    // The old thread is still in its first message: the restart waits for it
    // to drain and end, and starts a thread of its own.
    std::thread restart([&] { sync.start(); });
    // Only this permit lets the old thread end. start() may block until then, so it runs on a
    // thread of its own; called here directly, it could keep this line from being reached.
    gate.set();
    restart.join();
    ASSERT_TRUE(sync.enqueueDataMessage(message(journal, "after restart"), Ornal::Util::MESSAGE_PRIO_NORMAL));
    // Two entries for the holder, one for "queued", which is drained without being run, and two
    // for the message after the restart.
    ASSERT_TRUE(journal.waitForSize(5));
    EXPECT_EQ((std::vector<std::string>{"process holder", "destroy holder", "destroy queued", "process after restart",
                                        "destroy after restart"}),
              journal.entries());
    // This time nothing is queued when the worker is stopped, and start() follows at once on the
    // same thread.
    sync.stop();
    sync.start();
    ASSERT_TRUE(sync.enqueueDataMessage(message(journal, "third run"), Ornal::Util::MESSAGE_PRIO_NORMAL));
    ASSERT_TRUE(journal.waitForSize(7));
    // Index 5 is the sixth entry, right after the five compared above.
    EXPECT_EQ("process third run", journal.entries()[5]);
}

TEST_F(MessageSyncTest, ThrowingHandlersAreLoggedAndTheWorkerGoesOn) {
    sync.start();
    ASSERT_TRUE(sync.enqueueDataMessage(message(journal, "poco", nullptr, Recorded::Throw::PocoInProcess),
                                        Ornal::Util::MESSAGE_PRIO_NORMAL));
    ASSERT_TRUE(sync.enqueueDataMessage(message(journal, "other", nullptr, Recorded::Throw::OtherInProcess),
                                        Ornal::Util::MESSAGE_PRIO_NORMAL));
    ASSERT_TRUE(sync.enqueueDataMessage(message(journal, "destroy", nullptr, Recorded::Throw::PocoInDestroy),
                                        Ornal::Util::MESSAGE_PRIO_NORMAL));
    ASSERT_TRUE(sync.enqueueDataMessage(message(journal, "fine"), Ornal::Util::MESSAGE_PRIO_NORMAL));
    // Eight entries: destroyData() is called even for a message whose processData() threw.
    ASSERT_TRUE(journal.waitForSize(8));
    EXPECT_EQ((std::vector<std::string>{"process poco", "destroy poco", "process other", "destroy other",
                                        "process destroy", "destroy destroy", "process fine", "destroy fine"}),
              journal.entries());
    // The journal says nothing about the log, so the last of the three errors is waited for in the
    // capture before they are counted.
    ASSERT_TRUE(capture->waitFor("Illegal state"));
    const auto errors = capture->linesWith("virtual void Ornal::Util::DataMessageWorker::run(): ");
    ASSERT_EQ(3u, errors.size());
    EXPECT_EQ("Error: virtual void Ornal::Util::DataMessageWorker::run(): Invalid argument: bad payload",
              errors[0].body());
    EXPECT_EQ(192, errors[0].level);
    // The text "plain" of the std::runtime_error is not part of the line; only Poco exceptions are
    // reported with their name and message.
    EXPECT_EQ("Error: virtual void Ornal::Util::DataMessageWorker::run(): unknown exception!", errors[1].body());
    EXPECT_EQ("Error: virtual void Ornal::Util::DataMessageWorker::run(): Illegal state: late", errors[2].body());
}

// Should the report of a handler's exception fail itself (no memory for the
// exception's text), what it throws is dropped with a fixed line and the
// worker goes on: a producer's later message is still processed and its
// producer released, and the view lock held while the message ran is free.
TEST_F(MessageSyncTest, AFailingErrorReportIsDroppedAndTheWorkerGoesOn) {
    using Ornal::Util::DataMessageWorker;
    // The report is shared by the whole process, so the destructor puts the former one back even
    // when an ASSERT leaves the test early.
    struct Restore {
        ~Restore() { DataMessageWorker::replaceErrorReport(previous); }
        DataMessageWorker::ErrorReport previous;
    } restore{DataMessageWorker::replaceErrorReport([](const std::string&) { throw std::bad_alloc(); })};
    sync.start();
    // Covers the three places a report can come from: a Poco exception and another one while
    // processing, and a Poco exception while destroying.
    for (const auto throws : {Recorded::Throw::PocoInProcess, Recorded::Throw::OtherInProcess,
                              Recorded::Throw::PocoInDestroy}) {
        ASSERT_TRUE(sync.enqueueDataMessage(message(journal, "thrower", nullptr, throws),
                                            Ornal::Util::MESSAGE_PRIO_NORMAL));
    }
    Poco::SharedPtr<Poco::SynchronizedObject> done(new Poco::SynchronizedObject);
    ASSERT_TRUE(sync.enqueueDataMessage(new Recorded(journal, "later", nullptr, Recorded::Throw::Nothing, done),
                                        Ornal::Util::MESSAGE_PRIO_NORMAL));
    // A wait with a deadline of 30 seconds: a worker that had ended would never release this
    // message, and the test should fail then, not hang.
    ASSERT_TRUE(done->tryWait(30000)) << "the worker ended with the failing report";
    EXPECT_EQ((std::vector<std::string>{"thrower", "thrower", "thrower", "later"}), processed(journal.entries()));
    EXPECT_TRUE(sync.isRunning());
    {
        MessageSync::SharedView view(sync);  // the worker holds its side no more
        EXPECT_TRUE(MessageSync::SharedView::held());
    }
    const auto dropped =
        capture->linesWith("virtual void Ornal::Util::DataMessageWorker::run(): the report of a handler's exception");
    ASSERT_EQ(3u, dropped.size());
    EXPECT_EQ("Error: virtual void Ornal::Util::DataMessageWorker::run(): the report of a handler's exception "
              "failed; dropped",
              dropped[0].body());
    // Work run in a message's stead on another thread is guarded alike.
    EXPECT_NO_THROW(MessageSync::runGuarded([] { throw Poco::IOException("client gone"); }));
}

TEST_F(MessageSyncTest, SixteenProducersEachSeeTheirMessagesRunInOrderOnTheWorker) {
    constexpr int kProducers = 16;
    constexpr int kEach = 200;
    struct Step : public DataWaitMessageBase {
        // Holds references to the producer's list and to the shared counter, so both have to
        // outlive the queued message.
        Step(std::vector<int>& seen, int value, Poco::Thread::TID worker, std::atomic<int>& offWorker,
             Poco::SharedPtr<Poco::SynchronizedObject> done)
            : DataWaitMessageBase(std::move(done)), m_seen(seen), m_value(value), m_worker(worker),
              m_offWorker(offWorker) {}
        void processData() override {
            if (Poco::Thread::currentTid() != m_worker) {
                ++m_offWorker;
            }
            m_seen.push_back(m_value);  // the worker is the only writer
        }
        std::vector<int>& m_seen;
        int m_value;
        Poco::Thread::TID m_worker;
        std::atomic<int>& m_offWorker;
    };
    sync.start();
    // Sized before the threads start, so the references that the messages keep to its elements
    // stay valid. Each producer has a list of its own, which keeps the order check free of the
    // others' messages.
    std::vector<std::vector<int>> seen(kProducers);
    std::atomic<int> offWorker{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            // Every fourth message is waited for; the others are posted.
            for (int i = 0; i < kEach; ++i) {
                Poco::SharedPtr<Poco::SynchronizedObject> done;
                // Waits at i = 3, 7 and so on up to 199. The last message of each producer is
                // among them, and with equal priorities the earlier ones have run by then, so the
                // lists are complete once the producers are joined.
                if (i % 4 == 3) {
                    done = new Poco::SynchronizedObject;
                }
                ASSERT_TRUE(sync.enqueueDataMessage(new Step(seen[p], i, sync.getWorkerTID(), offWorker, done),
                                                    Ornal::Util::MESSAGE_PRIO_NORMAL));
                if (done) {
                    done->wait();
                }
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    for (int p = 0; p < kProducers; ++p) {
        ASSERT_EQ(static_cast<std::size_t>(kEach), seen[p].size()) << p;
        for (int i = 0; i < kEach; ++i) {
            ASSERT_EQ(i, seen[p][i]) << p;
        }
    }
    EXPECT_EQ(0, offWorker.load());
}

// A message that writes a pair of plain values one after the other, with
// room in between for a reader to look: a reader under a view must only ever
// see both equal. The room is a short spin, not a yield: on a loaded machine
// every yield hands the core to other work for a whole time slice, and the
// worker would be slow for reasons that have nothing to do with the readers.
// It also counts the views that ended while it wrote, which must be none.
struct PairWrite : public DataWaitMessageBase {
    PairWrite(long& first, long& second, long value, const std::atomic<long>& views,
              std::atomic<int>& viewsDuringWrite, Poco::SharedPtr<Poco::SynchronizedObject> done = nullptr)
        : DataWaitMessageBase(std::move(done)), m_first(first), m_second(second), m_value(value), m_views(views),
          m_viewsDuringWrite(viewsDuringWrite) {}
    void processData() override {
        // The counter is read before and after the two writes. A reader raises it while its view
        // is still held, so a difference means that a view overlapped this message.
        const long viewsBefore = m_views.load();
        m_first = m_value;
        long spin = 0;
        for (int i = 0; i < 2000; ++i) {
            spin += m_views.load(std::memory_order_relaxed);
        }
        // Storing the sum gives the loop a result that is used.
        m_spin = spin;
        m_second = m_value;
        if (m_views.load() != viewsBefore) {
            ++m_viewsDuringWrite;
        }
    }
    long& m_first;
    long& m_second;
    long m_value;
    const std::atomic<long>& m_views;
    std::atomic<int>& m_viewsDuringWrite;
    long m_spin = 0;
};

TEST_F(MessageSyncTest, ReadersUnderAViewSeeEveryMessageWholeAndNeverStarveTheWorker) {
    constexpr int kReaders = 4;
    constexpr long kWrites = 300;
    sync.start();
    // Plain values: the view is the only thing that orders the readers
    // after the worker (TSan checks that it does).
    long first = 0;
    long second = 0;
    std::atomic<bool> writing{true};
    std::atomic<int> halfSeen{0};
    std::atomic<long> views{0};
    std::atomic<int> viewsDuringWrite{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            // Back to back, so that a view is nearly always held: the worker
            // gets its turn only because it goes before new readers.
            while (writing.load()) {
                MessageSync::SharedView view(sync);
                // held() speaks for the calling thread: it is true here and false again after the
                // loop, however many other readers hold a view.
                EXPECT_TRUE(MessageSync::SharedView::held());
                if (first != second) {
                    ++halfSeen;
                }
                // Counted before the view ends, so PairWrite can notice a reader that was in at
                // the same time.
                ++views;
            }
            EXPECT_FALSE(MessageSync::SharedView::held());
        });
    }
    for (long i = 1; i < kWrites; ++i) {
        ASSERT_TRUE(sync.enqueueDataMessage(new PairWrite(first, second, i, views, viewsDuringWrite),
                                            Ornal::Util::MESSAGE_PRIO_NORMAL));
    }
    // Only the last message is waited for; all have the same priority, so the ones before it are
    // done by then.
    Poco::SharedPtr<Poco::SynchronizedObject> done(new Poco::SynchronizedObject);
    ASSERT_TRUE(sync.enqueueDataMessage(new PairWrite(first, second, kWrites, views, viewsDuringWrite, done),
                                        Ornal::Util::MESSAGE_PRIO_NORMAL));
    // Checks without returning, so the readers are still told to stop and are joined; destroying a
    // running std::thread would end the process.
    EXPECT_TRUE(done->tryWait(60000)) << "the worker starved behind the readers";
    writing = false;
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(0, halfSeen.load());
    EXPECT_EQ(0, viewsDuringWrite.load());
    // Without a single view, the two zeros above would prove nothing.
    EXPECT_GT(views.load(), 0);
    // The plain values are read under a view here too, which orders these reads after the worker's
    // last write.
    MessageSync::SharedView view(sync);
    EXPECT_EQ(kWrites, first);
    EXPECT_EQ(kWrites, second);
}

TEST_F(MessageSyncTest, AReaderWaitsForTheWorkerWithItsViewPausedAndGetsItBack) {
    sync.start();
    long first = 0;
    long second = 0;
    // No reader counts views in this test, so the messages see a constant 0.
    const std::atomic<long> views{0};
    std::atomic<int> viewsDuringWrite{0};
    {
        MessageSync::SharedView outer(sync);
        MessageSync::SharedView inner(sync);  // nests without a second lock
        Poco::SharedPtr<Poco::SynchronizedObject> done(new Poco::SynchronizedObject);
        ASSERT_TRUE(sync.enqueueDataMessage(new PairWrite(first, second, 7, views, viewsDuringWrite, done),
                                            Ornal::Util::MESSAGE_PRIO_NORMAL));
        {
            // Gives up the whole view, both nested levels at once. Otherwise this thread would
            // wait for a message that cannot run as long as the view is held.
            MessageSync::SharedViewPause pause;
            EXPECT_FALSE(MessageSync::SharedView::held());
            EXPECT_TRUE(done->tryWait(30000)) << "the worker could not run while the view was paused";
        }
        // The end of the pause has taken the view back, so the plain values can be read again.
        EXPECT_TRUE(MessageSync::SharedView::held());
        EXPECT_EQ(7, first);
        EXPECT_EQ(7, second);
    }
    EXPECT_FALSE(MessageSync::SharedView::held());
    // A pause without a view does nothing.
    MessageSync::SharedViewPause pause;
    EXPECT_FALSE(MessageSync::SharedView::held());
}

TEST_F(MessageSyncTest, AViewTakenOnTheWorkerItselfHoldsNothing) {
    struct Viewer : public DataWaitMessageBase {
        Viewer(MessageSync& sync, std::atomic<int>& held, Poco::SharedPtr<Poco::SynchronizedObject> done)
            : DataWaitMessageBase(std::move(done)), m_sync(sync), m_held(held) {}
        void processData() override {
            // The worker has its own side of the lock while it runs a message, so taking a
            // reader's side as well would make it wait for itself.
            MessageSync::SharedView view(m_sync);
            m_held = MessageSync::SharedView::held() ? 1 : 0;
        }
        MessageSync& m_sync;
        std::atomic<int>& m_held;
    };
    sync.start();
    // -1 tells a message that never ran from one that found no view held (0).
    std::atomic<int> held{-1};
    Poco::SharedPtr<Poco::SynchronizedObject> done(new Poco::SynchronizedObject);
    ASSERT_TRUE(sync.enqueueDataMessage(new Viewer(sync, held, done), Ornal::Util::MESSAGE_PRIO_NORMAL));
    ASSERT_TRUE(done->tryWait(30000)) << "a view on the worker waited for the worker";
    EXPECT_EQ(0, held.load());
}

TEST_F(MessageSyncTest, WithoutThresholdsOnlyTheSizeLinesAtNinesAreWritten) {
    sync.start();
    holdWorker();
    for (int i = 0; i < 10000; ++i) {
        ASSERT_TRUE(sync.enqueueDataMessage(message(journal, "m"), Ornal::Util::MESSAGE_PRIO_NORMAL));
    }
    EXPECT_FALSE(sync.m_queueOverflow.load());
    const auto increased = capture->linesWith("Info: enqueueDataMessage: Message queue size increased to: ");
    // The holder is off the queue, so the size runs from 1 to 10000. A line comes at 9, 19, 29 and
    // so on up to 9999, which makes 1000.
    ASSERT_EQ(1000u, increased.size());
    EXPECT_EQ("Info: enqueueDataMessage: Message queue size increased to: 9", increased.front().body());
    EXPECT_EQ("Info: enqueueDataMessage: Message queue size increased to: 9999", increased.back().body());
    EXPECT_TRUE(capture->linesWith("doQueueSizeLog").empty());
    // One permit is enough, as the 10000 messages carry no gate.
    gate.set();
    // Two entries for the holder and two for each message, 20002 in all.
    ASSERT_TRUE(journal.waitForSize(2 + 2 * 10000));
    EXPECT_TRUE(capture->waitFor("virtual void Ornal::Util::DataMessageWorker::run(): Message queue size decreased to: 9"));
}

// Drives the queue to exact sizes: every queued message holds the worker
// until a permit is posted.
class MessageSyncFillTest : public MessageSyncTest {
protected:
    void SetUp() override {
        MessageSyncTest::SetUp();
        sync.start();
        holdWorker();
    }
    // One more message; returns the queue size after it.
    void enqueueOne() {
        // Each message gets the gate, so one permit finishes exactly one message. sent is counted
        // up before the message is queued and does not include the holder.
        ASSERT_TRUE(sync.enqueueDataMessage(message(journal, "m" + std::to_string(++sent), &gate),
                                            Ornal::Util::MESSAGE_PRIO_NORMAL));
    }
    void enqueueUntilSize(int size) {
        while (queued() < size) {
            enqueueOne();
        }
    }
    // Lets the worker finish messages until only size remain queued.
    void drainTo(int size) {
        const int finish = queued() - size;
        // Taken before the permits are posted, since the count begins to rise with the first of
        // them.
        const std::size_t processedBefore = processedCount();
        for (int i = 0; i < finish; ++i) {
            gate.set();
        }
        // The worker has then started the next one, which is off the queue.
        ASSERT_TRUE(waitProcessed(processedBefore + static_cast<std::size_t>(finish)));
    }
    // The journal counts messages that were started, the holder among them, so one is added back.
    // With 120 sent and only the holder started this gives 120 - 1 + 1 = 120. drainTo(51) then
    // posts 69 permits: the holder and m1 to m68 finish, m69 starts, and 120 - 70 + 1 = 51 remain.
    int queued() const { return sent - static_cast<int>(processedCount()) + 1; }
    std::size_t processedCount() const { return processed(journal.entries()).size(); }
    bool waitProcessed(std::size_t count) const {
        // Polls the journal instead of using waitForSize(), because only "process" entries count
        // here and the "destroy" entries lie between them.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (processedCount() < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    void TearDown() override {
        // Enough permits for every message sent and for the holder, so none of them keeps the
        // worker blocked when sync is destroyed.
        for (int i = 0; i < sent + 1; ++i) {
            gate.set();
        }
    }
    std::vector<std::string> fillLines() const {
        std::vector<std::string> bodies;
        for (const auto& line : capture->linesWith("doQueueSizeLog")) {
            bodies.push_back(line.body());
        }
        return bodies;
    }
    int sent = 0;
};

TEST_F(MessageSyncFillTest, OverflowIsSignalledOnceAtTheUpperAndClearedAtTheLowerThreshold) {
    sync.m_upperThreshold = 100;
    sync.m_lowerThreshold = 50;
    int overflows = 0;
    int recoveries = 0;
    struct Counter {
        int& count;
        void onEvent(const void*) { ++count; }
    } overflowCounter{overflows}, recoveryCounter{recoveries};
    sync.m_overflowEvent += Poco::delegate(&overflowCounter, &Counter::onEvent);
    sync.m_recoveredEvent += Poco::delegate(&recoveryCounter, &Counter::onEvent);

    // 99 is one below the upper threshold. The next message reaches 100 and raises the flag; those
    // up to 120 must not signal it again.
    enqueueUntilSize(99);
    EXPECT_FALSE(sync.m_queueOverflow.load());
    enqueueUntilSize(120);
    EXPECT_TRUE(sync.m_queueOverflow.load());
    EXPECT_EQ(1, overflows);
    // Down to 51, so that the next message makes 52 and tests the range between the two
    // thresholds, where the flag stays as it is.
    drainTo(51);
    enqueueOne();  // 52: still above the lower threshold
    EXPECT_TRUE(sync.m_queueOverflow.load());
    drainTo(49);
    EXPECT_TRUE(sync.m_queueOverflow.load());  // the size counts only on an accepted enqueue
    // Reaching the lower threshold exactly is enough to clear the flag.
    enqueueOne();  // 50
    EXPECT_FALSE(sync.m_queueOverflow.load());
    EXPECT_EQ(1, overflows);
    EXPECT_EQ(1, recoveries);
    // The counters are locals and sync belongs to the fixture, so the delegates are removed before
    // the counters go.
    sync.m_overflowEvent -= Poco::delegate(&overflowCounter, &Counter::onEvent);
    sync.m_recoveredEvent -= Poco::delegate(&recoveryCounter, &Counter::onEvent);
}

TEST_F(MessageSyncFillTest, GradedFillLevelsAreWrittenOncePerLevelChange) {
    sync.m_upperThreshold = 100;
    sync.m_fillLevelStep = 25;
    // The level is the size divided by the step in whole numbers, so a line comes at 25, 50 and
    // 75, and none for the sizes between. At 100 the error takes the place of a fourth level, and
    // 101 to 110 add nothing.
    enqueueUntilSize(110);
    EXPECT_EQ((std::vector<std::string>{
                  "Warning: doQueueSizeLog: Message queue size reaches graded fill level: 25",
                  "Warning: doQueueSizeLog: Message queue size reaches graded fill level: 50",
                  "Warning: doQueueSizeLog: Message queue size reaches graded fill level: 75",
                  "Error: doQueueSizeLog: Message queue size exceeds max upper threshold: 100",
              }),
              fillLines());
    drainTo(98);
    enqueueOne();  // 99: clears the error flag without a line
    EXPECT_EQ(4u, fillLines().size());
    drainTo(97);
    enqueueOne();  // 98: the same level is written again
    ASSERT_EQ(5u, fillLines().size());
    EXPECT_EQ("Warning: doQueueSizeLog: Message queue size reaches graded fill level: 75", fillLines().back());
    // At 11 messages the level falls back to 0, so reaching 25 afterwards is a change again and is
    // written a second time.
    drainTo(10);
    enqueueOne();  // level 0: nothing
    EXPECT_EQ(5u, fillLines().size());
    enqueueUntilSize(25);
    ASSERT_EQ(6u, fillLines().size());
    EXPECT_EQ("Warning: doQueueSizeLog: Message queue size reaches graded fill level: 25", fillLines().back());
}

TEST_F(MessageSyncFillTest, WithoutAStepTheUpperThresholdIsReportedOncePerCrossing) {
    sync.m_upperThreshold = 10;
    enqueueUntilSize(15);
    // The next message makes 6, which is below the threshold, so the later fill to 12 counts as a
    // second crossing.
    drainTo(5);
    enqueueOne();
    enqueueUntilSize(12);
    EXPECT_EQ((std::vector<std::string>{"Error: doQueueSizeLog: Message queue size exceeds max upper threshold: 10",
                                        "Error: doQueueSizeLog: Message queue size exceeds max upper threshold: 10"}),
              fillLines());
}

TEST(MessageSyncLifecycleTest, AWorkerNeverStartedIsDestroyedAtOnce) {
    auto sync = std::make_unique<MessageSync>();
    // Without a worker, the id must not match the calling thread, or code that asks whether it
    // runs on the worker would be misled.
    EXPECT_NE(Poco::Thread::currentTid(), sync->getWorkerTID());
    // Has to return although there is no thread that could be told to end.
    sync.reset();
}

// The rule that keeps readers from starving the worker, step by step: views
// are held, the writer asks, and then readers come. The writer must wait for
// every view held when it asked and for nothing else; the readers that came
// after it must wait until it has written.
struct WriterAmongViews {
    int held;
    int newcomers;
};

class WorkerViewLockTest : public ::testing::TestWithParam<WriterAmongViews> {
protected:
    // Waits for a state of the lock, with a generous deadline.
    template <class Condition>
    static bool eventually(Condition condition) {
        // Gives back whether the condition came true in time, so callers can tell a state that was
        // reached from a missed deadline.
        return lumo_test::WaitFor(condition, 30s);
    }

    Ornal::Util::WorkerViewLock lock;
};

TEST_P(WorkerViewLockTest, AWriterWaitsOnlyForTheViewsHeldWhenItAsksAndNewReadersWaitBehindIt) {
    const WriterAmongViews c = GetParam();
    // One promise per holder, so that the views can be ended one at a time.
    std::vector<std::promise<void>> letGo(c.held);
    std::vector<std::thread> holders;
    for (int h = 0; h < c.held; ++h) {
        // Each thread takes its own future along and does not touch the vector of promises
        // afterwards.
        holders.emplace_back([&, release = letGo[h].get_future()] {
            lock.lockShared();
            release.wait();
            lock.unlockShared();
        });
    }
    // Every holder has to be in before the writer asks; a late one would count as a newcomer and
    // wait behind it.
    ASSERT_TRUE(eventually([&] { return lock.state().readers == c.held; }));

    // Plain: only the lock orders the newcomers' reads after the write.
    bool written = false;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        lock.lockExclusive();
        written = true;
        // Atomic, unlike written, because the test thread reads it without holding the lock. Both
        // are set before the lock is given up.
        done = true;
        lock.unlockExclusive();
    });
    // The newcomers start only once the writer is registered as waiting, which is what puts them
    // behind it.
    ASSERT_TRUE(eventually([&] { return lock.state().writersWaiting == 1; }));

    std::atomic<int> entered{0};
    std::atomic<int> sawTheWrite{0};
    std::vector<std::thread> newcomers;
    for (int n = 0; n < c.newcomers; ++n) {
        newcomers.emplace_back([&] {
            lock.lockShared();
            ++entered;
            if (written) {
                ++sawTheWrite;
            }
            lock.unlockShared();
        });
    }
    // Ends as soon as a reader gets in, too, so a wrong order fails at once and not after the full
    // deadline.
    EXPECT_TRUE(eventually([&] { return lock.state().readersWaiting == c.newcomers || entered.load() > 0; }));
    EXPECT_EQ(0, entered.load()) << "a reader went before the writer that had asked";
    EXPECT_FALSE(done.load());

    // Each held view keeps the writer out until the last one goes.
    for (int h = 0; h < c.held; ++h) {
        // With three views held, this is checked at three, two and one remaining. The join after
        // each release makes sure that the view is really gone before the next check.
        EXPECT_FALSE(done.load()) << "the writer went in while " << c.held - h << " views were held";
        letGo[h].set_value();
        holders[h].join();
    }
    writer.join();
    for (auto& newcomer : newcomers) {
        newcomer.join();
    }
    EXPECT_TRUE(done.load());
    // Every newcomer found the write done, so none of them got in between the last holder and the
    // writer.
    EXPECT_EQ(c.newcomers, sawTheWrite.load());
    // Once all threads are through, the counts are back at zero; one left over would block a later
    // reader or writer for good.
    const auto state = lock.state();
    EXPECT_EQ(0, state.readers);
    EXPECT_EQ(0, state.readersWaiting);
    EXPECT_EQ(0, state.writersWaiting);
    EXPECT_FALSE(state.writing);
}

// Covers the smallest case, a crowd behind a single view, and several views that have to end
// before the writer may go. The generated names, such as 3Held8New, have to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(HeldAndNew, WorkerViewLockTest,
                         ::testing::Values(WriterAmongViews{1, 1}, WriterAmongViews{1, 8}, WriterAmongViews{3, 8}),
                         [](const ::testing::TestParamInfo<WriterAmongViews>& info) {
                             return std::to_string(info.param.held) + "Held" + std::to_string(info.param.newcomers) +
                                    "New";
                         });

}  // namespace
