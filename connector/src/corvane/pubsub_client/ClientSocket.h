#ifndef CORVANE_PUBSUB_CLIENT_CLIENTSOCKET_H
#define CORVANE_PUBSUB_CLIENT_CLIENTSOCKET_H

// The pub/sub client's connection to the MQTT proxy daemon: opens a stream
// through a socket connector, writes whole blocks and runs a reader thread
// that hands every received block to the receiver.
//
// Owns the reader thread: started by StartReceiver, joined by StopReceiver,
// by the next Connect and by the destructor (never on the reader thread
// itself, which only its owner's own threads do). A reader that may be
// handing something to the receiver is joined with the lock check, unless
// the receiver marked it quiet. Send may come from any thread; the owner
// serialises writes. A reader that was stopped, and a
// write on a stream that a later Connect has replaced, report nothing: the
// end of a connection the owner gave up is not news. A lost or closed
// connection is shut down at once and its descriptor released by the next
// Connect or the destructor, once no thread reads or writes on it.

#include "corvane/mqtt_client/MqttClient.h"
#include "corvane/CallbackGate.h"
#include "corvane/pubsub_client/ClientSocketIf.h"
#include "zoltry_socket/StreamClientConnectorIf.h"
#include "zoltry_socket/StreamCommunicatorIf.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace corvane {
namespace pubsub_client {

class ClientSocket : public ClientSocketIf {
public:
    static constexpr unsigned long kReadBlockSize = 1024;
    // Blocks the reader takes in one call once data flows.
    static constexpr unsigned kBlocksPerCall = 64;

    // A write that moves no byte for sendTimeout, counted from the last
    // byte the daemon took, fails, and with it the connection, as a write
    // to a closed socket does: a daemon that stops reading would otherwise
    // hold the writer, and every thread waiting to write after it, for good.
    // Its default is the MQTT keep-alive period, the time after which an
    // unanswered PINGREQ ends the link as well.
    explicit ClientSocket(std::chrono::milliseconds sendTimeout =
                              std::chrono::seconds(mqtt_client::MqttClient::kKeepAliveSeconds));
    ~ClientSocket() override;
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;

    EConnectionStatus Connect(const std::string& address, int port) override;
    EConnectionStatus Connect(const std::string& path) override;
    void StartReceiver(ClientSocketDataReceivedIf* receiver) override;
    std::int64_t Send(const std::vector<unsigned char>& data) override;
    void CloseConnection() override;
    void MarkReaderQuiet() override;
    void StopReceiver();

private:
    int SendTimeoutMs() const;
    EConnectionStatus UseConnector(std::shared_ptr<zoltry_socket::StreamClientConnectorIf> connector);
    std::shared_ptr<zoltry_socket::StreamCommunicatorIf> CurrentStream() const;
    void SocketReaderThreadHandler(std::shared_ptr<zoltry_socket::StreamCommunicatorIf> stream);
    static void ShutDown(zoltry_socket::StreamCommunicatorIf& stream);

    const std::chrono::milliseconds mSendTimeout;
    mutable ConnectorMutex mStreamLock{"ClientSocket::mStreamLock"};  // guards mConnector and mStream
    std::shared_ptr<zoltry_socket::StreamClientConnectorIf> mConnector;
    std::shared_ptr<zoltry_socket::StreamCommunicatorIf> mStream;
    std::atomic<ClientSocketDataReceivedIf*> mReceiver{nullptr};
    ConnectorMutex mReaderLock{"ClientSocket::mReaderLock"};  // starting and joining mReaderThread; taken before mStreamLock
    std::thread mReaderThread;
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mReaderDelivering{false};  // the reader is handing something to the receiver
    std::atomic<bool> mReaderQuiet{false};       // what the reader hands over reaches no program; until the join
    ConnectorMutex mWriteLock{"ClientSocket::mWriteLock"};  // one write at a time, and no close during one
};

}  // namespace pubsub_client
}  // namespace corvane

#endif
