#include "corvane/CorvTokenImpl.h"
#include "corvane/CallbackGate.h"

#include "corvane/CorvTokenStatusMapper.h"
#include "lumo_logging/LUMOLogging.h"
#include "zoltry_socket/DaemonEndpoints.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>

namespace corvane {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;
using svnd_zeph::SvndProtocol;

namespace {
// The listener waits for the first byte of an answer without limit (the
// daemon answers when it has the answer, the jobs keep their own deadlines).
// Once an answer has begun, a daemon that sends no further byte of it for
// this long has stalled: the read fails and the link is ended and made
// again, as a lost one is, so that the jobs are sent anew.
constexpr int kReadPeriodMs = 10000;
// A write the daemon takes no byte of for a request's whole time-out ends
// the connection: no request waiting behind it could be answered in time.
constexpr int kWriteTimeoutMs = static_cast<int>(CorvTokenSocketJob::kTimeoutMs);
constexpr std::chrono::seconds kCheckerPeriod(1);
constexpr std::chrono::seconds kRetryPause(1);
}  // namespace

CorvTokenImpl::CorvTokenImpl(std::string wenk) : mWenk(std::move(wenk)), mEnabled(!mWenk.empty()) {
    if (mEnabled) {
        mConnector = std::make_shared<zoltry_socket::UnixStreamClientConnector>(zoltry_socket::endpoints::kTokenDaemon,
                                                                                kReadPeriodMs, "CorvTokenClient",
                                                                                kWriteTimeoutMs);
    }
}

CorvTokenImpl::~CorvTokenImpl() {
    // Cleared before anything is closed, so that no thread starts another
    // connection attempt or send once the current stream is gone.
    const bool started = mRunning.exchange(false);
    mStopping.store(true);
    {
        std::lock_guard<ConnectorMutex> lock(mRetryMutex);
    }
    mRetryCondition.notify_all();
    // Ends a listener stuck in the middle of a message and a sender blocked
    // writing to a daemon that reads nothing (either holds the socket mutex
    // then).
    ShutdownCurrentStream();
    {
        std::lock_guard<ConnectorMutex> lock(mJobListMutex);
        mConnectionState.store(kIdle);
    }
    mJobsCondition.notify_all();
    mCheckerCondition.notify_all();
    if (started) {
        LUMOLogging::LogDebug("CorvTokenImpl, destructor - go to wait monitoring thread");
    }
    JoinDeliveringThread(mSender, "token sender thread");
    JoinDeliveringThread(mStateChecker, "token state-checker thread");
    // A connection attempt that was under way has finished once the socket
    // mutex is ours; whatever stream it left is closed here, which also ends
    // the listener's poll.
    ShutdownCurrentStream();
    {
        std::lock_guard<ConnectorMutex> lock(mSocketMutex);
        CloseConnection();
    }
    JoinDeliveringThread(mListener, "token listener thread");
    std::lock_guard<ConnectorMutex> lock(mStreamMutex);
    mProtocol.reset();
    mStream.reset();
    mConnector.reset();
    mJobs.clear();
    mCurrentJob.reset();
}

void CorvTokenImpl::UpdateWenk(std::string wenk) {
    std::lock_guard<ConnectorMutex> lock(mSessionTokenMutex);
    mWenk = std::move(wenk);
}

bool CorvTokenImpl::IsAuthenticated() {
    const int state = mConnectionState.load();
    return state == kConnecting || state == kSent;
}

bool CorvTokenImpl::Accepts(const std::string& oid) const {
    return mEnabled && oid.size() <= kMaxOidSize;
}

CorvTokenResult CorvTokenImpl::GetToken(const std::string& oid) {
    CorvTokenResult result;
    result.status = token_status::kFailed;
    if (!Accepts(oid)) {
        return result;
    }
    const auto job = std::make_shared<CorvTokenSocketJob>();
    if (!PrepareJob(oid, SvndProtocol::eGetToken, job)) {
        return result;
    }
    LUMOLogging::LogDebug(LUMOLogEntry("CorvTokenImpl::GetToken prepared ")
                          << job->GetMessageContents().msgNumber);
    WaitForJobTobeReady(job, result);
    LUMOLogging::LogDebug(LUMOLogEntry("CorvTokenImpl::GetToken ready ") << result.status);
    return result;
}

bool CorvTokenImpl::GetToken(const std::string& oid, CorvTokenCallbackIf* callback) {
    if (!Accepts(oid)) {
        return false;
    }
    const auto job = std::make_shared<CorvTokenSocketJob>();
    job->SetCallback(callback);
    if (!PrepareJob(oid, SvndProtocol::eGetToken, job)) {
        return false;
    }
    LUMOLogging::LogDebug(LUMOLogEntry("CorvTokenImpl::GetToken prepared ")
                          << job->GetMessageContents().msgNumber);
    return true;
}

bool CorvTokenImpl::RejectToken(const std::string& oid, std::string& token) {
    if (!Accepts(oid)) {
        return false;
    }
    const auto job = std::make_shared<CorvTokenSocketJob>();
    job->GetMessageContents().token = token;
    if (!PrepareJob(oid, SvndProtocol::eRejectToken, job)) {
        return false;
    }
    LUMOLogging::LogDebug(LUMOLogEntry("CorvTokenImpl::RejectToken prepared ")
                          << job->GetMessageContents().msgNumber);
    return true;
}

PersonalizedTokenResult CorvTokenImpl::GetPersonalizedToken(const std::string& oid, const std::string& ssoId) {
    PersonalizedTokenResult result;
    result.status = personalized_token_status::kFailed;
    if (!Accepts(oid)) {
        return result;
    }
    const auto job = std::make_shared<CorvTokenSocketJob>();
    job->GetMessageContents().singleSignOnId = ssoId;
    if (!PrepareJob(oid, SvndProtocol::eGetPersonalizedToken, job)) {
        return result;
    }
    LUMOLogging::LogDebug(LUMOLogEntry("CorvTokenImpl::GetPersonalizedToken prepared ")
                          << job->GetMessageContents().msgNumber);
    WaitForPATokenReady(job, result);
    LUMOLogging::LogDebug(LUMOLogEntry("CorvTokenImpl::GetPersonalizedToken ready ") << result.status);
    return result;
}

bool CorvTokenImpl::GetPersonalizedToken(const std::string& oid, const std::string& ssoId,
                                         CorvPersonalizedTokenCallbackIf* callback) {
    if (!Accepts(oid)) {
        return false;
    }
    const auto job = std::make_shared<CorvTokenSocketJob>();
    job->SetPATokenCallback(callback);
    job->GetMessageContents().singleSignOnId = ssoId;
    if (!PrepareJob(oid, SvndProtocol::eGetPersonalizedToken, job)) {
        return false;
    }
    LUMOLogging::LogDebug(LUMOLogEntry("CorvTokenImpl::GetPersonalizedToken prepared ")
                          << job->GetMessageContents().msgNumber);
    return true;
}

bool CorvTokenImpl::RejectPersonalizedToken(const std::string& oid, const std::string& ssoId, std::string& token) {
    if (!Accepts(oid)) {
        return false;
    }
    const auto job = std::make_shared<CorvTokenSocketJob>();
    job->GetMessageContents().singleSignOnId = ssoId;
    job->GetMessageContents().token = token;
    if (!PrepareJob(oid, SvndProtocol::eRejectPersonalizedToken, job)) {
        return false;
    }
    LUMOLogging::LogDebug(LUMOLogEntry("CorvTokenImpl::RejectPersonalizedToken prepared ")
                          << job->GetMessageContents().msgNumber);
    return true;
}

bool CorvTokenImpl::PrepareJob(const std::string& oid, SvndProtocol::EMsgId messageId, const Job& job) {
    Message& message = job->GetMessageContents();
    message.msgId = messageId;
    {
        std::lock_guard<ConnectorMutex> lock(mSessionTokenMutex);
        message.wenk = mWenk;
    }
    message.operationTypeId = oid;
    // A text longer than its length prefix cannot be framed; sent anyway it
    // would leave the daemon reading a corrupt stream.
    if (!SvndProtocol::MessageFits(message)) {
        LUMOLogging::LogError("CorvTokenImpl::PrepareJob text too long for the token daemon, request refused");
        return false;
    }
    {
        std::lock_guard<ConnectorMutex> lock(mJobListMutex);
        const unsigned short number = mRequestIds.GetNewId();
        if (number == 0) {
            LUMOLogging::LogError("CorvTokenImpl::PrepareJob no free message number, request refused");
            return false;
        }
        if (!mRunning.load() && !mStopping.load()) {
            StartThreads();
        }
        message.msgNumber = number;
        job->SetTimeStampToCurrentTime();
        LUMOLogging::LogDebug(LUMOLogEntry("CorvTokenImpl::PrepareJob adding job ") << number);
        mJobs.push_back(job);
    }
    mJobsCondition.notify_all();
    return true;
}

void CorvTokenImpl::StartThreads() {
    mRunning.store(true);
    mConnectionState.store(kConnecting);
    mSender = std::thread(&CorvTokenImpl::SocketSender, this);
    mStateChecker = std::thread(&CorvTokenImpl::SocketStateChecker, this);
    mListener = std::thread(&CorvTokenImpl::SocketListener, this);
}

void CorvTokenImpl::SocketSender() {
    LUMOLogging::LogDebug("CorvTokenImpl::SocketSender started");
    bool reopen = false;
    while (mRunning.load()) {
        if (!SocketIsOpen(reopen)) {
            continue;
        }
        Job job;
        Message message;
        {
            std::unique_lock<ConnectorMutex> lock(mJobListMutex);
            mJobsCondition.wait(lock, [this] { return JobAvailableOrProcessingHasToEnd(); });
            if (!mJobAvailable) {
                continue;
            }
            job = mCurrentJob;
            // A copy: the job's own message changes under the job-list
            // mutex when the job expires or is answered.
            message = job->GetMessageContents();
        }
        // Written with the job list unlocked: a daemon that stops reading
        // holds this thread for up to the write time-out, but no caller
        // queuing a request and no expiry of a job waits for it.
        if (SendJobMessage(job, message)) {
            reopen = false;
        } else {
            std::lock_guard<ConnectorMutex> lock(mJobListMutex);
            RequeueUnfinishedJobs();
            reopen = true;
        }
    }
    LUMOLogging::LogDebug("CorvTokenImpl::SocketSender stopped");
}

bool CorvTokenImpl::JobAvailableOrProcessingHasToEnd() {
    mJobAvailable = false;
    if (!mRunning.load()) {
        return true;
    }
    const auto next = std::find_if(mJobs.begin(), mJobs.end(), [](const Job& job) {
        return job->GetJobState() == CorvJob::kEntry && !job->IsReady();
    });
    if (next == mJobs.end()) {
        return false;
    }
    mJobAvailable = true;
    mCurrentJob = *next;
    return true;
}

bool CorvTokenImpl::SendJobMessage(const Job& job, const Message& message) {
    // Only this thread sends, so the job is still in its entry state. The
    // socket mutex keeps the listener's failure path, which requeues every
    // unfinished job, from running between the send and the state change.
    std::lock_guard<ConnectorMutex> socketLock(mSocketMutex);
    const auto protocol = CurrentProtocol();
    if (!mRunning.load() || !protocol || protocol->SendTokenReqResp(message) != 0) {
        LUMOLogging::LogDebug(LUMOLogEntry("CorvTokenImpl::SendJobMessage fails ") << message.msgNumber);
        mConnectionState.store(kConnecting);
        return false;
    }
    LUMOLogging::LogDebug(LUMOLogEntry("CorvTokenImpl::SendJobMessage success ") << message.msgNumber);
    job->SetJobState(CorvJob::kWaiting);
    mConnectionState.store(kSent);
    return true;
}

bool CorvTokenImpl::SocketIsOpen(bool force) {
    std::lock_guard<ConnectorMutex> lock(mSocketMutex);
    if (!mRunning.load()) {
        return false;
    }
    if (mConnectionState.load() == kSent) {
        return true;
    }
    if (!force) {
        const auto stream = CurrentStream();
        if (stream && stream->IsOpen()) {
            return true;
        }
    }
    LUMOLogging::LogDebug("CorvTokenImpl::SocketIsOpen calling SocketOpenRetry");
    return SocketOpenRetry();
}

bool CorvTokenImpl::SocketOpenRetry() {
    // A daemon that accepts and then closes before it answered anything
    // would otherwise be connected to again at once, without end.
    if (!mConnectionAnswered.exchange(true)) {
        LUMOLogging::LogDebug("CorvTokenImpl::SocketOpenRetry the last connection ended unanswered, pausing");
        RetryPause();
    }
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        if (!mRunning.load()) {
            return false;
        }
        LUMOLogging::LogDebug("CorvTokenImpl::SocketOpenRetry trying to close and open the socket");
        CloseConnection();
        if (OpenConnection()) {
            LUMOLogging::LogDebug("CorvTokenImpl::SocketOpenRetry socket reopened");
            mJobsCondition.notify_all();
            return true;
        }
        RetryPause();
    }
    return false;
}

void CorvTokenImpl::RetryPause() {
    std::unique_lock<ConnectorMutex> lock(mRetryMutex);
    mRetryCondition.wait_until(lock, std::chrono::steady_clock::now() + kRetryPause,
                               [this] { return !mRunning.load(); });
}

bool CorvTokenImpl::OpenConnection() {
    std::lock_guard<ConnectorMutex> pollLock(mPollMutex);
    const auto stream = mConnector ? mConnector->EstablishConnection() : nullptr;
    {
        std::lock_guard<ConnectorMutex> lock(mStreamMutex);
        mStream = stream;
        mProtocol = stream ? std::make_shared<SvndProtocol>(stream) : nullptr;
    }
    if (!stream) {
        CloseConnection();
        return false;
    }
    mConnectionAnswered.store(false);
    return true;
}

void CorvTokenImpl::CloseConnection() {
    std::lock_guard<ConnectorMutex> lock(mStreamMutex);
    if (mStream) {
        mStream->Disconnect();
    }
    mProtocol.reset();
}

void CorvTokenImpl::ShutdownCurrentStream() {
    // Wakes a read, poll or write in progress on another thread without
    // closing the descriptor under it; it is closed once that thread has let
    // go of the socket mutex.
    std::lock_guard<ConnectorMutex> lock(mStreamMutex);
    if (mStream) {
        const int fd = mStream->GetSocketHandle();
        if (fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
}

std::shared_ptr<zoltry_socket::StreamCommunicatorIf> CorvTokenImpl::CurrentStream() {
    std::lock_guard<ConnectorMutex> lock(mStreamMutex);
    return mStream;
}

std::shared_ptr<SvndProtocol> CorvTokenImpl::CurrentProtocol() {
    std::lock_guard<ConnectorMutex> lock(mStreamMutex);
    return mProtocol;
}

void CorvTokenImpl::SocketListener() {
    LUMOLogging::LogDebug("CorvTokenImpl::SocketListener started");
    bool reopen = false;
    while (mRunning.load()) {
        if (!SocketIsOpen(reopen)) {
            continue;
        }
        mJobsCondition.notify_all();
        LUMOLogging::LogDebug("CorvTokenImpl::SocketListener acquiring poll mutex");
        int polled = 0;
        {
            std::lock_guard<ConnectorMutex> pollLock(mPollMutex);
            const auto stream = CurrentStream();
            if (stream) {
                LUMOLogging::LogDebug("CorvTokenImpl::SocketListener polling");
                polled = stream->Poll(-1);
            }
        }
        reopen = false;
        if (polled <= 0 || !mRunning.load()) {
            continue;
        }
        Message message;
        message.msgNumber = SvndProtocol::kNumberNotRead;
        SvndProtocol::EMessageStatus status = SvndProtocol::eMessageReadFailed;
        {
            std::lock_guard<ConnectorMutex> socketLock(mSocketMutex);
            const auto protocol = CurrentProtocol();
            if (protocol) {
                status = protocol->ReceiveMessage(message);
            }
        }
        if (!mRunning.load()) {
            continue;  // stopping: a read cut short by the close delivers nothing
        }
        if (!HandleResponse(status, message)) {
            std::lock_guard<ConnectorMutex> socketLock(mSocketMutex);
            std::lock_guard<ConnectorMutex> jobLock(mJobListMutex);
            mConnectionState.store(kConnecting);
            LUMOLogging::LogDebug("CorvTokenImpl::SocketListener read FAILED");
            RequeueUnfinishedJobs();
            reopen = true;
        }
    }
    LUMOLogging::LogDebug("CorvTokenImpl::SocketListener stopped");
}

bool CorvTokenImpl::HandleResponse(SvndProtocol::EMessageStatus messageStatus, const Message& message) {
    // The program's callback runs after the job list is unlocked: a callback
    // that waits for a lock of the program's own, held by a thread that is
    // just queuing a request here, would otherwise deadlock both.
    std::function<void()> delivery;
    const bool handled = HandleResponseLocked(messageStatus, message, delivery);
    if (delivery) {
        delivery();
    }
    return handled;
}

std::function<void()> CorvTokenImpl::ResultDelivery(const Job& job) {
    const Message& message = job->GetMessageContents();
    if (CorvTokenCallbackIf* callback = job->GetCallback()) {
        CorvTokenResult result;
        result.status = CorvTokenStatusMapper::MapTokenStatus(message.status);
        result.operationTypeId = message.operationTypeId;
        result.token = message.token;
        return [callback, result]() { CallbackGate::Token(callback, result); };
    }
    if (CorvPersonalizedTokenCallbackIf* callback = job->GetPATokenCallback()) {
        PersonalizedTokenResult result;
        result.status = CorvTokenStatusMapper::MapPersonalizedTokenStatus(message.status);
        result.operationTypeId = message.operationTypeId;
        result.ssoId = message.singleSignOnId;
        result.token = message.token;
        return [callback, result]() { CallbackGate::PersonalizedToken(callback, result); };
    }
    return nullptr;
}

bool CorvTokenImpl::HandleResponseLocked(SvndProtocol::EMessageStatus messageStatus, const Message& message,
                                         std::function<void()>& delivery) {
    if (messageStatus == SvndProtocol::eMessageReadFailed && message.msgNumber == SvndProtocol::kNumberNotRead) {
        LUMOLogging::LogDebug("CorvTokenImpl::HandleResponse error message received");
        return false;
    }
    mConnectionAnswered.store(true);
    // An answer that broke off (the daemon closed the link or stalled in
    // the middle of it) leaves the stream inside a frame: the job it named
    // is answered with what came, and the link is ended and made again.
    const bool linkKept = messageStatus != SvndProtocol::eMessageReadFailed;
    if (messageStatus != SvndProtocol::eMessageRead) {
        LUMOLogging::LogDebug(LUMOLogEntry("CorvTokenImpl::HandleResponse error response ")
                              << static_cast<int>(messageStatus));
    }
    std::lock_guard<ConnectorMutex> lock(mJobListMutex);
    const auto found = std::find_if(mJobs.begin(), mJobs.end(), [&message](const Job& job) {
        return job->GetMessageContents().msgNumber == message.msgNumber;
    });
    // No job: expired and removed, or never ours. A job that is ready
    // already (expired, its caller not yet back) keeps what it has.
    if (found == mJobs.end() || (*found)->IsReady()) {
        return linkKept;
    }
    const Job job = *found;
    LUMOLogging::LogDebug(LUMOLogEntry("CorvTokenImpl::HandleResponse job discovered ") << message.msgNumber);
    Message& jobMessage = job->GetMessageContents();
    if (messageStatus == SvndProtocol::eMessageRead) {
        jobMessage.token = message.token;
    }
    jobMessage.status = message.status;
    // An answer that broke off after its status byte carries no token: it
    // must not count as issued.
    if (messageStatus == SvndProtocol::eMessageReadFailed && jobMessage.status == 1) {
        jobMessage.status = SvndProtocol::kStatusRequest;
    }
    delivery = ResultDelivery(job);
    SetJobReady(job);
    return linkKept;
}

void CorvTokenImpl::SetJobReady(const Job& job) {
    const Message& message = job->GetMessageContents();
    LUMOLogging::LogDebug(LUMOLogEntry("CorvTokenImpl::SetJobReady ") << message.msgNumber);
    job->Complete();
    const bool rejection =
        message.msgId == SvndProtocol::eRejectToken || message.msgId == SvndProtocol::eRejectPersonalizedToken;
    if (job->GetCallback() != nullptr || job->GetPATokenCallback() != nullptr || rejection) {
        LUMOLogging::LogDebug(LUMOLogEntry("CorvTokenImpl::SetJobReady erasing ") << message.msgNumber);
        RemoveJob(job);
    }
}

void CorvTokenImpl::RemoveJob(const Job& job) {
    const auto found = std::find(mJobs.begin(), mJobs.end(), job);
    if (found == mJobs.end()) {
        return;
    }
    mRequestIds.ReleaseId(job->GetMessageContents().msgNumber);
    mJobs.erase(found);
    if (mCurrentJob == job) {
        mCurrentJob.reset();
    }
}

void CorvTokenImpl::RequeueUnfinishedJobs() {
    for (const auto& job : mJobs) {
        if (!job->IsReady()) {
            job->SetJobState(CorvJob::kEntry);
        }
    }
}

void CorvTokenImpl::EndBlockingWaits() {
    mEnding.store(true);
    std::lock_guard<ConnectorMutex> lock(mJobListMutex);
    for (const auto& job : mJobs) {
        if (job->GetCallback() == nullptr && job->GetPATokenCallback() == nullptr) {
            job->EndWait();
        }
    }
}

void CorvTokenImpl::WaitForJobTobeReady(const Job& job, CorvTokenResult& result) {
    if (mEnding.load()) {
        job->EndWait();  // queued after EndBlockingWaits looked
    }
    job->WaitForReady(result);
    std::lock_guard<ConnectorMutex> lock(mJobListMutex);
    RemoveJob(job);
}

void CorvTokenImpl::WaitForPATokenReady(const Job& job, PersonalizedTokenResult& result) {
    if (mEnding.load()) {
        job->EndWait();
    }
    job->WaitForPATokenReady(result);
    std::lock_guard<ConnectorMutex> lock(mJobListMutex);
    RemoveJob(job);
}

void CorvTokenImpl::SocketStateChecker() {
    LUMOLogging::LogDebug("CorvTokenImpl::SocketStateChecker started");
    std::vector<std::function<void()>> deliveries;
    while (mRunning.load()) {
        std::unique_lock<ConnectorMutex> lock(mJobListMutex);
        mCheckerCondition.wait_for(lock, kCheckerPeriod, [this] { return !mRunning.load(); });
        if (!mRunning.load()) {
            break;
        }
        // SetJobReady removes jobs from the list: walk a copy.
        const std::vector<Job> jobs = mJobs;
        for (const auto& job : jobs) {
            if (job->IsReady() || !job->HasTheJobExpired()) {
                continue;
            }
            Message& message = job->GetMessageContents();
            message.status = SvndProtocol::kStatusNoAnswer;
            if (auto delivery = ResultDelivery(job)) {
                deliveries.push_back(std::move(delivery));
            }
            SetJobReady(job);
        }
        // As in HandleResponse: callbacks run with the job list unlocked.
        lock.unlock();
        for (auto& delivery : deliveries) {
            delivery();
        }
        deliveries.clear();
    }
    LUMOLogging::LogDebug("CorvTokenImpl::SocketStateChecker stopped");
}

}  // namespace corvane
