/*
 * Decides when a websocket needs a ping and when it has been silent for too long. The constructor
 * settles the ping interval and the pong timeout, and notify then compares the clock with the last
 * receipt and the last ping sent. There is no timer here, so both are noticed only when notify is
 * called.
 */
#include "tolm/WebsocketWatchdog.h"

#include "tolmutil/LoggerFactory.h"

namespace tolm {

const std::chrono::milliseconds WebsocketWatchdog::MIN_PING_INTERVAL{1000};
const std::chrono::milliseconds WebsocketWatchdog::MAX_PING_INTERVAL{10000};
const std::chrono::milliseconds WebsocketWatchdog::DEFAULT_PING_INTERVAL{1000};
const std::chrono::milliseconds WebsocketWatchdog::DEFAULT_PONG_TIMEOUT{3000};

WebsocketWatchdog::WebsocketWatchdog(std::string name, const std::string& serviceName,
                                     std::shared_ptr<IWebsocketManager> websocketManager,
                                     const std::chrono::milliseconds& pingInterval,
                                     const std::chrono::milliseconds& pongTimeout)
    : m_name(name.empty() ? std::string("JRRN") : std::move(name)),
      m_websocketManager(std::move(websocketManager)),
      m_lastPing(std::chrono::steady_clock::now()),
      m_lastPong(m_lastPing),
      m_pingInterval(pingInterval) {
    std::shared_ptr<tolmutil::ILogger> logger =
        tolmutil::LoggerFactory::getDefaultLoggerFactory()->createLogger("WebsocketWatchdog:" + serviceName);
    m_logger = std::make_unique<tolmutil::StreamingLogger>(logger);
    if (m_pingInterval < MIN_PING_INTERVAL) {
        m_pingInterval = MIN_PING_INTERVAL;
    } else if (m_pingInterval > MAX_PING_INTERVAL) {
        m_pingInterval = MAX_PING_INTERVAL;
    }
    // Compared with the clamped interval, so the timeout is always longer than one ping interval.
    // A ping interval of 20000 with a pong timeout of 3000 becomes 10000 and 30000.
    m_pongTimeout = pongTimeout > m_pingInterval ? pongTimeout : 3 * m_pingInterval;
    m_logger->logInfo() << "generated watchdog for service=" << serviceName
                        << " with pingInterval=" << m_pingInterval.count()
                        << " and pongTimeout=" << m_pongTimeout.count();
}

// A timeout leaves m_lastPong unchanged, so later calls keep returning true until one passes
// received.
bool WebsocketWatchdog::notify(bool received) {
    const auto now = std::chrono::steady_clock::now();
    if (received) {
        m_lastPong = now;
        return false;
    }
    if (now - m_lastPong >= m_pongTimeout) {
        m_logger->logWarning() << "pong timeout!";
        return true;
    }
    if (now - m_lastPong >= m_pingInterval && now - m_lastPing >= m_pingInterval) {
        // m_lastPing moves only when the ping went out, so a failed send can be tried again on the
        // next call.
        if (m_websocketManager->sendPing(m_name.data(), m_name.size())) {
            m_lastPing = now;
        } else {
            m_logger->logWarning() << "could not sent ping!";
        }
    }
    return false;
}

}  // namespace tolm
