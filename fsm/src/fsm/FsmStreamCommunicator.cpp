/*
 * Drives one stream socket as a state machine and reports results to a target machine as events.
 * StartFsm registers the socket and goes idle; a Setup method then arms one mode, whose state
 * method handles the I/O flags that arrive with event id 0. A finished read or descriptor
 * reception returns to FsmStateIdle, except in continued mode, while a closed peer or a failed
 * receive is reported and ends in StopFsm. Suspended goes with idle: it is set on entering and
 * cleared by the Setup method that leaves. mSocket is -1 once the socket is closed or handed over.
 */
#include "fsm/FsmStreamCommunicator.h"

#include "lumo_logging/LUMOLogging.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace fsm {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

// The one data byte that travels with a passed descriptor.
constexpr unsigned char kDescriptorMarker = 0x2A;
// Room for a few descriptors more than the one expected, so that extra ones
// a peer sends arrive here and get closed instead of truncating the message.
constexpr std::size_t kMaxReceivedDescriptors = 8;
// The received descriptor travels to the client as two bytes.
constexpr int kLargestReportableDescriptor = 0xFFFF;

// The receive gave nothing but the socket is still usable: no data yet, or a signal cut the call
// short. Callers return without changing state, so the next readable event tries again.
bool TransientReceiveError(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace

std::shared_ptr<FsmStreamCommunicatorIf> FsmStreamCommunicatorIf::Create(int ioDescriptor,
                                                                         std::string name) {
    return std::make_shared<FsmStreamCommunicator>(ioDescriptor, std::move(name));
}

// Takes over the descriptor: it is closed in OnTerminate or, for a machine never started, in the
// destructor, unless SnatchIODescriptor or Release hands it on first.
FsmStreamCommunicator::FsmStreamCommunicator(int ioDescriptor, std::string name)
    : FsmStreamCommunicatorIf(std::move(name)), mSocket(ioDescriptor), mReadSize(0), mBytesRead(0) {
    LUMOLogging::LogDebug(LUMOLogEntry(mLogPrefix)
                          << "New FsmStreamCommunicator, IODescriptor: " << ioDescriptor);
}

FsmStreamCommunicator::~FsmStreamCommunicator() {
    LUMOLogging::LogDebug(mLogPrefix + "~FsmStreamCommunicator");
    CloseSocket();
}

// mFsmState has the base class's pointer type, so the derived method pointer is converted to it
// before the comparison.
bool FsmStreamCommunicator::InState(void (FsmStreamCommunicator::*state)(int, int)) const {
    return mFsmState == static_cast<FsmStateMethod>(state);
}

// True from a successful StartFsm until Terminate changes the state. The Setup methods, Write and
// SendIoDescriptor refuse to work outside this span, where the socket is not yet added to a
// dispatcher or already given up.
bool FsmStreamCommunicator::ActiveState() const {
    return mFsmState != &Fsm::FsmStateNotStarted && mFsmState != &Fsm::FsmStateTerminated;
}

bool FsmStreamCommunicator::StartFsm(std::shared_ptr<EventDispatcher> dispatcher,
                                     std::shared_ptr<Fsm> target, int targetEventId) {
    // There is no way back from FsmStateTerminated, and a second start would
    // register the machine twice.
    if (mFsmState != &Fsm::FsmStateNotStarted || !dispatcher) {
        LUMOLogging::LogError(mLogPrefix + "StartFsm: " +
                              (dispatcher ? "already started" : "no EventDispatcher"));
        return false;
    }
    // On failure the state is still FsmStateNotStarted, so StartFsm may be called again.
    if (!SetupFsm(dispatcher, std::move(target), targetEventId)) {
        return false;
    }
    // A blocking recv would hold up the calling thread after a spurious wake-up; in non-blocking
    // mode it fails with EAGAIN, which TransientReceiveError covers.
    SetNonBlocking(mSocket);
    dispatcher->AddIoDescriptor(shared_from_this(), mSocket, 0);
    // Switched on once and not switched off by any later mode, so a closing peer is noticed even
    // in FsmStateMonitoring, where Readable is off.
    ConfigureIoDescriptor(mSocket, EventDispatcher::Rdhup, true);
    ConfigureIoDescriptor(mSocket, EventDispatcher::Suspended, true);
    SetFsmState(&FsmStreamCommunicator::FsmStateIdle, "FsmStateIdle");
    return true;
}

// Common part of the three read modes: prepares the buffer and arms Readable, but leaves the
// transition to the caller. When it returns false nothing has been changed, so a mode already
// running goes on.
bool FsmStreamCommunicator::SetupRead(unsigned long n) {
    if (!ActiveState()) {
        LUMOLogging::LogError(mLogPrefix + "can't setup in state Not Started or Terminated");
        return false;
    }
    // recv with a length of 0 returns 0, which the state methods would take for a closed
    // connection.
    if (n == 0) {
        LUMOLogging::LogError(mLogPrefix + "can't setup to Read size of " + "0");
        return false;
    }
    // The count is nonzero only when a ReadN was interrupted part-way: with 4 of 10 bytes
    // received, those 4 are lost to the new read.
    if (mBytesRead != 0) {
        LUMOLogging::LogWarning(mLogPrefix + "RxBuffer not empty, discarding " +
                                std::to_string(mBytesRead) + " bytes");
        mRxBuffer.clear();
    }
    // This looks at the old state, so it has to run before the caller's SetFsmState.
    if (InState(&FsmStreamCommunicator::FsmStateIdle)) {
        ConfigureIoDescriptor(mSocket, EventDispatcher::Suspended, false);
    }
    mRxBuffer.resize(n);
    mReadSize = n;
    mBytesRead = 0;
    ConfigureIoDescriptor(mSocket, EventDispatcher::Readable, true);
    return true;
}

bool FsmStreamCommunicator::SetupReadN(unsigned long n) {
    if (!SetupRead(n)) {
        return false;
    }
    SetFsmState(&FsmStreamCommunicator::FsmStateReadN, "FsmStateReadN");
    return true;
}

bool FsmStreamCommunicator::SetupReadOnce(unsigned long n) {
    if (!SetupRead(n)) {
        return false;
    }
    SetFsmState(&FsmStreamCommunicator::FsmStateReadOnce, "FsmStateReadOnce");
    return true;
}

bool FsmStreamCommunicator::SetupReadContinued(unsigned long n) {
    if (!SetupRead(n)) {
        return false;
    }
    SetFsmState(&FsmStreamCommunicator::FsmStateReadContinued, "FsmStateReadContinued");
    return true;
}

// The caller decides whether to warn: an unfinished ReadN may lose received bytes, while in the
// other read modes the buffer is just room waiting for recv.
void FsmStreamCommunicator::DiscardRxBuffer(bool warn) {
    if (!mRxBuffer.empty()) {
        if (warn) {
            LUMOLogging::LogWarning(mLogPrefix + "RxBuffer not empty, discarding " +
                                    std::to_string(mRxBuffer.size()) + " bytes");
        }
        mRxBuffer.clear();
    }
    mBytesRead = 0;
}

// Watches the connection without reading: with Readable off, incoming data stays in the socket
// until a later Setup call asks for it.
bool FsmStreamCommunicator::SetupMonitoring() {
    if (!ActiveState()) {
        return false;
    }
    DiscardRxBuffer(InState(&FsmStreamCommunicator::FsmStateReadN));
    if (InState(&FsmStreamCommunicator::FsmStateIdle)) {
        ConfigureIoDescriptor(mSocket, EventDispatcher::Suspended, false);
    }
    ConfigureIoDescriptor(mSocket, EventDispatcher::Readable, false);
    SetFsmState(&FsmStreamCommunicator::FsmStateMonitoring, "FsmStateMonitoring");
    return true;
}

bool FsmStreamCommunicator::SetupIdle() {
    if (!ActiveState()) {
        return false;
    }
    DiscardRxBuffer(InState(&FsmStreamCommunicator::FsmStateReadN));
    EnterIdle();
    return true;
}

// Arms the reception of a single message; the client calls this again for each further descriptor.
bool FsmStreamCommunicator::SetupReceiveIoDescriptor() {
    if (!ActiveState()) {
        return false;
    }
    if (InState(&FsmStreamCommunicator::FsmStateIdle)) {
        ConfigureIoDescriptor(mSocket, EventDispatcher::Suspended, false);
    }
    ConfigureIoDescriptor(mSocket, EventDispatcher::Readable, true);
    SetFsmState(&FsmStreamCommunicator::FsmStateReceiveIoDescriptor, "FsmStateReceiveIoDescriptor");
    return true;
}

// Nothing in this class switches Writable off by itself; the client does so when it has no more to
// send.
bool FsmStreamCommunicator::ConfigureWritableEvent(bool enable) {
    if (!ActiveState()) {
        return false;
    }
    ConfigureIoDescriptor(mSocket, EventDispatcher::Writable, enable);
    return true;
}

// Makes a single send attempt, so fewer bytes than asked may go out: if 300 of 1000 are accepted,
// 300 is returned and the caller sends the other 700 itself. After eWouldBlock,
// ConfigureWritableEvent(true) lets the client wait for eWritable. The error pointer may be null
// and is written only on failure.
long FsmStreamCommunicator::Write(const unsigned char* data, unsigned long length, WriteError* error) {
    if (!ActiveState()) {
        if (error != nullptr) {
            *error = eWriteFailed;
        }
        return -1;
    }
    // No SIGPIPE: a closed peer is an error result, never a signal.
    const ssize_t result = send(mSocket, data, length, MSG_NOSIGNAL);
    if (result > 0) {
        return result;
    }
    // Copied before logging, whose own calls could change errno.
    const int sendError = errno;
    LUMOLogging::LogDebug(LUMOLogEntry(mLogPrefix) << "send() error: " << sendError);
    if (error != nullptr) {
        *error = (sendError == EAGAIN || sendError == EWOULDBLOCK) ? eWouldBlock : eWriteFailed;
    }
    return -1;
}

// The peer gets its own duplicate of the descriptor as SCM_RIGHTS control data; the one passed in
// stays open and remains the caller's to close.
bool FsmStreamCommunicator::SendIoDescriptor(int ioDescriptor) {
    if (!ActiveState()) {
        return false;
    }
    // Control data on a stream socket has to accompany at least one byte of ordinary data.
    unsigned char marker = kDescriptorMarker;
    iovec data{&marker, 1};
    // The union gives the byte array the alignment of a cmsghdr, as which it is accessed below.
    union {
        cmsghdr header;
        unsigned char bytes[CMSG_SPACE(sizeof(int))];
    } control;
    std::memset(&control, 0, sizeof(control));
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    // The header and one int, without trailing alignment: what the peers expect.
    message.msg_controllen = CMSG_LEN(sizeof(int));
    // CMSG_FIRSTHDR yields null unless msg_controllen covers a whole header, so the length has to
    // be set before this.
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &ioDescriptor, sizeof(int));
    const ssize_t result = sendmsg(mSocket, &message, MSG_NOSIGNAL);
    if (result < 1) {
        LUMOLogging::LogDebug(LUMOLogEntry(mLogPrefix) << "sendmsg() error: " << errno);
        return false;
    }
    return true;
}

// Hands the open socket to the caller, who must close it; the result is -1 if it is already gone.
// mSocket is cleared first because StopFsm reaches CloseSocket through OnTerminate, and the
// shutdown there would end the connection for every holder of the socket.
int FsmStreamCommunicator::SnatchIODescriptor() {
    const int ioDescriptor = mSocket;
    mSocket = -1;
    StopFsm();
    return ioDescriptor;
}

// Moves the socket to a new communicator and stops this one. The successor begins in
// FsmStateNotStarted and needs its own StartFsm. Clearing mSocket before StopFsm leaves exactly
// one owner to close the socket.
std::shared_ptr<FsmStreamCommunicatorIf> FsmStreamCommunicator::Release() {
    auto successor = Create(mSocket, mLogPrefix);
    mSocket = -1;
    StopFsm();
    return successor;
}

// StopFsm calls this before Terminate, so the old state and the target are still in place here.
void FsmStreamCommunicator::OnTerminate() {
    LUMOLogging::LogDebug(mLogPrefix + "OnTerminate");
    if (mBytesRead != 0) {
        LUMOLogging::LogWarning(mLogPrefix + "RxBuffer not empty, discarding " +
                                std::to_string(mBytesRead) + " bytes");
    }
    mRxBuffer.clear();
    mBytesRead = 0;
    CloseSocket();
}

// Resetting mSocket makes a repeated call harmless, as when the destructor follows OnTerminate. A
// failing shutdown, for example because the peer is already gone, does not keep the descriptor
// from being closed.
void FsmStreamCommunicator::CloseSocket() {
    if (mSocket < 0) {
        return;
    }
    if (shutdown(mSocket, SHUT_RDWR) != 0) {
        LUMOLogging::LogError(mLogPrefix + "shutdown() failed");
    }
    if (close(mSocket) != 0) {
        LUMOLogging::LogError(mLogPrefix + "close() failed");
    }
    mSocket = -1;
}

// Has to run before StopFsm, since Terminate drops both the target and the dispatcher. The event
// carries the id given to StartFsm, and its info tells the kind of result.
void FsmStreamCommunicator::Report(StreamEvent info,
                                   std::unique_ptr<FsmEventDataStreamCommunicator> data) {
    RaiseEvent(mTargetFsm, mTargetEventId, info, std::move(data));
}

void FsmStreamCommunicator::EnterIdle() {
    ConfigureIoDescriptor(mSocket, EventDispatcher::Suspended, true);
    SetFsmState(&FsmStreamCommunicator::FsmStateIdle, "FsmStateIdle");
}

// The client finds the cause in mErrno; 0 there means that the peer closed the connection while a
// descriptor was awaited.
void FsmStreamCommunicator::ReportReadError(const char* stateName, long result, int error) {
    auto payload = std::make_unique<FsmEventDataStreamCommunicator>();
    payload->mErrno = error;
    LUMOLogging::LogError(LUMOLogEntry(mLogPrefix)
                          << stateName << " eReadError " << result << " errno " << error);
    Report(eReadError, std::move(payload));
    StopFsm();
}

// The first match wins: writable together with hangup reports only eWritable, and hangup together
// with an error reports eConnectionClosed. True means the machine goes on; every other outcome has
// stopped it.
bool FsmStreamCommunicator::HandleOtherIOFlags(int flags) {
    if (IoEventWritable(flags)) {
        Report(eWritable);
        return true;
    }
    if (IoEventHangup(flags) || IoEventRdhup(flags)) {
        Report(eConnectionClosed);
        StopFsm();
    } else if (IoEventError(flags) || IoEventInvalid(flags)) {
        LUMOLogging::LogWarning(mLogPrefix + "HandleOtherIOFlags" + " IO error " +
                                PollFlagString(flags));
        Report(eIoError);
        StopFsm();
    } else {
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "HandleOtherIOFlags" << " FSM Error " << flags);
        Report(eFsmError);
        StopFsm();
    }
    return false;
}

void FsmStreamCommunicator::FsmStateIdle(int eventId, int eventInfo) {
    LUMOLogging::LogError(LUMOLogEntry(mLogPrefix)
                          << "FsmStateIdle" << " no events expected in this state. event+info "
                          << eventId << " " << eventInfo);
}

void FsmStreamCommunicator::FsmStateMonitoring(int eventId, int eventInfo) {
    // Id 0 marks an I/O event with its flags in eventInfo; any other id is logged and ignored.
    if (eventId != 0) {
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "FsmStateMonitoring" << " unknown event+info "
                                                       << eventId << " " << eventInfo);
        return;
    }
    HandleOtherIOFlags(eventInfo);
}

// Collects exactly mReadSize bytes over as many events as that takes. With a size of 10, a first
// recv of 4 sets mBytesRead to 4 and returns; the next one asks for 6 at offset 4 and can complete
// the read. Asking only for the remainder leaves the bytes of a following message in the socket.
void FsmStreamCommunicator::FsmStateReadN(int eventId, int eventInfo) {
    if (eventId != 0) {
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "FsmStateReadN" << " unknown event+info "
                                                       << eventId << " " << eventInfo);
        return;
    }
    // Readable is tested before the other flags, so data that arrives together with a hangup is
    // still read; the close is handled at a later event.
    if (!IoEventReadable(eventInfo)) {
        HandleOtherIOFlags(eventInfo);
        return;
    }
    const ssize_t result =
        recv(mSocket, mRxBuffer.data() + mBytesRead, mReadSize - mBytesRead, 0);
    // The peer has closed in an orderly way. Bytes collected so far are not reported; OnTerminate
    // discards them with a warning.
    if (result == 0) {
        Report(eConnectionClosed);
        StopFsm();
        return;
    }
    if (result < 0) {
        const int error = errno;
        if (TransientReceiveError(error)) {
            return;  // a spurious wake-up: nothing lost, wait for the next one
        }
        ReportReadError("FsmStateReadN", static_cast<long>(result), error);
        return;
    }
    mBytesRead += static_cast<std::uint64_t>(result);
    if (mBytesRead < mReadSize) {
        return;
    }
    auto payload = std::make_unique<FsmEventDataStreamCommunicator>();
    // Moving hands the bytes over without a copy. clear() then gives the moved-from vector a known
    // state, and the zeroed count keeps a later SetupRead from warning about leftovers.
    payload->mData = std::move(mRxBuffer);
    mRxBuffer.clear();
    mBytesRead = 0;
    Report(eReadNDone, std::move(payload));
    EnterIdle();
}

void FsmStreamCommunicator::FsmStateReadOnce(int eventId, int eventInfo) {
    ReadOnceOrContinued(eventId, eventInfo, eReadOnceData);
}

void FsmStreamCommunicator::FsmStateReadContinued(int eventId, int eventInfo) {
    ReadOnceOrContinued(eventId, eventInfo, eReadContinuedData);
}

// Shared body of both modes; info selects the event that carries the data. Each recv starts at the
// front of the buffer, and whatever arrives, up to mReadSize bytes, is reported at once.
void FsmStreamCommunicator::ReadOnceOrContinued(int eventId, int eventInfo, StreamEvent info) {
    if (eventId != 0) {
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix)
                              << "FsmStreamCommunicatorOnceOrCont" << " unknown event+info " << eventId
                              << " " << eventInfo << " " << static_cast<int>(info));
    } else if (!IoEventReadable(eventInfo)) {
        HandleOtherIOFlags(eventInfo);
    } else {
        const ssize_t result = recv(mSocket, mRxBuffer.data(), mReadSize, 0);
        if (result > 0) {
            // Makes the payload's size equal the byte count: 100 bytes received into a buffer of
            // 4096 give an mData of 100.
            mRxBuffer.resize(static_cast<std::size_t>(result));
            auto payload = std::make_unique<FsmEventDataStreamCommunicator>();
            payload->mData = std::move(mRxBuffer);
            mRxBuffer.clear();
            mBytesRead = 0;
            Report(info, std::move(payload));
        } else if (result == 0) {
            Report(eConnectionClosed);
            StopFsm();
        } else {
            const int error = errno;
            if (TransientReceiveError(error)) {
                return;  // nothing was read: the read stays armed
            }
            ReportReadError("FsmStreamCommunicatorOnceOrCont", static_cast<long>(result), error);
        }
    }
    // After a close or an error StopFsm has already set FsmStateTerminated, so neither test
    // matches and the stopped machine is not revived.
    if (InState(&FsmStreamCommunicator::FsmStateReadOnce)) {
        EnterIdle();
    } else if (InState(&FsmStreamCommunicator::FsmStateReadContinued)) {
        // The buffer may have been moved into a payload, but the next recv writes up to mReadSize
        // bytes through data(), so its full size has to be restored.
        mRxBuffer.clear();
        mRxBuffer.resize(mReadSize);
    }
}

// Receives one message and takes the passed descriptor from it. Each descriptor the kernel
// delivers is already open in this process, so it has to be either reported to the client or
// closed here, or it would leak.
void FsmStreamCommunicator::FsmStateReceiveIoDescriptor(int eventId, int eventInfo) {
    if (eventId != 0) {
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix)
                              << "FsmStateReceiveIoDescriptor" << " unknown event+info " << eventId
                              << " " << eventInfo);
    } else if (!IoEventReadable(eventInfo)) {
        HandleOtherIOFlags(eventInfo);
    } else {
        unsigned char marker = 0;
        iovec data{&marker, 1};
        union {
            cmsghdr header;
            unsigned char bytes[CMSG_SPACE(sizeof(int) * kMaxReceivedDescriptors)];
        } control;
        std::memset(&control, 0, sizeof(control));
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control.bytes;
        message.msg_controllen = sizeof(control.bytes);
        // Close-on-exec from the start: the descriptor must not leak into a
        // child that another thread starts meanwhile.
        const ssize_t result = recvmsg(mSocket, &message, MSG_CMSG_CLOEXEC);
        if (result < 0 && TransientReceiveError(errno)) {
            return;  // nothing was received: stay armed
        }
        if (result <= 0) {
            ReportReadError("FsmStateReceiveIoDescriptor", static_cast<long>(result),
                            result < 0 ? errno : 0);
        } else {
            // Only descriptors the kernel really passed count; a message
            // without one must not make the client adopt descriptor 0.
            std::vector<int> received;
            for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
                 header = CMSG_NXTHDR(&message, header)) {
                if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
                    header->cmsg_len < CMSG_LEN(sizeof(int))) {
                    continue;
                }
                // One header can carry several descriptors. On 64-bit Linux CMSG_LEN(0) is 16, so
                // a cmsg_len of 24 means two ints.
                const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int ioDescriptor = -1;
                    std::memcpy(&ioDescriptor, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
                    received.push_back(ioDescriptor);
                }
            }
            const bool truncated = (message.msg_flags & MSG_CTRUNC) != 0;
            const bool reportable = !received.empty() && received.front() >= 0 &&
                                    received.front() <= kLargestReportableDescriptor;
            // Index of the first descriptor to close: 1 keeps the front one for the client, 0
            // keeps none. Of three descriptors in a good message the last two are closed; if the
            // message was truncated, all that arrived are.
            const std::size_t firstExtra = (truncated || !reportable) ? 0 : 1;
            if (received.size() > firstExtra) {
                LUMOLogging::LogWarning(LUMOLogEntry(mLogPrefix)
                                        << "FsmStateReceiveIoDescriptor" << " closing "
                                        << static_cast<unsigned int>(received.size() - firstExtra)
                                        << " unexpected descriptors");
                for (std::size_t i = firstExtra; i < received.size(); ++i) {
                    if (received[i] >= 0) {
                        close(received[i]);
                    }
                }
            }
            if (truncated || !reportable) {
                LUMOLogging::LogWarning(
                    mLogPrefix + "FsmStateReceiveIoDescriptor" +
                    (truncated ? " control data truncated"
                               : received.empty() ? " message without a descriptor"
                                                  : " descriptor number out of range"));
                // EOVERFLOW tells the client that a descriptor came but its number cannot be
                // reported, EBADMSG that the message was truncated or held none.
                const int error = (!truncated && !received.empty()) ? EOVERFLOW : EBADMSG;
                ReportReadError("FsmStateReceiveIoDescriptor", static_cast<long>(result), error);
            } else {
                const int ioDescriptor = received.front();
                LUMOLogging::LogInfo(LUMOLogEntry(mLogPrefix) << "FsmStateReceiveIoDescriptor"
                                                              << "fileDescriptor: " << ioDescriptor);
                auto payload = std::make_unique<FsmEventDataStreamCommunicator>();
                // High byte first: descriptor 300 is 0x012C and travels as 1 and 44. It stays
                // open, and closing it is now up to the client.
                payload->mData = {static_cast<unsigned char>((ioDescriptor >> 8) & 0xFF),
                                  static_cast<unsigned char>(ioDescriptor & 0xFF)};
                Report(eIoDescriptorReceived, std::move(payload));
            }
        }
    }
    // ReportReadError and HandleOtherIOFlags may have stopped the machine; without this test
    // EnterIdle would overwrite FsmStateTerminated.
    if (InState(&FsmStreamCommunicator::FsmStateReceiveIoDescriptor)) {
        EnterIdle();
    }
}

}  // namespace fsm
