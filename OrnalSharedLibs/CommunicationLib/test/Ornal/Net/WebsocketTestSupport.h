#ifndef ORNAL_NET_TEST_WEBSOCKETTESTSUPPORT_H
#define ORNAL_NET_TEST_WEBSOCKETTESTSUPPORT_H

// A running server with a WebSocket connection manager in the service
// locator, a recorder of its two events, and python clients: the websockets
// library and a raw-socket client that writes and reads frames byte by byte.

#include "Ornal/Net/WebsocketConnectionManager.h"
#include "ServerTestSupport.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ornal_net_test {

struct ReceivedData {
    std::string data;
    int flags;
};

// Records the data and close events of a dispatcher; may answer each data
// event through the connection's handle.
class EventRecorder {
public:
    void onData(const Ornal::Net::WebsocketDataEventPayload& payload);
    void onClose(const Ornal::Net::WebsocketEventPayload& payload);

    bool waitData(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool waitClosed(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::vector<ReceivedData> data();
    std::vector<std::string> closeReasons();

    // Runs inside every data event, on the manager's worker.
    std::function<void(const Ornal::Net::WebsocketDataEventPayload&)> m_onData;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<ReceivedData> m_data;
    std::vector<std::string> m_reasons;
};

// The python helpers every WebSocket client script starts with: PORT, and
// raw(path) -> a socket after the handshake, send_frame(s, opcode, payload,
// fin=True), read_frame(s) -> (flags, payload) or None at the end.
extern const char* const kPythonClient;

class WebsocketServerTest : public ::testing::Test {
protected:
    explicit WebsocketServerTest(uint32_t clientType = 3);
    ~WebsocketServerTest() override;

    std::string runClient(const std::string& script) const;

    HostEnvironment env;
    Poco::SharedPtr<Ornal::Net::WebsocketConnectionManager> manager;
    EventRecorder recorder;
    std::unique_ptr<RunningServer> server;
};

}  // namespace ornal_net_test

#endif
