#include "tolm/DefaultWebsocketManager2.h"

#include "ConnectionThread.h"
#include "PathSegment.h"
#include "RequestText.h"
#include "SourceLocation.h"

#include "tolm/ConnectionBackoffSequence.h"
#include "tolm/TolmClientServices.h"
#include "tolm/WebsocketWatchdog.h"
#include "tolmutil/DeadlineSocket.h"
#include "tolmutil/Logger.h"
#include "tolmutil/ReadBuffer.h"
#include "tolmutil/Task.h"
#include "tolmutil/Uri.h"

#include <Poco/AutoPtr.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <pthread.h>

#include <chrono>
#include <iterator>
#include <sstream>
#include <stdexcept>

// A literal, so that a disabled log statement builds no text.
#define WS_LOCATION_TEXT(line) #line
#define WS_LOCATION_LINE(line) WS_LOCATION_TEXT(line)
#define WS_LOCATION "Jorrin/src/DefaultWebsocketManager2:" WS_LOCATION_LINE(__LINE__) " "

namespace tolm {

IWebsocketManager::~IWebsocketManager() = default;
InternalPocoWebsocket::~InternalPocoWebsocket() = default;

const std::string DefaultWebsocketManager2::DEFAULT_SUBSCRIPTION_EVENT_PREFIX;
tolmutil::SharedSetting<DefaultWebsocketManager2::EventIdentity> DefaultWebsocketManager2::eventIdentity{
    {DefaultWebsocketManager2::DEFAULT_SUBSCRIPTION_EVENT_PREFIX, std::string()}};
const std::chrono::milliseconds DefaultWebsocketManager2::MIN_CONNECT_INTERVAL{500};
const std::chrono::milliseconds DefaultWebsocketManager2::UNREADABLE_AGAIN_WINDOW{60000};

namespace {

std::atomic<std::int32_t> subEventCount{0};

// The manager whose connection thread this is, if any.
thread_local DefaultWebsocketManager2* t_connectionManager = nullptr;

const int FLAGS_TEXT = 0x81;
const int FLAGS_PING = 0x89;
const int FLAGS_PONG = 0x8A;

// A key or value as a JSON string body. Control characters are refused:
// no key the library builds holds one, so one there came from outside.
std::string jsonEscaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            throw std::invalid_argument("control character in a subscription key");
        }
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

// The origin of a parsed base URI: its scheme, host and port, the port as
// the text names it. A user-info, query or fragment may hold anything (CR LF
// too, which would end the header): none of it reaches the handshake.
std::string originOf(const std::string& base, const tolmutil::Uri& parsed) {
    std::string origin = parsed.scheme + "://" + parsed.host;
    const unsigned short port = Poco::URI(base).getSpecifiedPort();
    if (port != 0) {
        origin += ":" + std::to_string(port);
    }
    return origin;
}

std::string exceptionText(const std::exception& e) {
    if (auto poco = dynamic_cast<const Poco::Exception*>(&e)) {
        return poco->displayText();
    }
    return e.what();
}

}  // namespace

IWebsocketManager* ownConnectionManager(const std::weak_ptr<IWebsocketManager>& manager) {
    DefaultWebsocketManager2* own = t_connectionManager;
    if (own == nullptr) {
        return nullptr;
    }
    // Compared by owner, so that an expired reference still matches; a
    // manager that no shared pointer owns matches nothing.
    const std::weak_ptr<IWebsocketManager> self = own->weak_from_this();
    const std::weak_ptr<IWebsocketManager> none;
    const auto same = [](const std::weak_ptr<IWebsocketManager>& a, const std::weak_ptr<IWebsocketManager>& b) {
        return !a.owner_before(b) && !b.owner_before(a);
    };
    return !same(self, none) && same(self, manager) ? own : nullptr;
}

DefaultWebsocketManager2::DefaultWebsocketManager2(const IConfigManager::ServiceConfiguration& serviceConfiguration,
                                                   const std::string& name,
                                                   std::shared_ptr<tolmutil::ITaskExecutor> executor,
                                                   std::shared_ptr<tolmutil::LoggerFactory> loggerFactory)
    : m_threadName(name), m_serviceConfiguration(serviceConfiguration), m_executor(std::move(executor)) {
    m_connectBackoffGenerator = std::make_shared<OrnalConnectionBackoffSequence>(4, 500);
    std::shared_ptr<tolmutil::ILogger> logger = loggerFactory->createLogger(JorrinLoggingClassifier::FACILITY_JORRIN);
    m_logger = std::make_unique<tolmutil::StreamingLogger>(logger);
    m_subscriptionCache = std::make_shared<SubscriptionCache>(loggerFactory);
}

DefaultWebsocketManager2::~DefaultWebsocketManager2() {
    disconnect();
}

// ---------------------------------------------------------------- lifecycle

struct DefaultWebsocketManager2::TakenCallbacks {
    std::map<std::string, ElementCallback> elementCallbacks;
    std::map<std::string, ListCallback> resourceCallbacks;
    std::map<std::string, ListCallback> rootCallbacks;
    std::vector<Callback> pending;
};

std::shared_ptr<DefaultWebsocketManager2::TakenCallbacks> DefaultWebsocketManager2::takeCallbackTables() {
    auto taken = std::make_shared<TakenCallbacks>();
    {
        // Their subscriptions end with the connection.
        std::lock_guard<std::mutex> lock(m_unreadableMutex);
        m_subscribeMessages.clear();
    }
    {
        std::lock_guard<std::mutex> lock(m_elementCallbacksMutex);
        taken->elementCallbacks.swap(m_elementCallbacks);
    }
    {
        std::lock_guard<std::mutex> lock(m_resourceCallbacksMutex);
        taken->resourceCallbacks.swap(m_resourceCallbacks);
    }
    {
        std::lock_guard<std::mutex> lock(m_rootCallbacksMutex);
        taken->rootCallbacks.swap(m_rootCallbacks);
    }
    return taken;
}

void DefaultWebsocketManager2::letGo(std::shared_ptr<void> taken) {
    if (!taken || t_connectionManager != this) {
        return;  // released here, with the last reference to it
    }
    // Moved all the way into the queue: nothing of it stays on this thread,
    // also when the executor has run the task before add() returns.
    m_executor->add(tolmutil::Task([held = std::move(taken)]() mutable { held.reset(); }, "WS -> Release callbacks"));
}

void DefaultWebsocketManager2::connectToWebsocketAndThen(Callback connected, Callback disconnected) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_connectedCallbacks.push_back(std::move(connected));
    m_disconnectedCallbacks.push_back(std::move(disconnected));
    m_logger->logTrace() << WS_LOCATION << " to " << m_serviceConfiguration.serverBaseUri
                         << " connectedCallbacks size:" << m_connectedCallbacks.size()
                         << " disconnectedCallbacks size:" << m_disconnectedCallbacks.size();
    switch (m_connectionState.load()) {
    case CONNECTED:
        onConnected();
        return;
    case CONNECTING:
        return;
    case DISCONNECTED:
        break;
    }
    m_connectionState = CONNECTING;
    auto cancel = std::make_shared<tolmutil::CancelToken>();
    {
        std::lock_guard<std::mutex> backoffLock(m_backoffMutex);
        m_running = true;
        m_cancel = cancel;
    }
    if (m_thread) {
        // The thread of the last connection has left its last use of
        // m_stateMutex (it wrote the state we saw), so this join ends.
        if (m_thread->joinable()) {
            m_thread->join();
        }
        m_thread.reset();
    }
    m_thread = std::make_unique<std::thread>([this, cancel] {
        t_connectionManager = this;
        connectLoop(cancel);
        workLoop();
        t_connectionManager = nullptr;
    });
    const std::string threadName = m_threadName.size() < 16 ? m_threadName : m_threadName.substr(0, 15);
    if (pthread_setname_np(m_thread->native_handle(), threadName.c_str()) != 0) {
        m_logger->logWarning() << WS_LOCATION << "could not set thread name=" << m_threadName;
    }
}

void DefaultWebsocketManager2::disconnect() {
    if (!m_running) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_backoffMutex);
        m_running = false;
        // The thread's wait on its peer ends now, not at its time-out.
        if (m_cancel) {
            m_cancel->cancel();
        }
    }
    m_backoffCondition.notify_one();
    std::unique_ptr<std::thread> thread;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        thread = std::move(m_thread);
    }
    if (thread && thread->joinable()) {
        if (thread->get_id() == std::this_thread::get_id()) {
            // Cannot join itself. The connection thread holds no share of
            // its manager, so this is a disconnect() from the thread's own
            // stack, never the destructor: the loop ends on m_running.
            thread->detach();
        } else {
            thread->join();
        }
    }
    auto taken = takeCallbackTables();
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (!m_running) {
            taken->pending.swap(m_connectedCallbacks);
            for (auto& callback : m_disconnectedCallbacks) {
                taken->pending.push_back(std::move(callback));
            }
            m_disconnectedCallbacks.clear();
        }
    }
    letGo(std::move(taken));
}

void DefaultWebsocketManager2::setConnectBackoffGenerator(std::shared_ptr<tolmutil::INumberSequence> generator) {
    if (!generator) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_websocketMutex);
    m_connectBackoffGenerator = std::move(generator);
}

void DefaultWebsocketManager2::activateLogLevelInfoIfConfigured() {
    if (m_serviceConfiguration.logOnInfoLevel) {
        m_logWebsocketCommunication = true;
    }
}

void DefaultWebsocketManager2::setSubscriptionEventPrefix(const std::string& prefix) {
    std::string agent = prefix;
    if (!agent.empty() && agent.back() == '_') {
        agent.pop_back();
    }
    if (agent.size() > MAX_USER_AGENT_LENGTH) {
        throw std::invalid_argument("subscription event prefix too long for a ping payload");
    }
    for (char c : prefix) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            throw std::invalid_argument("control character in the subscription event prefix");
        }
    }
    eventIdentity.set({prefix, agent});
}

std::string DefaultWebsocketManager2::getSubscriptionEventPrefix() {
    return eventIdentity.get().subscriptionEventPrefix;
}

std::string DefaultWebsocketManager2::getUserAgent() {
    return eventIdentity.get().userAgent;
}

void DefaultWebsocketManager2::onConnected() {
    m_logger->logInfo() << WS_LOCATION << " onConnected to " << m_serviceConfiguration.serverBaseUri
                        << " connectedCallbacks size:" << m_connectedCallbacks.size()
                        << " disconnectedCallbacks size:" << m_disconnectedCallbacks.size();
    for (auto& callback : m_connectedCallbacks) {
        m_executor->add(tolmutil::Task(std::move(callback), "WS -> Connect callback"));
    }
    m_connectedCallbacks.clear();
}

void DefaultWebsocketManager2::onDisconnected() {
    m_logger->logInfo() << WS_LOCATION << m_serviceConfiguration.serviceName << " service disconnected";
    m_logger->logInfo() << WS_LOCATION << " onDisconnected to " << m_serviceConfiguration.serverBaseUri
                        << " connectedCallbacks size:" << m_connectedCallbacks.size()
                        << " disconnectedCallbacks size:" << m_disconnectedCallbacks.size();
    auto taken = takeCallbackTables();
    for (auto& callback : m_disconnectedCallbacks) {
        m_executor->add(tolmutil::Task(std::move(callback), "WS -> Disconnect callback"));
    }
    m_disconnectedCallbacks.clear();
    // After the disconnect callbacks: the last share of the manager may go
    // with these, and the disconnect callbacks are queued already.
    letGo(std::move(taken));
}

bool DefaultWebsocketManager2::backoffWait(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> lock(m_backoffMutex);
    const auto deadline = std::chrono::steady_clock::now() + delay;
    m_backoffCondition.wait_until(lock, deadline, [this] { return !m_running; });
    return m_running;
}

void DefaultWebsocketManager2::connectLoop(const std::shared_ptr<tolmutil::CancelToken>& cancel) {
    std::shared_ptr<tolmutil::INumberSequence> generator;
    {
        std::lock_guard<std::mutex> lock(m_websocketMutex);
        generator = m_connectBackoffGenerator;
    }
    generator->reset();
    if (!m_running) {
        return;
    }
    // A new thread starts its sequence afresh; the least interval keeps a
    // server that accepts and drops at once from being hammered.
    std::chrono::steady_clock::time_point earliest;
    {
        std::lock_guard<std::mutex> lock(m_backoffMutex);
        earliest = m_attempted ? m_lastAttempt + MIN_CONNECT_INTERVAL : std::chrono::steady_clock::now();
    }
    const auto now = std::chrono::steady_clock::now();
    if (earliest > now &&
        !backoffWait(std::chrono::duration_cast<std::chrono::milliseconds>(earliest - now) + std::chrono::milliseconds(1))) {
        return;
    }
    while (true) {
        {
            std::lock_guard<std::mutex> lock(m_backoffMutex);
            m_attempted = true;
            m_lastAttempt = std::chrono::steady_clock::now();
        }
        if (connectOnce(cancel)) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_websocketMutex);
            generator = m_connectBackoffGenerator;
        }
        const std::int64_t delay = generator->next();
        m_logger->logDebug() << WS_LOCATION << "waiting " << delay
                             << " ms before trying to connect again to:" << m_serviceConfiguration.serverBaseUri << " ("
                             << m_threadName << ")";
        if (!backoffWait(std::chrono::milliseconds(delay > 0 ? delay : 0))) {
            return;
        }
    }
}

bool DefaultWebsocketManager2::connectOnce(const std::shared_ptr<tolmutil::CancelToken>& cancel) {
    const std::string& base = m_serviceConfiguration.serverBaseUri;
    tolmutil::Uri uri;
    if (!tolmutil::UriParser::parseUri(base, uri)) {
        m_logger->logError() << WS_LOCATION << "WebSocket Connection not possible to:" << base << " (" << m_threadName
                             << ")";
        return false;
    }
    // This transport speaks clear text only; a secure origin is not served
    // in the clear.
    if (uri.scheme != "http" && uri.scheme != "ws") {
        m_logger->logError() << WS_LOCATION << "WebSocket Connection not possible to:" << base << " (" << m_threadName
                             << "), scheme not supported: " << uri.scheme;
        return false;
    }
    // The base path is the handshake's request target: it must not end the
    // request line (the REST side refuses the same paths).
    if (holdsBlankOrControl(m_serviceConfiguration.serverBasePath) || holdsBlankOrControl(uri.host)) {
        m_logger->logError() << WS_LOCATION << "WebSocket Connection not possible to:" << base << " (" << m_threadName
                             << "), server base path or host holds a blank or control character";
        return false;
    }
    std::string host = uri.host;
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // The upgrade, from connecting to the answer's last header byte, ends at
    // one deadline; so a stalled server holds the connect attempt, and so a
    // disconnect waiting for it, no longer than that. On the WebSocket the
    // socket's own time-outs bound the wait for the rest of a frame. A
    // disconnect cancels any of these waits at once.
    Poco::AutoPtr<tolmutil::DeadlineSocket> socket(new tolmutil::DeadlineSocket(cancel));
    // The session's socket holds a share of its own.
    socket->duplicate();
    Poco::Net::HTTPClientSession session(Poco::Net::StreamSocket(socket.get()));
    session.setHost(host);
    session.setPort(uri.port);
    session.setTimeout(Poco::Timespan(std::chrono::microseconds(tolmutil::SERVER_EXCHANGE_LIMIT).count()));
    socket->setDeadline(tolmutil::DeadlineSocket::Clock::now() + tolmutil::SERVER_EXCHANGE_LIMIT);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, m_serviceConfiguration.serverBasePath,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    const std::string agent = getUserAgent();
    if (!agent.empty()) {
        request.set("User-Agent", agent);
    }
    request.set("origin", originOf(base, uri));
    Poco::Net::HTTPResponse response;
    m_logger->logInfo() << WS_LOCATION << "trying to connect to: " << base;

    try {
        // The upgrade without m_websocketMutex: a sender waits for no peer.
        auto websocket = std::make_unique<InternalPocoWebsocket>(session, request, response);
        socket->clearDeadline();
        openReadAfreshWindow();
        std::lock_guard<std::mutex> lock(m_websocketMutex);
        m_websocket = std::move(websocket);
        m_socket = socket;
        m_websocket->setKeepAlive(true);
        if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_SWITCHING_PROTOCOLS) {
            m_logger->logInfo() << WS_LOCATION << "successfully connected to : " << base << " (" << m_threadName << ")";
            std::lock_guard<std::mutex> stateLock(m_stateMutex);
            m_connectionState = CONNECTED;
            onConnected();
            return true;
        }
        m_logger->logInfo() << WS_LOCATION << "HTTP Response: " << static_cast<int>(response.getStatus())
                            << ", Reason: " << response.getReason();
        loggingStatusCode(static_cast<int>(response.getStatus()));
    } catch (const Poco::Net::WebSocketException& e) {
        if (e.code() == Poco::Net::WebSocket::WS_ERR_NO_HANDSHAKE) {
            // The library throws for every answer but 101; the answer's
            // status is in the response it filled.
            m_logger->logInfo() << WS_LOCATION << "HTTP Response: " << static_cast<int>(response.getStatus())
                                << ", Reason: " << response.getReason();
            loggingStatusCode(static_cast<int>(response.getStatus()));
        } else {
            m_logger->logError() << WS_LOCATION << "Connection refused to " << base << " (" << m_threadName
                                 << "), try again later: " << e.displayText();
        }
    } catch (const Poco::Net::NetException& e) {
        m_logger->logError() << WS_LOCATION << "Connection refused to " << base << " (" << m_threadName
                             << "), try again later: " << e.displayText();
    } catch (const tolmutil::ExchangeCancelledException&) {
        m_logger->logInfo() << WS_LOCATION << "connect attempt to " << base << " (" << m_threadName
                            << ") cancelled";
    } catch (const std::exception&) {
        m_logger->logError() << WS_LOCATION << "WebSocket Connection not possible to:" << base << " (" << m_threadName
                             << ")";
    }
    return false;
}

// ---------------------------------------------------------------- sending

bool DefaultWebsocketManager2::sendMessage(int flags, const std::string& message, int length, bool log,
                                           const std::string& logPrefix, tolmutil::ILogger::LogLevel level) {
    return sendMessage(flags, message, length, log, logPrefix, level, nullptr);
}

bool DefaultWebsocketManager2::sendMessage(int flags, const std::string& message, int length, bool log,
                                           const std::string& logPrefix, tolmutil::ILogger::LogLevel level,
                                           const std::string* event) {
    std::lock_guard<std::mutex> lock(m_websocketMutex);
    try {
        if (!m_websocket) {
            throw std::runtime_error("could not send ws frame");
        }
        if (!m_socket->poll(Poco::Timespan(1000000), Poco::Net::Socket::SELECT_WRITE)) {
            throw std::runtime_error("could not send ws frame, the peer does not read");
        }
        if (log) {
            // The text itself only at trace: at info the length tells enough.
            if (level == tolmutil::ILogger::Info) {
                if (m_logger->isTrace()) {
                    m_logger->logTrace() << logPrefix << message;
                } else {
                    auto entry = m_logger->logInfo();
                    entry << logPrefix << "(";
                    if (event != nullptr) {
                        entry << "event=" << *event << ", ";
                    }
                    entry << length << " bytes)";
                }
            } else if (level == tolmutil::ILogger::Trace) {
                m_logger->logTrace() << logPrefix << message;
            }
        }
        m_websocket->sendFrame(message.data(), length, flags);
        return true;
    } catch (const Poco::Net::ConnectionResetException& e) {
        m_logger->logWarning() << WS_LOCATION << "Poco error in send thread, what=" << e.displayText()
                               << ", threadName=" << m_threadName;
    } catch (const std::exception& e) {
        m_logger->logWarning() << WS_LOCATION << "StdException error in send thread, what=" << exceptionText(e)
                               << ", threadName=" << m_threadName;
    }
    // A frame that did not go (a peer that does not read), or not whole (a
    // part of it may be on the wire, and the next frame would follow it):
    // the connection ends, as at any loss, so that no later send waits on
    // that peer again and the disconnect callbacks make it anew.
    if (m_socket) {
        m_socket->cancelToken()->cancel();
    }
    return false;
}

bool DefaultWebsocketManager2::sendPing(const char* payload, unsigned long length) {
    if (payload == nullptr && length != 0) {
        return false;
    }
    // A control frame carries at most 125 bytes.
    if (length > MAX_USER_AGENT_LENGTH) {
        return false;
    }
    const std::string message = payload == nullptr ? std::string() : std::string(payload, length);
    return sendMessage(FLAGS_PING, message, static_cast<int>(length), false, "", tolmutil::ILogger::Trace);
}

void DefaultWebsocketManager2::sendPong(int length, const char* payload) {
    if (length < 0 || (payload == nullptr && length != 0)) {
        return;
    }
    const std::string message = payload == nullptr ? std::string() : std::string(payload, static_cast<std::size_t>(length));
    sendMessage(FLAGS_PONG, message, length, false, "", tolmutil::ILogger::Trace);
}

// ---------------------------------------------------------------- receiving

void DefaultWebsocketManager2::loggingStatusCode(int status) {
    m_logger->logInfo() << "HTTP Response: Status:  " << status;
    struct Entry {
        int status;
        tolmutil::ILogger::LogLevel level;
        const char* text;
    };
    using L = tolmutil::ILogger::LogLevel;
    static const Entry table[] = {
        {200, L::Info, "HTTP Response: Status OK "},
        {201, L::Info, "HTTP Response: Status CREATED "},
        {202, L::Warning, "HTTP Response: Status HTTP_ACCEPTED "},
        {300, L::Warning, "HTTP Response: Status HTTP_MULTIPLE_CHOICES "},
        {304, L::Warning, "HTTP Response: Status HTTP_NOT_MODIFIED "},
        {307, L::Info, "HTTP Response: Status HTTP_TEMPORARY_REDIRECT "},
        {400, L::Error, "HTTP Response: Status HTTP_BAD_REQUEST "},
        {401, L::Error, "HTTP Response: Status HTTP_UNAUTHORIZED "},
        {403, L::Error, "HTTP Response: Status HTTP_FORBIDDEN "},
        {404, L::Warning, "HTTP Response: Status HTTP_NOT_FOUND "},
        {408, L::Warning, "HTTP Response: Status HTTP_REQUEST_TIMEOUT "},
        {409, L::Warning, "HTTP Response: Status HTTP_CONFLICT "},
        {410, L::Warning, "HTTP Response: Status HTTP_GONE "},
        {500, L::Warning, "HTTP Response: Status HTTP_INTERNAL_SERVER_ERROR "},
        {501, L::Warning, "HTTP Response: Status HTTP_NOT_IMPLEMENTED "},
        {503, L::Warning, "HTTP Response: Status HTTP_SERVICE_UNAVAILABLE "},
        {504, L::Error, "HTTP Response: Status HTTP_GATEWAY_TIMEOUT "},
    };
    if (status == 101) {
        return;
    }
    for (const auto& entry : table) {
        if (entry.status == status) {
            switch (entry.level) {
            case L::Info:
                m_logger->logInfo() << entry.text;
                break;
            case L::Error:
                m_logger->logError() << entry.text;
                break;
            default:
                m_logger->logWarning() << entry.text;
                break;
            }
            return;
        }
    }
    m_logger->logWarning() << "HTTP Response: Status unknown " << status;
}

void DefaultWebsocketManager2::workLoop() {
    std::unique_ptr<WebsocketWatchdog> watchdog;
    long pollUs = 1000000;
    const bool watched = m_serviceConfiguration.watchdogPingInterval.count() > 0 &&
                         m_serviceConfiguration.watchdogPongTimeout.count() > 0;
    if (!watched) {
        m_logger->logDebug() << WS_LOCATION << "watchdog disabled for service " << m_serviceConfiguration.serviceName;
    } else if (m_running) {
        // The watchdog reaches the manager without a share of it: a share
        // on this thread could be the last and destroy the manager here,
        // under the loop below. The manager outlives the thread anyway: its
        // destructor, on the last owner's thread, stops and joins it first.
        std::shared_ptr<IWebsocketManager> unowned(std::shared_ptr<IWebsocketManager>(), this);
        watchdog = std::make_unique<WebsocketWatchdog>(getUserAgent(), m_serviceConfiguration.serviceName,
                                                       std::move(unowned), m_serviceConfiguration.watchdogPingInterval,
                                                       m_serviceConfiguration.watchdogPongTimeout);
        pollUs = static_cast<long>(watchdog->getPingInterval().count() / 2 * 1000);
    }
    m_logger->logDebug() << WS_LOCATION << "pollingIntervalRead=" << pollUs << " us";
    auto buffer = std::make_unique<tolmutil::ReadBuffer>(tolmutil::ReadBuffer::DEFAULT_LENGTH);

    try {
        while (m_running) {
            if (watchdog && watchdog->notify(false)) {
                m_logger->logWarning() << WS_LOCATION << "got notification from watchdog, resetting websocket for:"
                                       << m_serviceConfiguration.serverBaseUri << " (" << m_threadName << ")";
                break;
            }
            if (!m_socket->poll(Poco::Timespan(pollUs),
                                Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_ERROR)) {
                continue;
            }
            if (buffer->getRemainingBytes() == 0) {
                m_logger->logWarning() << WS_LOCATION << "read buffer should be increased";
            }
            int flags = 0;
            const int n = m_websocket->receiveFrame(buffer->getHead(), static_cast<int>(buffer->getRemainingBytes()),
                                                    flags);
            const int opcode = flags & Poco::Net::WebSocket::FRAME_OP_BITMASK;
            const bool fin = (flags & Poco::Net::WebSocket::FRAME_FLAG_FIN) != 0;
            if (opcode == Poco::Net::WebSocket::FRAME_OP_PING) {
                sendPong(n, buffer->getHead());
                continue;
            }
            if (opcode != Poco::Net::WebSocket::FRAME_OP_PONG && m_logger->isTrace()) {
                m_logger->logTrace() << tolmutil::Logger::getCurrentSystemTimeUSec() << " " << WS_LOCATION
                                     << "received frame length=" << n << ", flags=" << flags << ", fin=" << fin
                                     << ", ping=" << (opcode == 9) << ", pong=" << (opcode == 10)
                                     << ", close=" << (opcode == 8);
            }
            if (watchdog && (opcode == Poco::Net::WebSocket::FRAME_OP_PONG || n > 0)) {
                watchdog->notify(true);
            }
            if (opcode == Poco::Net::WebSocket::FRAME_OP_PONG) {
                continue;
            }
            // Zero bytes with no flags is the peer gone; an empty data frame
            // is legal and ends nothing.
            if (n == 0 && (flags == 0 || opcode == Poco::Net::WebSocket::FRAME_OP_CLOSE)) {
                m_logger->logWarning()
                    << WS_LOCATION
                    << "Received 0 bytes from receiveFrame -> connection was lost -> resetting connection, threadName="
                    << m_threadName;
                break;
            }
            if (opcode == Poco::Net::WebSocket::FRAME_OP_CLOSE) {
                m_logger->logWarning()
                    << WS_LOCATION
                    << "Received close flag in Opcode -> connection closing... -> resetting connection, threadName="
                    << m_threadName;
                break;
            }
            buffer->read(static_cast<std::uint64_t>(n));
            if (!fin || buffer->isEmpty()) {
                continue;
            }
            if (m_logWebsocketCommunication) {
                m_logger->logInfo() << WS_LOCATION << "received message length=" << buffer->getReadBytes();
            }
            std::vector<std::shared_ptr<tolmutil::JsonObject>> objects;
            buffer->parseJsonObjects(objects);
            if (objects.empty()) {
                m_logger->logWarning()
                    << WS_LOCATION
                    << "Did not parse message, because it is not complete. Waiting for more data. Content size of readBuffer="
                    << buffer->getReadBytes();
            }
            if (!buffer->isEmpty()) {
                // Received content is written only at trace; debug tells its size.
                m_logger->logDebug() << WS_LOCATION << "content of readBuffer length=" << buffer->getReadBytes();
                if (m_logger->isTrace()) {
                    m_logger->logTrace() << WS_LOCATION << "content of readBuffer="
                                         << std::string(buffer->getBuffer(),
                                                        static_cast<std::size_t>(buffer->getReadBytes()));
                }
            }
            for (const auto& object : objects) {
                dispatch(object);
            }
        }
    } catch (const Poco::Net::ConnectionResetException& e) {
        m_logger->logWarning() << WS_LOCATION << "Poco error in receive thread, what=" << e.displayText()
                               << ", threadName=" << m_threadName;
    } catch (const tolmutil::ExchangeCancelledException&) {
        m_logger->logInfo() << WS_LOCATION << "receive loop cancelled (a disconnect, or a send that did not go), threadName="
                            << m_threadName;
    } catch (const std::exception& e) {
        m_logger->logWarning() << WS_LOCATION << "StdException error in receive thread, what=" << exceptionText(e)
                               << ", threadName=" << m_threadName;
    }

    {
        std::lock_guard<std::mutex> lock(m_websocketMutex);
        m_websocket.reset();
        m_socket.reset();
    }
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_connectionState = DISCONNECTED;
        onDisconnected();
    }
}

// ---------------------------------------------------------------- incoming messages

void DefaultWebsocketManager2::dispatch(const std::shared_ptr<tolmutil::JsonObject>& object) {
    try {
        const std::string type = object->has("type") ? object->getString("type") : std::string("unknown");
        if (type == "data") {
            m_logger->logDebug() << WS_LOCATION << "Got data";
            handleData(object);
        } else if (type == "error") {
            m_logger->logWarning() << WS_LOCATION << "Got error";
            handleError(object);
        } else if (type == "subscribe") {
            m_logger->logDebug() << WS_LOCATION << "Got Subscription confirmation";
        } else if (type == "unsubscribe") {
            m_logger->logDebug() << WS_LOCATION << "Got unsubscribe confirmation";
        } else {
            m_logger->logWarning() << WS_LOCATION << "Got unknown event";
        }
    } catch (const std::exception& e) {
        // A message that cannot be read (a member of another JSON type than
        // its own) about a subscription held here may have changed what
        // that subscription sees (its data, its end, a page of its list):
        // dropped, it would leave the subscriber stale or waiting without a
        // sign. So it ends the connection (the receive loop's catch); the
        // disconnect callbacks make the subscriptions again and they are
        // read afresh. That is done once: soon after, reading everything
        // afresh again would only cost every other subscription on the
        // connection its updates, without end, so that subscription is read
        // afresh alone, and only one that fails again after that ends, its
        // owner told. One about nothing held costs only itself: the
        // connection, every subscription on it and the messages after it
        // stay.
        const std::string held = heldEventOf(*object);
        if (!held.empty()) {
            const std::string base = m_subscriptionCache->baseKeyOf(held);
            const Unreadable action = unreadableAction(base.substr(0, base.find('#')), held);
            if (action == Unreadable::ReadEverythingAfresh) {
                m_logger->logWarning() << WS_LOCATION << "a message about the held subscription event=" << held
                                       << " cannot be read, ending the connection to read it afresh: "
                                       << exceptionText(e) << ", threadName=" << m_threadName;
                throw;
            }
            if (action == Unreadable::ReadAloneAfresh) {
                // The subscription whose message it was: a page of a paged
                // list is read afresh itself, as the list's own subscription
                // would not ask for the pages it holds already.
                m_logger->logWarning() << WS_LOCATION << "a message about the held subscription event=" << held
                                       << " cannot be read, reading the subscription event=" << held
                                       << " afresh alone: " << exceptionText(e) << ", threadName=" << m_threadName;
                if (readAfreshAlone(held)) {
                    return;
                }
            }
            m_logger->logWarning() << WS_LOCATION << "a message about the held subscription event=" << held
                                   << " cannot be read again, ending the subscription event=" << base
                                   << " alone: " << exceptionText(e) << ", threadName=" << m_threadName;
            // Its owner hears of the end before its callback goes (the
            // letting go is queued behind the news), then its pages go and
            // the server stops.
            tellEnded(base);
            try {
                unsubscribe(base, true);
            } catch (const std::exception& failure) {
                m_logger->logWarning() << WS_LOCATION << "could not end the subscription event=" << base << ": "
                                       << failure.what();
            }
            return;
        }
        m_logger->logWarning() << WS_LOCATION << "left out a message, it cannot be read: " << exceptionText(e)
                               << ", threadName=" << m_threadName;
    }
}

DefaultWebsocketManager2::Unreadable DefaultWebsocketManager2::unreadableAction(const std::string& target,
                                                                                const std::string& held) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_unreadableMutex);
    for (auto* table : {&m_unreadable, &m_readAlone}) {
        for (auto it = table->begin(); it != table->end();) {
            it = now - it->second > UNREADABLE_AGAIN_WINDOW ? table->erase(it) : std::next(it);
        }
    }
    // Within the window after a connection made again for an unreadable
    // message every subscription was read afresh already, and a target that
    // failed within it was too: reading everything afresh again would cost
    // every other subscription on the connection its updates, so many
    // failing subscriptions cost the connection once, not once each. Such a
    // one is read afresh alone instead, once a window, so that a single
    // glitch costs it nothing; only one that fails again after that ends.
    // The window runs from the new connection, not from the failure, so a
    // back-off delay does not shorten it, and a target that keeps failing
    // does not keep it open for the others.
    const bool windowOpen =
        m_readAfreshPending || (m_readAfreshAt && now - *m_readAfreshAt <= UNREADABLE_AGAIN_WINDOW);
    const bool failedBefore = m_unreadable.count(target) != 0;
    m_unreadable[target] = now;
    if (!windowOpen && !failedBefore) {
        m_readAfreshPending = true;
        return Unreadable::ReadEverythingAfresh;
    }
    // Counted per subscription, not per target: two subscriptions of one
    // target (two owners, or two pages) each see the same glitch, and each
    // is read afresh on its own.
    if (m_readAlone.emplace(held, now).second) {
        return Unreadable::ReadAloneAfresh;
    }
    return Unreadable::EndAlone;
}

void DefaultWebsocketManager2::openReadAfreshWindow() {
    std::lock_guard<std::mutex> lock(m_unreadableMutex);
    if (m_readAfreshPending) {
        m_readAfreshPending = false;
        m_readAfreshAt = std::chrono::steady_clock::now();
    }
}

bool DefaultWebsocketManager2::readAfreshAlone(const std::string& key) {
    std::string subscribe;
    {
        std::lock_guard<std::mutex> lock(m_unreadableMutex);
        const auto found = m_subscribeMessages.find(key);
        if (found == m_subscribeMessages.end()) {
            return false;
        }
        subscribe = found->second;
    }
    // A failed send ends the connection, and the owners subscribe anew on
    // the next one: read afresh all the same.
    const std::string unsubscribe = getUnsubscribeEvent(key);
    if (sendMessage(FLAGS_TEXT, unsubscribe, static_cast<int>(unsubscribe.size()), true,
                    "reading afresh, unsubscribing with message=", tolmutil::ILogger::Info, &key)) {
        sendMessage(FLAGS_TEXT, subscribe, static_cast<int>(subscribe.size()), true,
                    "reading afresh, subscribing with message=", tolmutil::ILogger::Info, &key);
    }
    return true;
}

void DefaultWebsocketManager2::tellEnded(const std::string& key) {
    auto response = std::make_shared<SubscriptionResponse>();
    response->ended = true;
    const std::shared_ptr<SubscriptionResponse const> ended = std::move(response);
    const char* const name = "WS -> Subscription ended callback";
    // Copied straight into the task: no copy is let go on this thread.
    {
        std::lock_guard<std::mutex> lock(m_elementCallbacksMutex);
        auto found = m_elementCallbacks.find(key);
        if (found != m_elementCallbacks.end()) {
            m_executor->add(tolmutil::Task([callback = found->second] { callback(nullptr); }, name));
            return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_rootCallbacksMutex);
        auto found = m_rootCallbacks.find(key);
        if (found != m_rootCallbacks.end()) {
            m_executor->add(tolmutil::Task([callback = found->second, ended] { callback(nullptr, ended); }, name));
            return;
        }
    }
    std::lock_guard<std::mutex> lock(m_resourceCallbacksMutex);
    auto found = m_resourceCallbacks.find(key);
    if (found != m_resourceCallbacks.end()) {
        m_executor->add(tolmutil::Task([callback = found->second, ended] { callback(nullptr, ended); }, name));
    }
}

void DefaultWebsocketManager2::keepSubscribeMessage(const std::string& key, const std::string& message) {
    std::lock_guard<std::mutex> lock(m_unreadableMutex);
    m_subscribeMessages[key] = message;
}

void DefaultWebsocketManager2::forgetSubscribeMessage(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_unreadableMutex);
    m_subscribeMessages.erase(key);
}

std::string DefaultWebsocketManager2::heldEventOf(const tolmutil::JsonObject& message) {
    if (!message.has("event") || !message.isString("event")) {
        return std::string();
    }
    const std::string event = message.getString("event");
    const auto holds = [&event](const auto& table, std::mutex& mutex) {
        std::lock_guard<std::mutex> lock(mutex);
        return table.count(event) != 0;
    };
    if (holds(m_elementCallbacks, m_elementCallbacksMutex) || holds(m_resourceCallbacks, m_resourceCallbacksMutex) ||
        holds(m_rootCallbacks, m_rootCallbacksMutex) || m_subscriptionCache->hasBaseSubscription(event) ||
        m_subscriptionCache->isPagedSubscription(event)) {
        return event;
    }
    return std::string();
}

void DefaultWebsocketManager2::handleData(std::shared_ptr<tolmutil::JsonObject const> message) {
    if (!message->has("data") || !message->has("event")) {
        return;
    }
    const std::string event = message->getString("event");
    if (!message->isArray("data")) {
        std::shared_ptr<tolmutil::JsonObject> object = message->getObject("data");
        const std::string name =
            m_logger->isTrace() ? "WS -> Element Data Subscription callback. event = " + event : std::string();
        std::lock_guard<std::mutex> lock(m_elementCallbacksMutex);
        auto found = m_elementCallbacks.find(event);
        if (found != m_elementCallbacks.end()) {
            // Copied straight into the task: no copy is let go on this thread.
            m_executor->add(tolmutil::Task([callback = found->second, object] { callback(object); }, name.c_str()));
        }
        return;
    }
    std::shared_ptr<tolmutil::JsonArray> array = message->getArray("data");
    {
        std::lock_guard<std::mutex> lock(m_elementCallbacksMutex);
        auto found = m_elementCallbacks.find(event);
        if (found != m_elementCallbacks.end()) {
            const std::string name =
                m_logger->isTrace() ? "WS -> Element Data Subscription callback. event = " + event : std::string();
            if (array->size() > 1) {
                m_logger->logError() << WS_LOCATION << "Element Data Subscription callback for:" << event
                                     << " array with more than one element  provided, use only first";
            }
            if (array->size() > 0 && array->isObject(0)) {
                std::shared_ptr<tolmutil::JsonObject> object = array->getObject(0);
                m_executor->add(
                    tolmutil::Task([callback = found->second, object] { callback(object); }, name.c_str()));
            } else {
                m_logger->logError() << WS_LOCATION << "Element Data Subscription callback for:" << event
                                     << " but empty array provided (or no object in array) -> do nothing";
            }
            return;
        }
    }
    auto subscribe = [this](std::shared_ptr<XObjectDescriptor const> descriptor, Subscription::SubscriptionType type,
                            const tolmutil::Optional<std::chrono::milliseconds>& updateLimit) {
        return internalSubscribe(std::move(descriptor), type, updateLimit.isSet() ? &updateLimit.getValue() : nullptr);
    };
    auto completion = [this](const std::string& key, std::shared_ptr<tolmutil::JsonArray> data,
                             std::shared_ptr<SubscriptionResponse const> response) {
        handleDataArraySubscriptions(key, std::move(data), std::move(response));
    };
    if (message->has("paging") && message->isObject("paging")) {
        m_logger->logDebug() << WS_LOCATION << "paging exists";
        auto paging = PagingObject::createFromJson(*message->getObject("paging"), static_cast<long>(array->size()));
        m_logger->logDebug() << WS_LOCATION << "pagingObject{" << paging->toString() << "}";
        PagingObject::printWarnings(*paging, *m_logger);
        if (paging->isValid()) {
            auto response = std::make_shared<SubscriptionResponse>();
            response->paging.setValue(*paging);
            m_subscriptionCache->updateSubscription(event, array, response, subscribe, completion);
        } else {
            m_logger->logWarning() << WS_LOCATION << "paging object is invalid, dropping data";
        }
        return;
    }
    if (m_subscriptionCache->isPagedSubscription(event)) {
        auto response = std::make_shared<SubscriptionResponse>();
        response->paging.setValue(PagingObject());
        m_subscriptionCache->updateSubscription(event, array, response, nullptr, completion);
        return;
    }
    handleDataArraySubscriptions(event, array, std::make_shared<SubscriptionResponse>());
}

void DefaultWebsocketManager2::handleDataArraySubscriptions(const std::string& event,
                                                            std::shared_ptr<tolmutil::JsonArray> data,
                                                            std::shared_ptr<SubscriptionResponse const> response) {
    {
        std::lock_guard<std::mutex> lock(m_resourceCallbacksMutex);
        auto found = m_resourceCallbacks.find(event);
        if (found != m_resourceCallbacks.end()) {
            m_logger->logDebug() << WS_LOCATION << "WS -> Resource DataArray Subscription callback. event = " << event;
            m_executor->add(
                tolmutil::Task([callback = found->second, data, response] { callback(data, response); }, ""));
            return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_rootCallbacksMutex);
        auto found = m_rootCallbacks.find(event);
        if (found != m_rootCallbacks.end()) {
            m_logger->logDebug() << WS_LOCATION << "WS -> Root DataArray Subscription callback. event = " << event;
            m_executor->add(
                tolmutil::Task([callback = found->second, data, response] { callback(data, response); }, ""));
            return;
        }
    }
    m_logger->logWarning() << WS_LOCATION << "WS -> No callback found for incoming data, event = " << event;
}

void DefaultWebsocketManager2::handleError(std::shared_ptr<tolmutil::JsonObject> message) {
    const bool hasEvent = message->has("event");
    const std::string event = hasEvent ? message->getString("event") : std::string("noEvent");
    std::string text = "noMessage";
    if (message->has("message")) {
        text = message->getString("message");
    } else if (message->has("data")) {
        text = message->getString("data");
    }
    m_logger->logWarning() << WS_LOCATION << "event=" << event;
    m_logger->logWarning() << WS_LOCATION << "message=" << text;
    if (hasEvent && text == "Gone") {
        m_logger->logInfo() << WS_LOCATION << "Got gone: removing baseSubscription and callback for event=" << event;
        m_subscriptionCache->removeBaseSubscription(event);
        removeCallback(event);
    }
}

template <typename Table>
std::shared_ptr<typename Table::mapped_type> DefaultWebsocketManager2::takeFrom(Table& table, std::mutex& mutex,
                                                                               const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = table.find(key);
    if (found == table.end()) {
        return nullptr;
    }
    auto taken = std::make_shared<typename Table::mapped_type>(std::move(found->second));
    table.erase(found);
    return taken;
}

void DefaultWebsocketManager2::removeCallback(const std::string& key) {
    forgetSubscribeMessage(key);
    std::shared_ptr<void> taken = takeFrom(m_elementCallbacks, m_elementCallbacksMutex, key);
    if (!taken) {
        taken = takeFrom(m_rootCallbacks, m_rootCallbacksMutex, key);
    }
    if (!taken) {
        taken = takeFrom(m_resourceCallbacks, m_resourceCallbacksMutex, key);
    }
    if (!taken) {
        m_logger->logInfo() << WS_LOCATION << "could not find callback for key=" << key;
        return;
    }
    letGo(std::move(taken));
}

// ---------------------------------------------------------------- subscriptions

std::string DefaultWebsocketManager2::nextSubscriptionEvent() {
    // Wraps like a signed 32-bit counter; done unsigned to stay defined.
    const auto value = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(subEventCount.fetch_add(1, std::memory_order_relaxed)));
    return getSubscriptionEventPrefix() + std::to_string(value);
}

namespace {
std::string withQuery(const std::string& query) {
    return query.empty() ? std::string() : "?" + query;
}

// A service name, resource name or element id as a segment of a key,
// encoded as the REST targets encode it, so that the key subscribes the
// element a REST request reaches. A control character is refused rather
// than encoded, as it is in a path the registry sends.
const std::string& withoutControl(const std::string& text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            throw std::invalid_argument("control character in a subscription key");
        }
    }
    return text;
}

std::string keySegment(const std::string& text) { return pathSegment(withoutControl(text)); }

std::string keyIdSegment(const std::string& id) { return idPathSegment(withoutControl(id)); }
}  // namespace

std::string DefaultWebsocketManager2::getRootSubscriptionKey(const XObjectDescriptor& descriptor) const {
    const std::string query = descriptor.createPropertySearchAndQueryOptionsString();
    return m_serviceConfiguration.serverBasePath + withQuery(query) + "#" + nextSubscriptionEvent();
}

std::string DefaultWebsocketManager2::getServiceSubscriptionKey(const TolmServiceDescriptor& descriptor) const {
    const std::string query = descriptor.createPropertySearchAndQueryOptionsString();
    const std::string service = keySegment(descriptor.getService());
    return m_serviceConfiguration.serverBasePath + service + m_serviceConfiguration.separatorAfterResource +
           withQuery(query) + "#" + nextSubscriptionEvent();
}

std::string DefaultWebsocketManager2::getResourceSubscriptionKey(const XObjectDescriptor& descriptor) const {
    const std::string query = descriptor.createPropertySearchAndQueryOptionsString();
    const std::string path = keySegment(descriptor.getService()) + "/" + keySegment(descriptor.getResource());
    return m_serviceConfiguration.serverBasePath + path + m_serviceConfiguration.separatorAfterResource +
           withQuery(query) + "#" + nextSubscriptionEvent();
}

std::string DefaultWebsocketManager2::getElementSubscriptionKey(const XObjectDescriptor& descriptor) const {
    const std::string query = descriptor.createQueryOptionsString();
    const std::string& id = descriptor.getId().getValue();
    const std::string path = keySegment(descriptor.getService()) + "/" + keySegment(descriptor.getResource()) + "/" +
                             keyIdSegment(id);
    return m_serviceConfiguration.serverBasePath + path + withQuery(query) + "#" + nextSubscriptionEvent();
}

std::string DefaultWebsocketManager2::getSubscriptionEvent(const std::string& key,
                                                           const std::chrono::milliseconds* interval,
                                                           const std::chrono::milliseconds* updateLimit) {
    std::string message = "{\"type\":\"subscribe\",\"event\":\"" + jsonEscaped(key) + "\"";
    if (interval != nullptr) {
        message += ",\"interval\":" + std::to_string(interval->count());
    } else if (updateLimit != nullptr) {
        message += ",\"updatelimit\":" + std::to_string(updateLimit->count());
    }
    return message + "}";
}

std::string DefaultWebsocketManager2::getUnsubscribeEvent(const std::string& key) {
    // The query runs from the first "?" to the first "#" after it (the
    // event follows the last part); a key without both is sent whole.
    std::string value = key;
    const auto query = key.find('?');
    if (query != std::string::npos) {
        const auto hash = key.find('#', query);
        if (hash != std::string::npos) {
            value = key.substr(0, query) + key.substr(hash);
        }
    }
    return "{ \"type\" : \"unsubscribe\", \"event\" : \"" + jsonEscaped(value) + "\" }";
}

std::shared_ptr<Subscription> DefaultWebsocketManager2::subscribeElement(
    std::shared_ptr<XObjectDescriptor const> descriptor, ElementCallback callback) {
    return subscribeElement(std::move(descriptor), std::move(callback), nullptr, nullptr);
}

std::shared_ptr<Subscription> DefaultWebsocketManager2::subscribeElementWithInterval(
    std::shared_ptr<XObjectDescriptor const> descriptor, ElementCallback callback, std::chrono::milliseconds interval) {
    return subscribeElement(std::move(descriptor), std::move(callback), &interval, nullptr);
}

std::shared_ptr<Subscription> DefaultWebsocketManager2::subscribeElementWithUpdateLimit(
    std::shared_ptr<XObjectDescriptor const> descriptor, ElementCallback callback,
    std::chrono::milliseconds updateLimit) {
    return subscribeElement(std::move(descriptor), std::move(callback), nullptr, &updateLimit);
}

std::shared_ptr<Subscription> DefaultWebsocketManager2::subscribeElement(
    std::shared_ptr<XObjectDescriptor const> descriptor, ElementCallback callback,
    const std::chrono::milliseconds* interval, const std::chrono::milliseconds* updateLimit) {
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (m_connectionState != CONNECTED) {
            throw std::runtime_error(std::string(WS_LOCATION) + "websocket is not connected");
        }
    }
    const std::string key = getElementSubscriptionKey(*descriptor);
    const std::string message = getSubscriptionEvent(key, interval, updateLimit);
    {
        std::lock_guard<std::mutex> lock(m_elementCallbacksMutex);
        m_elementCallbacks[key] = callback;
    }
    keepSubscribeMessage(key, message);
    if (!sendMessage(FLAGS_TEXT, message, static_cast<int>(message.size()), true,
                     "subscribing element with message=", tolmutil::ILogger::Info, &key)) {
        // The server never heard of it: nothing may stay registered.
        forgetSubscribeMessage(key);
        letGo(takeFrom(m_elementCallbacks, m_elementCallbacksMutex, key));
        throw std::runtime_error(std::string(WS_LOCATION) + "could not send subscribe message, event=" + key);
    }
    return ownedWeakly(std::make_shared<Subscription>(nullptr, std::move(descriptor), Subscription::ELEMENT, key,
                                                      interval, updateLimit, false));
}

std::shared_ptr<Subscription> DefaultWebsocketManager2::subscribeResource(
    std::shared_ptr<TolmResourceDescriptor const> descriptor, ListCallback callback) {
    return subscribeResource(std::shared_ptr<XObjectDescriptor const>(std::move(descriptor)), std::move(callback),
                             nullptr, true);
}

std::shared_ptr<Subscription> DefaultWebsocketManager2::subscribeResourceWithUpdateLimit(
    std::shared_ptr<TolmResourceDescriptor const> descriptor, ListCallback callback,
    std::chrono::milliseconds updateLimit) {
    return subscribeResource(std::shared_ptr<XObjectDescriptor const>(std::move(descriptor)), std::move(callback),
                             &updateLimit, true);
}

std::shared_ptr<Subscription> DefaultWebsocketManager2::subscribeRoot(std::shared_ptr<XObjectDescriptor const> descriptor,
                                                                      ListCallback callback) {
    return subscribeRoot(std::move(descriptor), std::move(callback), nullptr, true);
}

std::shared_ptr<Subscription> DefaultWebsocketManager2::subscribeRootWithUpdateLimit(
    std::shared_ptr<XObjectDescriptor const> descriptor, ListCallback callback,
    std::chrono::milliseconds updateLimit) {
    return subscribeRoot(std::move(descriptor), std::move(callback), &updateLimit, true);
}

std::shared_ptr<Subscription> DefaultWebsocketManager2::subscribeResource(
    std::shared_ptr<XObjectDescriptor const> descriptor, ListCallback callback,
    const std::chrono::milliseconds* updateLimit, bool isBaseSubscription) {
    if (descriptor->getQueryOptions().getExpandLevel() != QueryOptions::EXPAND_LEVEL_0 && m_logger->isWarning()) {
        m_logger->logWarning() << WS_LOCATION << m_serviceConfiguration.serviceName
                               << "subscribing to resource with $expand different to zero, not supported by spec 1.8.1";
    }
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (m_connectionState != CONNECTED) {
            throw std::runtime_error(std::string(WS_LOCATION) + "websocket is not connected");
        }
    }
    const std::string key = getResourceSubscriptionKey(*descriptor);
    const std::string message = getSubscriptionEvent(key, nullptr, updateLimit);
    if (callback) {
        std::lock_guard<std::mutex> lock(m_resourceCallbacksMutex);
        m_resourceCallbacks[key] = callback;
    }
    auto handle = ownedWeakly(
        std::make_shared<Subscription>(nullptr, std::move(descriptor), Subscription::RESOURCE, key, isBaseSubscription));
    if (isBaseSubscription) {
        m_subscriptionCache->addBaseSubscription(handle);
    }
    keepSubscribeMessage(key, message);
    if (!sendMessage(FLAGS_TEXT, message, static_cast<int>(message.size()), true,
                     "subscribing to resource with message= ", tolmutil::ILogger::Info, &key)) {
        abandon(*handle, isBaseSubscription);
        throw std::runtime_error(std::string(WS_LOCATION) + "could not send subscribe message, event=" + key);
    }
    return handle;
}

std::shared_ptr<Subscription> DefaultWebsocketManager2::subscribeRoot(std::shared_ptr<XObjectDescriptor const> descriptor,
                                                                      ListCallback callback,
                                                                      const std::chrono::milliseconds* updateLimit,
                                                                      bool isBaseSubscription) {
    if (descriptor->getQueryOptions().getExpandLevel() != QueryOptions::EXPAND_LEVEL_0 && m_logger->isWarning()) {
        m_logger->logWarning() << WS_LOCATION
                               << "subscribing to root with $expand different to zero, not supported by spec 1.8.1";
    }
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (m_connectionState != CONNECTED) {
            throw std::runtime_error(std::string(WS_LOCATION) + "websocket is not connected");
        }
    }
    const std::string key = getRootSubscriptionKey(*descriptor);
    const std::string message = getSubscriptionEvent(key, nullptr, updateLimit);
    if (callback) {
        std::lock_guard<std::mutex> lock(m_rootCallbacksMutex);
        m_rootCallbacks[key] = callback;
    }
    auto handle = ownedWeakly(std::make_shared<Subscription>(nullptr, std::move(descriptor), Subscription::ROOT, key,
                                                             nullptr, updateLimit, isBaseSubscription));
    if (isBaseSubscription) {
        m_subscriptionCache->addBaseSubscription(handle);
    }
    keepSubscribeMessage(key, message);
    if (!sendMessage(FLAGS_TEXT, message, static_cast<int>(message.size()), true, "subscribing to root with message=",
                     tolmutil::ILogger::Info, &key)) {
        abandon(*handle, isBaseSubscription);
        throw std::runtime_error(std::string(WS_LOCATION) + "could not send subscribe message, event=" + key);
    }
    return handle;
}

std::shared_ptr<Subscription> DefaultWebsocketManager2::ownedWeakly(std::shared_ptr<Subscription> handle) {
    // From the weak self-reference, not from a share: the receive loop makes
    // handles too (the pages of a paged list), and a share taken on the
    // connection thread could be the manager's last.
    handle->m_websocketManager = weak_from_this();
    return handle;
}

void DefaultWebsocketManager2::abandon(Subscription& handle, bool isBaseSubscription) {
    // Undo what the subscribe registered, and let the handle go without an
    // unsubscribe message for a subscription the server never got.
    if (isBaseSubscription) {
        m_subscriptionCache->removeBaseSubscription(handle.getSubscriptionKey());
    }
    letGo(takeFrom(m_resourceCallbacks, m_resourceCallbacksMutex, handle.getSubscriptionKey()));
    letGo(takeFrom(m_rootCallbacks, m_rootCallbacksMutex, handle.getSubscriptionKey()));
    forgetSubscribeMessage(handle.getSubscriptionKey());
    handle.m_subscribed = false;
}

std::shared_ptr<Subscription> DefaultWebsocketManager2::internalSubscribe(
    std::shared_ptr<XObjectDescriptor const> descriptor, Subscription::SubscriptionType type,
    const std::chrono::milliseconds* updateLimit) {
    try {
        switch (type) {
        case Subscription::ELEMENT:
            if (m_logger->isWarning()) {
                m_logger->logWarning() << WS_LOCATION << ": this method cannot subscribe for elements";
            }
            return nullptr;
        case Subscription::RESOURCE:
            return subscribeResource(std::move(descriptor), ListCallback(), updateLimit, false);
        case Subscription::ROOT:
            return subscribeRoot(std::move(descriptor), ListCallback(), updateLimit, false);
        case Subscription::SERVICE:
            if (m_logger->isError()) {
                m_logger->logError() << WS_LOCATION << ": this method cannot subscribe for services";
            }
            return nullptr;
        }
    } catch (const std::exception& e) {
        // The cache counts an empty handle as a page not subscribed yet and
        // tries again later.
        m_logger->logWarning() << WS_LOCATION << "internal subscription failed: " << e.what();
    }
    return nullptr;
}

void DefaultWebsocketManager2::unsubscribe(const std::string& key, bool isBaseSubscription) {
    // The callback let go below may hold the manager's last share; the
    // caller's pointer need not own one. On the manager's own thread no share
    // is taken (it could be the last there): letGo hands the callback to the
    // executor instead.
    const auto keep = t_connectionManager == this ? nullptr : weak_from_this().lock();
    if (isBaseSubscription && m_subscriptionCache->hasBaseSubscription(key)) {
        m_subscriptionCache->removeBaseSubscription(key);
    }
    removeCallback(key);
    {
        std::unique_lock<std::mutex> lock(m_stateMutex);
        if (m_connectionState != CONNECTED) {
            if (m_logger->isDebug()) {
                m_logger->logDebug() << WS_LOCATION << "cannot unsubscribe because websocket is not connected";
            }
            return;
        }
    }
    const std::string message = getUnsubscribeEvent(key);
    sendMessage(FLAGS_TEXT, message, static_cast<int>(message.size()), true, "sending unsubscribe message=",
                tolmutil::ILogger::Trace);
}

}  // namespace tolm
