#ifndef TOLM_WEBSOCKETWATCHDOG_H
#define TOLM_WEBSOCKETWATCHDOG_H

// Watches one WebSocket connection for silence: pings a connection silent
// for a ping interval, and tells the receive loop to drop one silent for
// the pong timeout. No thread of its own; used only by the receive loop.

#include "tolm/IWebsocketManager.h"
#include "tolm/JorrinExport.h"
#include "tolmutil/StreamingLogger.h"

#include <chrono>
#include <memory>
#include <string>

namespace tolm {

class JORRIN_EXPORT WebsocketWatchdog {
public:
    static const std::chrono::milliseconds MIN_PING_INTERVAL;
    static const std::chrono::milliseconds MAX_PING_INTERVAL;
    static const std::chrono::milliseconds DEFAULT_PING_INTERVAL;
    static const std::chrono::milliseconds DEFAULT_PONG_TIMEOUT;

    WebsocketWatchdog(std::string name, const std::string& serviceName,
                      std::shared_ptr<IWebsocketManager> websocketManager, const std::chrono::milliseconds& pingInterval,
                      const std::chrono::milliseconds& pongTimeout);
    // received: data or a pong arrived. True when the connection is dead.
    bool notify(bool received);
    std::chrono::milliseconds getPingInterval() const { return m_pingInterval; }
    std::chrono::milliseconds getPongTimeout() const { return m_pongTimeout; }
    const std::string& getName() const { return m_name; }

private:
    std::string m_name;
    std::unique_ptr<tolmutil::StreamingLogger> m_logger;
    std::shared_ptr<IWebsocketManager> m_websocketManager;
    std::chrono::steady_clock::time_point m_lastPing;
    std::chrono::steady_clock::time_point m_lastPong;
    std::chrono::milliseconds m_pingInterval;
    std::chrono::milliseconds m_pongTimeout;
};

}  // namespace tolm

#endif
