/*
 * Runs connection jobs against a scripted SOCKS client and checks the status they report, how long
 * they take and who owns the descriptor at the end. A test scripts the fake client first, then
 * starts a job, which asks the client for the daemon socket, runs the exchange and, on success,
 * takes the descriptor over. The outcome comes back as a SocketResult, either returned by a
 * blocking start or delivered to a recording callback. The fake and the callback are shared
 * between the test's thread and the job's threads, so their state is guarded by a mutex or kept in
 * atomics. The later tests drive the same path through CorvSocketImpl, which creates the jobs
 * itself.
 */
#include "corvane/CorvSocketJob.h"

#include "corvane/CorvSocketImpl.h"
#include "corvane/CorvaneCallbackChecker.h"
#include "lumo_test/SimProcess.h"
#include "zoltry_socket/DaemonEndpoints.h"
#include "zoltry_socket/SocketTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ara::log::LogLevel;
using socks_client::SocksStatus;
using zoltry_socket::testing_support::LogRecorder;
using Clock = std::chrono::steady_clock;

const std::string kToken = "0123456789abcdefghijklmn";  // 24 bytes

// A SOCKS client whose daemon the test scripts. Its "tunnel" is one end of
// a socket pair, so descriptor ownership can be checked for real: the client
// closes its end on Disconnect and when destroyed, unless it was taken over.
class FakeSocksClient : public socks_client::SocksProtocolClientIf {
public:
    enum class Exchange {
        kAnswer,           // return the scripted status at once
        kBlockUntilDisconnect,
        kBlockUntilReleased,  // ignores Disconnect, like a peer that is slow to notice
    };

    // If the socket pair cannot be created, both ends stay -1, so a test that expects an open
    // descriptor fails instead of using a stray number.
    FakeSocksClient() {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
            mLocal = ends[0];
            mPeer = ends[1];
        }
    }
    // Closes the local end only if nobody took it over and it is still open. A descriptor that was
    // handed over outlives the client and has to be closed by its receiver, which is why the tests
    // close result.fd themselves.
    ~FakeSocksClient() override {
        CloseLocal();
        close(mPeer);
    }

    // Results of the next CreateSocketConnection calls; 0 once they run out.
    void ScriptCreate(std::deque<SocksStatus> results) {
        // Results are used up from the front, one for a call. Two failures in the queue therefore
        // mean that the third call succeeds.
        std::lock_guard<std::mutex> lock(mMutex);
        mCreateResults = std::move(results);
    }
    void ScriptExchange(Exchange exchange, SocksStatus status, std::string alpn = "") {
        std::lock_guard<std::mutex> lock(mMutex);
        mExchange = exchange;
        mStatus = status;
        mAlpn = std::move(alpn);
    }
    // Ends both blocking kinds of exchange, and the flag stays set, so an exchange that starts
    // after this call does not block at all.
    void Release() {
        std::lock_guard<std::mutex> lock(mMutex);
        mReleased = true;
        mCondition.notify_all();
    }
    // Returns true at once if the exchange has already begun, since mInExchange is never reset.
    // Returns false if the limit passes first.
    bool WaitForExchange(std::chrono::milliseconds limit = 5s) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCondition.wait_for(lock, limit, [this] { return mInExchange; });
    }

    int CreateCalls() const { return mCreateCalls.load(); }
    int DisconnectCalls() const { return mDisconnectCalls.load(); }
    int TakeCalls() const { return mTakeCalls.load(); }
    // The number stays the same after the descriptor is closed or taken over, so a test can still
    // ask IsOpen about it afterwards.
    int Local() const { return mLocal; }
    int Peer() const { return mPeer; }
    std::string UserName() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mUserName;
    }
    std::string Password() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPassword;
    }
    bool LocalClosed() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLocalClosed;
    }

    SocksStatus CreateSocketConnection(std::string, int, int) override { return socks_client::kNetworkUnreachable; }
    SocksStatus CreateSocketConnection(std::string path, int timeoutMs) override {
        // Counted before the result is chosen, so failed attempts are included and a test can wait
        // for the first attempt to begin.
        ++mCreateCalls;
        EXPECT_EQ(path, zoltry_socket::endpoints::kSocksProxy);
        // The job is expected to pass -1 here; its own deadline is tested separately, through the
        // timeout given to its constructor.
        EXPECT_EQ(timeoutMs, -1);
        std::lock_guard<std::mutex> lock(mMutex);
        if (mCreateResults.empty()) {
            return socks_client::kSucceeded;
        }
        const SocksStatus result = mCreateResults.front();
        mCreateResults.pop_front();
        return result;
    }
    SocksStatus EstablishConnection(std::string address, unsigned short port, std::string userName,
                                    std::string password) override {
        std::unique_lock<std::mutex> lock(mMutex);
        mAddress = address;
        mPort = port;
        mUserName = userName;
        mPassword = password;
        // Set before any blocking, together with the recorded arguments, so that WaitForExchange
        // wakes a test while the exchange is still in progress.
        mInExchange = true;
        mCondition.notify_all();
        if (mExchange == Exchange::kBlockUntilDisconnect) {
            mCondition.wait(lock, [this] { return mDisconnected || mReleased; });
            // Disconnect wins over Release: if both have happened, the exchange reports a general
            // failure and not the scripted status.
            if (mDisconnected) {
                return socks_client::kGeneralFailure;
            }
        } else if (mExchange == Exchange::kBlockUntilReleased) {
            // Disconnect also notifies this condition, but the predicate looks at mReleased alone.
            // The exchange can thus still return success after the job has given up, which is the
            // late arrival some tests need.
            mCondition.wait(lock, [this] { return mReleased; });
        }
        return mStatus;
    }
    SocksStatus EstablishUdpAssociation(std::string, unsigned short, std::string, std::string) override {
        return socks_client::kNetworkUnreachable;
    }
    std::shared_ptr<void> EstablishUdpConnection() override { return nullptr; }
    // Counts the call, wakes a blocked exchange and closes the local end unless it was taken over.
    // It may be called repeatedly and from a thread other than the one in EstablishConnection,
    // whose wait releases the mutex.
    void Disconnect() override {
        ++mDisconnectCalls;
        {
            // The lock must end with this block: CloseLocal locks the same mutex, which is not
            // recursive, and would deadlock if it were still held.
            std::lock_guard<std::mutex> lock(mMutex);
            mDisconnected = true;
            mCondition.notify_all();
        }
        CloseLocal();
    }
    int Poll(int) const override { return -1; }
    std::int64_t Read(unsigned char*, unsigned long) const override { return -1; }
    std::vector<unsigned char> ReadNBytes(unsigned long) const override { return {}; }
    std::int64_t Write(const unsigned char*, unsigned long) const override { return -1; }
    std::int64_t Write(const std::vector<unsigned char>&) const override { return -1; }
    int GetSocketHandle() const override { return mLocal; }
    // From here on neither Disconnect nor the destructor closes the local end. The method is const
    // in the interface, hence the mutable flag, counter and mutex.
    int TakeOwnershipOfSocketHandle() const override {
        ++mTakeCalls;
        // The hook runs before the mutex is locked, so it may block for a long time while other
        // threads still use this client. The call is already counted at that point, but mTaken is
        // not yet set.
        if (onTake) {
            onTake();  // runs while the job hands its outcome over
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mTaken = true;
        return mLocal;
    }
    // Read without a lock, so it has to be set before the job starts.
    std::function<void()> onTake;

    std::string GetBndAddress() const override { return "127.0.0.1"; }
    unsigned short GetBndPort() const override { return 1; }
    std::string GetAlpnProtocol() const override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAlpn;
    }

private:
    void CloseLocal() {
        std::lock_guard<std::mutex> lock(mMutex);
        // Both flags matter. Closing a descriptor that was taken over would pull it away from its
        // new owner, and closing it twice could hit an unrelated descriptor that has since
        // received the same number.
        if (!mTaken && !mLocalClosed) {
            close(mLocal);
            mLocalClosed = true;
        }
    }

    mutable std::mutex mMutex;
    std::condition_variable mCondition;
    std::deque<SocksStatus> mCreateResults;
    Exchange mExchange = Exchange::kAnswer;
    SocksStatus mStatus = socks_client::kSucceeded;
    std::string mAlpn;
    bool mReleased = false;
    bool mDisconnected = false;
    bool mInExchange = false;
    mutable bool mTaken = false;
    bool mLocalClosed = false;
    std::string mAddress;
    unsigned short mPort = 0;
    std::string mUserName;
    std::string mPassword;
    std::atomic<int> mCreateCalls{0};
    std::atomic<int> mDisconnectCalls{0};
    mutable std::atomic<int> mTakeCalls{0};
    int mLocal = -1;
    int mPeer = -1;
};

// Records results and whether the delivering thread may call the connector.
class RecordingCallback : public CorvSocketCallbackIf {
public:
    void CorvSocketResult(SocketResult result) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mResults.push_back(result);
        // The check has to be made here, on the delivering thread, because the answer depends on
        // the calling thread. Asking later from the test's thread would give that thread's answer.
        mAllowedOnCallbackThread = CorvaneCallbackChecker::IsAllowedToCallCorvaneMethod();
        mCondition.notify_all();
    }
    bool WaitForResult(std::chrono::milliseconds limit = 5s) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCondition.wait_for(lock, limit, [this] { return !mResults.empty(); });
    }
    std::vector<SocketResult> Results() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mResults;
    }
    bool AllowedOnCallbackThread() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAllowedOnCallbackThread;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCondition;
    std::vector<SocketResult> mResults;
    // Starts as true so that a test expecting false can pass only if a callback really ran and
    // found its thread marked.
    bool mAllowedOnCallbackThread = true;
};

// F_GETFD changes nothing and fails for a closed number. Descriptor numbers are reused, so the
// answer means something only while nothing else has opened a descriptor since.
bool IsOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

class CorvSocketJobTest : public ::testing::Test {
protected:
    // Uses the mClient of the moment, so a test that replaces the client must do so before calling
    // this. The job shares ownership, which lets the test inspect the client after the job is
    // gone.
    std::unique_ptr<CorvSocketJob> Job(bool useAlpn, std::list<std::string> alpn = {},
                                       std::chrono::milliseconds timeout = 15s,
                                       CorvSocketCallbackIf* callback = nullptr) {
        return std::make_unique<CorvSocketJob>("svc.oid", alpn, "backend.example", 443, kToken, mClient, callback,
                                               useAlpn, timeout);
    }

    LogRecorder mLog;
    std::shared_ptr<FakeSocksClient> mClient = std::make_shared<FakeSocksClient>();
};

TEST_F(CorvSocketJobTest, AlpnRequestIsOneJsonObjectWithEscapedMembers) {
    const auto job = Job(true);
    struct Case {
        const char* name;
        std::string token;
        std::list<std::string> alpn;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"plain", "tok", {"h2", "http/1.1"}, R"({"pwd":"tok","alpn":["h2","http/1.1"]})"},
        {"one protocol", kToken, {"h2"}, R"({"pwd":")" + kToken + R"(","alpn":["h2"]})"},
        {"quote and backslash in the token", "a\"b\\c", {"h2"}, R"({"pwd":"a\"b\\c","alpn":["h2"]})"},
        {"control bytes in the token", std::string("x\n\x01\x7f", 4) + std::string(1, '\0'), {"h2"},
         R"({"pwd":"x\u000a\u0001\u007f\u0000","alpn":["h2"]})"},
        {"high bytes stay", "\xc3\xa9\xff", {"h2"}, "{\"pwd\":\"\xc3\xa9\xff\",\"alpn\":[\"h2\"]}"},
    };
    for (const auto& c : cases) {
        // A non-empty start value shows that the result replaces the old text and is not appended
        // to it.
        std::string out = "unchanged";
        EXPECT_TRUE(job->CreateAlpnRequestJSONString(c.token, c.alpn, out)) << c.name;
        EXPECT_EQ(out, c.json) << c.name;
    }
    std::string out;
    // A backslash is allowed in a protocol name, unlike a quote, and is doubled in the JSON text.
    EXPECT_TRUE(job->CreateAlpnRequestJSONString("t", {"a\\b", "c"}, out));
    EXPECT_EQ(out, R"({"pwd":"t","alpn":["a\\b","c"]})");
}

TEST_F(CorvSocketJobTest, TheJsonTextMayHave255Characters) {
    const auto job = Job(true);
    // {"pwd":"<token>","alpn":["h2"]} is 24 characters besides the token.
    std::string out;
    // 231 token characters and the 24 fixed ones make exactly 255, the longest text that is
    // accepted; one more gives 256 and fails.
    EXPECT_TRUE(job->CreateAlpnRequestJSONString(std::string(231, 't'), {"h2"}, out));
    EXPECT_EQ(out.size(), 255U);
    // A failed call must leave the output parameter as it was, so it is filled with a known text
    // first.
    out = "unchanged";
    EXPECT_FALSE(job->CreateAlpnRequestJSONString(std::string(232, 't'), {"h2"}, out));
    EXPECT_EQ(out, "unchanged");
    EXPECT_TRUE(mLog.Has(LogLevel::kError, "CorvSocketJob: Generated JSON string is too long."));
    // The limit counts the escaped text: 116 quotes become 232 characters.
    EXPECT_FALSE(job->CreateAlpnRequestJSONString(std::string(116, '"'), {"h2"}, out));
    // 115 quotes become 230 characters, and with the 24 fixed ones that makes 254. A token of
    // quotes alone grows by two at a time, so it goes from 254 to 256 and never meets the limit
    // exactly.
    EXPECT_TRUE(job->CreateAlpnRequestJSONString(std::string(115, '"'), {"h2"}, out));
    EXPECT_EQ(out.size(), 254U);
}

TEST_F(CorvSocketJobTest, UnusableAlpnLists) {
    const auto job = Job(true);
    struct Case {
        std::list<std::string> alpn;
        const char* error;
    };
    // One bad entry spoils the whole list, even after a good one. Protocol names are held to a
    // stricter rule than the token: quotes, control bytes and bytes above 0x7f are refused here,
    // not escaped or passed through.
    const std::vector<Case> cases = {
        {{}, "CorvSocketJob: Empty alpn protocol list provided"},
        {{"h2", ""}, "CorvSocketJob: Invalid alpn protocol string in alpn protocol list"},
        {{"h\"2"}, "CorvSocketJob: Invalid alpn protocol string in alpn protocol list"},
        {{"h2\n"}, "CorvSocketJob: Invalid alpn protocol string in alpn protocol list"},
        {{"h2", "\x7f"}, "CorvSocketJob: Invalid alpn protocol string in alpn protocol list"},
        {{"caf\xc3\xa9"}, "CorvSocketJob: Invalid alpn protocol string in alpn protocol list"},
    };
    for (const auto& c : cases) {
        LogRecorder log;
        std::string out = "unchanged";
        EXPECT_FALSE(job->CreateAlpnRequestJSONString(kToken, c.alpn, out)) << c.error;
        EXPECT_EQ(out, "unchanged");
        // ElementsAre demands exactly this one error, so a list with a bad entry may not log a
        // second message as well.
        EXPECT_THAT(log.Texts(LogLevel::kError), ::testing::ElementsAre(c.error));
    }
    EXPECT_TRUE(job->IsValidAlpnString("http/1.1"));
    // A space is the lowest printable ASCII character and is accepted; the tab below it is not.
    EXPECT_TRUE(job->IsValidAlpnString(" "));
    EXPECT_FALSE(job->IsValidAlpnString(""));
    EXPECT_FALSE(job->IsValidAlpnString("\""));
    EXPECT_FALSE(job->IsValidAlpnString("\t"));
}

TEST_F(CorvSocketJobTest, SocksStatusesMapToConnectorStatuses) {
    const auto job = Job(false);
    // Covers the reply codes 0 to 8 of SOCKS5 and some values beyond them. Codes 2 and 5 share one
    // status, 255 stands for refused authentication, and 9 and 254 show that values without a
    // mapping of their own end as a proxy failure.
    const std::vector<std::pair<unsigned int, std::uint32_t>> table = {
        {0, socket_status::kConnected},          {1, socket_status::kProxyFailure},
        {2, socket_status::kNotAllowedOrRefused}, {3, socket_status::kNetworkUnreachable},
        {4, socket_status::kHostUnreachable},    {5, socket_status::kNotAllowedOrRefused},
        {6, socket_status::kProxyFailure},       {7, socket_status::kProxyFailure},
        {8, socket_status::kAddressTypeNotSupported}, {9, socket_status::kProxyFailure},
        {254, socket_status::kProxyFailure},     {255, socket_status::kAuthenticationRefused},
    };
    for (const auto& entry : table) {
        EXPECT_EQ(job->MapSocksStatusToCorvStatus(static_cast<SocksStatus>(entry.first)), entry.second)
            << entry.first;
    }
}

TEST_F(CorvSocketJobTest, AnUnusableAlpnListNeverReachesTheDaemon) {
    const auto job = Job(true, {});
    const auto start = Clock::now();
    const SocketResult result = job->StartBlocking();
    EXPECT_LT(Clock::now() - start, 5s) << "not after the 15 s deadline";
    EXPECT_EQ(result.status, socket_status::kAlpnListUnusable);
    EXPECT_EQ(result.fd, -1);
    EXPECT_EQ(result.operationTypeId, "svc.oid");
    // The list is checked before the daemon is contacted, so not even a first connection attempt
    // may be counted.
    EXPECT_EQ(mClient->CreateCalls(), 0);
}

TEST_F(CorvSocketJobTest, ASuccessfulExchangeHandsTheDescriptorOver) {
    struct Case {
        bool useAlpn;
        std::string negotiated;
        std::string expectedAlpn;
        std::string password;
    };
    // The first case has a client that reports h2 although ALPN was not requested: the job must
    // ignore it and send the bare token as password. With ALPN, the password field carries the
    // JSON text instead. The last case shows that a missing protocol is no error; the connection
    // counts and the name stays empty.
    const std::vector<Case> cases = {
        {false, "h2", "", kToken},
        {true, "h2", "h2", R"({"pwd":")" + kToken + R"(","alpn":["h2","http/1.1"]})"},
        {true, "", "", R"({"pwd":")" + kToken + R"(","alpn":["h2","http/1.1"]})"},
    };
    for (const auto& c : cases) {
        LogRecorder log;
        mClient = std::make_shared<FakeSocksClient>();
        mClient->ScriptExchange(FakeSocksClient::Exchange::kAnswer, socks_client::kSucceeded, c.negotiated);
        SocketResult result;
        {
            // The job is destroyed at the end of this block, before the checks, so that they also
            // cover what its destructor does to the descriptor.
            auto job = Job(c.useAlpn, {"h2", "http/1.1"});
            result = job->StartBlocking();
        }
        EXPECT_EQ(result.status, socket_status::kConnected);
        // The very same descriptor number is expected, so the job passes the client's end on
        // without duplicating it.
        EXPECT_EQ(result.fd, mClient->Local());
        EXPECT_EQ(result.operationTypeId, "svc.oid");
        EXPECT_EQ(result.alpnProtocol, c.expectedAlpn);
        EXPECT_EQ(mClient->UserName(), "svc.oid");
        EXPECT_EQ(mClient->Password(), c.password);
        // The job is gone and did not disconnect what it handed over.
        EXPECT_EQ(mClient->DisconnectCalls(), 0);
        EXPECT_TRUE(IsOpen(result.fd));
        close(result.fd);
        // The message is expected only when ALPN was requested and nothing came back, which is the
        // third case.
        EXPECT_EQ(log.Has(LogLevel::kVerbose, "CorvSocketJob::EstablishConnection: no ALPN protocol string returned."),
                  c.useAlpn && c.negotiated.empty());
    }
}

TEST_F(CorvSocketJobTest, AFailedExchangeGivesTheMappedStatusAndNoDescriptor) {
    for (unsigned int socks : {1U, 2U, 4U, 5U, 8U, 255U}) {
        mClient = std::make_shared<FakeSocksClient>();
        mClient->ScriptExchange(FakeSocksClient::Exchange::kAnswer, static_cast<SocksStatus>(socks));
        const auto job = Job(false);
        const SocketResult result = job->StartBlocking();
        // Compares with the job's own mapping, whose concrete values are pinned by the table test
        // above. What counts here is that the status gets through and that the descriptor is never
        // taken.
        EXPECT_EQ(result.status, job->MapSocksStatusToCorvStatus(static_cast<SocksStatus>(socks)));
        EXPECT_EQ(result.fd, -1);
        EXPECT_EQ(mClient->TakeCalls(), 0);
    }
}

TEST_F(CorvSocketJobTest, TheDaemonSocketIsRetriedOnceASecond) {
    // Two failures and then the default success make three calls with two pauses of about a second
    // between them. The lower bound of 1900 ms leaves 100 ms of tolerance below the expected two
    // seconds.
    mClient->ScriptCreate({socks_client::kNetworkUnreachable, socks_client::kNetworkUnreachable});
    const auto job = Job(false);
    const auto start = Clock::now();
    const SocketResult result = job->StartBlocking();
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(result.status, socket_status::kConnected);
    EXPECT_EQ(mClient->CreateCalls(), 3);
    EXPECT_GE(elapsed, 1900ms);
    EXPECT_LT(elapsed, 5s);
    close(result.fd);
}

TEST_F(CorvSocketJobTest, AStalledExchangeTimesOutAndIsBrokenOff) {
    // This exchange ends only through Disconnect or Release, and the test never calls Release. The
    // job itself must break it off, or its connection thread would never finish.
    mClient->ScriptExchange(FakeSocksClient::Exchange::kBlockUntilDisconnect, socks_client::kSucceeded);
    const auto start = Clock::now();
    SocketResult result;
    {
        // The block makes the job's destructor part of the time measured against the 3 s limit, so
        // a slow clean-up fails the test as well as a late time-out.
        auto job = Job(false, {}, 300ms);
        result = job->StartBlocking();
        EXPECT_GE(Clock::now() - start, 300ms);
    }
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(result.status, socket_status::kTimeout);
    EXPECT_EQ(result.fd, -1);
    EXPECT_EQ(result.operationTypeId, "svc.oid");
    EXPECT_GE(mClient->DisconnectCalls(), 1);
    EXPECT_EQ(mClient->TakeCalls(), 0);
    EXPECT_TRUE(mLog.Has(LogLevel::kDebug, "CorvSocketJob::CreateSocketConnectionInThredWithTimeout Timeout from Wait()"));
}

TEST_F(CorvSocketJobTest, AConnectionThatArrivesAfterTheTimeOutIsClosed) {
    mClient->ScriptExchange(FakeSocksClient::Exchange::kBlockUntilReleased, socks_client::kSucceeded, "h2");
    auto job = Job(true, {"h2"}, 200ms);
    // The exchange ignores Disconnect and is not released yet, so this returns only if the job
    // does not wait for its connection thread when the deadline passes.
    const SocketResult result = job->StartBlocking();
    EXPECT_EQ(result.status, socket_status::kTimeout);
    EXPECT_EQ(result.fd, -1);
    // The exchange finishes now, with success, for nobody.
    mClient->Release();
    // Has to come after Release, because a destructor that waits for the connection thread would
    // otherwise never return. Once the job is gone, the checks below no longer race with that
    // thread.
    job.reset();
    EXPECT_EQ(mClient->TakeCalls(), 0);
    EXPECT_TRUE(mClient->LocalClosed());
}

TEST_F(CorvSocketJobTest, StoppingAJobThatWaitsForTheDaemonEndsItAtOnce) {
    // Far more failures than the test can use up, so the job stays in its retry loop and never
    // reaches an exchange.
    mClient->ScriptCreate(std::deque<SocksStatus>(100, socks_client::kNetworkUnreachable));
    RecordingCallback callback;
    auto job = std::make_shared<CorvSocketJob>("svc.oid", std::list<std::string>{}, "h", 1, kToken, mClient,
                                               &callback, false);
    std::thread worker([job] { job->StartNonBlocking(); });
    // Makes sure that Stop meets a running job which has made its first attempt and is heading
    // into the one-second pause.
    ASSERT_TRUE(lumo_test::WaitFor([&] { return mClient->CreateCalls() >= 1; }));
    const auto start = Clock::now();
    job->Stop();
    worker.join();
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_TRUE(callback.Results().empty());
    // Still one attempt: Stop has to wake the pause itself. A job that slept it out would try
    // again or exceed the limit of one second.
    EXPECT_EQ(mClient->CreateCalls(), 1);
}

TEST_F(CorvSocketJobTest, AJobStoppedWhileItsExchangeStillSucceedsDeliversNothingAndClosesTheSocket) {
    mClient->ScriptExchange(FakeSocksClient::Exchange::kBlockUntilReleased, socks_client::kSucceeded);
    RecordingCallback callback;
    auto job = std::make_shared<CorvSocketJob>("svc.oid", std::list<std::string>{}, "h", 1, kToken, mClient,
                                               &callback, false);
    std::thread worker([job] { job->StartNonBlocking(); });
    ASSERT_TRUE(mClient->WaitForExchange());
    // Stop joins the connection thread, which the exchange still holds.
    std::thread stopper([job] { job->Stop(); });
    // Release must not come before Stop has taken effect. Otherwise the exchange could succeed for
    // a job that is still running, and its result would rightly be delivered.
    ASSERT_TRUE(lumo_test::WaitFor([&] { return mClient->DisconnectCalls() >= 1; }));
    mClient->Release();
    stopper.join();
    worker.join();
    EXPECT_TRUE(callback.Results().empty());
    EXPECT_EQ(mClient->TakeCalls(), 0);
    EXPECT_TRUE(mClient->LocalClosed());
}

// A connection that nobody will receive is closed by the job: its
// descriptor would leak otherwise.
TEST_F(CorvSocketJobTest, ANonBlockingJobWithoutReceiverClosesTheConnectionItGot) {
    mClient->ScriptExchange(FakeSocksClient::Exchange::kAnswer, socks_client::kSucceeded);
    auto job = std::make_shared<CorvSocketJob>("svc.oid", std::list<std::string>{}, "h", 1, kToken, mClient,
                                               nullptr, false);
    // On a thread of its own, as the connector runs it: the job marks the thread it runs on.
    std::thread worker([job] { job->StartNonBlocking(); });
    worker.join();
    // The client was told to give its descriptor up, so it no longer closes it. That it is closed
    // anyway, as checked next, must be the job's doing.
    EXPECT_EQ(mClient->TakeCalls(), 1);
    EXPECT_FALSE(IsOpen(mClient->Local()));
    bool logged = false;
    for (const auto& text : mLog.Texts(LogLevel::kDebug)) {
        logged = logged || text.find(" stopped, closing socket ") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

// Stop comes while the connection thread hands a connection over: the
// program does not get it, so the job must close it. The hand-over waits
// until both the stopping thread and the job's waiting thread (whose
// deadline has passed) queue for the job's lock, the stopping thread first:
// the lock goes to them in that order.
TEST_F(CorvSocketJobTest, AConnectionHandedOverAsTheJobStopsIsClosedByTheJob) {
    // Which of the two queued threads gets the lock first is up to the scheduler, so a single
    // round may end either way. The test runs two rounds and asks that the job closed the
    // connection itself in at least one of them.
    int closedByTheJob = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        LogRecorder log;
        auto client = std::make_shared<FakeSocksClient>();
        client->ScriptExchange(FakeSocksClient::Exchange::kAnswer, socks_client::kSucceeded);
        RecordingCallback callback;
        // The exchange succeeds at once; the deadline passes while the
        // hand-over waits below.
        auto job = std::make_shared<CorvSocketJob>("svc.oid", std::list<std::string>{}, "h", 1, kToken, client,
                                                   &callback, false, 3s);
        // Zero means that the thread has not started yet; both ids are written by the threads
        // themselves.
        std::atomic<pid_t> starterId{0};
        std::atomic<pid_t> stopperId{0};
        std::thread stopper;
        // Runs on the connection thread in the middle of the hand-over and holds it there. It
        // starts the stopping thread, waits until that one blocks, then waits for the 3 s deadline
        // to be logged and for the starting thread to block too. An ASSERT that fails in here
        // leaves only the lambda, so the hand-over still goes on and the threads can be joined.
        client->onTake = [&] {
            stopper = std::thread([&] {
                stopperId = zoltry_socket::testing_support::CurrentThreadId();
                job->Stop();
            });
            ASSERT_TRUE(lumo_test::WaitFor([&] { return stopperId.load() != 0; }));
            ASSERT_TRUE(zoltry_socket::testing_support::WaitUntilBlocked(stopperId.load()));
            const auto timedOut = [&] {
                for (const auto& text : log.Texts(LogLevel::kDebug)) {
                    if (text.find(" timeout. Elapsed time: ") != std::string::npos) {
                        return true;
                    }
                }
                return false;
            };
            // The 10 s limit has to exceed the job's 3 s deadline, which must pass while the hook
            // is waiting.
            ASSERT_TRUE(lumo_test::WaitFor(timedOut, 10s));
            ASSERT_TRUE(zoltry_socket::testing_support::WaitUntilBlocked(starterId.load()));
        };
        std::thread starter([&] {
            starterId = zoltry_socket::testing_support::CurrentThreadId();
            job->StartNonBlocking();
        });
        starter.join();
        // Also protects the join below: the stopping thread is created in the hook, and joining a
        // std::thread that was never started throws.
        ASSERT_EQ(client->TakeCalls(), 1) << "handed over before the deadline";
        stopper.join();
        const auto results = callback.Results();
        // Both outcomes are accepted, but in each the descriptor has exactly one owner: closed by
        // the job if nothing was delivered, open and closed by the test if a result arrived.
        if (results.empty()) {
            ++closedByTheJob;
            EXPECT_FALSE(IsOpen(client->Local())) << "nobody holds the connection";
        } else {
            // Taken by the program after all: then it is the program's.
            ASSERT_EQ(results.size(), 1U);
            EXPECT_EQ(results[0].fd, client->Local());
            EXPECT_TRUE(IsOpen(results[0].fd));
            close(results[0].fd);
        }
    }
    EXPECT_GT(closedByTheJob, 0);
}

// The callback is passed to the sockets as a raw pointer. It is a member here while the sockets
// are locals of the tests, so it outlives them and the jobs they stop.
class CorvSocketImplTest : public ::testing::Test {
protected:
    LogRecorder mLog;
    std::shared_ptr<FakeSocksClient> mClient = std::make_shared<FakeSocksClient>();
    RecordingCallback mCallback;
};

TEST_F(CorvSocketImplTest, WithoutASessionTokenNothingStarts) {
    CorvSocketImpl socket;
    EXPECT_FALSE(socket.SocketConnect("svc.oid", {}, "h", 1, "", mClient, &mCallback, false));
    // The overload without a callback is the blocking one. It has no bool to return, so the
    // refusal shows as kNotStarted, with the operation id still filled in.
    const SocketResult result = socket.SocketConnect("svc.oid", {"h2"}, "h", 1, "", mClient, true);
    EXPECT_EQ(result.status, socket_status::kNotStarted);
    EXPECT_EQ(result.fd, -1);
    EXPECT_EQ(result.operationTypeId, "svc.oid");
    EXPECT_EQ(result.alpnProtocol, "");
    EXPECT_EQ(mClient->CreateCalls(), 0);
}

TEST_F(CorvSocketImplTest, ANonBlockingResultArrivesOnAMarkedConnectorThread) {
    mClient->ScriptExchange(FakeSocksClient::Exchange::kAnswer, socks_client::kSucceeded, "h2");
    CorvSocketImpl socket;
    ASSERT_TRUE(socket.SocketConnect("svc.oid", {"h2"}, "h", 1, kToken, mClient, &mCallback, true));
    ASSERT_TRUE(mCallback.WaitForResult());
    const auto results = mCallback.Results();
    ASSERT_EQ(results.size(), 1U);
    EXPECT_EQ(results[0].status, socket_status::kConnected);
    EXPECT_EQ(results[0].fd, mClient->Local());
    EXPECT_EQ(results[0].alpnProtocol, "h2");
    EXPECT_FALSE(mCallback.AllowedOnCallbackThread());
    // The test's own thread stays allowed, so the mark belongs to the delivering thread and not to
    // the whole process.
    EXPECT_TRUE(CorvaneCallbackChecker::IsAllowedToCallCorvaneMethod());
    bool logged = false;
    for (const auto& text : mLog.Texts(LogLevel::kDebug)) {
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix; whatever follows it is left open.
        logged = logged || text.rfind("CorvSocketImpl: SocketConnect, new job ", 0) == 0;
    }
    EXPECT_TRUE(logged);
    close(results[0].fd);
}

TEST_F(CorvSocketImplTest, AnUnusableAlpnListIsReportedThroughTheCallback) {
    CorvSocketImpl socket;
    // Returns true although the list is empty: the job has started, and the bad list is reported
    // later as an ordinary result. Contrast the missing token, where nothing starts and no
    // callback comes.
    ASSERT_TRUE(socket.SocketConnect("svc.oid", {}, "h", 1, kToken, mClient, &mCallback, true));
    ASSERT_TRUE(mCallback.WaitForResult());
    EXPECT_EQ(mCallback.Results()[0].status, socket_status::kAlpnListUnusable);
    EXPECT_EQ(mCallback.Results()[0].operationTypeId, "svc.oid");
    EXPECT_EQ(mClient->CreateCalls(), 0);
}

TEST_F(CorvSocketImplTest, DestroyingThePartStopsAStalledJobPromptlyWithoutACallback) {
    mClient->ScriptExchange(FakeSocksClient::Exchange::kBlockUntilDisconnect, socks_client::kSucceeded);
    // The two jobs stall at different places, one inside the exchange and the other between
    // attempts to reach the daemon, because each needs a different wake-up.
    auto waiting = std::make_shared<FakeSocksClient>();
    waiting->ScriptCreate(std::deque<SocksStatus>(100, socks_client::kNetworkUnreachable));
    auto socket = std::make_unique<CorvSocketImpl>();
    ASSERT_TRUE(socket->SocketConnect("a", {}, "h", 1, kToken, mClient, &mCallback, false));
    ASSERT_TRUE(socket->SocketConnect("b", {}, "h", 1, kToken, waiting, &mCallback, false));
    // Both jobs must have reached their stalling point before the socket is destroyed; otherwise
    // the test might only stop jobs that had hardly begun.
    ASSERT_TRUE(mClient->WaitForExchange());
    ASSERT_TRUE(lumo_test::WaitFor([&] { return waiting->CreateCalls() >= 1; }));
    const auto start = Clock::now();
    socket.reset();
    // Covers stopping both jobs together. The callback list can be checked right afterwards
    // without waiting, because no result may arrive once the destructor has returned.
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_TRUE(mCallback.Results().empty());
    EXPECT_TRUE(mClient->LocalClosed());
}

}  // namespace
}  // namespace corvane
