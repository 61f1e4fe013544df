#include "Global/PipeSocket.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketReactor.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/SocketNotification.h>
#include <Poco/NObserver.h>
#include <Poco/Thread.h>

#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <fcntl.h>

namespace {

int openDescriptors() {
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        count += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    }
    return count;
}

class ByteReader {
public:
    explicit ByteReader(PipeSocket& pipe) : m_pipe(pipe) {}
    void onReadable(const Poco::AutoPtr<Poco::Net::ReadableNotification>&) {
        char byte = 0;
        m_pipe.receiveBytes(&byte, 1);
        ++m_events;
    }
    PipeSocket& m_pipe;
    std::atomic<int> m_events{0};
};

TEST(PipeSocketTest, EachWakeUpByteIsOneReadableEventOfTheReactor) {
    PipeSocket pipe;
    EXPECT_EQ(0, pipe.impl()->available());
    const char byte = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(1, pipe.sendBytes(&byte, 1));
    }
    EXPECT_EQ(3, pipe.impl()->available());
    ByteReader reader(pipe);
    Poco::Net::SocketReactor reactor(Poco::Timespan(0, 50000));
    reactor.addEventHandler(pipe, Poco::NObserver<ByteReader, Poco::Net::ReadableNotification>(
                                      reader, &ByteReader::onReadable));
    Poco::Thread thread;
    thread.start(reactor);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (reader.m_events.load() < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reactor.stop();
    thread.join();
    EXPECT_EQ(3, reader.m_events.load());
    EXPECT_EQ(0, pipe.impl()->available());
}

TEST(PipeSocketTest, OnlyAnotherPipeSocketCanBeAssigned) {
    PipeSocket pipe;
    Poco::Net::SocketImpl* before = pipe.impl();
    Poco::Net::StreamSocket tcp;
    EXPECT_THROW(pipe = tcp, Poco::InvalidArgumentException);
    EXPECT_EQ(before, pipe.impl());
    EXPECT_THROW(PipeSocket{tcp}, Poco::InvalidArgumentException);
    PipeSocket shared(pipe);
    EXPECT_EQ(before, shared.impl());
}

// The pipe lives as long as the WebSocket manager; a program the process
// starts must not inherit either end.
TEST(PipeSocketTest, BothEndsCloseOnExec) {
    const std::set<int> before = lumo_test::OpenDescriptors();
    PipeSocket pipe;
    const std::set<int> ends = lumo_test::DescriptorsOpenedSince(before);
    ASSERT_EQ(2u, ends.size());
    for (const int fd : ends) {
        EXPECT_TRUE(lumo_test::ClosesOnExec(fd)) << fd;
    }
}

TEST(PipeSocketTest, BothEndsAreClosedExactlyOnce) {
    const int before = openDescriptors();
    {
        PipeSocket pipe;
        EXPECT_EQ(before + 2, openDescriptors());
        pipe.impl()->close();
        EXPECT_EQ(before, openDescriptors());
        // A descriptor opened now may get a closed end's number; the
        // destruction must leave it alone.
        const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        {
            PipeSocket second;
            second.impl()->shutdownSend();
            EXPECT_EQ(before + 2, openDescriptors());
        }
        EXPECT_NE(-1, ::fcntl(other, F_GETFD));
        ::close(other);
    }
    EXPECT_EQ(before, openDescriptors());
}

}  // namespace
