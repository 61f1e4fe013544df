/*
 * Connects to a host through the SOCKS daemon and settles on one result within the job's time-out.
 * The starting thread builds the password, launches a connection thread and waits; that thread
 * opens the daemon stream with retries, runs the exchange and publishes its outcome. Outcome,
 * time-out and Stop compete under mMutex, which decides whether the descriptor passes to the
 * result or stays with the SOCKS client. Blocking calls to the client are made without that mutex,
 * so Disconnect can break them off from another thread.
 */
#include "corvane/CorvSocketJob.h"
#include "corvane/CallbackGate.h"

#include "lumo_logging/LUMOLogging.h"
#include "socks_client/SocksProtocolClient.h"
#include "thread_handler/ThreadWorker.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <system_error>

namespace corvane {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;
using socks_client::SocksStatus;

namespace {

// Bounds the whole JSON text with its escapes, not the token alone.
constexpr std::size_t kMaxPasswordLength = 255;
constexpr std::chrono::seconds kSocketRetryInterval(1);
// The daemon's stream waits for its answers without a limit of its own:
// the job's deadline, Disconnect and Stop bound every wait.
constexpr int kDaemonReadTimeoutMs = -1;

// The text as the inside of a JSON string. Bytes from 0x80 up are kept as
// they are: the proxy gets the token's bytes back unchanged whatever it
// decodes them as.
std::string JsonEscaped(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte such as 0x80 would be negative and pass the test for
        // control characters; unsigned it is 128 and is kept.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            escaped.push_back('\\');
            escaped.push_back(c);
        } else if (byte < 0x20 || byte == 0x7F) {
            char code[7];
            std::snprintf(code, sizeof(code), "\\u%04x", byte);
            escaped += code;
        } else {
            escaped.push_back(c);
        }
    }
    return escaped;
}

}  // namespace

CorvSocketJob::CorvSocketJob(const std::string& operationTypeId, const std::list<std::string>& alpnProtocols,
                             const std::string& host, std::uint16_t port, const std::string& wenk,
                             std::shared_ptr<socks_client::SocksProtocolClientIf> socksClient,
                             CorvSocketCallbackIf* callback, bool useAlpn)
    : CorvSocketJob(operationTypeId, alpnProtocols, host, port, wenk, std::move(socksClient), callback, useAlpn,
                    std::chrono::milliseconds(kTimeoutMs)) {}

CorvSocketJob::CorvSocketJob(const std::string& operationTypeId, const std::list<std::string>& alpnProtocols,
                             const std::string& host, std::uint16_t port, const std::string& wenk,
                             std::shared_ptr<socks_client::SocksProtocolClientIf> socksClient,
                             CorvSocketCallbackIf* callback, bool useAlpn, std::chrono::milliseconds timeout)
    : CorvJob(static_cast<unsigned int>(timeout.count())),
      mOperationTypeId(operationTypeId),
      mAlpnProtocols(alpnProtocols),
      mHost(host),
      mPort(port),
      mWenk(wenk),
      mSocksClient(std::move(socksClient)),
      mCallback(callback),
      mUseAlpn(useAlpn) {
    // This general failure stands until an outcome or the time-out replaces it, so a job that
    // never gets a connection thread still reports a failure and no descriptor.
    mResult.status = socket_status::kProxyFailure;
    mResult.fd = -1;
}

CorvSocketJob::~CorvSocketJob() {
    Stop();
}

// Without ALPN the token itself is the password; with it, the password is a JSON text holding the
// token and the protocol list. It must run before the connection thread starts, which reads
// mPassword without a lock. On false the failure is already in mResult, and no connection is to be
// tried.
bool CorvSocketJob::PreparePassword() {
    if (!mUseAlpn) {
        mPassword = mWenk;
        return true;
    }
    if (CreateAlpnRequestJSONString(mWenk, mAlpnProtocols, mPassword)) {
        return true;
    }
    std::lock_guard<ConnectorMutex> lock(mMutex);
    mResult.status = socket_status::kAlpnListUnusable;
    mResult.fd = -1;
    mResult.operationTypeId = mOperationTypeId;
    return false;
}

SocketResult CorvSocketJob::CurrentResult() {
    std::lock_guard<ConnectorMutex> lock(mMutex);
    return mResult;
}

SocketResult CorvSocketJob::StartBlocking() {
    if (PreparePassword()) {
        EstablishConnectionInThreadWithTimeout();
    }
    return CurrentResult();
}

void CorvSocketJob::StartNonBlocking() {
    if (!PreparePassword()) {
        if (mCallback != nullptr) {
            CallbackGate::SocketResult(mCallback, CurrentResult());
        }
        return;
    }
    EstablishConnectionInThreadWithTimeout();
    const SocketResult result = CurrentResult();
    // A stopped job makes no callback with its connection result, so a descriptor it obtained has
    // to be closed below.
    if (mRunning.load() && mCallback != nullptr) {
        CallbackGate::SocketResult(mCallback, result);
        return;
    }
    // Nobody receives this connection: its descriptor would leak.
    if (result.fd >= 0) {
        LUMOLogging::LogDebug(LUMOLogEntry("CorvSocketJob: job ") << GetId() << " stopped, closing socket "
                                                                  << static_cast<int>(result.fd));
        close(result.fd);
    }
}

void CorvSocketJob::EstablishConnectionInThreadWithTimeout() {
    {
        std::lock_guard<ConnectorMutex> lock(mMutex);
        // Checked and started under the mutex Stop takes: a Stop either comes first and no thread
        // is started, or it finds the thread here to join.
        if (!mRunning.load() || mConnectionThread.joinable()) {
            return;
        }
        try {
            mConnectionThread = thread_handler::CreateThreadWithRetry(
                [this] { EstablishConnection(); },
                "CorvSocketJob: Cannot create connection thread, retrying. Retries remaining: ",
                "CorvSocketJob: connection thread creation failed");
        } catch (const std::system_error&) {
            mResult.operationTypeId = mOperationTypeId;
            return;  // the result stays the general failure
        }
    }
    // Waits without the mutex, since PublishOutcome needs it to hand over the result. Stop also
    // ends this wait early, through Complete.
    const bool completed = Wait();
    bool timedOut = false;
    {
        std::lock_guard<ConnectorMutex> lock(mMutex);
        mSettled = true;
        // The connection thread may have handed its outcome over between
        // the deadline and this lock; then that outcome stands.
        timedOut = !completed && !mOutcomeHandedOver;
        if (timedOut) {
            LUMOLogging::LogDebug("CorvSocketJob::CreateSocketConnectionInThredWithTimeout Timeout from Wait()");
            // No descriptor is lost by this overwrite: it is taken only in the step that sets
            // mOutcomeHandedOver, which has not happened here.
            mResult.fd = -1;
            mResult.operationTypeId = mOperationTypeId;
            mResult.status = socket_status::kTimeout;
            mResult.alpnProtocol.clear();
        }
    }
    if (timedOut) {
        // Breaks off the exchange the connection thread is blocked in; the
        // descriptor was not taken, so this closes nothing of the caller's.
        mSocksClient->Disconnect();
    }
}

// Body of the connection thread. Whatever the outcome, it publishes first and calls Complete
// second, so that the waiting thread finds the result in place when it wakes.
void CorvSocketJob::EstablishConnection() {
    SocketResult outcome;
    outcome.fd = -1;
    outcome.operationTypeId = mOperationTypeId;
    // Stays in force if the job is given up before the first attempt, so that such a job does not
    // count as connected.
    SocksStatus status = socks_client::kNetworkUnreachable;
    CreateSocketConnectionWithRetry(status);
    outcome.status = MapSocksStatusToCorvStatus(status);
    bool abandoned = false;
    if (status == socks_client::kSucceeded) {
        std::lock_guard<ConnectorMutex> lock(mMutex);
        abandoned = IsAbandoned();
    }
    if (status == socks_client::kSucceeded && !abandoned) {
        // A Stop or time-out from now on disconnects the stream opened
        // above, which ends the exchange.
        status = mSocksClient->EstablishConnection(mHost, mPort, mOperationTypeId, mPassword);
        outcome.status = MapSocksStatusToCorvStatus(status);
        if (status == socks_client::kSucceeded && mUseAlpn) {
            outcome.alpnProtocol = mSocksClient->GetAlpnProtocol();
            if (outcome.alpnProtocol.empty()) {
                LUMOLogging::LogVerbose("CorvSocketJob::EstablishConnection: no ALPN protocol string returned.");
            }
        }
    }
    // For an abandoned job the status may still be kSucceeded from opening the stream alone;
    // without the second condition it would pass for a finished exchange.
    PublishOutcome(outcome, status == socks_client::kSucceeded && !abandoned);
    Complete();
}

// Checks for abandonment, takes the descriptor and stores the result in one locked step, so a Stop
// or time-out falls wholly before or after it. Before it, the outcome is dropped and the
// descriptor stays with the client; after it, the descriptor belongs to the result.
void CorvSocketJob::PublishOutcome(SocketResult outcome, bool connected) {
    bool discarded = false;
    {
        std::lock_guard<ConnectorMutex> lock(mMutex);
        discarded = IsAbandoned();
        if (!discarded) {
            if (connected) {
                outcome.fd = mSocksClient->TakeOwnershipOfSocketHandle();
                mDescriptorTaken = true;
            }
            mResult = outcome;
            mOutcomeHandedOver = true;
        }
    }
    if (discarded) {
        if (connected) {
            LUMOLogging::LogDebug(LUMOLogEntry("CorvSocketJob: job ")
                                  << GetId() << " connected after it was given up, closing the connection");
        }
        // Also ends a stream that was opened only after the Disconnect of a Stop or time-out had
        // already run.
        mSocksClient->Disconnect();
    }
}

// Repeats only while the status is kNetworkUnreachable; success and other failures return at once.
// The loop has no limit of its own and relies on the job being given up.
void CorvSocketJob::CreateSocketConnectionWithRetry(SocksStatus& status) {
    for (;;) {
        {
            std::lock_guard<ConnectorMutex> lock(mMutex);
            if (IsAbandoned()) {
                return;
            }
        }
        status = mSocksClient->CreateSocketConnection(socks_client::kSocksDaemonSocketPath, kDaemonReadTimeoutMs);
        if (status != socks_client::kNetworkUnreachable) {
            return;
        }
        std::unique_lock<ConnectorMutex> lock(mMutex);
        const auto until = std::chrono::steady_clock::now() + kSocketRetryInterval;
        // The pause starts when the attempt has failed: one that took 3 s is still followed by a
        // full second. The predicate keeps a spurious wake-up from shortening it, and the notify
        // in Stop ends it early.
        mCondition.wait_until(lock, until, [this] { return IsAbandoned(); });
    }
}

// Wakes each place a thread of the job may be waiting in: the retry pause by the notify, the
// starting thread by Complete, the exchange by Disconnect. Only then does it join, with the mutex
// released, because the connection thread needs it to finish. It may be called again, as the
// destructor does.
void CorvSocketJob::Stop() {
    std::thread connection;
    bool disconnect = false;
    {
        std::lock_guard<ConnectorMutex> lock(mMutex);
        mRunning.store(false);
        // After this no outcome is handed over, so the descriptor is either
        // taken already or stays with the client, which may close it.
        disconnect = !mDescriptorTaken;
        // Moved out under the lock, so that only one of several Stop calls gets a thread to join.
        connection = std::move(mConnectionThread);
    }
    mCondition.notify_all();
    Complete();
    if (disconnect) {
        mSocksClient->Disconnect();
    }
    // The connection thread makes no callback (the job's own thread does,
    // after this): a blocking request joins it inside the program's call.
    if (connection.joinable()) {
        connection.join();
    }
}

// For the token ab and the protocols h2 and http/1.1 this yields
// {"pwd":"ab","alpn":["h2","http/1.1"]}. On failure out is left untouched.
bool CorvSocketJob::CreateAlpnRequestJSONString(const std::string& wenk, const std::list<std::string>& alpnProtocols,
                                                std::string& out) const {
    if (alpnProtocols.empty()) {
        LUMOLogging::LogError("CorvSocketJob: Empty alpn protocol list provided");
        return false;
    }
    // The token is raw bytes and the entries come from the program: both are
    // escaped, so that neither can change the members the proxy reads.
    std::string text = "{\"pwd\":\"" + JsonEscaped(wenk) + "\",\"alpn\":[";
    for (const auto& protocol : alpnProtocols) {
        if (!IsValidAlpnString(protocol)) {
            LUMOLogging::LogError("CorvSocketJob: Invalid alpn protocol string in alpn protocol list");
            return false;
        }
        text += "\"" + JsonEscaped(protocol) + "\",";
    }
    // Removes the comma after the last entry; the list is not empty, so there is one.
    text.pop_back();
    text += "]}";
    // Measured after escaping, where a control byte counts as six. With h2 as the only entry the
    // frame takes 24 bytes, which leaves 231 for the escaped token.
    if (text.size() > kMaxPasswordLength) {
        LUMOLogging::LogError("CorvSocketJob: Generated JSON string is too long.");
        return false;
    }
    out = text;
    return true;
}

bool CorvSocketJob::IsValidAlpnString(const std::string& text) const {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        // A backslash passes here and is doubled by JsonEscaped. The cast is needed because
        // isprint is undefined for negative values other than EOF.
        if (c == '"' || std::isprint(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return true;
}

std::uint32_t CorvSocketJob::MapSocksStatusToCorvStatus(SocksStatus status) const {
    switch (status) {
        case socks_client::kSucceeded:
            return socket_status::kConnected;
        case socks_client::kNotAllowedByRuleset:
        case socks_client::kConnectionRefused:
            return socket_status::kNotAllowedOrRefused;
        case socks_client::kNetworkUnreachable:
            return socket_status::kNetworkUnreachable;
        case socks_client::kHostUnreachable:
            return socket_status::kHostUnreachable;
        case socks_client::kAddressTypeNotSupported:
            return socket_status::kAddressTypeNotSupported;
        case socks_client::kAuthenticationRefused:
            return socket_status::kAuthenticationRefused;
        // Statuses without a case of their own are reported as the general proxy failure.
        default:
            return socket_status::kProxyFailure;
    }
}

}  // namespace corvane
