#include "Ornal/Util/MessageSync.h"

#include "DebugUtils/DebugUtils.h"
#include "Logging/Log.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>

#include <atomic>
#include <chrono>
#include <string>

namespace Ornal {
namespace Util {

namespace {

constexpr const char kRun[] = "virtual void Ornal::Util::DataMessageWorker::run()";
constexpr long kIdleWaitMs = 100;

bool endsInNine(int size) {
    return size % 10 == 9;
}

// The view lock the calling thread holds shared (one at a time), how deep its
// views nest, and the lock a worker thread holds exclusively.
thread_local WorkerViewLock* t_viewLock = nullptr;
thread_local int t_viewDepth = 0;
thread_local WorkerViewLock* t_workerLock = nullptr;

// The worker's hold on the exclusive side of its view lock for one
// message, released on every way out, so that no reader's view blocks for
// good behind a message that ended by an exception.
class ExclusiveView {
public:
    explicit ExclusiveView(WorkerViewLock& lock) : m_lock(lock) {
        m_lock.lockExclusive();
        t_workerLock = &m_lock;
    }
    ~ExclusiveView() {
        t_workerLock = nullptr;
        m_lock.unlockExclusive();
    }
    ExclusiveView(const ExclusiveView&) = delete;
    ExclusiveView& operator=(const ExclusiveView&) = delete;

private:
    WorkerViewLock& m_lock;
};

void writeErrorLine(const std::string& what) {
    ORNAL_LOG_ERROR(kRun << ": " << what);
}

std::atomic<DataMessageWorker::ErrorReport> g_errorReport{&writeErrorLine};

}  // namespace

void WorkerViewLock::lockShared() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_writing || m_writersWaiting > 0) {
        ++m_readersWaiting;
        m_readersMayEnter.wait(lock, [this] { return !m_writing && m_writersWaiting == 0; });
        --m_readersWaiting;
    }
    ++m_readers;
}

void WorkerViewLock::unlockShared() {
    bool writerGoes = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        writerGoes = --m_readers == 0 && m_writersWaiting > 0;
    }
    if (writerGoes) {
        m_writerMayEnter.notify_one();
    }
}

void WorkerViewLock::lockExclusive() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counted before the wait: from here on no new reader enters.
    ++m_writersWaiting;
    m_writerMayEnter.wait(lock, [this] { return m_readers == 0 && !m_writing; });
    --m_writersWaiting;
    m_writing = true;
}

void WorkerViewLock::unlockExclusive() {
    bool writerGoes = false;
    bool readersGo = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_writing = false;
        writerGoes = m_writersWaiting > 0;
        readersGo = !writerGoes && m_readersWaiting > 0;
    }
    if (writerGoes) {
        m_writerMayEnter.notify_one();
    } else if (readersGo) {
        m_readersMayEnter.notify_all();
    }
}

WorkerViewLock::State WorkerViewLock::state() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    State state;
    state.readers = m_readers;
    state.readersWaiting = m_readersWaiting;
    state.writersWaiting = m_writersWaiting;
    state.writing = m_writing;
    return state;
}

DataMessageWorker::DataMessageWorker(Poco::PriorityNotificationQueue& queue)
    : m_queue(&queue), m_isOpen(false), m_queueSize(queue.size()), m_pending(queue.size()), m_idle(false),
      m_wakeUp(false) {}

void DataMessageWorker::openQueue() {
    Poco::ScopedWriteRWLock lock(m_mutex);
    m_isOpen = true;
}

void DataMessageWorker::closeQueue() {
    Poco::ScopedWriteRWLock lock(m_mutex);
    m_isOpen = false;
}

bool DataMessageWorker::isRunning() {
    // An open queue answers without the lock: the worker asks after every
    // message, and only the closed state depends on what is still queued.
    if (m_isOpen.load()) {
        return true;
    }
    Poco::ScopedWriteRWLock lock(m_mutex);
    return m_isOpen.load() || !m_queue->empty();
}

bool DataMessageWorker::enqueueDataMessage(Poco::AutoPtr<DataMessageBase> message, MESSAGE_PRIO priority) {
    int size = 0;
    {
        // Producers share the lock: the queue serialises them itself; closing
        // and the closed-state check take it alone.
        Poco::ScopedReadRWLock lock(m_mutex);
        if (!m_isOpen.load()) {
            return false;
        }
        // Counted before it is queued, so that the worker's decrement on
        // taking it never comes first.
        size = ++m_pending;
        m_queue->enqueueNotification(message, priority);
        m_queueSize = size;
    }
    // The worker marks itself idle before it checks the queue for the last
    // time, under m_idleMutex: either it sees this message, or it is waiting
    // and gets the notification.
    if (m_idle.load()) {
        std::lock_guard<std::mutex> lock(m_idleMutex);
        m_wake.notify_one();
    }
    if (endsInNine(size)) {
        ORNAL_LOG_INFO("enqueueDataMessage" << ": Message queue size increased to: " << size);
    }
    return true;
}

namespace {

// The report of a handler's exception has failed (no memory for its text,
// say): a short fixed line instead, if even that can be written.
void reportFailedReport() noexcept {
    try {
        ORNAL_LOG_ERROR(kRun << ": the report of a handler's exception failed; dropped");
    } catch (...) {
        // Nothing more can be written here; the worker goes on all the same.
    }
}

// A handler's exception is logged and goes no further: the worker goes on.
// So does what a failing report throws: a worker whose loop ended here would
// still be taken for running, and every producer waiting for its message
// would wait for good.
template <class Step>
void guarded(Step step) {
    try {
        try {
            step();
        } catch (const Poco::Exception& e) {
            g_errorReport.load()(e.displayText());
        } catch (...) {
            g_errorReport.load()("unknown exception!");
        }
    } catch (...) {
        reportFailedReport();
    }
}

}  // namespace

DataMessageWorker::ErrorReport DataMessageWorker::replaceErrorReport(ErrorReport report) {
    return g_errorReport.exchange(report != nullptr ? report : &writeErrorLine);
}

void DataMessageWorker::handle(DataMessageBase& message) {
    if (m_isOpen.load()) {
        // Readers with a view wait until the message's changes are whole.
        ExclusiveView view(m_viewLock);
        guarded([&] { message.processData(); });
    }
    guarded([&] { message.destroyData(); });
}

void DataMessageWorker::run() {
    DebugUtils::setThreadName("DataMsgWork", "Ornal::Util::DataMessageWorker::run");
    while (isRunning()) {
        Poco::AutoPtr<Poco::Notification> current(waitForMessage());
        while (current) {
            if (auto* message = dynamic_cast<DataMessageBase*>(current.get())) {
                handle(*message);
            }
            if (!isRunning()) {
                break;
            }
            // Ready messages are drained without waiting.
            current = takeMessage();
            if (current && endsInNine(m_pending.load())) {
                ORNAL_LOG_INFO(kRun << ": Message queue size decreased to: " << m_pending.load());
            }
        }
    }
    DebugUtils::setThreadName("Suspended", "Ornal::Util::DataMessageWorker::run");
}

Poco::Notification* DataMessageWorker::takeMessage() {
    Poco::Notification* next = m_queue->dequeueNotification();
    if (next != nullptr) {
        --m_pending;
    }
    return next;
}

Poco::Notification* DataMessageWorker::waitForMessage() {
    if (Poco::Notification* next = takeMessage()) {
        return next;
    }
    // The worker's own idle wait: cheaper than the queue's, which sets up a
    // fresh event for every wait of a worker that often runs dry.
    {
        std::unique_lock<std::mutex> lock(m_idleMutex);
        m_idle = true;
        m_wake.wait_for(lock, std::chrono::milliseconds(kIdleWaitMs),
                        [this] { return m_wakeUp || !m_queue->empty(); });
        m_idle = false;
        m_wakeUp = false;
    }
    return takeMessage();
}

void DataMessageWorker::wakeUp() {
    std::lock_guard<std::mutex> lock(m_idleMutex);
    m_wakeUp = true;
    m_wake.notify_one();
}

MessageSync::MessageSync()
    : m_worker(m_messageQueue),
      m_workerThread("MessageSyncWorkerThread"),
      m_upperThresholdLogged(0),
      m_upperThreshold(0),
      m_lowerThreshold(0),
      m_fillLevelStep(0),
      m_lastFillLevel(0),
      m_queueOverflow(false) {}

MessageSync::~MessageSync() {
    stop();
    // The worker's loop ends only once the queue is empty, and the closed
    // queue accepts nothing more, so nothing is left behind after the join.
    std::lock_guard<std::mutex> lock(m_startMutex);
    if (m_threadStarted) {
        m_workerThread.join();
    }
}

void MessageSync::start() {
    std::lock_guard<std::mutex> lock(m_startMutex);
    if (m_threadStarted) {
        if (m_worker.isOpen()) {
            return;
        }
        // A stopped worker ends by itself once its queue is empty; reopened
        // before that, it would go on beside the new thread.
        m_workerThread.join();
        m_threadStarted = false;
    }
    m_worker.openQueue();
    m_workerThread.start(m_worker);
    m_threadStarted = true;
}

void MessageSync::stop() {
    m_worker.closeQueue();
    m_workerThread.wakeUp();
    // Ends the worker's idle wait at once instead of after its time-out.
    m_worker.wakeUp();
}

bool MessageSync::isRunning() {
    return m_worker.isRunning();
}

bool MessageSync::enqueueDataMessage(Poco::AutoPtr<DataMessageBase> message, MESSAGE_PRIO priority) {
    if (!m_worker.enqueueDataMessage(message, priority)) {
        return false;
    }
    checkQueueSize();
    return true;
}

MessageSync::SharedView::SharedView(MessageSync& sync) : m_lock(&sync.m_worker.viewLock()) {
    if (t_workerLock == m_lock) {
        m_lock = nullptr;
        return;
    }
    if (t_viewDepth == 0) {
        m_lock->lockShared();
        t_viewLock = m_lock;
    } else {
        // A second worker's view inside the first would hold nothing.
        poco_assert(t_viewLock == m_lock);
    }
    ++t_viewDepth;
}

MessageSync::SharedView::~SharedView() {
    if (m_lock == nullptr) {
        return;
    }
    if (--t_viewDepth == 0) {
        t_viewLock = nullptr;
        m_lock->unlockShared();
    }
}

void MessageSync::runGuarded(const std::function<void()>& step) {
    guarded(step);
}

bool MessageSync::SharedView::held() {
    return t_viewDepth > 0;
}

MessageSync::SharedViewPause::SharedViewPause() : m_lock(t_viewLock), m_depth(t_viewDepth) {
    if (m_lock != nullptr) {
        t_viewLock = nullptr;
        t_viewDepth = 0;
        m_lock->unlockShared();
    }
}

MessageSync::SharedViewPause::~SharedViewPause() {
    if (m_lock != nullptr) {
        m_lock->lockShared();
        t_viewLock = m_lock;
        t_viewDepth = m_depth;
    }
}

Poco::Thread::TID MessageSync::getWorkerTID() const {
    return m_workerThread.tid();
}

void MessageSync::checkQueueSize() {
    // Thresholds switched off and no overflow pending: nothing to check, and
    // no lock for every enqueue of a busy queue.
    if (m_upperThreshold <= 0 && !m_queueOverflow.load()) {
        return;
    }
    doQueueSizeLog();
    bool overflowed = false;
    bool recovered = false;
    {
        Poco::FastMutex::ScopedLock lock(m_thresholdMutex);
        const int32_t size = m_worker.queueSize();
        const bool overflow = m_queueOverflow.load();
        if (m_upperThreshold > 0 && !overflow && size >= m_upperThreshold) {
            m_queueOverflow = true;
            overflowed = true;
        } else if (overflow && size <= m_lowerThreshold) {
            m_queueOverflow = false;
            recovered = true;
        }
    }
    if (overflowed) {
        m_overflowEvent.notify(this);
    }
    if (recovered) {
        m_recoveredEvent.notify(this);
    }
}

void MessageSync::doQueueSizeLog() {
    const int32_t upper = m_upperThreshold;
    if (upper <= 0) {
        return;
    }
    Poco::FastMutex::ScopedLock lock(m_thresholdMutex);
    const int32_t size = m_worker.queueSize();
    const int32_t step = m_fillLevelStep;
    if (step <= 0) {
        if (size < upper) {
            m_upperThresholdLogged = 0;
        } else if (m_upperThresholdLogged == 0) {
            ORNAL_LOG_ERROR("doQueueSizeLog" << ": Message queue size exceeds max upper threshold: " << upper);
            m_upperThresholdLogged = 1;
        }
        return;
    }
    const int32_t level = (size / step) * step;
    if (level == m_lastFillLevel) {
        return;
    }
    if (level < upper) {
        if (level == 0 && m_lastFillLevel > 0) {
            m_lastFillLevel = 0;
        } else if (m_upperThresholdLogged != 0) {
            m_upperThresholdLogged = 0;
        } else {
            ORNAL_LOG_WARNING("doQueueSizeLog" << ": Message queue size reaches graded fill level: " << level);
            m_lastFillLevel = level;
        }
    } else if (m_upperThresholdLogged == 0) {
        ORNAL_LOG_ERROR("doQueueSizeLog" << ": Message queue size exceeds max upper threshold: " << upper);
        m_upperThresholdLogged = 1;
        m_lastFillLevel = level;
    }
}

}  // namespace Util
}  // namespace Ornal
