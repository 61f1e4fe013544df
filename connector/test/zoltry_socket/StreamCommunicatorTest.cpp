/*
 * Drives a StreamCommunicator on one end of a connected UNIX socket pair while the test plays the
 * remote side on the other, then checks results, timing and log lines. Read, Write and Poll report
 * failure as -1, and ReadNBytes reports it as an empty vector. Zero means end of stream from Read
 * but an expired wait from Poll. The fixture's pair can supply its local end once, so a test
 * needing further streams creates its own SocketPair. Lower time bounds sit slightly below the
 * nominal wait to allow for timer inaccuracy.
 */
#include "zoltry_socket/StreamCommunicator.h"

#include "zoltry_socket/SocketTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zoltry_socket {
namespace {

using ara::log::LogLevel;
using testing_support::CurrentThreadId;
using testing_support::LogRecorder;
using testing_support::SocketPair;
using testing_support::WaitUntilBlocked;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// F_GETFD fails on a number that is not open. The answer is meaningful only while no other
// descriptor has been opened under the same number.
bool DescriptorIsOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

class StreamTest : public ::testing::Test {
protected:
    // May be called once per test, since a second TakeLocal would yield -1. A time-out of -1 makes
    // reads wait without limit.
    std::unique_ptr<StreamCommunicator> MakeStream(int timeoutMs) {
        return std::make_unique<StreamCommunicator>(mPair.TakeLocal(), timeoutMs, "S: ");
    }

    LogRecorder mLog;
    SocketPair mPair;
};

TEST_F(StreamTest, ZeroSizedReadsAreRefusedWithTheirLogLines) {
    auto stream = MakeStream(100);
    unsigned char buffer[4];
    // Zero bytes asked for must not give 0, because that result means end of stream.
    EXPECT_EQ(stream->Read(buffer, 0), -1);
    EXPECT_TRUE(stream->ReadNBytes(0).empty());
    EXPECT_TRUE(mLog.Has(LogLevel::kInfo, "S: Invalid buffer size on Read"));
    EXPECT_TRUE(mLog.Has(LogLevel::kWarn, "S: Trying to read zero bytes from a socket"));
}

TEST_F(StreamTest, ReadReturnsWhatIsThereAndZeroAtEndOfStream) {
    auto stream = MakeStream(100);
    mPair.WritePeer("hello");
    unsigned char buffer[16];
    // The buffer has room for 16 bytes, yet the read returns the 5 present instead of waiting to
    // fill it.
    ASSERT_EQ(stream->Read(buffer, sizeof(buffer)), 5);
    EXPECT_EQ(std::string(buffer, buffer + 5), "hello");
    EXPECT_TRUE(mLog.Has(LogLevel::kVerbose, "S: Read 5 byte(s)"));
    mPair.ClosePeer();
    EXPECT_EQ(stream->Read(buffer, sizeof(buffer)), 0);
}

// What has arrived comes in one call as consecutive blocks, each read on its
// own and logged as such; what does not fit stays for the next call, and an
// end of stream behind the data is met by the call after it.
TEST_F(StreamTest, ReadArrivedBlocksTakesWhatArrivedBlockByBlock) {
    auto stream = MakeStream(100);
    // One call can take at most 3 blocks of 4 bytes, 12 in all.
    constexpr unsigned long kBlock = 4;
    constexpr unsigned kCount = 3;
    unsigned char buffer[kBlock * kCount];
    std::int64_t sizes[kCount];
    // Block i starts at i * kBlock even when an earlier block is short, and sizes[i] tells how
    // much of it is valid. For "abcdef" the sizes are 4 and 2, giving "abcd" and "ef".
    const auto blocks = [&](std::int64_t taken) {
        std::vector<std::string> texts;
        for (std::int64_t i = 0; i < taken; ++i) {
            const unsigned char* start = buffer + i * static_cast<std::int64_t>(kBlock);
            texts.emplace_back(start, start + sizes[i]);
        }
        return texts;
    };
    EXPECT_EQ(stream->ReadArrivedBlocks(buffer, kBlock, kCount, sizes), StreamCommunicatorIf::kNothingArrived);
    EXPECT_EQ(stream->ReadArrivedBlocks(buffer, kBlock, 0, sizes), -1);
    EXPECT_TRUE(mLog.Has(LogLevel::kInfo, "S: Invalid buffer size on Read"));

    struct Case {
        const char* sent;
        std::vector<std::string> read;
    };
    // The order matters, as all cases share one stream. The 16-byte case exceeds the 12-byte
    // capacity and leaves "mnop" behind; the last case sends nothing and collects it.
    const std::vector<Case> cases = {
        {"ab", {"ab"}},
        {"abcd", {"abcd"}},
        {"abcdef", {"abcd", "ef"}},
        {"abcdefghijklmnop", {"abcd", "efgh", "ijkl"}},
        {"", {"mnop"}},  // the rest of the one before
    };
    for (const Case& c : cases) {
        mPair.WritePeer(c.sent);
        const std::int64_t taken = stream->ReadArrivedBlocks(buffer, kBlock, kCount, sizes);
        ASSERT_GT(taken, 0) << c.sent;
        EXPECT_EQ(blocks(taken), c.read) << c.sent;
    }
    // Full blocks: one from "abcd", one from "abcdef", three from the long text and the remaining
    // "mnop", 6 together. The 2-byte ones are "ab" and "ef".
    EXPECT_EQ(mLog.Count("S: Read 4 byte(s)"), 6);
    EXPECT_EQ(mLog.Count("S: Read 2 byte(s)"), 2);

    mPair.WritePeer("xy");
    // Data and end of stream are both waiting before the next call, which must still deliver "xy"
    // and leave the 0 to its successor.
    mPair.ClosePeer();
    const std::int64_t taken = stream->ReadArrivedBlocks(buffer, kBlock, kCount, sizes);
    ASSERT_EQ(taken, 1);
    EXPECT_EQ(blocks(taken), std::vector<std::string>{"xy"});
    EXPECT_EQ(stream->ReadArrivedBlocks(buffer, kBlock, kCount, sizes), 0);
    EXPECT_TRUE(mLog.Has(LogLevel::kVerbose, "S: Read 0 byte(s)"));
}

TEST_F(StreamTest, ReadNBytesStopsSilentlyAtTheReadTimeOutWithWhatArrived) {
    auto stream = MakeStream(150);
    mPair.WritePeer("abcd");
    const auto start = Clock::now();
    const Bytes bytes = stream->ReadNBytes(10);
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(bytes, (Bytes{'a', 'b', 'c', 'd'}));
    // Returning earlier would mean the read gave up on the missing 6 bytes without waiting. The
    // upper bound is generous for a loaded machine.
    EXPECT_GE(elapsed, 140ms);
    EXPECT_LT(elapsed, 2s);
    EXPECT_TRUE(mLog.Texts(LogLevel::kInfo).empty());
    EXPECT_TRUE(mLog.Texts(LogLevel::kWarn).empty());
}

TEST_F(StreamTest, ReadNBytesWithoutTimeOutWaitsForThePeerToClose) {
    auto stream = MakeStream(-1);
    mPair.WritePeer("abcd");
    // The clock starts after this thread does, so part of the 300 ms may already have passed; the
    // 250 ms bound leaves room for that.
    std::thread closer([this] {
        std::this_thread::sleep_for(300ms);  // longer than any time-out would be
        mPair.ClosePeer();
    });
    const auto start = Clock::now();
    const Bytes bytes = stream->ReadNBytes(10);
    EXPECT_GE(Clock::now() - start, 250ms);
    closer.join();
    EXPECT_EQ(bytes, (Bytes{'a', 'b', 'c', 'd'}));
    // Unlike an expired time-out, an end of stream that cuts the read short is logged.
    EXPECT_TRUE(mLog.Has(LogLevel::kInfo, "S: EOF received (socket closed from other end)"));
}

TEST_F(StreamTest, PollTimesOutWithZeroAndSeesDataAndHangUp) {
    auto stream = MakeStream(-1);
    const auto start = Clock::now();
    // The argument limits this wait, not the stream's own time-out, which is unlimited here.
    EXPECT_EQ(stream->Poll(80), 0);
    EXPECT_GE(Clock::now() - start, 70ms);
    mPair.WritePeer("x");
    EXPECT_GT(stream->Poll(1000), 0);
    unsigned char byte = 0;
    // The byte has to be consumed first, or the next Poll would report it instead of the hang-up.
    ASSERT_EQ(stream->Read(&byte, 1), 1);
    mPair.ClosePeer();
    EXPECT_GT(stream->Poll(1000), 0);  // the following read reports the end
    EXPECT_EQ(stream->Read(&byte, 1), 0);
}

// A thread blocked in any of the waiting operations returns a failure when
// another thread disconnects the stream.
TEST_F(StreamTest, DisconnectFromAnotherThreadWakesABlockedReader) {
    struct Case {
        const char* name;
        // Returns true when the operation reported failure in its own form, -1 or an empty vector.
        std::function<bool(StreamCommunicator&)> failsAfterWake;
    };
    const std::vector<Case> cases = {
        {"Read",
         [](StreamCommunicator& s) {
             unsigned char buffer[8];
             return s.Read(buffer, sizeof(buffer)) == -1;
         }},
        {"ReadNBytes", [](StreamCommunicator& s) { return s.ReadNBytes(8).empty(); }},
        {"Poll", [](StreamCommunicator& s) { return s.Poll(-1) == -1; }},
    };
    for (const auto& c : cases) {
        // Disconnect is final, so each case needs a fresh pair. Nothing is written and no time-out
        // is set, which leaves Disconnect as the one thing that can end the wait.
        SocketPair pair;
        StreamCommunicator stream(pair.TakeLocal(), -1, "S: ");
        std::promise<pid_t> readerId;
        // std::launch::async forces a separate thread; a deferred call would not start until its
        // result was asked for, and the id would never arrive.
        auto result = std::async(std::launch::async, [&] {
            readerId.set_value(CurrentThreadId());
            return c.failsAfterWake(stream);
        });
        // Disconnecting before the reader sleeps would exercise the closed-stream check instead of
        // the wake-up.
        ASSERT_TRUE(WaitUntilBlocked(readerId.get_future().get())) << c.name;
        stream.Disconnect();
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << c.name << " still blocked";
        EXPECT_TRUE(result.get()) << c.name;
    }
    EXPECT_TRUE(mLog.Has(LogLevel::kVerbose, "CLOSED_MSG in pipe => socket closed"));
    EXPECT_TRUE(mLog.Has(LogLevel::kInfo, "S: Socket closed"));
}

TEST_F(StreamTest, DisconnectClosesOnceAndEveryLaterOperationFails) {
    auto stream = MakeStream(100);
    // Saved now because the stream gives -1 once disconnected, while the log line and the check
    // below need the old number.
    const int fd = stream->GetSocketHandle();
    EXPECT_TRUE(stream->IsOpen());
    stream->Disconnect();
    stream->Disconnect();
    EXPECT_FALSE(stream->IsOpen());
    EXPECT_EQ(stream->GetSocketHandle(), -1);
    EXPECT_FALSE(DescriptorIsOpen(fd));
    EXPECT_EQ(mLog.Count("S: Closing socket: " + std::to_string(fd)), 1);

    unsigned char buffer[4] = {1, 2, 3, 4};
    EXPECT_EQ(stream->Read(buffer, sizeof(buffer)), -1);
    EXPECT_TRUE(stream->ReadNBytes(4).empty());
    EXPECT_EQ(stream->Write(buffer, sizeof(buffer)), -1);
    EXPECT_EQ(stream->Write(Bytes{1}), -1);
    EXPECT_EQ(stream->Poll(0), -1);
    // Read and ReadNBytes account for these two lines, and the two Write overloads for the two
    // below.
    EXPECT_EQ(mLog.Count("S: Trying to read from a closed socket"), 2);
    EXPECT_EQ(mLog.Count("S: Trying to write to a closed socket"), 2);
    // The peer saw the close.
    char byte = 0;
    // A result of 0 shows that the other end is closed; were it still open, this recv would block.
    EXPECT_EQ(recv(mPair.peer, &byte, 1, 0), 0);
}

TEST_F(StreamTest, WriteSendsAllBytesAndRefusesAnEmptyMessage) {
    auto stream = MakeStream(100);
    EXPECT_EQ(stream->Write(Bytes{}), -1);
    EXPECT_TRUE(mLog.Has(LogLevel::kError, "S: Trying to send an empty message"));
    EXPECT_EQ(stream->Write(Bytes{'o', 'k'}), 2);
    EXPECT_TRUE(mLog.Has(LogLevel::kVerbose, "S: Wrote 2 byte(s)"));
    char received[8] = {};
    // The 8-byte buffer would reveal surplus bytes, and MSG_DONTWAIT makes missing data fail
    // instead of hang.
    EXPECT_EQ(recv(mPair.peer, received, sizeof(received), MSG_DONTWAIT), 2);  // nothing from the empty one
    EXPECT_EQ(std::string(received, 2), "ok");
}

TEST_F(StreamTest, WriteToAPeerThatHasGoneFailsWithoutSignal) {
    auto stream = MakeStream(100);
    // On a UNIX pair the first write after the close already fails, whereas over TCP it could
    // still succeed.
    mPair.ClosePeer();
    // A SIGPIPE would end the test program here.
    EXPECT_EQ(stream->Write(Bytes{'x'}), -1);
}

TEST_F(StreamTest, DestructionClosesTheSocketUnlessOwnershipWasTaken) {
    int kept = -1;
    {
        SocketPair pair;
        StreamCommunicator stream(pair.TakeLocal(), 100, "S: ");
        // Taking ownership changes who closes the descriptor, not the state: the stream still
        // counts as open.
        kept = stream.TakeOwnershipOfSocketHandle();
        EXPECT_TRUE(stream.IsOpen());
    }
    ASSERT_TRUE(DescriptorIsOpen(kept));
    // The test is now the owner, and neither the stream nor the pair will close this descriptor.
    close(kept);

    int closed = -1;
    {
        // The fixture's pair is used here because its peer outlives the stream and can observe the
        // close.
        StreamCommunicator stream(mPair.TakeLocal(), 100, "S: ");
        closed = stream.GetSocketHandle();
    }
    EXPECT_FALSE(DescriptorIsOpen(closed));
    char byte = 0;
    EXPECT_EQ(recv(mPair.peer, &byte, 1, 0), 0);
}

TEST_F(StreamTest, AnOwnedDescriptorStaysUsableAfterTheStreamIsGone) {
    int fd = -1;
    {
        StreamCommunicator stream(mPair.TakeLocal(), 100, "S: ");
        fd = stream.TakeOwnershipOfSocketHandle();
    }
    // Goes further than checking that the number is open: a shutdown by the stream's destructor
    // would leave the descriptor valid but make this send fail.
    ASSERT_EQ(send(fd, "z", 1, MSG_NOSIGNAL), 1);
    char byte = 0;
    EXPECT_EQ(recv(mPair.peer, &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'z');
    close(fd);
}

TEST_F(StreamTest, APlainStreamHasNoTlsAndNoApplicationProtocol) {
    auto stream = MakeStream(100);
    // Having no TLS to drop counts as success.
    EXPECT_TRUE(stream->DropTls());
    EXPECT_EQ(stream->GetAlpnProtocol(), "");
}

TEST_F(StreamTest, ConcurrentDisconnectsCloseTheDescriptorOnce) {
    auto stream = MakeStream(100);
    const int fd = stream->GetSocketHandle();
    // The two calls may overlap or run in either order, and the single log line must hold for each
    // outcome. A second close could hit an unrelated descriptor that had received the same number.
    std::thread other([&] { stream->Disconnect(); });
    stream->Disconnect();
    // Both calls must have finished before the lines are counted.
    other.join();
    EXPECT_EQ(mLog.Count("S: Closing socket: " + std::to_string(fd)), 1);
}

}  // namespace
}  // namespace zoltry_socket
