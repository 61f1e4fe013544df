/*
 * Drives a stream machine over real UNIX-domain sockets while the test plays the peer: reading in
 * several modes, monitoring, writing, handing the socket on and passing descriptors. The machine
 * reports to a recording client through a shared dispatcher, which the tests move along with a
 * runner before they look at deliveries, log texts and open descriptors. A machine has to be
 * started before it accepts a set-up. The program also defines its own recvmsg, through which a
 * test can change the number of a received descriptor.
 */
#include "FsmTestSupport.h"

#include "fsm/FsmStreamCommunicator.h"
#include "fsm/FsmStreamCommunicatorIf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fsm {
namespace test {
// Armed by a test, the next received descriptor is given this number
// instead (the real one is closed): numbers this process cannot open, above
// 65535, can then reach the machine. -1: not armed.
std::atomic<int> gRenumberNextReceivedDescriptor{-1};
}  // namespace test
}  // namespace fsm

// This test program's recvmsg: the system's, with the renumbering above.
extern "C" ssize_t recvmsg(int socket, msghdr* message, int flags) {
    using Real = ssize_t (*)(int, msghdr*, int);
    // RTLD_NEXT finds the next definition after this one, the system's. Calling recvmsg by name
    // here would recurse. The lookup is done once and kept.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "recvmsg"));
    const ssize_t result = real(socket, message, flags);
    const int number = fsm::test::gRenumberNextReceivedDescriptor.load();
    // Errors, end of stream and messages without control data pass through unchanged and leave the
    // number armed for a later message.
    if (result <= 0 || number < 0 || message->msg_controllen == 0) {
        return result;
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(message); header != nullptr; header = CMSG_NXTHDR(message, header)) {
        // The length check makes sure that one whole int is there before it is read and
        // overwritten.
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
            header->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int received = -1;
            std::memcpy(&received, CMSG_DATA(header), sizeof(int));
            // The kernel has already opened the real descriptor in this process. Its number is
            // lost by the overwrite below, so it has to be closed first.
            close(received);
            std::memcpy(CMSG_DATA(header), &number, sizeof(int));
            // Disarming makes this a one-time change: later messages, and further descriptors in
            // this one, keep their real numbers.
            fsm::test::gRenumberNextReceivedDescriptor = -1;
            break;
        }
    }
    return result;
}

namespace fsm {
namespace test {
namespace {

using ara::log::LogLevel;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

// Started machines report under this id, and Infos checks it on every delivery.
constexpr int kClientEventId = 42;

Bytes ToBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The peer's side of descriptor passing, written apart from the machine's:
// one data byte and one SCM_RIGHTS message with the given descriptors.
bool PeerSendDescriptors(int socket, const std::vector<int>& descriptors, unsigned char byte = '*') {
    iovec data{&byte, 1};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    std::vector<unsigned char> control(CMSG_SPACE(sizeof(int) * descriptors.size()) + sizeof(cmsghdr));
    // With an empty list the message goes out without any control data, just the data byte, which
    // the test for a missing descriptor relies on.
    if (!descriptors.empty()) {
        message.msg_control = control.data();
        message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        // cmsg_len leaves out the trailing padding that msg_controllen includes. With three
        // descriptors on a 64-bit system that is 16 + 12 = 28 against 32.
        header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
        std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
    }
    // The result counts data bytes only, so 1 is success however many descriptors went along.
    // MSG_NOSIGNAL turns a closed peer into a failure instead of SIGPIPE.
    return sendmsg(socket, &message, MSG_NOSIGNAL) == 1;
}

// True when the pipe's write end has no open copy left anywhere in the process.
bool PipeAtEndOfFile(int readEnd) {
    pollfd entry{readEnd, POLLIN, 0};
    // With a writer still open and the pipe empty, poll returns 0 at once, and the read below,
    // which would block, is not reached.
    if (poll(&entry, 1, 0) != 1) {
        return false;
    }
    char byte;
    // POLLHUP is reported without being asked for, but also while unread data remains, so only a
    // read of 0 confirms the end. The order matters: after a hang-up the read cannot block.
    return (entry.revents & POLLHUP) != 0 && read(readEnd, &byte, 1) == 0;
}

class FsmStreamCommunicatorTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        mDispatcher = std::make_shared<EventDispatcher>("D", true);
        mClient = std::make_shared<RecordingFsm>("Client");
        mClient->Start(mDispatcher);
        mRunner = std::make_unique<StepRunner>(mDispatcher);
    }

    void TearDown() override {
        // Machines are stopped before the peers are closed, so that closing a peer does not reach
        // a running machine as a hang-up. A test that closes a peer itself must take it out of
        // mPeers, or its number would be closed twice.
        for (const auto& machine : mMachines) {
            machine->StopFsm();
        }
        mRunner.reset();
        for (int fd : mPeers) {
            close(fd);
        }
        LogCaptureTest::TearDown();
    }

    // A started machine over one end of a socketpair; the other end is the peer.
    std::shared_ptr<FsmStreamCommunicatorIf> OverSocketPair(int& peer) {
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        peer = ends[1];
        mPeers.push_back(peer);
        // The machine takes over ends[0], while the peer end stays with the fixture and is closed
        // in TearDown.
        return Started(ends[0], kClientEventId);
    }

    std::shared_ptr<FsmStreamCommunicatorIf> Started(int fd, int eventId) {
        auto machine = FsmStreamCommunicatorIf::Create(fd, "FsmStreamCommunicator");
        // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile
        // in a function that has to return one.
        EXPECT_TRUE(machine->StartFsm(mDispatcher, mClient, eventId));
        mMachines.push_back(machine);
        return machine;
    }

    static bool Active(const std::shared_ptr<FsmStreamCommunicatorIf>& machine) {
        // The unchecked cast relies on Create yielding an FsmStreamCommunicator; the interface
        // pointer is converted just to ask for the state.
        return std::static_pointer_cast<FsmStreamCommunicator>(machine)->ActiveState();
    }

    bool AwaitEvents(std::size_t count) {
        // Counts deliveries since the start or the last clear, not new ones, so a second wait asks
        // for 2. Surplus events pass here and show up only when the test compares Infos.
        return mRunner->RunUntil([this, count] { return mClient->mDeliveries.size() >= count; });
    }

    // Collects the info values in delivery order. Not for machines started with another id, since
    // each delivery is also checked against kClientEventId.
    std::vector<int> Infos() const {
        std::vector<int> infos;
        for (const Delivery& delivery : mClient->mDeliveries) {
            EXPECT_EQ(delivery.eventId, kClientEventId);
            infos.push_back(delivery.eventInfo);
        }
        return infos;
    }

    const FsmEventDataStreamCommunicator* Payload(std::size_t index) const {
        // Null when the delivery has no payload or one of another type; an index out of range
        // throws. The delivery keeps ownership, so the pointer must not be used after mDeliveries
        // is cleared.
        return dynamic_cast<const FsmEventDataStreamCommunicator*>(mClient->mDeliveries.at(index).data.get());
    }

    static void Send(int fd, const std::string& text) {
        // A partial send counts as a failure. ASSERT leaves only this helper, so the calling test
        // goes on.
        ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }

    std::shared_ptr<EventDispatcher> mDispatcher;
    std::shared_ptr<RecordingFsm> mClient;
    std::unique_ptr<StepRunner> mRunner;
    std::vector<std::shared_ptr<FsmStreamCommunicatorIf>> mMachines;
    std::vector<int> mPeers;
};

TEST_F(FsmStreamCommunicatorTest, ReadNReportsOnceWhenAllBytesHaveArrivedInPieces) {
    int peer;
    auto stream = OverSocketPair(peer);
    ASSERT_TRUE(stream->SetupReadN(10));
    Send(peer, "abc");
    // Gives the machine time to report too early; 3 of 10 bytes must produce no event.
    mRunner->RunFor(10ms);
    EXPECT_THAT(mClient->mDeliveries, IsEmpty());
    // Seven of these bytes complete the ten, and XYZ is surplus that must not appear in the first
    // payload.
    Send(peer, "defghijXYZ");
    ASSERT_TRUE(AwaitEvents(1));
    // Runs on after the event to catch a second report for the same read.
    mRunner->RunFor(10ms);
    EXPECT_THAT(Infos(), ElementsAre(FsmStreamCommunicatorIf::eReadNDone));
    EXPECT_EQ(Payload(0)->mData, ToBytes("abcdefghij"));
    EXPECT_EQ(Payload(0)->mErrno, 0);
    EXPECT_THAT(Texts(LogLevel::kInfo), Contains("FsmStreamCommunicator: State transition to FsmStateReadN"));
    EXPECT_EQ(Texts(LogLevel::kInfo).back(), "FsmStreamCommunicator: State transition to FsmStateIdle");

    // The rest waits in the socket for the next read.
    ASSERT_TRUE(stream->SetupReadN(3));
    ASSERT_TRUE(AwaitEvents(2));
    EXPECT_EQ(Payload(1)->mData, ToBytes("XYZ"));
}

TEST_F(FsmStreamCommunicatorTest, ReadOnceTakesWhatIsThereAndThenRests) {
    int peer;
    auto stream = OverSocketPair(peer);
    ASSERT_TRUE(stream->SetupReadOnce(10));
    Send(peer, "four");
    ASSERT_TRUE(AwaitEvents(1));
    // Arrives after the one read has been reported, so it must cause no event even though the
    // machine is still active.
    Send(peer, "more");
    mRunner->RunFor(10ms);
    EXPECT_THAT(Infos(), ElementsAre(FsmStreamCommunicatorIf::eReadOnceData));
    EXPECT_EQ(Payload(0)->mData, ToBytes("four"));
    EXPECT_TRUE(Active(stream));
}

TEST_F(FsmStreamCommunicatorTest, ReadContinuedReportsEveryReadAndKeepsReading) {
    int peer;
    auto stream = OverSocketPair(peer);
    ASSERT_TRUE(stream->SetupReadContinued(10));
    Send(peer, "abc");
    ASSERT_TRUE(AwaitEvents(1));
    Send(peer, "0123456789ABCDE");
    // Fifteen bytes against a limit of 10 make two reads, of 10 and 5, which with the first event
    // gives three.
    ASSERT_TRUE(AwaitEvents(3));
    EXPECT_THAT(Infos(), ElementsAre(3, 3, 3));
    EXPECT_EQ(Payload(0)->mData, ToBytes("abc"));
    EXPECT_EQ(Payload(1)->mData, ToBytes("0123456789"));
    EXPECT_EQ(Payload(2)->mData, ToBytes("ABCDE"));
    EXPECT_EQ(Texts(LogLevel::kInfo).back(), "FsmStreamCommunicator: State transition to FsmStateReadContinued");
}

TEST_F(FsmStreamCommunicatorTest, APeerClosingDuringReadNEndsTheMachineAndDiscardsThePartialData) {
    int peer;
    auto stream = OverSocketPair(peer);
    ASSERT_TRUE(stream->SetupReadN(10));
    Send(peer, "abc");
    mRunner->RunFor(10ms);
    close(peer);
    // Keeps TearDown from closing the number again, when it might already belong to another
    // descriptor.
    mPeers.clear();
    ASSERT_TRUE(AwaitEvents(1));
    EXPECT_THAT(Infos(), ElementsAre(FsmStreamCommunicatorIf::eConnectionClosed));
    // The close event carries no payload: the three bytes read so far are only mentioned in the
    // warning.
    EXPECT_EQ(mClient->mDeliveries[0].data, nullptr);
    EXPECT_THAT(Texts(LogLevel::kWarn), ElementsAre("FsmStreamCommunicator: RxBuffer not empty, discarding 3 bytes"));
    EXPECT_FALSE(Active(stream));
    EXPECT_THAT(Texts(LogLevel::kError), IsEmpty());
}

TEST_F(FsmStreamCommunicatorTest, MonitoringReadsNothingAndReportsTheReadHangUp) {
    // The pair is made by hand because the number of the machine's own end is needed for the last
    // check.
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    mPeers.push_back(ends[1]);
    auto stream = Started(ends[0], kClientEventId);
    ASSERT_TRUE(stream->SetupMonitoring());
    Send(ends[1], "ignored");
    mRunner->RunFor(10ms);
    EXPECT_THAT(mClient->mDeliveries, IsEmpty());
    // Only the peer's sending direction is shut, and its descriptor stays open. The seven unread
    // bytes still wait in the socket, so the hang-up must be reported without reading up to the
    // end.
    ASSERT_EQ(shutdown(ends[1], SHUT_WR), 0);
    ASSERT_TRUE(AwaitEvents(1));
    EXPECT_THAT(Infos(), ElementsAre(FsmStreamCommunicatorIf::eConnectionClosed));
    EXPECT_FALSE(Active(stream));
    EXPECT_FALSE(DescriptorIsOpen(ends[0]));
}

TEST_F(FsmStreamCommunicatorTest, WritableEventsAndAFullSendBuffer) {
    int peer;
    auto stream = OverSocketPair(peer);
    ASSERT_TRUE(stream->SetupMonitoring());
    ASSERT_TRUE(stream->ConfigureWritableEvent(true));
    // An empty send buffer is writable at once, so the event needs nothing from the peer. More
    // than one may have arrived by now, which is why only the first is looked at and the rest
    // cleared.
    ASSERT_TRUE(AwaitEvents(1));
    EXPECT_EQ(Infos().front(), FsmStreamCommunicatorIf::eWritable);
    ASSERT_TRUE(stream->ConfigureWritableEvent(false));
    mClient->mDeliveries.clear();

    const Bytes chunk(65536, 0x55);
    // Starts with the other error code, so that the check for eWouldBlock proves that Write has
    // set it.
    FsmStreamCommunicatorIf::WriteError error = FsmStreamCommunicatorIf::eWriteFailed;
    long written = 0;
    // The peer never reads, so the buffer fills up. The bound of 1000 chunks, about 65 MB, ends
    // the loop if Write never reports that.
    for (int attempt = 0; attempt < 1000 && written >= 0; ++attempt) {
        written = stream->Write(chunk.data(), chunk.size(), &error);
    }
    EXPECT_EQ(written, -1);
    EXPECT_EQ(error, FsmStreamCommunicatorIf::eWouldBlock);
    EXPECT_TRUE(Logged(LogLevel::kDebug, "FsmStreamCommunicator: send() error: " + std::to_string(EAGAIN)));
    EXPECT_THAT(Texts(LogLevel::kError), IsEmpty());
    // A full buffer is an ordinary condition, so it is logged at debug level and neither as a
    // warning nor as an error.
    EXPECT_THAT(Texts(LogLevel::kWarn), IsEmpty());

    // A closed peer is an error result, not a signal that ends the process.
    close(peer);
    mPeers.clear();
    EXPECT_EQ(stream->Write(chunk.data(), 1, &error), -1);
    EXPECT_EQ(error, FsmStreamCommunicatorIf::eWriteFailed);
    // The error argument is optional and may be null.
    EXPECT_EQ(stream->Write(chunk.data(), 1, nullptr), -1);
    // A failed write does not by itself end the machine.
    EXPECT_TRUE(Active(stream));
}

TEST_F(FsmStreamCommunicatorTest, SnatchingHandsOverTheOpenDescriptorAndEndsTheMachine) {
    int peer;
    auto stream = OverSocketPair(peer);
    const int fd = stream->SnatchIODescriptor();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(DescriptorIsOpen(fd));
    EXPECT_FALSE(Active(stream));
    EXPECT_EQ(stream->GetDispatcher(), nullptr);
    Send(peer, "still connected");
    char buffer[32];
    // All 15 bytes arriving proves that the machine gave up the socket without shutting it down.
    // The test now owns the descriptor and closes it.
    EXPECT_EQ(recv(fd, buffer, sizeof(buffer), 0), 15);
    close(fd);
}

TEST_F(FsmStreamCommunicatorTest, ReleaseGivesTheSocketToAnUnstartedSuccessor) {
    int peer;
    auto stream = OverSocketPair(peer);
    // The pending read stays behind with the old machine: the successor has to be started and set
    // up again before it reads.
    ASSERT_TRUE(stream->SetupReadOnce(8));
    auto successor = stream->Release();
    EXPECT_FALSE(Active(stream));
    EXPECT_FALSE(Active(successor));
    const auto debug = Texts(LogLevel::kDebug);
    EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [](const std::string& text) {
        // Compares only the beginning, since the descriptor number at the end varies. The doubled
        // colon comes from the successor's name, which is the old name with a colon added.
        return text.rfind("FsmStreamCommunicator: : New FsmStreamCommunicator, IODescriptor: ", 0) == 0;
    }));
    EXPECT_THAT(Texts(LogLevel::kWarn), IsEmpty());

    mMachines.push_back(successor);
    // Id 43 shows that events follow the successor's own start. Infos would fail here, as it
    // expects 42.
    ASSERT_TRUE(successor->StartFsm(mDispatcher, mClient, 43));
    ASSERT_TRUE(successor->SetupReadOnce(8));
    Send(peer, "hi");
    ASSERT_TRUE(AwaitEvents(1));
    EXPECT_EQ(mClient->mDeliveries[0].eventId, 43);
    EXPECT_EQ(Payload(0)->mData, ToBytes("hi"));
    EXPECT_THAT(Texts(LogLevel::kInfo), Contains("FsmStreamCommunicator: : State transition to FsmStateReadOnce"));
    EXPECT_FALSE(successor->StartFsm(mDispatcher, mClient, 43));
}

TEST_F(FsmStreamCommunicatorTest, SetUpsAreRefusedBeforeTheStartAndForZeroBytes) {
    int peer;
    auto stream = OverSocketPair(peer);
    // Starts the capture afresh, so that the exact comparisons below see only what the refused
    // calls log.
    ara::log::capture::Start();
    EXPECT_FALSE(stream->SetupReadN(0));
    EXPECT_FALSE(stream->SetupReadOnce(0));
    EXPECT_THAT(Texts(LogLevel::kError), ElementsAre("FsmStreamCommunicator: can't setup to Read size of 0",
                                                     "FsmStreamCommunicator: can't setup to Read size of 0"));
    EXPECT_THAT(Texts(LogLevel::kInfo), IsEmpty());  // no state change

    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    mPeers.push_back(ends[1]);
    auto unstarted = FsmStreamCommunicatorIf::Create(ends[0], "Unstarted");
    ara::log::capture::Start();
    EXPECT_FALSE(unstarted->SetupReadN(5));
    EXPECT_FALSE(unstarted->SetupMonitoring());
    EXPECT_FALSE(unstarted->SetupIdle());
    EXPECT_FALSE(unstarted->SetupReceiveIoDescriptor());
    EXPECT_FALSE(unstarted->ConfigureWritableEvent(true));
    EXPECT_FALSE(unstarted->SendIoDescriptor(0));
    FsmStreamCommunicatorIf::WriteError error = FsmStreamCommunicatorIf::eWouldBlock;
    EXPECT_EQ(unstarted->Write(reinterpret_cast<const unsigned char*>("x"), 1, &error), -1);
    EXPECT_EQ(error, FsmStreamCommunicatorIf::eWriteFailed);
    // Seven calls were refused, but just one error text is expected.
    EXPECT_THAT(Texts(LogLevel::kError), ElementsAre("Unstarted: can't setup in state Not Started or Terminated"));
    // Destroying a machine that was never started must still close the descriptor it was given.
    unstarted.reset();
    EXPECT_FALSE(DescriptorIsOpen(ends[0]));
}

TEST_F(FsmStreamCommunicatorTest, AnInvalidDescriptorIsReportedAsAnIoError) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    mPeers.push_back(ends[1]);
    auto stream = Started(ends[0], kClientEventId);
    ASSERT_TRUE(stream->SetupMonitoring());
    // Nothing may open a descriptor between this close and the wait, because it could get the same
    // number and poll would then find it valid.
    close(ends[0]);  // behind the machine's back: poll answers POLLNVAL
    ASSERT_TRUE(AwaitEvents(1));
    EXPECT_THAT(Infos(), ElementsAre(FsmStreamCommunicatorIf::eIoError));
    EXPECT_THAT(Texts(LogLevel::kWarn), Contains("FsmStreamCommunicator: HandleOtherIOFlags IO error POLLNVAL "));
    // On ending, the machine still shuts down and closes its number. Both calls fail on the closed
    // descriptor, hence exactly these two errors.
    EXPECT_THAT(Texts(LogLevel::kError), ElementsAre("FsmStreamCommunicator: shutdown() failed",
                                                     "FsmStreamCommunicator: close() failed"));
    EXPECT_FALSE(Active(stream));
}

// Descriptor passing over a listening UNIX-domain socket.
class DescriptorPassingTest : public FsmStreamCommunicatorTest {
protected:
    void SetUp() override {
        FsmStreamCommunicatorTest::SetUp();
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // string literal.
        char directory[] = "/tmp/fsm-test-XXXXXX";
        ASSERT_NE(mkdtemp(directory), nullptr);
        mDirectory = directory;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = mDirectory + "/stream";
        // The address is zeroed and one byte is held back, so the path stays terminated even if it
        // were cut.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(listen(listening, 1), 0);
        mConnecting = socket(AF_UNIX, SOCK_STREAM, 0);
        // connect returns once the connection is in the listen backlog, before accept is called,
        // so one thread can do both in turn.
        ASSERT_EQ(connect(mConnecting, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        mAccepted = accept(listening, nullptr, nullptr);
        ASSERT_GE(mAccepted, 0);
        close(listening);
        // An established connection needs neither the listening socket nor the path. Removing the
        // path here leaves the directory empty, as rmdir in TearDown requires.
        unlink(path.c_str());
    }

    void TearDown() override {
        FsmStreamCommunicatorTest::TearDown();
        rmdir(mDirectory.c_str());
    }

    // The receiving machine over the accepted end; the test is the peer.
    std::shared_ptr<FsmStreamCommunicatorIf> Receiver() {
        // The connecting end belongs to the fixture and the accepted end to the machine. The
        // sending test swaps these roles, so a test uses one arrangement or the other.
        mPeers.push_back(mConnecting);
        auto receiver = Started(mAccepted, kClientEventId);
        EXPECT_TRUE(receiver->SetupReceiveIoDescriptor());
        return receiver;
    }

    static int Received(const FsmEventDataStreamCommunicator& payload) {
        EXPECT_EQ(payload.mData.size(), 2u);
        // The high byte comes first: 0x01 and 0x2C give 1 * 256 + 44 = 300.
        return (payload.mData.at(0) << 8) | payload.mData.at(1);
    }

    std::string mDirectory;
    int mConnecting = -1;
    int mAccepted = -1;
};

TEST_F(DescriptorPassingTest, APassedDescriptorArrivesUsableAndCloseOnExec) {
    auto receiver = Receiver();
    TestPipe pipe;
    ASSERT_TRUE(PeerSendDescriptors(mConnecting, {pipe.mWrite}));
    ASSERT_TRUE(AwaitEvents(1));
    EXPECT_THAT(Infos(), ElementsAre(FsmStreamCommunicatorIf::eIoDescriptorReceived));
    const int fd = Received(*Payload(0));
    // The original is still open in this same process, so the received copy must have a different
    // number.
    EXPECT_NE(fd, pipe.mWrite);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // A byte written to the copy comes out of the original pipe, which proves that both refer to
    // the same open file.
    ASSERT_EQ(write(fd, "z", 1), 1);
    char byte = 0;
    ASSERT_EQ(read(pipe.mRead, &byte, 1), 1);
    EXPECT_EQ(byte, 'z');
    // Whoever receives the event owns the descriptor and has to close it.
    close(fd);
    EXPECT_TRUE(Logged(LogLevel::kInfo, "FsmStreamCommunicator: FsmStateReceiveIoDescriptorfileDescriptor: " +
                                            std::to_string(fd)));
    EXPECT_EQ(Texts(LogLevel::kInfo).back(), "FsmStreamCommunicator: State transition to FsmStateIdle");
}

TEST_F(DescriptorPassingTest, TheMachineSendsOneByteAndOneDescriptorInTwentyControlBytes) {
    mPeers.push_back(mAccepted);
    auto sender = Started(mConnecting, kClientEventId);
    TestPipe pipe;
    ASSERT_TRUE(sender->SendIoDescriptor(pipe.mWrite));

    unsigned char byte = 0;
    iovec data{&byte, 1};
    union {
        cmsghdr header;
        // Room for four descriptors, so that surplus ones would show in cmsg_len instead of being
        // cut off. The union gives the bytes the alignment of cmsghdr.
        unsigned char bytes[CMSG_SPACE(sizeof(int) * 4)];
    } control{};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof(control.bytes);
    ASSERT_EQ(recvmsg(mAccepted, &message, MSG_CMSG_CLOEXEC), 1);
    EXPECT_EQ(byte, '*');
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->cmsg_level, SOL_SOCKET);
    EXPECT_EQ(header->cmsg_type, SCM_RIGHTS);
    // A 16-byte header plus one 4-byte descriptor, without padding, on a 64-bit system.
    EXPECT_EQ(header->cmsg_len, 20u);
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
    ASSERT_EQ(write(fd, "q", 1), 1);
    ASSERT_EQ(read(pipe.mRead, &byte, 1), 1);
    EXPECT_EQ(byte, 'q');
    close(fd);
}

TEST_F(DescriptorPassingTest, DescriptorThreeHundredIsReportedAsTheBytes0x01And0x2C) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The highest number a process can open is one below the soft limit, so 300 has to lie under
    // it.
    ASSERT_GT(limit.rlim_cur, 301u);
    ASSERT_FALSE(DescriptorIsOpen(300));
    auto receiver = Receiver();
    TestPipe pipe;
    // Fill every free number below 300, so the kernel hands out 300.
    std::vector<int> fillers;
    // open returns the lowest free number, so the fillers climb to 299 and the break leaves 300 as
    // the next to be given out.
    for (int fd = open("/dev/null", O_RDONLY); fd >= 0 && fd < 300; fd = open("/dev/null", O_RDONLY)) {
        fillers.push_back(fd);
        if (fd == 299) {
            break;
        }
    }
    ASSERT_TRUE(PeerSendDescriptors(mConnecting, {pipe.mWrite}));
    ASSERT_TRUE(AwaitEvents(1));
    // The fillers may go only after the event: the number is assigned when the machine receives
    // the message, not when it is sent.
    for (int fd : fillers) {
        close(fd);
    }
    ASSERT_THAT(Infos(), ElementsAre(FsmStreamCommunicatorIf::eIoDescriptorReceived));
    EXPECT_EQ(Payload(0)->mData, (Bytes{0x01, 0x2C}));
    close(300);
}

// The event carries the number in two bytes: 65535 fits, 65536 does not and
// is refused rather than reported cut to 0.
TEST_F(DescriptorPassingTest, ADescriptorNumberAboveTwoBytesIsAReadError) {
    auto receiver = Receiver();
    TestPipe fits;
    // Must be armed before the message is sent, since the change happens while the machine
    // receives it.
    gRenumberNextReceivedDescriptor = 65535;
    ASSERT_TRUE(PeerSendDescriptors(mConnecting, {fits.mWrite}));
    ASSERT_TRUE(AwaitEvents(1));
    EXPECT_THAT(Infos(), ElementsAre(FsmStreamCommunicatorIf::eIoDescriptorReceived));
    // 255 * 256 + 255 = 65535, the largest number two bytes can hold. It was substituted for a
    // descriptor already closed, so there is nothing to close here.
    EXPECT_EQ(Payload(0)->mData, (Bytes{0xFF, 0xFF}));

    // One set-up covers one descriptor, so receiving has to be requested again for the second
    // message.
    ASSERT_TRUE(receiver->SetupReceiveIoDescriptor());
    TestPipe tooHigh;
    gRenumberNextReceivedDescriptor = 65536;
    ASSERT_TRUE(PeerSendDescriptors(mConnecting, {tooHigh.mWrite}));
    ASSERT_TRUE(AwaitEvents(2));
    EXPECT_THAT(Infos(), ElementsAre(FsmStreamCommunicatorIf::eIoDescriptorReceived, FsmStreamCommunicatorIf::eReadError));
    EXPECT_EQ(Payload(1)->mErrno, EOVERFLOW);
    EXPECT_THAT(Payload(1)->mData, IsEmpty());
    EXPECT_FALSE(Active(receiver));
    EXPECT_TRUE(Logged(LogLevel::kWarn, "FsmStreamCommunicator: FsmStateReceiveIoDescriptor descriptor number out of range"));
    EXPECT_THAT(Texts(LogLevel::kInfo), Not(Contains("FsmStreamCommunicator: FsmStateReceiveIoDescriptorfileDescriptor: 0")));
}

TEST_F(DescriptorPassingTest, AMessageWithoutADescriptorIsAReadErrorNotDescriptorZero) {
    auto receiver = Receiver();
    ASSERT_TRUE(PeerSendDescriptors(mConnecting, {}));
    ASSERT_TRUE(AwaitEvents(1));
    EXPECT_THAT(Infos(), ElementsAre(FsmStreamCommunicatorIf::eReadError));
    EXPECT_EQ(Payload(0)->mErrno, EBADMSG);
    // The empty payload keeps this case apart from a received descriptor 0, which would be
    // reported as two zero bytes.
    EXPECT_THAT(Payload(0)->mData, IsEmpty());
    EXPECT_FALSE(Active(receiver));
    EXPECT_TRUE(Logged(LogLevel::kWarn, "FsmStreamCommunicator: FsmStateReceiveIoDescriptor message without a descriptor"));
    EXPECT_TRUE(Logged(LogLevel::kError, "FsmStreamCommunicator: FsmStateReceiveIoDescriptor eReadError 1 errno " +
                                             std::to_string(EBADMSG)));
    EXPECT_THAT(Texts(LogLevel::kInfo), Not(Contains(::testing::HasSubstr("fileDescriptor"))));
}

TEST_F(DescriptorPassingTest, ExtraDescriptorsAreClosedAndTheFirstIsDelivered) {
    auto receiver = Receiver();
    TestPipe first;
    TestPipe second;
    TestPipe third;
    ASSERT_TRUE(PeerSendDescriptors(mConnecting, {first.mWrite, second.mWrite, third.mWrite}));
    // With the test's own write ends closed, only the copies sent to the machine keep the pipes
    // open, so each pipe's state shows what became of its copy.
    first.CloseWriteEnd();
    second.CloseWriteEnd();
    third.CloseWriteEnd();
    ASSERT_TRUE(AwaitEvents(1));
    EXPECT_THAT(Infos(), ElementsAre(FsmStreamCommunicatorIf::eIoDescriptorReceived));
    EXPECT_TRUE(PipeAtEndOfFile(second.mRead));
    EXPECT_TRUE(PipeAtEndOfFile(third.mRead));
    // Checked before the close below: the delivered descriptor must still be open, and closing it
    // must then bring this pipe to its end too.
    EXPECT_FALSE(PipeAtEndOfFile(first.mRead));
    close(Received(*Payload(0)));
    EXPECT_TRUE(PipeAtEndOfFile(first.mRead));
    EXPECT_TRUE(Logged(LogLevel::kWarn, "FsmStreamCommunicator: FsmStateReceiveIoDescriptor closing 2 unexpected descriptors"));
}

TEST_F(DescriptorPassingTest, TruncatedControlDataIsRefusedAndLeaksNothing) {
    auto receiver = Receiver();
    TestPipe pipe;
    // Twelve descriptors are more than the machine's control buffer takes. All are copies of one
    // write end, so a single pipe shows whether any of them was left open.
    const std::vector<int> many(12, pipe.mWrite);
    ASSERT_TRUE(PeerSendDescriptors(mConnecting, many));
    pipe.CloseWriteEnd();
    ASSERT_TRUE(AwaitEvents(1));
    EXPECT_THAT(Infos(), ElementsAre(FsmStreamCommunicatorIf::eReadError));
    EXPECT_EQ(Payload(0)->mErrno, EBADMSG);
    EXPECT_TRUE(PipeAtEndOfFile(pipe.mRead));
    EXPECT_TRUE(Logged(LogLevel::kWarn, "FsmStreamCommunicator: FsmStateReceiveIoDescriptor control data truncated"));
}

}  // namespace
}  // namespace test
}  // namespace fsm
