/*
 * Connects python WebSocket clients to a server under test and records the events they cause. The
 * fixture subscribes the recorder to a connection manager, and a test runs a script, waits until
 * enough events have come in and then reads copies of them. One mutex guards both recorded lists,
 * and one condition variable announces additions to either.
 */
#include "WebsocketTestSupport.h"

#include "Global/ServiceLocator.h"
#include "lumo_test/TestSupport.h"

#include <Poco/Delegate.h>

namespace ornal_net_test {

using Ornal::Net::WebsocketConnectionManager;
using Ornal::Net::WebsocketDataEventPayload;
using Ornal::Net::WebsocketEventPayload;

// The lock is released before m_onData runs, so the callback may use the recorder without a
// deadlock on the non-recursive mutex. The entry is stored first, so a waiter can wake while the
// callback still runs. m_onData is read without the lock: set it before events can arrive.
void EventRecorder::onData(const WebsocketDataEventPayload& payload) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_data.push_back(ReceivedData{payload.data, payload.flags});
    }
    m_changed.notify_all();
    if (m_onData) {
        m_onData(payload);
    }
}

void EventRecorder::onClose(const WebsocketEventPayload& payload) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reasons.push_back(payload.reason);
    }
    m_changed.notify_all();
}

// count is the total since the recorder was made, not the number of new events: after waiting for
// 2, wait for 3 to see one more. False means the timeout passed first.
bool EventRecorder::waitData(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_data.size() >= count; });
}

bool EventRecorder::waitClosed(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_reasons.size() >= count; });
}

std::vector<ReceivedData> EventRecorder::data() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_data;
}

std::vector<std::string> EventRecorder::closeReasons() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reasons;
}

// The text needs PORT defined ahead of it. raw reads the response head one byte at a time, so
// frame bytes sent right behind it stay in the socket for read_frame. The length argument of
// send_frame lets a script announce a size other than the payload's.
const char* const kPythonClient = R"(
import asyncio, base64, os, socket, struct, sys, time
import websockets

def raw(path="/"):
    s = socket.create_connection(("::1", PORT), timeout=20)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (path, key)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            raise RuntimeError("no upgrade")
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError(head.split(b"\r\n")[0].decode())
    return s

def send_frame(s, opcode, payload, fin=True, length=None):
    length = len(payload) if length is None else length
    first = (0x80 if fin else 0) | opcode
    if length < 126:
        head = struct.pack("!BB", first, 0x80 | length)
    elif length < 65536:
        head = struct.pack("!BBH", first, 0x80 | 126, length)
    else:
        head = struct.pack("!BBQ", first, 0x80 | 127, length)
    mask = os.urandom(4)
    s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

def read_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data

def read_frame(s):
    head = read_exactly(s, 2)
    if head is None:
        return None
    length = head[1] & 0x7F
    if length == 126:
        length = struct.unpack("!H", read_exactly(s, 2))[0]
    elif length == 127:
        length = struct.unpack("!Q", read_exactly(s, 8))[0]
    return head[0], read_exactly(s, length)

URL = "ws://[::1]:%d/" % PORT
)";

// The manager is in the locator and the recorder subscribed before the server starts, so the first
// connection already finds both.
WebsocketServerTest::WebsocketServerTest(uint32_t clientType) : env(clientType), manager(new WebsocketConnectionManager) {
    ApplicationServices::getLocator()->insert(&typeid(WebsocketConnectionManager), Poco::Any(manager));
    manager->m_dataEvent += Poco::delegate(&recorder, &EventRecorder::onData);
    manager->m_closeEvent += Poco::delegate(&recorder, &EventRecorder::onClose);
    server = std::make_unique<RunningServer>();
}

// The server stops first, while manager and recorder still exist. The delegates point at recorder,
// which is destroyed before the manager member, so they are removed here.
WebsocketServerTest::~WebsocketServerTest() {
    server.reset();
    ApplicationServices::getLocator()->erase(&typeid(WebsocketConnectionManager));
    if (manager) {
        manager->m_dataEvent -= Poco::delegate(&recorder, &EventRecorder::onData);
        manager->m_closeEvent -= Poco::delegate(&recorder, &EventRecorder::onClose);
    }
    manager = nullptr;
}

std::string WebsocketServerTest::runClient(const std::string& script) const {
    return RunPythonWithPort(std::string(kPythonClient) + script, server->port);
}

}  // namespace ornal_net_test
