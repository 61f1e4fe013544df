#include "corvane/JobManager.h"
#include "corvane/CallbackGate.h"


#include "lumo_logging/LUMOLogging.h"

#include <algorithm>

namespace corvane {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

unsigned int CountOf(std::size_t size) {
    return static_cast<unsigned int>(size);
}

}  // namespace

JobManager::JobManager() {
    mProcessingThread = std::thread(&JobManager::ProcessJobList, this);
}

JobManager::~JobManager() {
    // The owner stops processing before its own part goes; this only keeps
    // a forgotten stop from ending the process.
    StopProcessingJobs();
}

unsigned int JobManager::GenerateRequestId() {
    const unsigned int id = mRequestIds.GetNewId();
    mLastRequestId.store(id);
    return id;
}

void JobManager::InsertJob(std::shared_ptr<CorvServiceControllerJob> job) {
    job->RestartDeadline();
    InsertJobWithoutTimeStampUpdate(std::move(job));
}

void JobManager::InsertJobWithoutTimeStampUpdate(std::shared_ptr<CorvServiceControllerJob> job) {
    if (!mRunning.load()) {
        return;
    }
    LUMOLogging::LogDebug("JobManager::InsertJobWithoutTimeStampUpdate trying to acquire mutex");
    job->SetCalls(mCalls);
    {
        std::lock_guard<ConnectorMutex> lock(mJobListMutex);
        if (!mRunning.load()) {
            return;
        }
        // Under the job-list mutex, which orders the session status changes:
        // a callback that missed one while it had no subscription hears the
        // current status, delivered by the processing thread, which this
        // insertion wakes.
        if (job->GetRequestType() == CorvServiceControllerJob::kSubscribeState &&
            mCalls->Subscribe(*job, mSessionStatus.load())) {
            OweSessionStatus(job->GetCallback());
        }
        job->SetRequestId(GenerateRequestId());
        mJobList.push_back(std::move(job));
        ++mWakeUps;
        LUMOLogging::LogDebug(LUMOLogEntry("JobManager::InsertJob jobs ")
                              << CountOf(mJobList.size()) << " id " << mLastRequestId.load());
    }
    mCondition.notify_all();
}

std::shared_ptr<CorvServiceControllerJob> JobManager::GetJob(unsigned int requestId) {
    std::lock_guard<ConnectorMutex> lock(mJobListMutex);
    for (const auto& job : mJobList) {
        if (job->GetRequestId() == requestId) {
            LUMOLogging::LogDebug(LUMOLogEntry("JobManager::GetJob found id ") << requestId);
            return job;
        }
    }
    LUMOLogging::LogDebug(LUMOLogEntry("JobManager::GetJob NOT found id ") << requestId);
    return nullptr;
}

JobManager::JobList::iterator JobManager::DropJob(JobList::iterator position) {
    mRequestIds.ReleaseId((*position)->GetRequestId());
    return mJobList.erase(position);
}

void JobManager::EraseJobById(unsigned int requestId) {
    std::lock_guard<ConnectorMutex> lock(mJobListMutex);
    LUMOLogging::LogDebug(LUMOLogEntry("JobManager::EraseJobById ") << requestId);
    const auto found = std::find_if(mJobList.begin(), mJobList.end(),
                                    [requestId](const auto& job) { return job->GetRequestId() == requestId; });
    if (found != mJobList.end()) {
        DropJob(found);
    }
}

void JobManager::EraseJobByOperationtypeId(const std::string& operationTypeId, unsigned int requestId) {
    std::lock_guard<ConnectorMutex> lock(mJobListMutex);
    LUMOLogging::LogDebug(LUMOLogEntry("JobManager::EraseJobByOperationtypeId id ")
                          << requestId << " jobs " << CountOf(mJobList.size()) << " " << operationTypeId);
    const auto found = std::find_if(mJobList.begin(), mJobList.end(), [&](const auto& job) {
        return job->GetRequestId() == requestId && job->GetOperationTypeId() == operationTypeId;
    });
    if (found != mJobList.end()) {
        DropJob(found);
    }
    LUMOLogging::LogDebug(LUMOLogEntry("JobManager::EraseJobByOperationtypeId leaving jobs ")
                          << CountOf(mJobList.size()));
}

void JobManager::SetJobToWaiting(std::shared_ptr<CorvServiceControllerJob> job) {
    // Under the job-list mutex, which a loss holds while it sets every job
    // back: a loss between the test and the mark would leave the job taken
    // as sent on a link that is gone, never to be sent again.
    std::lock_guard<ConnectorMutex> lock(mJobListMutex);
    if (GetConnectionStatus() == kConnected) {
        job->SetJobState(CorvJob::kWaiting);
    }
}

JobManager::CurrentConnectionStatus JobManager::GetConnectionStatus() const {
    return mCalls->CurrentLink().connected ? kConnected : kNotConnected;
}

bool JobManager::IsDue(const CorvServiceControllerJob& job) {
    return job.GetRequestType() == CorvServiceControllerJob::kGetInvocationUrl &&
           (job.IsAnswered() || job.HasTheJobExpired());
}

bool JobManager::NextDeadline(Clock::time_point& deadline) const {
    bool found = false;
    for (const auto& job : mJobList) {
        if (job->GetRequestType() != CorvServiceControllerJob::kGetInvocationUrl) {
            continue;
        }
        const Clock::time_point candidate = job->GetDeadline();
        if (!found || candidate < deadline) {
            deadline = candidate;
            found = true;
        }
    }
    return found;
}

bool JobManager::JobsToProcess() {
    if (!mRunning.load()) {
        return true;
    }
    LUMOLogging::LogDebug(LUMOLogEntry("JobManager::JobsToProcess ") << CountOf(mJobList.size()));
    for (const auto& job : mJobList) {
        if (job->GetJobState() == CorvJob::kEntry || IsDue(*job)) {
            LUMOLogging::LogDebug(LUMOLogEntry("JobManager::JobsToProcess found id ") << job->GetRequestId());
            return true;
        }
    }
    return false;
}

void JobManager::WaitForJobs(std::unique_lock<ConnectorMutex>& lock) {
    while (!JobsToProcess()) {
        Clock::time_point deadline;
        if (NextDeadline(deadline)) {
            mCondition.wait_until(lock, deadline);
        } else {
            mCondition.wait(lock);
        }
    }
}

JobManager::Work JobManager::CollectWork() {
    Work work;
    for (auto it = mJobList.begin(); it != mJobList.end() && mRunning.load();) {
        const std::shared_ptr<CorvServiceControllerJob> job = *it;
        if (IsDue(*job)) {
            // Sent or not: a request without an answer by its deadline gets
            // the time-out answer now, and a late answer finds no job. That
            // holds also for a deadline that passed while it was being sent;
            // a request the sender refused has had its answer already.
            if (!job->IsAnswered()) {
                work.expired.push_back(job);
            }
            it = DropJob(it);
            continue;
        }
        if (job->GetJobState() == CorvJob::kEntry && GetConnectionStatus() == kConnected) {
            // Taken as sent before the write: a connection loss from here on
            // sets it back to its entry state, so that it is sent again on
            // the next connection, whenever the write itself ends.
            job->SetJobState(CorvJob::kWaiting);
            work.send.push_back(job);
        }
        ++it;
    }
    return work;
}

void JobManager::DoWork(const Work& work) {
    // Time-outs first: they are due now, and a send may take a while.
    for (const auto& job : work.expired) {
        ProcessExpiredJob(job);
    }
    for (const auto& job : work.send) {
        if (!mRunning.load()) {
            return;
        }
        ProcessNewJob(job);
    }
}

void JobManager::ProcessJobList() {
    LUMOLogging::LogDebug("JobManager::ProcessJobList started");
    mProcessingActive.store(true);
    for (;;) {
        if (!mRunning.load()) {
            LUMOLogging::LogDebug("JobManager::ProcessJobList ended");
            mProcessingActive.store(false);
            return;
        }
        LUMOLogging::LogDebug("JobManager::ProcessJobList, wait jobs");
        std::unique_lock<ConnectorMutex> lock(mJobListMutex);
        WaitForJobs(lock);
        LUMOLogging::LogDebug("JobManager::ProcessJobList, wait jobs exit");
        if (mRunning.load()) {
            LUMOLogging::LogDebug("JobManager::ProcessJobList processing");
            const Work work = CollectWork();
            const std::uint64_t wakeUps = mWakeUps.load();
            // Answers, callbacks and writes to the daemon run with the job
            // list unlocked: a callback may wait for a lock of the program
            // that a thread holds while it calls in here, and a daemon that
            // stops reading must not hold the callers.
            lock.unlock();
            // A session status owed to a new subscriber, before its request
            // goes out.
            DeliverToSubscribers(Deliveries());
            DoWork(work);
            lock.lock();
            LUMOLogging::LogDebug("JobManager::ProcessJobList in 1 second wait");
            Clock::time_point until = Clock::now() + std::chrono::seconds(1);
            Clock::time_point deadline;
            if (NextDeadline(deadline) && deadline < until) {
                until = deadline;
            }
            // A wake-up that came while the list was unlocked counts too.
            mCondition.wait_until(lock, until, [&] { return !mRunning.load() || mWakeUps.load() != wakeUps; });
        }
    }
}

void JobManager::EndRunning() {
    mRunning.store(false);
}

void JobManager::StopProcessingJobs() {
    mRunning.store(false);
    std::thread running;
    {
        // One caller joins, with no lock held; another waits until it has.
        std::unique_lock<ConnectorMutex> joinLock(mJoinMutex);
        if (!mProcessingThread.joinable()) {
            mJoinDone.wait(joinLock, [this] { return !mJoining; });
            return;
        }
        running = std::move(mProcessingThread);
        mJoining = true;
    }
    LUMOLogging::LogDebug("JobManager::Stop(), stop processing of jobs");
    {
        // A processing thread between its test of running and its wait
        // holds the mutex, so it either sees the change or gets the wake-up.
        std::lock_guard<ConnectorMutex> lock(mJobListMutex);
        ++mWakeUps;
    }
    mCondition.notify_all();
    JoinDeliveringThread(running, "job manager's processing thread");
    {
        std::lock_guard<ConnectorMutex> joinLock(mJoinMutex);
        mJoining = false;
    }
    mJoinDone.notify_all();
    LUMOLogging::LogDebug("JobManager::Stop(), processing of jobs has been stopped");
}

void JobManager::ConnectionStatus(CurrentConnectionStatus status, ConnectionStatusLock /*lock*/,
                                  std::optional<std::uint64_t> lost) {
    Deliveries deliveries;
    {
        // The reset walks the job list, so the job-list mutex comes first. A
        // connection coming up touches no job: its caller holds the
        // connection-state mutex, which comes after the job-list mutex.
        std::unique_lock<ConnectorMutex> jobLock(mJobListMutex, std::defer_lock);
        if (status != kConnected) {
            jobLock.lock();
        }
        std::lock_guard<ConnectorMutex> statusLock(mStatusMutex);
        // The link changes whole (its generation and whether it is
        // connected, in one step), before anybody is told and, for a loss,
        // before its reports are put: a reader takes the old link or the new
        // one, so what is read on the lost link is dropped from here on (the
        // report of a loss is not).
        const CurrentConnectionStatus old = GetConnectionStatus();
        if (!mCalls->SetLink(status == kConnected, lost)) {
            return;
        }
        LUMOLogging::LogDebug(LUMOLogEntry("JobManager::ConnectionStatus: new ")
                              << static_cast<unsigned int>(status) << " old " << static_cast<unsigned int>(old));
        if (mLinkChanged) {
            mLinkChanged();
        }
        if (status != kConnected) {
            deliveries = SetJobsToEntryStateAndSendCb();
        }
        ++mWakeUps;
    }
    mCondition.notify_all();
    // The subscribers hear of a loss once no lock of this object is held. A
    // connection coming up reports nothing, and its caller holds a lock the
    // delivery's look-ups may not be taken under; a report another thread
    // put is delivered by that thread.
    if (status != kConnected) {
        DeliverToSubscribers(deliveries);
    }
}

void JobManager::EndBlockingJobWaits() {
    std::lock_guard<ConnectorMutex> lock(mJobListMutex);
    for (const auto& job : mJobList) {
        if (job->GetRequestType() == CorvServiceControllerJob::kGetInvocationUrl && job->GetCallback() == nullptr) {
            job->EndWait();
        }
    }
}

void JobManager::WakeProcessing() {
    {
        std::lock_guard<ConnectorMutex> lock(mJobListMutex);
        ++mWakeUps;
    }
    mCondition.notify_all();
}

JobManager::Deliveries JobManager::SetJobsToEntryStateAndSendCb() {
    Deliveries deliveries;
    for (const auto& job : mJobList) {
        if (job->GetRequestType() == CorvServiceControllerJob::kSubscribeState) {
            job->PutLoss();
            deliveries.disconnected.push_back(job);
        }
        job->SetJobState(CorvJob::kEntry);
    }
    mOrnalConnectionState.store(false);
    CollectSessionStatus(false);
    LUMOLogging::LogDebug(LUMOLogEntry("JobManager::ConnectionStatus: cbs sent ") << 0);
    return deliveries;
}

void JobManager::CollectSessionStatus(bool up) {
    mSessionStatus.store(up ? kSCSessionConnected : kSCSessionNotConnected);
    // Before the report: a session status call decided from here on tells
    // this one or none.
    mCalls->SetSessionStatus(mSessionStatus.load());
    SessionReport report;
    report.status = mSessionStatus.load();
    for (const auto& job : mJobList) {
        CorvServiceControllerCallbackIf* callback = job->GetCallback();
        if (job->GetRequestType() != CorvServiceControllerJob::kSubscribeState || callback == nullptr) {
            continue;
        }
        if (std::find(report.callbacks.begin(), report.callbacks.end(), callback) == report.callbacks.end()) {
            report.callbacks.push_back(callback);
        }
    }
    mSessionReports.Put(std::move(report));
}

void JobManager::DeliverToSubscribers(const Deliveries& deliveries) {
    for (const auto& job : deliveries.disconnected) {
        job->DeliverConnectionStates();
    }
    // Only the newest status pending is delivered, also when it was made
    // while an older one was being delivered on another thread.
    // Each callback is looked up again right before its call (an earlier
    // subscriber's call may have taken long): one left without a
    // subscription is not called, as the program may have freed it once
    // UnsubscribeState returned; one subscribed again with another
    // subscription is called, or it would keep the older status.
    // The look-up and the start of the call are one step against an
    // unsubscribe, which waits for a call that has started.
    mSessionReports.Drain([this](const SessionReport& report) {
        for (CorvServiceControllerCallbackIf* callback : report.callbacks) {
            mCalls->CallSessionStatus(callback, report.status,
                                      [&] { CallbackGate::SCSessionStatus(callback, report.status); });
        }
    });
}

void JobManager::OweSessionStatus(CorvServiceControllerCallbackIf* callback) {
    const SCSessionStatus current = mSessionStatus.load();
    mSessionReports.Change([&](std::optional<SessionReport>& pending) {
        // A pending report was put at the last change: it has the current
        // status already, and its callbacks are to hear it.
        if (!pending) {
            pending = SessionReport{current, {}};
        }
        pending->status = current;
        if (std::find(pending->callbacks.begin(), pending->callbacks.end(), callback) == pending->callbacks.end()) {
            pending->callbacks.push_back(callback);
        }
    });
}

void JobManager::UpdateSCSessionStatus(bool up) {
    Deliveries deliveries;
    {
        std::lock_guard<ConnectorMutex> lock(mJobListMutex);
        CollectSessionStatus(up);
    }
    DeliverToSubscribers(deliveries);
}

void JobManager::UpdateOrnalConnectionState(bool flag, std::optional<std::uint64_t> link) {
    LUMOLogging::LogDebug(LUMOLogEntry("JobManager::UpdateOrnalConnectionState ") << (flag ? 1 : 0));
    Deliveries deliveries;
    {
        // Under the job-list mutex, so that a connection loss being reported
        // on another thread (which holds it) is not overtaken by a stale "up".
        std::lock_guard<ConnectorMutex> lock(mJobListMutex);
        // Taken whole: the next link comes up without the job-list mutex.
        const SubscriberCalls::LinkState now = mCalls->CurrentLink();
        if (link && *link != now.generation) {
            // Read on a link lost since, perhaps while the next one came up.
            LUMOLogging::LogDebug("JobManager::UpdateOrnalConnectionState read on a lost link, dropped");
            return;
        }
        // What the subscribers were told last, rather than the two flags
        // again: a flag read just before a connection loss must not leave the
        // session reported down while a later "true" on the new connection
        // looks like no change.
        const bool wasUp = mSessionStatus.load() == kSCSessionConnected;
        mOrnalConnectionState.store(flag);
        if (now.connected) {
            if (flag != wasUp) {
                CollectSessionStatus(flag);
            }
        } else if (wasUp) {
            CollectSessionStatus(false);
        }
    }
    DeliverToSubscribers(deliveries);
}

}  // namespace corvane
