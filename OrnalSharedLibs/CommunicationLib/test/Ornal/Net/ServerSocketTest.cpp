#include "Ornal/Net/ServerSocket.h"

#include "ServerTestSupport.h"
#include "lumo_test/TestSupport.h"

#include <Poco/Net/NetException.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ornal_net_test {
namespace {

using Ornal::Net::ClientConnectionInformation;
using Ornal::Net::ClientConnectionManager;
using Ornal::Net::ServerSocket;

class ServerSocketTest : public ::testing::Test {
protected:
    ServerSocketTest() : manager(new ClientConnectionManager), listening(manager, "::1", 0, 64) {}

    HostEnvironment env;
    Poco::SharedPtr<ClientConnectionManager> manager;
    ServerSocket listening;
};

TEST_F(ServerSocketTest, NothingIsAdmittedBeforeAServerHasStarted) {
    const int client = connectTo(listening.address().port());
    ASSERT_GE(client, 0);
    try {
        listening.acceptConnection();
        FAIL() << "admitted";
    } catch (const Poco::Net::ConnectionRefusedException& refused) {
        EXPECT_NE(std::string::npos, refused.displayText().find("Not ready for connections yet."));
    }
    EXPECT_TRUE(peerClosed(client));
    ::close(client);
    EXPECT_FALSE(manager->isMaxConnectionCountReached());
}

TEST_F(ServerSocketTest, ALoopbackPeerIsRecordedUntilItsSocketClosesOnce) {
    manager->notifyServerHasBeenStarted();
    const int client = connectTo(listening.address().port());
    Poco::Net::SocketAddress peer;
    Poco::Net::StreamSocket accepted = listening.acceptConnection(peer);
    ClientConnectionInformation info;
    env.flushLog();
    ornal_testhost_answer_client_data(env.host.get(), false, 0);  // keep the record as admission made it
    const Ornal::Net::ClientConnection connection =
        static_cast<Ornal::Net::ServerSocketImpl*>(accepted.impl())->connection();
    EXPECT_EQ(peer, connection.peer);
    EXPECT_NE(0u, connection.serial);
    ASSERT_TRUE(manager->getClientInfo(connection, info));
    EXPECT_EQ(0u, info.clientType);
    EXPECT_EQ("0", info.id);  // the host answered nothing: type and id 0
    EXPECT_EQ(listening.address().port(), info.serverPort);
    EXPECT_EQ(peer, accepted.peerAddress());
    EXPECT_TRUE(env.waitLog("New connection from " + peer.toString() + " to " + listening.address().toString()));

    accepted.impl()->close();
    EXPECT_FALSE(manager->getClientInfo(connection, info));
    accepted.impl()->close();
    EXPECT_TRUE(env.waitLog("closed without connection manager"));
    EXPECT_EQ(peer, accepted.peerAddress());  // still known after the close
    EXPECT_TRUE(peerClosed(client));
    ::close(client);
}

// An IPv4 client of a dual-stack server, seen as ::ffff:127.0.0.1, is a
// loopback peer: also when its owner cannot be named (its socket closed
// before the look-up, held by no process), it is no external client.
TEST_F(ServerSocketTest, AnIPv4ClientOfADualStackServerIsALoopbackPeer) {
    ServerSocket dualStack(manager, "::", 0, 8);
    manager->notifyServerHasBeenStarted();
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(dualStack.address().port());
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::connect(client, reinterpret_cast<const sockaddr*>(&target), sizeof(target)));
    ::close(client);
    Poco::Net::SocketAddress peer;
    Poco::Net::StreamSocket accepted = dualStack.acceptConnection(peer);
    EXPECT_EQ("::ffff:127.0.0.1", peer.host().toString());
    ornal_testhost_answer_client_data(env.host.get(), false, 0);  // keep the record as admission made it
    ClientConnectionInformation info;
    ASSERT_TRUE(manager->getClientInfo(static_cast<Ornal::Net::ServerSocketImpl*>(accepted.impl())->connection(), info));
    EXPECT_FALSE(info.peerIdentified) << info.toString();
    EXPECT_NE(5u, info.clientType) << info.toString();
}

class ClosedConnections : public Ornal::Net::ConnectionObserver {
public:
    void connectionRecordChanged(const ClientConnectionInformation& record) override {
        std::lock_guard<std::mutex> lock(mutex);
        heard.push_back(record.address.toString() + " > " + record.localAddress.toString());
    }
    std::mutex mutex;
    std::vector<std::string> heard;
};

// Whoever keeps what it learnt of a connection hears of its close from the
// socket itself, named by both its ends: the address and port may come
// back with the next connection of another client.
TEST_F(ServerSocketTest, ClosingAnAcceptedSocketTellsTheManagersObserversOnce) {
    manager->notifyServerHasBeenStarted();
    auto observer = std::make_shared<ClosedConnections>();
    manager->addObserver(observer);
    const int client = connectTo(listening.address().port());
    Poco::Net::SocketAddress peer;
    Poco::Net::StreamSocket accepted = listening.acceptConnection(peer);
    const std::string connection = peer.toString() + " > " + accepted.address().toString();
    accepted.impl()->close();
    accepted.impl()->close();
    {
        std::lock_guard<std::mutex> lock(observer->mutex);
        EXPECT_EQ(std::vector<std::string>{connection}, observer->heard);
    }
    ::close(client);
}

// Another process of the same user (a stale second instance) must not get a
// share of the connections: the port is bound with address reuse only, so
// a second bind fails however it asks, and the service keeps its port.
TEST_F(ServerSocketTest, ASecondBindOfARunningServersPortFails) {
    RunningServer server;
    const std::string output = RunPythonWithPort(R"(
import errno, socket
for options in ((socket.SO_REUSEADDR,), (socket.SO_REUSEADDR, socket.SO_REUSEPORT)):
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    for option in options:
        s.setsockopt(socket.SOL_SOCKET, option, 1)
    try:
        s.bind(("::1", PORT))
        s.listen(8)
        print("bound")
    except OSError as error:
        print(errno.errorcode[error.errno])
    s.close()
)",
                                                 server.port);
    EXPECT_EQ("EADDRINUSE\nEADDRINUSE\n", output);
    EXPECT_THROW(ServerSocket(manager, "::1", server.port, 64), Poco::Net::NetException);
    EXPECT_TRUE(lumo_test::CanConnect("::1", server.port));
}

// Neither the listening socket nor an accepted connection is handed on to a
// program the service starts.
TEST_F(ServerSocketTest, ListeningAndAcceptedSocketsCloseOnExec) {
    manager->notifyServerHasBeenStarted();
    EXPECT_TRUE(lumo_test::ClosesOnExec(listening.impl()->sockfd()));
    const int client = connectTo(listening.address().port());
    Poco::Net::StreamSocket accepted = listening.acceptConnection();
    EXPECT_TRUE(lumo_test::ClosesOnExec(accepted.impl()->sockfd()));
    ::close(client);
}

void onSignal(int) {}

// The accept thread is interrupted by a signal while it waits in accept: the
// call is repeated, and the next connection is admitted as usual.
TEST_F(ServerSocketTest, AnAcceptInterruptedByASignalIsRepeated) {
    manager->notifyServerHasBeenStarted();
    struct sigaction action {};
    action.sa_handler = onSignal;  // no SA_RESTART: accept fails with EINTR
    struct sigaction previous {};
    ASSERT_EQ(0, ::sigaction(SIGUSR1, &action, &previous));
    std::atomic<long> acceptThread{0};
    std::promise<Poco::Net::SocketAddress> admitted;
    std::thread acceptor([&] {
        acceptThread = ::syscall(SYS_gettid);
        Poco::Net::SocketAddress peer;
        try {
            Poco::Net::StreamSocket socket = listening.acceptConnection(peer);
            admitted.set_value(peer);
        } catch (...) {
            admitted.set_exception(std::current_exception());
        }
    });
    // Wait until the thread sits in the accept call (x86-64: 43 accept,
    // 288 accept4; elsewhere the signal may come a little early, which the
    // test tolerates).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool inAccept = false;
    while (!inAccept && std::chrono::steady_clock::now() < until) {
        if (acceptThread.load() != 0) {
            std::ifstream syscallFile("/proc/self/task/" + std::to_string(acceptThread.load()) + "/syscall");
            std::string number;
            syscallFile >> number;
            inAccept = number == "43" || number == "288";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
#if defined(__x86_64__)
    EXPECT_TRUE(inAccept);
#endif
    ASSERT_EQ(0, ::pthread_kill(acceptor.native_handle(), SIGUSR1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the handler run; nothing waits on it
    const int client = connectTo(listening.address().port());
    auto result = admitted.get_future();
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(20)));
    EXPECT_NO_THROW(result.get());
    acceptor.join();
    ::close(client);
    ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(ServerSocketTest, AFullManagerRefusesAndTheDescriptorIsClosed) {
    ClientConnectionManager::ConnectionLimits one;
    one.maxConnectionCountTotal = 1;
    Poco::SharedPtr<ClientConnectionManager> small = new ClientConnectionManager(one);
    small->notifyServerHasBeenStarted();
    ServerSocket limited(small, "::1", 0, 64);
    const int first = connectTo(limited.address().port());
    Poco::Net::StreamSocket kept = limited.acceptConnection();
    const int second = connectTo(limited.address().port());
    EXPECT_THROW(limited.acceptConnection(), Poco::Net::ConnectionRefusedException);
    EXPECT_TRUE(peerClosed(second));
    EXPECT_TRUE(env.waitLog("Socket limit reached, no connections accepted anymore."));
    ::close(first);
    ::close(second);
}

}  // namespace
}  // namespace ornal_net_test
