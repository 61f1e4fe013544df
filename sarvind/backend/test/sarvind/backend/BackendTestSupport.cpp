/*
 * Starts the simulated peers and lets a test's thread work with a dispatcher that loops on another
 * thread. Work given to DispatcherThread::Run travels as the payload of an asynchronous event to a
 * small machine, whose state function runs it inside the loop while the caller blocks on a future.
 * The recording target and the recording cache append under their own mutex and signal a condition
 * variable, so a test can wait for entries and then read copies of them. Stop sends the exit call
 * the same way and joins; from then on Run works on the caller's thread.
 */
#include "sarvind/backend/BackendTestSupport.h"

#include <utility>

namespace sarvind_test {

namespace {

class WorkData : public fsm::FsmEventData {
public:
    explicit WorkData(std::function<void()> work) : mWork(std::move(work)) {}
    std::function<void()> mWork;
};

// Runs the work carried by each of its events.
class Invoker : public fsm::Fsm {
public:
    Invoker() : fsm::Fsm("TestInvoker") {}
    // The event numbers are ignored; the payload alone decides what happens. A missing dispatcher,
    // a missing payload and a payload of another type all leave data null, and the event is
    // dropped.
    void FsmStateRunning(int, int) {
        const auto dispatcher = GetDispatcher();
        auto* data = dynamic_cast<WorkData*>(dispatcher ? dispatcher->mCurrentEventData.get() : nullptr);
        if (data != nullptr) {
            data->mWork();
        }
    }
    void OnTerminate() override {}
};

}  // namespace

std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    // The byte must be unsigned: a signed char above 0x7f would shift to a negative index. For
    // 0xab the high half is 10, giving 'a', and the low half 11, giving 'b'.
    for (const unsigned char byte : bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

// The same session token goes to the first daemon as text and to the SOCKS daemon as hex, 48
// digits for its 24 bytes. The host and port in kBackendUrl must stay equal to the --listen
// address below, or the service controller would name an endpoint where nothing listens.
SimulatedBackendRoad::SimulatedBackendRoad()
    : mWenra(lumo_test::SimProcess::StartSim("wenra_daemon.py", {"--token", kSessionToken}, "/tmp/wenra.ctl")),
      mServiceController(lumo_test::SimProcess::StartSim(
          "sc_daemon.py", {"--url", std::string(kBackendOid) + "=" + kBackendUrl}, "/tmp/sc.ctl")),
      mSocks(lumo_test::SimProcess::StartSim("socks_daemon.py", {"--token-hex", Hex(kSessionToken)},
                                             "/tmp/socks.ctl")),
      mBackend(lumo_test::SimProcess::StartSim(
          "http_backend.py", {"--listen", "127.0.0.1:8080", "--proto-dir", SARVIND_BACKEND_PROTO_DIR},
          "/tmp/http.ctl")) {}

DispatcherThread::DispatcherThread() : mDispatcher(std::make_shared<fsm::EventDispatcher>("TestDispatcher", true)) {
    auto invoker = std::make_shared<Invoker>();
    // Nothing dispatches yet, so this thread may still set the loop up.
    invoker->SetupFsm(mDispatcher, nullptr, 0);
    invoker->SetFsmState(&Invoker::FsmStateRunning, "FsmStateRunning");
    mInvoker = invoker;
    // Started last, because the loop uses mDispatcher at once and the invoker must have its state
    // before events are dispatched.
    mThread = std::thread([this] { mDispatcher->DispatchEvents(); });
}

// Destroying a std::thread that is still joinable ends the process, so the loop is stopped and
// joined first. After an explicit Stop this does nothing.
DispatcherThread::~DispatcherThread() {
    Stop();
}

// Blocks until the work has run. It must not be called from work already on the dispatcher thread:
// that thread would wait for an event only it can dispatch.
void DispatcherThread::Run(std::function<void()> work) {
    // Once the loop has ended, the caller's thread is the only one left.
    if (!mThread.joinable()) {
        work();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    // The lambda borrows work and done from this frame, which the wait below keeps in place until
    // the future is ready.
    mInvoker->RaiseAsyncEvent(0, 0, std::make_unique<WorkData>([&] {
        work();
        done.set_value();
    }));
    finished.wait();
}

void DispatcherThread::Stop() {
    if (!mThread.joinable()) {
        return;
    }
    // ExitDispatching is called from within the loop, as the work of one last event. Run returns
    // once that call is done, and join then waits for DispatchEvents to return.
    Run([this] { mDispatcher->ExitDispatching(true); });
    mThread.join();
}

void RecordingTarget::Start(const std::shared_ptr<fsm::EventDispatcher>& dispatcher) {
    SetupFsm(dispatcher, nullptr, 0);
    SetFsmState(&RecordingTarget::FsmStateRecording, "FsmStateRecording");
}

void RecordingTarget::FsmStateRecording(int eventId, int eventInfo) {
    const auto dispatcher = GetDispatcher();
    // Takes the payload away from the dispatcher, so that it outlives the dispatch and copies of
    // the Event can share it. It stays null for an event without payload.
    std::shared_ptr<fsm::FsmEventData> data(dispatcher ? dispatcher->mCurrentEventData.release() : nullptr);
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.push_back(Event{eventId, eventInfo, std::move(data)});
    mChanged.notify_all();
}

std::vector<RecordingTarget::Event> RecordingTarget::Events() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents;
}

// The count is the total since the target was created, not the number of new events. Events that
// have already arrived satisfy it without waiting; false means the time ran out first.
bool RecordingTarget::WaitEvents(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return mEvents.size() >= count; });
}

bool RecordingCache::SetToken(const std::string& scope, const std::string& accessToken, int lifetime,
                              RequestEpoch epoch) {
    Add("SetToken " + scope + " " + accessToken + " " + std::to_string(lifetime), epoch);
    return true;
}

bool RecordingCache::SetTokenError(const std::string& scope, int errorCode, const std::string& errorText,
                                   RequestEpoch epoch) {
    Add("SetTokenError " + scope + " " + std::to_string(errorCode) + " " + errorText, epoch);
    return true;
}

// Fields are joined by single spaces without quoting, so an empty one shows as two spaces in a
// row: scope "s", no SSO id, token "t" and lifetime 60 give "SetUserToken s  t 60".
bool RecordingCache::SetUserToken(const std::string& scope, const std::string& ssoId, const std::string& token,
                                  int lifetime, RequestEpoch epoch) {
    Add("SetUserToken " + scope + " " + ssoId + " " + token + " " + std::to_string(lifetime), epoch);
    return true;
}

bool RecordingCache::SetUserTokenError(const std::string& scope, const std::string& ssoId, int errorCode,
                                       const std::string& errorText, RequestEpoch epoch) {
    Add("SetUserTokenError " + scope + " " + ssoId + " " + std::to_string(errorCode) + " " + errorText, epoch);
    return true;
}

bool RecordingCache::SetRefreshToken(const std::string& ssoId, const std::string& refreshToken, int lifetime,
                                     RequestEpoch epoch) {
    Add("SetRefreshToken " + ssoId + " " + refreshToken + " " + std::to_string(lifetime), epoch);
    return true;
}

bool RecordingCache::SetRefreshTokenError(const std::string& ssoId, sarvind::BackendStatusCode code,
                                          const std::string& errorText, RequestEpoch epoch) {
    Add("SetRefreshTokenError " + ssoId + " " + std::to_string(code) + " " + errorText, epoch);
    return true;
}

sarvind::ExpiringScopes RecordingCache::UpdateExpiredTokens() {
    std::function<sarvind::ExpiringScopes()> answer;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mExpiryChecks;
        // The answer is copied under the lock and called after its release. The mutex is not
        // recursive, so an answer that calls back into this cache, for example Calls(), would
        // otherwise deadlock.
        answer = mExpiryAnswer;
        mChanged.notify_all();
    }
    return answer ? answer() : sarvind::ExpiringScopes{};
}

void RecordingCache::SetExpiryAnswer(std::function<sarvind::ExpiringScopes()> answer) {
    std::lock_guard<std::mutex> lock(mMutex);
    mExpiryAnswer = std::move(answer);
}

int RecordingCache::ExpiryChecks() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mExpiryChecks;
}

std::vector<std::string> RecordingCache::Calls() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
}

// Entry i belongs to entry i of Calls(), since Add appends to both lists under one lock. The two
// getters lock separately, so a call recorded between them makes the later copy longer.
std::vector<sarvind::CacheUpdateIf::RequestEpoch> RecordingCache::Epochs() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEpochs;
}

// Matches at position 0 only. The prefix "SetToken" also finds "SetTokenError ..." entries;
// "SetToken " with the space does not.
std::vector<std::string> RecordingCache::CallsStartingWith(const std::string& prefix) {
    std::vector<std::string> calls;
    for (const auto& call : Calls()) {
        if (call.rfind(prefix, 0) == 0) {
            calls.push_back(call);
        }
    }
    return calls;
}

bool RecordingCache::WaitCalls(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return mCalls.size() >= count; });
}

// Each wake-up searches the whole list, so a call recorded before the wait counts too. It reads
// mCalls directly because Calls() would lock the mutex already held here.
bool RecordingCache::WaitCall(const std::string& prefix, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] {
        for (const auto& call : mCalls) {
            if (call.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    });
}

void RecordingCache::Add(std::string call, RequestEpoch epoch) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.push_back(std::move(call));
    mEpochs.push_back(epoch);
    mChanged.notify_all();
}

}  // namespace sarvind_test
