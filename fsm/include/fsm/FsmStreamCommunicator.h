/*
 * Declares a state machine for one stream descriptor, run on the dispatcher thread. Callers pick a
 * mode through the public calls, and the dispatcher then invokes whichever private state is
 * current. Read progress is kept in members, so it survives from one event to the next.
 */
#ifndef FSM_FSMSTREAMCOMMUNICATOR_H
#define FSM_FSMSTREAMCOMMUNICATOR_H

#include "fsm/FsmStreamCommunicatorIf.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fsm {

// The socket-stream machine behind FsmStreamCommunicatorIf::Create.
class FsmStreamCommunicator : public FsmStreamCommunicatorIf {
public:
    FsmStreamCommunicator(int ioDescriptor, std::string name);
    ~FsmStreamCommunicator() override;

    // Fsm::SetupFsm can refuse the machine, and a start must then fail.
    bool StartFsm(std::shared_ptr<EventDispatcher> dispatcher, std::shared_ptr<Fsm> target,
                  int targetEventId) override;
    bool SetupReadN(unsigned long n) override;
    bool SetupReadOnce(unsigned long n) override;
    bool SetupReadContinued(unsigned long n) override;
    bool SetupMonitoring() override;
    bool SetupIdle() override;
    bool SetupReceiveIoDescriptor() override;
    bool SendIoDescriptor(int ioDescriptor) override;
    long Write(const unsigned char* data, unsigned long length, WriteError* error) override;
    bool ConfigureWritableEvent(bool enable) override;
    int SnatchIODescriptor() override;
    std::shared_ptr<FsmStreamCommunicatorIf> Release() override;
    // StopFsm calls this before Terminate(), so the dispatcher is still attached here.
    void OnTerminate() override;

    // In a state other than FsmStateNotStarted and FsmStateTerminated.
    bool ActiveState() const;

private:
    void FsmStateIdle(int eventId, int eventInfo);
    void FsmStateReadN(int eventId, int eventInfo);
    void FsmStateReadOnce(int eventId, int eventInfo);
    void FsmStateReadContinued(int eventId, int eventInfo);
    void FsmStateMonitoring(int eventId, int eventInfo);
    void FsmStateReceiveIoDescriptor(int eventId, int eventInfo);

    // Takes a member pointer of this class, so private states can be passed without a cast,
    // although mFsmState holds them as Fsm members.
    bool InState(void (FsmStreamCommunicator::*state)(int, int)) const;
    bool SetupRead(unsigned long n);
    void DiscardRxBuffer(bool warn);
    void ReadOnceOrContinued(int eventId, int eventInfo, StreamEvent info);
    bool HandleOtherIOFlags(int flags);
    void ReportReadError(const char* stateName, long result, int error);
    // Ownership of the payload moves into the call; null means an event without one.
    void Report(StreamEvent info, std::unique_ptr<FsmEventDataStreamCommunicator> data = nullptr);
    void EnterIdle();
    void CloseSocket();

    // A plain int: destroying it closes nothing, nor does RemoveIoDescriptor.
    int mSocket;
    std::vector<unsigned char> mRxBuffer;
    std::uint64_t mReadSize;
    std::uint64_t mBytesRead;
};

}  // namespace fsm

#endif
