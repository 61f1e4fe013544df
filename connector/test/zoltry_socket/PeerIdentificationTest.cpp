/*
 * Checks how a stream finds out which process, user and group are at its other end. For a TCP
 * connection on this host the kernel's socket diagnostic gives the inode and the user of the
 * peer's socket, then a search finds the process that has this socket open, and /proc gives its
 * group. A Unix socket needs no such search. Some tests use real connections, partly to a child
 * process, while others feed crafted netlink messages to the collecting step. In these tests
 * GetProcessCredentials returns 0 for an identified peer and 1 for one that is not.
 */
#include "zoltry_socket/StreamCommunicator.h"

#include "zoltry_socket/SocketTestSupport.h"
#include "zoltry_socket/UnixStreamClientConnector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace zoltry_socket {

using ara::log::LogLevel;
using testing_support::ConnectingChild;
using testing_support::LogRecorder;
using testing_support::TcpListener;
using testing_support::TempDir;
using testing_support::UnixListener;

// Reaches the identification steps of a stream; the datagram cases feed
// GetSocketDiagnostic from a datagram socket pair instead of the kernel.
class StreamCommunicatorPeerTest : public ::testing::Test {
protected:
    // The stream gets no real socket, since the tests that use it pass a descriptor or a process
    // id to the step they check.
    StreamCommunicatorPeerTest() : mStream(-1, -1, "P: ") {
        int ends[2];
        // A datagram socket delivers each send as one receive, as netlink does, so a test decides
        // which messages arrive together and which apart.
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) == 0) {
            mDiagRead = ends[0];
            mDiagWrite = ends[1];
            // A reader that waits for more than was sent fails this long after.
            timeval limit{2, 0};
            setsockopt(mDiagRead, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        }
    }
    ~StreamCommunicatorPeerTest() override {
        close(mDiagRead);
        close(mDiagWrite);
    }

    // The socket the crafted answers are about: [::1]:40000 towards [::1]:29777.
    static sockaddr_in6 End(unsigned short port) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        return address;
    }
    static constexpr unsigned short kOwnPort = 40000;
    static constexpr unsigned short kOtherPort = 29777;

    // One netlink message: header and payload, padded to four bytes. A
    // record names the socket above, established, unless changed.
    static std::vector<char> Message(unsigned short type, unsigned int inode, unsigned int uid,
                                     std::size_t payload = sizeof(inet_diag_msg),
                                     const std::function<void(inet_diag_msg&)>& change = {}) {
        // The header's length leaves out the padding, while the buffer includes it. The header
        // takes 16 bytes, so a payload of 4 gives 20 bytes and a full record of 72 gives 88.
        std::vector<char> bytes(NLMSG_ALIGN(NLMSG_LENGTH(payload)), 0);
        nlmsghdr header{};
        header.nlmsg_len = NLMSG_LENGTH(payload);
        header.nlmsg_type = type;
        std::memcpy(bytes.data(), &header, sizeof(header));
        // A payload too small for a record stays all zero, and the inode and uid arguments are
        // then ignored. For NLMSG_ERROR this means error code 0, which is an acknowledgement.
        if (payload >= sizeof(inet_diag_msg)) {
            inet_diag_msg record{};
            record.idiag_family = AF_INET6;
            record.idiag_state = TCP_ESTABLISHED;
            record.id.idiag_sport = htons(kOwnPort);
            record.id.idiag_dport = htons(kOtherPort);
            std::memcpy(record.id.idiag_src, &in6addr_loopback, sizeof(in6addr_loopback));
            std::memcpy(record.id.idiag_dst, &in6addr_loopback, sizeof(in6addr_loopback));
            record.idiag_inode = inode;
            record.idiag_uid = uid;
            // Applied after the defaults are filled in, so a case can spoil a single field and
            // leave the rest of the record matching.
            if (change) {
                change(record);
            }
            std::memcpy(bytes.data() + NLMSG_HDRLEN, &record, sizeof(record));
        }
        return bytes;
    }

    void SendDatagram(const std::vector<std::vector<char>>& messages) const {
        std::vector<char> datagram;
        // The messages are joined without gaps. Their padding places each following header on a
        // four-byte boundary, where a reader that steps by the aligned length looks for it.
        for (const auto& message : messages) {
            datagram.insert(datagram.end(), message.begin(), message.end());
        }
        ASSERT_EQ(send(mDiagWrite, datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
    }

    // The own end goes first and the other end second, so a matching record has source port 40000
    // and destination port 29777, as Message fills them in.
    bool CollectDiagnostic(unsigned int& uid, unsigned int& inode) const {
        return mStream.GetSocketDiagnostic(mDiagRead, End(kOwnPort), End(kOtherPort), uid, inode);
    }
    bool GidOf(int pid, unsigned int& gid) const { return mStream.GetGidFromPid(pid, gid); }

    // Declared before mStream, so the recorder is there before the stream is built and until after
    // it is destroyed.
    LogRecorder mLog;
    StreamCommunicator mStream;
    int mDiagRead = -1;
    int mDiagWrite = -1;
};

namespace {

struct ProcIdentity {
    unsigned int uid;
    unsigned int gid;
    std::string executable;
};

// What /proc says about a process: the owner of its directory, the real
// group id of its status, and its executable.
ProcIdentity ReadProc(pid_t pid) {
    ProcIdentity identity{};
    const std::string base = "/proc/" + std::to_string(pid);
    struct stat info {};
    stat(base.c_str(), &info);
    identity.uid = info.st_uid;
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The line lists the real, effective, saved and file system group ids in this order.
        // Conversion skips the leading tab and stops at the next one, so the real id is taken.
        if (line.rfind("Gid:", 0) == 0) {
            identity.gid = static_cast<unsigned int>(std::stoul(line.substr(4)));
        }
    }
    std::error_code error;
    // With an error code passed in, an unreadable link gives an empty string instead of an
    // exception.
    identity.executable = std::filesystem::read_symlink(base + "/exe", error).string();
    return identity;
}

}  // namespace

TEST_F(StreamCommunicatorPeerTest, LoopbackTcpPeerIsTheProcessThatHoldsTheSocket) {
    for (const char* address : {"::1", "127.0.0.1"}) {
        TcpListener listener(address);
        ConnectingChild child(address, listener.Port());
        const int accepted = listener.Accept();
        ASSERT_GE(accepted, 0) << address;
        StreamCommunicator stream(accepted, 5000, "Server: ");
        // Reading the child's first byte makes the test wait until the child runs and has its
        // socket open, which the search for its process depends on.
        ASSERT_EQ(stream.ReadNBytes(1).size(), 1u) << address;  // the child is connected

        ucred credentials{};
        ASSERT_EQ(stream.GetProcessCredentials(&credentials), 0) << address;
        // The expected user and group are read from /proc by the test itself, independently of the
        // stream's own look-up.
        const ProcIdentity proc = ReadProc(child.Pid());
        EXPECT_EQ(credentials.pid, child.Pid()) << address;
        EXPECT_EQ(credentials.uid, proc.uid) << address;
        EXPECT_EQ(credentials.gid, proc.gid) << address;
        // The link in /proc names the final file, so the configured interpreter path has its
        // symbolic links resolved before the two are compared.
        EXPECT_EQ(proc.executable, std::filesystem::canonical(LUMO_PYTHON3).string()) << address;
        EXPECT_TRUE(mLog.Has(LogLevel::kInfo, "Server: PID: " + std::to_string(child.Pid()) + " UID: " +
                                                  std::to_string(proc.uid) + " GID: " + std::to_string(proc.gid)))
            << address;
        EXPECT_TRUE(mLog.Has(LogLevel::kInfo, "Server: FindProcessWithFileOpen: found pid: " +
                                                  std::to_string(child.Pid())));
    }
    EXPECT_TRUE(mLog.Has(LogLevel::kVerbose, "Server: enter IdentifyConnectionClientFull"));
    EXPECT_TRUE(mLog.Has(LogLevel::kVerbose, "Server: exit IdentifyConnectionClientFull"));
}

TEST_F(StreamCommunicatorPeerTest, UnixPeerCredentialsComeFromTheKernel) {
    TempDir dir;
    UnixListener listener(dir.Path() + "/peer.sock");
    UnixStreamClientConnector connector(dir.Path() + "/peer.sock", 1000, "U");
    const auto stream = connector.EstablishConnection();
    ASSERT_TRUE(stream);
    ucred credentials{};
    // Both ends belong to this process, and it is named as the peer. Over TCP the same arrangement
    // is not identified, because there the search passes over the calling process. The credentials
    // are also available before the listener has accepted.
    ASSERT_EQ(stream->GetProcessCredentials(&credentials), 0);
    EXPECT_EQ(credentials.pid, getpid());
    EXPECT_EQ(credentials.uid, getuid());
    EXPECT_EQ(credentials.gid, getgid());
    close(listener.Accept());
}

TEST_F(StreamCommunicatorPeerTest, APeerInsideThisProcessIsNotIdentified) {
    TcpListener listener("::1");
    const int client = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 server{};
    server.sin6_family = AF_INET6;
    server.sin6_port = htons(listener.Port());
    server.sin6_addr = in6addr_loopback;
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&server), sizeof(server)), 0);
    StreamCommunicator stream(listener.Accept(), 1000, "Server: ");
    ucred credentials{};
    // The peer's socket exists and is open, but its holder is this very process, which the search
    // leaves out, so the result is 1 and not 0.
    EXPECT_EQ(stream.GetProcessCredentials(&credentials), 1);
    EXPECT_TRUE(mLog.Has(LogLevel::kError, "Server: Could not find process with file open"));
    close(client);
}

// Two connections with the same port pair on different loopback addresses:
// the look-up names the one whose addresses are the connection's (its
// process is this one, which the search of processes passes over).
TEST_F(StreamCommunicatorPeerTest, ASocketWithTheSamePortsOnOtherAddressesIsNotThePeer) {
    TcpListener first("127.0.0.1");
    // Listens on the port of the first listener but on another loopback address, so that the two
    // connections can differ in their addresses alone.
    TcpListener second("127.0.0.2", first.Port());
    auto connectFrom = [](const char* address, unsigned short localPort, unsigned short serverPort) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int enable = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof(enable));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // Port 0 lets the kernel choose. The first client uses this, and the second is then given
        // the port that the first one received.
        local.sin_port = htons(localPort);
        inet_pton(AF_INET, address, &local.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        // The server shares the client's address, so each connection stays within one loopback
        // address and just the port is replaced.
        sockaddr_in server = local;
        server.sin_port = htons(serverPort);
        connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server));
        return fd;
    };
    const int clientOne = connectFrom("127.0.0.1", 0, first.Port());
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    getsockname(clientOne, reinterpret_cast<sockaddr*>(&bound), &length);
    // Both connections now run from the same client port to the same server port. A look-up that
    // compared ports alone would find two candidates for the stream.
    const int clientTwo = connectFrom("127.0.0.2", ntohs(bound.sin_port), first.Port());
    StreamCommunicator stream(first.Accept(), 1000, "Server: ");
    const int acceptedTwo = second.Accept();

    ucred credentials{};
    EXPECT_EQ(stream.GetProcessCredentials(&credentials), 1);
    struct stat own {};
    // The inode of the first client's descriptor is the one the look-up has to report, so the log
    // line proves which of the two sockets was chosen.
    fstat(clientOne, &own);
    EXPECT_FALSE(mLog.Has(LogLevel::kError, "Server: socket diagnostic returned multiple matches"));
    EXPECT_TRUE(mLog.Has(LogLevel::kInfo, "Server: GetSocketDiagnostic: found inode: " + std::to_string(own.st_ino) +
                                              " uid: " + std::to_string(getuid())));
    EXPECT_TRUE(mLog.Has(LogLevel::kError, "Server: Could not find process with file open"));
    close(clientOne);
    close(clientTwo);
    close(acceptedTwo);
}

TEST_F(StreamCommunicatorPeerTest, DiagnosticRecordsAreCollectedUntilDone) {
    struct Case {
        const char* name;
        // Three levels: a list of datagrams, each a list of messages, each a string of bytes. This
        // lets a case put the record and the end mark in one datagram or in two.
        std::vector<std::vector<std::vector<char>>> datagrams;
        bool found;
        unsigned int inode;
        unsigned int uid;
    };
    const auto record = [](unsigned int inode, unsigned int uid) {
        return Message(SOCK_DIAG_BY_FAMILY, inode, uid);
    };
    const auto done = Message(NLMSG_DONE, 0, 0, 4);
    const auto changed = [](unsigned int inode, unsigned int uid, const std::function<void(inet_diag_msg&)>& change) {
        return Message(SOCK_DIAG_BY_FAMILY, inode, uid, sizeof(inet_diag_msg), change);
    };
    // Changes the first word of the source address and leaves the remaining three, so a comparison
    // of the last word alone would wrongly accept the record.
    const auto otherSource = [](inet_diag_msg& r) { r.id.idiag_src[0] = htonl(0x7f000002); };
    // Turns the destination ::1 into ::2 by its last word; addresses are in network byte order,
    // hence htonl.
    const auto otherDestination = [](inet_diag_msg& r) { r.id.idiag_dst[3] = htonl(2); };
    const auto otherPort = [](inet_diag_msg& r) { r.id.idiag_dport = htons(kOtherPort + 1); };
    const auto ipv4 = [](inet_diag_msg& r) { r.idiag_family = AF_INET; };
    // Returns a function that sets the given state, which is captured by value because the outer
    // call has ended by the time Message applies it.
    const auto inState = [](unsigned char state) { return [state](inet_diag_msg& r) { r.idiag_state = state; }; };
    const std::vector<Case> cases = {
        {"record and done in one datagram", {{record(77, 1000), done}}, true, 77, 1000},
        {"record and done apart", {{record(78, 5)}, {done}}, true, 78, 5},
        {"zero inode is no match", {{record(0, 5), done}}, false, 0, 0},
        {"other types are passed over", {{Message(99, 0, 0, 8), record(79, 6), done}}, true, 79, 6},
        {"a record too short to hold the fields", {{Message(SOCK_DIAG_BY_FAMILY, 0, 0, 8), done}}, false, 0, 0},
        {"a socket of another own address", {{changed(80, 7, otherSource), done}}, false, 0, 0},
        {"a socket towards another address", {{changed(80, 7, otherDestination), done}}, false, 0, 0},
        {"a socket towards another port", {{changed(80, 7, otherPort), done}}, false, 0, 0},
        {"a socket of the other family", {{changed(80, 7, ipv4), done}}, false, 0, 0},
        {"the matching one of two records", {{changed(81, 8, otherSource), record(82, 9), done}}, true, 82, 9},
        {"a listener", {{changed(83, 7, inState(TCP_LISTEN)), done}}, false, 0, 0},
        {"a socket waiting out its time", {{changed(0, 0, inState(TCP_TIME_WAIT)), done}}, false, 0, 0},
        {"a closed socket", {{changed(84, 7, inState(TCP_CLOSE)), done}}, false, 0, 0},
        {"half-closed by its owner", {{changed(85, 7, inState(TCP_FIN_WAIT2)), done}}, true, 85, 7},
        {"half-closed by the other side", {{changed(86, 7, inState(TCP_CLOSE_WAIT)), done}}, true, 86, 7},
        {"closing", {{changed(87, 7, inState(TCP_FIN_WAIT1)), done}}, true, 87, 7},
        {"the answer ends with its acknowledgement",
         {{record(88, 7), Message(NLMSG_ERROR, 0, 0, sizeof(nlmsgerr))}}, true, 88, 7},
    };
    // The cases share one socket pair, so each has to use up its own datagrams. One left unread
    // would be taken for the answer of the next case.
    for (const auto& c : cases) {
        for (const auto& datagram : c.datagrams) {
            SendDatagram(datagram);
        }
        // The starting values match no case, so a match that left the outputs unwritten would be
        // noticed. They are not examined when no match is expected.
        unsigned int uid = 12345;
        unsigned int inode = 12345;
        EXPECT_EQ(CollectDiagnostic(uid, inode), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(inode, c.inode) << c.name;
            EXPECT_EQ(uid, c.uid) << c.name;
        }
    }
    EXPECT_TRUE(mLog.Has(LogLevel::kInfo, "P: GetSocketDiagnostic: found inode: 77 uid: 1000"));
    EXPECT_TRUE(mLog.Has(LogLevel::kInfo, "P: unexpected netlink message type"));
    EXPECT_TRUE(mLog.Has(LogLevel::kInfo, "P: messagetype NLMSG_DONE"));
}

TEST_F(StreamCommunicatorPeerTest, ASecondMatchFailsAtOnce) {
    // Both records fit the same addresses and ports but carry different inodes, 10 and 11, so
    // neither can be preferred. No end mark follows, because the second match alone must decide
    // the result.
    SendDatagram({Message(SOCK_DIAG_BY_FAMILY, 10, 0), Message(SOCK_DIAG_BY_FAMILY, 11, 0)});
    unsigned int uid = 0;
    unsigned int inode = 0;
    EXPECT_FALSE(CollectDiagnostic(uid, inode));
    EXPECT_TRUE(mLog.Has(LogLevel::kError, "P: socket diagnostic returned multiple matches"));
}

// The kernel answers a request it cannot serve with one error message and
// nothing after it.
TEST_F(StreamCommunicatorPeerTest, AnErrorMessageEndsTheCollectionWithoutWaiting) {
    SendDatagram({Message(NLMSG_ERROR, 0, 0, sizeof(nlmsgerr))});
    unsigned int uid = 0;
    unsigned int inode = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(CollectDiagnostic(uid, inode));
    // The reading socket gives up after two seconds, so finishing in under one shows that the
    // error message itself ended the collection and no further receive was waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(mLog.Has(LogLevel::kInfo, "P: netlink error message"));
}

TEST_F(StreamCommunicatorPeerTest, AMessageLongerThanTheDatagramStopsTheWalk) {
    std::vector<char> cut = Message(SOCK_DIAG_BY_FAMILY, 90, 1);
    // The header claims 88 bytes and 40 arrive. Trusting the claim would mean reading past what
    // was received, so the record must not count as a match.
    cut.resize(40);  // the length field still claims the whole record
    SendDatagram({cut});
    // Gives a reader that goes on to the next datagram an end mark to find, so it need not run
    // into the two-second limit.
    SendDatagram({Message(NLMSG_DONE, 0, 0, 4)});
    unsigned int uid = 0;
    unsigned int inode = 0;
    EXPECT_FALSE(CollectDiagnostic(uid, inode));
}

TEST_F(StreamCommunicatorPeerTest, GroupIdIsTheRealGroupOrAFailure) {
    // The preset number makes a written result visible here, and in the failing call below it
    // shows that the output is left alone.
    unsigned int gid = 4242;
    ASSERT_TRUE(GidOf(getpid(), gid));
    EXPECT_EQ(gid, getgid());

    // Beyond the largest process id the kernel hands out.
    gid = 4242;
    EXPECT_FALSE(GidOf(INT_MAX, gid));
    EXPECT_EQ(gid, 4242u);
    EXPECT_TRUE(mLog.Has(LogLevel::kError,
                         "P: Could not open to find GID /proc/" + std::to_string(INT_MAX) + "/status"));
}

// A daemon busy for a moment accepts the connection a little after the
// connector asked: until it accepts, the kernel reports its end without a
// process's inode. The check asks again and finds the daemon once it has.
TEST_F(StreamCommunicatorPeerTest, ADaemonThatAcceptsAMomentLaterIsStillIdentified) {
    // Opened before the fork, so the child inherits the listening socket and can accept on it.
    const TcpListener listener("::1");
    int go[2];
    ASSERT_EQ(0, pipe2(go, O_CLOEXEC));
    // The daemon: accepts when told to, holds the connection until its pipe closes.
    const pid_t daemon = fork();
    if (daemon == 0) {
        // The child has to give up its copy of the write end. Otherwise its reads would not see
        // the end of the pipe when the parent closes it, and the child would not finish.
        close(go[1]);
        char byte = 0;
        // One byte is the signal to accept. End of file instead means that the parent has gone
        // without giving it, so the child leaves with a failure code.
        if (read(go[0], &byte, 1) != 1) {
            _exit(1);
        }
        const int accepted = listener.Accept();
        // Blocks until the parent closes the pipe, which keeps the accepted socket open, and so
        // findable, for as long as the check runs.
        while (read(go[0], &byte, 1) > 0) {
        }
        close(accepted);
        // _exit ends the child without running the destructors and exit handlers it copied from
        // the test program.
        _exit(0);
    }
    ASSERT_GT(daemon, 0);
    close(go[0]);
    const int client = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    const sockaddr_in6 target = End(listener.Port());
    // This succeeds although nobody has accepted yet, because the kernel completes the connection
    // in the listener's queue.
    ASSERT_EQ(0, connect(client, reinterpret_cast<const sockaddr*>(&target), sizeof(target)));
    StreamCommunicator stream(client, 1000, "Client: ");
    ucred credentials{};
    int result = -1;
    // The check runs on its own thread because it keeps asking until the daemon has accepted, and
    // this thread has to send the signal for that in the meantime.
    std::thread check([&] { result = stream.GetProcessCredentials(&credentials); });
    // Accepted only once the first question has found no owner.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The deadline keeps the test from hanging if the line does not appear; the expectation after
    // the loop then reports it.
    while (mLog.Count("Client: GetSocketDiagnostic failed") == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(mLog.Count("Client: GetSocketDiagnostic failed"), 1);
    const char accept = 'a';
    EXPECT_EQ(1, write(go[1], &accept, 1));
    // The result and the credentials are written by the other thread, so they may be read after
    // the join and not before.
    check.join();
    EXPECT_EQ(0, result);
    EXPECT_EQ(daemon, credentials.pid);
    // Closing the write end lets the daemon finish. It has to come before waitpid, which would
    // otherwise wait for a child that is itself waiting for the pipe.
    close(go[1]);
    int status = 0;
    EXPECT_EQ(daemon, waitpid(daemon, &status, 0));
}

}  // namespace zoltry_socket
