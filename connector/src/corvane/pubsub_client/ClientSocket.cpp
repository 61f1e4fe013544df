#include "corvane/pubsub_client/ClientSocket.h"
#include "corvane/CallbackGate.h"

#include "lumo_logging/LUMOLogging.h"
#include "zoltry_socket/TcpClientConnector.h"
#include "zoltry_socket/UnixStreamClientConnector.h"

#include <string>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace corvane {
namespace pubsub_client {

using lumo_logging::LUMOLogging;

ClientSocket::ClientSocket(std::chrono::milliseconds sendTimeout) : mSendTimeout(sendTimeout) {}

ClientSocket::~ClientSocket() {
    StopReceiver();
    std::lock_guard<ConnectorMutex> lock(mStreamLock);
    mStream.reset();
    mConnector.reset();
}

ClientSocketIf::EConnectionStatus ClientSocket::Connect(const std::string& address, int port) {
    StopReceiver();
    const EConnectionStatus status = UseConnector(std::make_shared<zoltry_socket::TcpClientConnector>(
        address, static_cast<unsigned int>(port), -1, "", "PubSubClient", SendTimeoutMs()));
    std::shared_ptr<zoltry_socket::StreamCommunicatorIf> stream = CurrentStream();
    if (stream) {
        // MQTT is small requests that wait for small answers: holding a
        // packet back until the previous one is acknowledged (Nagle) only
        // adds delay, one round trip per packet in flight.
        const int on = 1;
        ::setsockopt(stream->GetSocketHandle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    return status;
}

ClientSocketIf::EConnectionStatus ClientSocket::Connect(const std::string& path) {
    StopReceiver();
    return UseConnector(
        std::make_shared<zoltry_socket::UnixStreamClientConnector>(path, -1, "PubSubClient", SendTimeoutMs()));
}

int ClientSocket::SendTimeoutMs() const {
    return static_cast<int>(mSendTimeout.count());
}

ClientSocketIf::EConnectionStatus ClientSocket::UseConnector(
    std::shared_ptr<zoltry_socket::StreamClientConnectorIf> connector) {
    // The stream's write time-out bounds each write: it fails once the
    // daemon has taken no byte for the send time-out, counted from the last
    // byte it took, however the write is split up.
    std::shared_ptr<zoltry_socket::StreamCommunicatorIf> stream = connector->EstablishConnection();
    std::shared_ptr<zoltry_socket::StreamCommunicatorIf> previous;
    {
        std::lock_guard<ConnectorMutex> lock(mStreamLock);
        mConnector = std::move(connector);
        previous = std::move(mStream);
        mStream = stream;
    }
    previous.reset();
    if (stream) {
        LUMOLogging::LogVerbose("pubsub_client::ClientSocket::Connect: EConnectionStatus::eOk");
        return eOk;
    }
    LUMOLogging::LogError("pubsub_client::ClientSocket::Connect: EConnectionStatus::eFail");
    return eFail;
}

std::shared_ptr<zoltry_socket::StreamCommunicatorIf> ClientSocket::CurrentStream() const {
    std::lock_guard<ConnectorMutex> lock(mStreamLock);
    return mStream;
}

void ClientSocket::StartReceiver(ClientSocketDataReceivedIf* receiver) {
    mReceiver = receiver;
    std::shared_ptr<zoltry_socket::StreamCommunicatorIf> stream = CurrentStream();
    if (!stream) {
        return;
    }
    LUMOLogging::LogVerbose("ClientSocket::StartReceiver: Start the socket reader thread");
    std::thread previous;
    {
        std::lock_guard<ConnectorMutex> lock(mReaderLock);
        previous = std::move(mReaderThread);
        if (previous.joinable()) {
            mRunning = false;
        }
    }
    // The previous reader may be in a callback: joined with no lock held.
    JoinStoppedThread(previous, mReaderDelivering, "MQTT socket reader thread");
    std::lock_guard<ConnectorMutex> lock(mReaderLock);
    mRunning = true;
    mReaderThread = std::thread(&ClientSocket::SocketReaderThreadHandler, this, std::move(stream));
}

void ClientSocket::StopReceiver() {
    mRunning = false;
    std::shared_ptr<zoltry_socket::StreamCommunicatorIf> stream = CurrentStream();
    if (stream) {
        ShutDown(*stream);
    }
    std::thread reader;
    {
        std::lock_guard<ConnectorMutex> lock(mReaderLock);
        reader = std::move(mReaderThread);
    }
    // A reader that is not handing anything over sees the cleared flag
    // before it could, and ends with the shut-down stream. One of a refused
    // session may still be finishing the refusal or the close, but what it
    // hands over is dropped before it could reach a program.
    if (mReaderQuiet.load()) {
        JoinQuietThread(reader);
    } else {
        JoinStoppedThread(reader, mReaderDelivering, "MQTT socket reader thread");
    }
    // Only the reader marks it, and that one has ended.
    mReaderQuiet = false;
    // The descriptor is released only now that no read is in progress, and
    // under the write lock so that no write is either.
    if (stream) {
        std::lock_guard<ConnectorMutex> lock(mWriteLock);
        stream->Disconnect();
    }
}

void ClientSocket::CloseConnection() {
    std::shared_ptr<zoltry_socket::StreamCommunicatorIf> stream = CurrentStream();
    if (stream) {
        LUMOLogging::LogVerbose("ClientSocket::CloseConnection");
        ShutDown(*stream);
    }
}

void ClientSocket::MarkReaderQuiet() {
    mReaderQuiet = true;
}

void ClientSocket::ShutDown(zoltry_socket::StreamCommunicatorIf& stream) {
    // Ends the connection for both sides and wakes a reader blocked on it,
    // but keeps the descriptor: closing it while another thread is inside a
    // read or write on it would race with the reuse of the number.
    const int fd = stream.GetSocketHandle();
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

std::int64_t ClientSocket::Send(const std::vector<unsigned char>& data) {
    std::shared_ptr<zoltry_socket::StreamCommunicatorIf> stream = CurrentStream();
    if (!stream) {
        return -1;
    }
    if (data.empty()) {
        return 0;
    }
    std::unique_lock<ConnectorMutex> lock(mWriteLock);
    std::size_t written = 0;
    while (written < data.size()) {
        const std::int64_t result = stream->Write(data.data() + written, data.size() - written);
        if (result <= 0) {
            LUMOLogging::LogError("ClientSocket::Send: Something wrong with the socket, Close also from this end");
            ShutDown(*stream);
            lock.unlock();
            ClientSocketDataReceivedIf* receiver = mReceiver;
            if (receiver != nullptr && stream == CurrentStream()) {
                receiver->SocketError(ClientSocketDataReceivedIf::eSocketClosed, false);
            }
            return result;
        }
        written += static_cast<std::size_t>(result);
    }
    return static_cast<std::int64_t>(data.size());
}

void ClientSocket::SocketReaderThreadHandler(std::shared_ptr<zoltry_socket::StreamCommunicatorIf> stream) {
    // Blocks of at most 1024 bytes, as the MQTT session has always been fed.
    // Only the first read after a pause waits (a poll); while blocks come in
    // full, the next ones are taken at once, many reads in one call, until
    // the socket is drained. The buffers serve the whole connection.
    std::vector<unsigned char> blocks(kReadBlockSize * kBlocksPerCall);
    std::int64_t sizes[kBlocksPerCall];
    std::vector<unsigned char> buffer;
    bool drained = true;
    while (mRunning) {
        std::int64_t result = 0;
        if (drained) {
            result = stream->Read(blocks.data(), kReadBlockSize);
            sizes[0] = result;
            result = result < 1 ? result : 1;
        } else {
            result = stream->ReadArrivedBlocks(blocks.data(), kReadBlockSize, kBlocksPerCall, sizes);
        }
        if (result == zoltry_socket::StreamCommunicatorIf::kNothingArrived) {
            drained = true;
            continue;
        }
        if (result < 1) {
            // Marked before the flag is tested: the owner clears the flag
            // before it looks at the mark.
            const Delivering delivering(mReaderDelivering);
            if (!mRunning) {
                return;  // stopped by the owner
            }
            LUMOLogging::LogWarning("ClientSocket::SocketReader: Read failed, Socket closed");
            ShutDown(*stream);
            ClientSocketDataReceivedIf* receiver = mReceiver;
            if (receiver != nullptr) {
                receiver->SocketError(ClientSocketDataReceivedIf::eSocketClosed, true);
            }
            return;
        }
        for (std::int64_t block = 0; block < result; ++block) {
            const Delivering delivering(mReaderDelivering);
            if (!mRunning) {
                return;
            }
            const unsigned char* const start = blocks.data() + block * static_cast<std::int64_t>(kReadBlockSize);
            buffer.assign(start, start + sizes[block]);
            ClientSocketDataReceivedIf* receiver = mReceiver;
            if (receiver != nullptr) {
                receiver->DataReceived(buffer);
            }
        }
        // A short block took all that had arrived.
        drained = static_cast<std::size_t>(sizes[result - 1]) < kReadBlockSize;
    }
}

}  // namespace pubsub_client
}  // namespace corvane
