#include "corvane/pubsub_client/ClientSocket.h"

#include "PubSubTestSupport.h"
#include "lumo_test/RunQueue.h"
#include "lumo_test/SimProcess.h"
#include "lumo_test/TestSupport.h"
#include "zoltry_socket/SocketTestSupport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace pubsub_client {
namespace {

using namespace std::chrono_literals;
using ara::log::LogLevel;
using lumo_test::WaitFor;
using pubsub_testing::LogRecorder;
using zoltry_socket::testing_support::TcpListener;

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// What the reader hands over: the blocks, and the end of the connection.
class Receiver : public ClientSocketDataReceivedIf {
public:
    void DataReceived(std::vector<unsigned char>& data) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mBlocks.push_back(data);
        mBytes.insert(mBytes.end(), data.begin(), data.end());
    }
    void SocketError(ESocketErrorCode, bool seenByReader) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mErrors.push_back(seenByReader);
    }
    std::vector<Bytes> Blocks() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mBlocks;
    }
    std::size_t Received() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mBytes.size();
    }
    Bytes AllBytes() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mBytes;
    }
    std::vector<bool> Errors() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mErrors;
    }

private:
    std::mutex mMutex;
    std::vector<Bytes> mBlocks;
    Bytes mBytes;
    std::vector<bool> mErrors;
};

Bytes Pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 31 + i / 251);
    }
    return bytes;
}

// The descriptor of this process that is the other end of the TCP
// connection `peer` accepted: the client socket's own, which the test
// tunes. -1 when none is found.
int ClientEnd(int peer) {
    sockaddr_in wanted{};
    socklen_t size = sizeof(wanted);
    if (::getpeername(peer, reinterpret_cast<sockaddr*>(&wanted), &size) != 0) {
        return -1;
    }
    const long limit = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
    for (int fd = 0; fd < limit; ++fd) {
        sockaddr_in local{};
        socklen_t length = sizeof(local);
        if (fd != peer && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            length == sizeof(local) && local.sin_family == AF_INET && local.sin_port == wanted.sin_port &&
            local.sin_addr.s_addr == wanted.sin_addr.s_addr) {
            return fd;
        }
    }
    return -1;
}

// How long a write may move nothing before it fails.
constexpr auto kSendTimeout = 2s;

// The client socket connected to a peer on loopback, its reader started.
struct Link {
    Link() {
        if (socket.Connect("127.0.0.1", listener.Port()) == ClientSocketIf::eOk) {
            peer = listener.Accept();
        }
        if (peer >= 0) {
            socket.StartReceiver(&receiver);
        }
    }
    ~Link() {
        socket.StopReceiver();
        if (peer >= 0) {
            ::close(peer);
        }
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    TcpListener listener{"127.0.0.1"};
    ClientSocket socket{kSendTimeout};
    Receiver receiver;
    int peer = -1;
};

// One link for the case; a case that runs again makes a fresh one per run.
class ClientSocketTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GE(peer, 0) << "connected and accepted"; }
    void PeerWrites(const Bytes& bytes) const { zoltry_socket::testing_support::WriteAll(peer, bytes); }
    // The sizes the stream logged for its reads, in order.
    std::vector<std::string> ReadLines() const {
        std::vector<std::string> reads;
        for (const auto& text : log.Texts(LogLevel::kVerbose)) {
            if (text.rfind("PubSubClientCommunicator: Read ", 0) == 0) {
                reads.push_back(text);
            }
        }
        return reads;
    }

    // Far more than both sides' socket buffers hold.
    static constexpr std::size_t kLargeBlock = 32 * 1024 * 1024;

    LogRecorder log;
    Link link;
    ClientSocket& socket = link.socket;
    Receiver& receiver = link.receiver;
    int& peer = link.peer;
};

TEST_F(ClientSocketTest, EverythingArrivesInOrderInBlocksOfAtMost1024Bytes) {
    Bytes sent;
    for (const std::size_t size : {1, 1023, 1024, 1025, 65536 + 17, 200 * 1024}) {
        const Bytes bytes = Pattern(size);
        PeerWrites(bytes);
        sent.insert(sent.end(), bytes.begin(), bytes.end());
        ASSERT_TRUE(WaitFor([&] { return receiver.Received() >= sent.size(); }, 10s)) << size;
    }
    EXPECT_EQ(receiver.AllBytes(), sent);
    const auto blocks = receiver.Blocks();
    std::vector<std::string> expectedLines;
    for (const auto& block : blocks) {
        EXPECT_GE(block.size(), 1u);
        EXPECT_LE(block.size(), ClientSocket::kReadBlockSize);
        expectedLines.push_back("PubSubClientCommunicator: Read " + std::to_string(block.size()) + " byte(s)");
    }
    // One log line per read that got bytes, as before: looking for more
    // without waiting and finding none is no read.
    EXPECT_EQ(ReadLines(), expectedLines);
    EXPECT_TRUE(receiver.Errors().empty());
}

TEST_F(ClientSocketTest, AFull1024ByteBlockIsDeliveredWithoutWaitingForMore) {
    // The block fills the buffer, so the reader looks for more at once and
    // finds none; it must hand over what it has and wait.
    const Bytes first = Pattern(ClientSocket::kReadBlockSize);
    PeerWrites(first);
    ASSERT_TRUE(WaitFor([&] { return receiver.Received() == first.size(); }, 10s));
    EXPECT_EQ(receiver.Blocks(), std::vector<Bytes>{first});
    // Waiting in the kernel, not spinning on reads that find nothing.
    EXPECT_TRUE(lumo_test::WaitUntilOtherThreadsSleep());

    const Bytes second{1, 2, 3};
    PeerWrites(second);
    ASSERT_TRUE(WaitFor([&] { return receiver.Received() == first.size() + second.size(); }, 10s));
    EXPECT_EQ(receiver.Blocks(), (std::vector<Bytes>{first, second}));
}

TEST_F(ClientSocketTest, APeerThatClosesMidStreamIsReportedOnceAfterAllItSent) {
    const Bytes bytes = Pattern(5000);
    PeerWrites(bytes);
    ::close(peer);
    peer = -1;
    ASSERT_TRUE(WaitFor([&] { return !receiver.Errors().empty(); }, 10s));
    EXPECT_EQ(receiver.AllBytes(), bytes);
    EXPECT_EQ(receiver.Errors(), std::vector<bool>{true});
    EXPECT_EQ(log.Count("ClientSocket::SocketReader: Read failed, Socket closed"), 1);
}

TEST_F(ClientSocketTest, StoppingWhileThePeerFloodsReturnsAndReportsNothing) {
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        const Bytes chunk = Pattern(16 * 1024);
        while (flooding && ::send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
    });
    ASSERT_TRUE(WaitFor([&] { return receiver.Received() > 256 * 1024; }, 10s));
    const auto start = std::chrono::steady_clock::now();
    socket.StopReceiver();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    flooding = false;
    ::shutdown(peer, SHUT_RDWR);
    flood.join();
    EXPECT_TRUE(receiver.Errors().empty());
    EXPECT_EQ(log.Count("ClientSocket::SocketReader: Read failed, Socket closed"), 0);
}

TEST_F(ClientSocketTest, AWriteThePeerDoesNotReadFailsAfterTheSendTimeOutAndReportsTheLoss) {
    std::int64_t result = 0;
    const auto took = pubsub_testing::ReturnsWithin(30s, "a write the peer does not read",
                                                    [&] { result = socket.Send(Pattern(kLargeBlock)); });
    EXPECT_EQ(result, -1);
    EXPECT_GE(took, kSendTimeout);
    EXPECT_EQ(log.Count("ClientSocket::Send: Something wrong with the socket, Close also from this end"), 1);
    // Reported once on the writing thread before Send returns. Shutting the
    // socket down also ends the reader's wait, and its own report of the
    // same end may come before or after that one.
    const std::vector<bool> errors = receiver.Errors();
    EXPECT_EQ(std::count(errors.begin(), errors.end(), false), 1);
    EXPECT_LE(std::count(errors.begin(), errors.end(), true), 1);
}

// The time-out runs from the last byte the peer took, not from the start of
// the write: a peer that takes a little and then stops reading ends the
// link one time-out later, not up to two (a kernel send time-out counts
// from the start of each send call, and the rest of the block needs one
// call more). A run that missed a bound only by as long as the machine kept
// the threads on its path from a processor is no judgement: it is made
// again, over a fresh link, for at most a minute (the case's time is two);
// a miss the machine does not account for fails at once.
TEST_F(ClientSocketTest, AWriteFailsOneSendTimeOutAfterThePeerTookItsLastByte) {
    using Wall = lumo_test::RunQueueLooks::Clock;
    constexpr std::size_t kTaken = 1024 * 1024;
    // Two time-outs less a margin for a slow machine's wake-ups.
    constexpr auto kAtMost = 2 * kSendTimeout - 250ms;
    const pid_t tester = static_cast<pid_t>(syscall(SYS_gettid));
    const auto giveUp = Clock::now() + 1min;
    std::unique_ptr<Link> fresh;
    for (Link* run = &link;; fresh = std::make_unique<Link>(), run = fresh.get()) {
        ASSERT_GE(run->peer, 0) << "connected and accepted";
        lumo_test::RunQueueLooks looks(getpid());
        // Each last read's time, on both clocks, and the time stamped before
        // its call.
        std::atomic<Clock::rep> lastRead{0};
        std::atomic<Wall::rep> lastReadWall{0};
        std::atomic<Wall::rep> lastCallWall{0};
        std::atomic<pid_t> readerId{0};
        std::thread briefReader([&] {
            readerId = static_cast<pid_t>(syscall(SYS_gettid));
            std::vector<unsigned char> buffer(64 * 1024);
            std::size_t taken = 0;
            while (taken < kTaken) {
                const Wall::rep called = Wall::now().time_since_epoch().count();
                const ssize_t count = ::recv(run->peer, buffer.data(), buffer.size(), 0);
                if (count <= 0) {
                    return;
                }
                lastRead = Clock::now().time_since_epoch().count();
                lastReadWall = Wall::now().time_since_epoch().count();
                lastCallWall = called;
                taken += static_cast<std::size_t>(count);
            }
        });
        std::int64_t result = 0;
        std::atomic<pid_t> writerId{0};
        pubsub_testing::ReturnsWithin(30s, "a write the peer stopped reading", [&] {
            writerId = static_cast<pid_t>(syscall(SYS_gettid));
            result = run->socket.Send(Pattern(kLargeBlock));
        });
        const Clock::time_point failed = Clock::now();
        const Wall::time_point failedWall = Wall::now();
        briefReader.join();
        looks.Stop();
        EXPECT_EQ(result, -1);
        ASSERT_NE(lastRead.load(), 0) << "the peer took some of the block";
        const auto sinceLastRead = failed - Clock::time_point(Clock::duration(lastRead.load()));
        const auto ms = [](Clock::duration span) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(span);
        };
        const Wall::time_point readWall{Wall::duration(lastReadWall.load())};
        std::string why;
        if (sinceLastRead < kSendTimeout) {
            // Stamped late: the reader was held between the call that took
            // the last bytes and its time stamp.
            const Wall::time_point called{Wall::duration(lastCallWall.load())};
            const auto byReader = looks.Of(readerId, called, readWall);
            const auto others = looks.OthersRan(called, readWall, {readerId.load()});
            if (lumo_test::RunQueueLooks::QueuedForTheMiss(ms(kSendTimeout - sinceLastRead) + 1ms, others,
                                                           {byReader})) {
                why = "the reader waited " + std::to_string(byReader.QueuedWithin().count()) +
                      " ms for a processor around its last read, the other threads ran " +
                      std::to_string(others.count()) + " ms";
            } else {
                ADD_FAILURE() << "the write failed " << ms(sinceLastRead).count()
                              << " ms after the peer's last read, less than the time-out";
            }
        } else if (sinceLastRead >= kAtMost) {
            // Failed late: the writer was held after the last read or at the
            // end of its wait, or this thread on waking.
            const auto byWriter = looks.Of(writerId, readWall, failedWall);
            const auto byTester = looks.Of(tester, readWall, failedWall);
            const auto others = looks.OthersRan(readWall, failedWall, {writerId.load(), tester});
            if (lumo_test::RunQueueLooks::QueuedForTheMiss(ms(sinceLastRead - kAtMost) + 1ms, others,
                                                           {byWriter, byTester})) {
                why = "the writer waited " + std::to_string(byWriter.QueuedWithin().count()) +
                      " ms for a processor after the last read, this thread " +
                      std::to_string(byTester.QueuedWithin().count()) + " ms, the other threads ran " +
                      std::to_string(others.count()) + " ms";
            } else {
                ADD_FAILURE() << "the write failed " << ms(sinceLastRead).count()
                              << " ms after the peer's last read, not less than " << ms(kAtMost).count()
                              << " ms; the writer waited " << byWriter.QueuedWithin().count()
                              << " ms for a processor meanwhile, this thread " << byTester.QueuedWithin().count()
                              << " ms, the other threads ran " << others.count() << " ms";
            }
        }
        if (!why.empty()) {
            ASSERT_LT(Clock::now(), giveUp) << "no run judged in a minute: " << why << " (" << ms(sinceLastRead).count()
                                            << " ms after the last read)";
            std::printf("made again: %s (%lld ms after the last read)\n", why.c_str(),
                        static_cast<long long>(ms(sinceLastRead).count()));
            continue;
        }
        return;
    }
}

// A run the machine kept from judging (it held the reader up) is made again,
// over a fresh link, until one has judged; a machine that holds the reader
// up at every run for ten minutes fails the case.
TEST_F(ClientSocketTest, AWriteThatStillMovesBytesGoesOnPastTheSendTimeOut) {
    const Bytes block = Pattern(24 * 1024 * 1024);
    // A slow but steady reader: a chunk, then a pause far shorter than the
    // send time-out. The whole block takes many pauses, far longer than the
    // time-out.
    constexpr auto kPause = std::chrono::milliseconds(kSendTimeout) / 20;
    constexpr std::size_t kChunk = 512 * 1024;
    const auto giveUp = Clock::now() + 10min;
    std::unique_ptr<Link> fresh;
    for (Link* run = &link;; fresh = std::make_unique<Link>(), run = fresh.get()) {
        ASSERT_GE(run->peer, 0) << "connected and accepted";
        Bytes arrived;
        // Small buffers at both ends, so that the block has to be read to be
        // written rather than disappearing into the kernel's buffers, and so
        // that every read makes room for the writer.
        const int receiveBuffer = 256 * 1024;
        ASSERT_EQ(::setsockopt(run->peer, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer)), 0);
        const int writer = ClientEnd(run->peer);
        ASSERT_GE(writer, 0) << "the client's end of the connection";
        const int sendBuffer = 128 * 1024;
        ASSERT_EQ(::setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer)), 0);
        struct Read {
            Clock::time_point began;
            std::size_t count;
        };
        std::vector<Read> reads;
        std::thread slowReader([&] {
            std::vector<unsigned char> buffer(kChunk);
            while (arrived.size() < block.size()) {
                std::this_thread::sleep_for(kPause);
                const auto began = Clock::now();
                const ssize_t count = ::recv(run->peer, buffer.data(), buffer.size(), 0);
                if (count <= 0) {
                    return;
                }
                reads.push_back(Read{began, static_cast<std::size_t>(count)});
                arrived.insert(arrived.end(), buffer.begin(), buffer.begin() + count);
            }
        });
        std::int64_t result = 0;
        const auto took = pubsub_testing::ReturnsWithin(120s, "a write the peer reads slowly",
                                                        [&] { result = run->socket.Send(block); });
        const Clock::time_point returned = Clock::now();
        if (result < 0) {
            ::shutdown(run->peer, SHUT_RDWR);
        }
        slowReader.join();
        if (result < 0) {
            // A write is given up only once it moved no byte for the time-out,
            // and it writes nothing after: from the start of that time-out on,
            // the reader can take at most what both buffers held. A reader that
            // took more in the last time-out before the write returned shows
            // that bytes still moved; one that took less was held up by the
            // machine itself (a loaded one stalls the reading thread too), and
            // the run then shows nothing.
            int sendHeld = 0;
            int receiveHeld = 0;
            socklen_t size = sizeof(int);
            ASSERT_EQ(::getsockopt(writer, SOL_SOCKET, SO_SNDBUF, &sendHeld, &size), 0);
            size = sizeof(int);
            ASSERT_EQ(::getsockopt(run->peer, SOL_SOCKET, SO_RCVBUF, &receiveHeld, &size), 0);
            // The kernel's figures count its bookkeeping too; a quarter more
            // for what a loopback link holds beyond them.
            const std::size_t buffered = static_cast<std::size_t>(sendHeld + receiveHeld) * 5 / 4;
            std::size_t taken = 0;
            for (const Read& read : reads) {
                if (read.began >= returned - kSendTimeout) {
                    taken += read.count;
                }
            }
            if (taken <= buffered) {
                const std::string why =
                    "the reader took " + std::to_string(taken) + " byte(s) in the last " +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kSendTimeout).count()) +
                    " ms of the write, no more than the buffers hold (" + std::to_string(buffered) +
                    "): the machine held it up";
                ASSERT_LT(Clock::now(), giveUp) << "no run judged in 10 minutes: " << why;
                std::printf("made again: %s\n", why.c_str());
                continue;
            }
            ADD_FAILURE() << "the write was given up after "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms although the reader took " << taken << " byte(s) in its last "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(kSendTimeout).count()
                          << " ms, more than the buffers hold (" << buffered << ")";
            return;
        }
        EXPECT_EQ(result, static_cast<std::int64_t>(block.size()));
        EXPECT_GT(took, kSendTimeout) << "the write outlived the send time-out";
        EXPECT_TRUE(arrived == block);
        EXPECT_TRUE(run->receiver.Errors().empty());
        return;
    }
}

}  // namespace
}  // namespace pubsub_client
}  // namespace corvane
