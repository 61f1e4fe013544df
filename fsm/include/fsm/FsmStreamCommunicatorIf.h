#ifndef FSM_FSMSTREAMCOMMUNICATORIF_H
#define FSM_FSMSTREAMCOMMUNICATORIF_H

#include "fsm/Fsm.h"
#include "fsm/FsmEventData.h"

#include <memory>
#include <string>
#include <vector>

namespace fsm {

// Payload of the stream events that carry data.
class FsmEventDataStreamCommunicator : public FsmEventData {
public:
    std::vector<unsigned char> mData;  // bytes read, or the received descriptor (two bytes)
    int mErrno = 0;                    // 0 on success, else the system error number
};

// A connected stream socket as a state machine: its client reads and writes
// it on the dispatcher thread without blocking. Results, hang-ups and errors
// reach the client as one event each: the event id given to StartFsm with a
// StreamEvent as info. The machine owns the descriptor and closes it when it
// ends, unless the client takes it out (SnatchIODescriptor, Release).
// Dispatcher thread only; Create may be called on any thread.
class FsmStreamCommunicatorIf : public Fsm {
public:
    enum WriteError {
        eWriteFailed = 0,
        eWouldBlock = 1,
    };

    enum StreamEvent {
        eConnectionClosed = 0,      // peer closed or hung up; the machine stops
        eReadNDone = 1,             // n bytes gathered; idle
        eReadOnceData = 2,          // one read's bytes; idle
        eReadContinuedData = 3,     // one read's bytes; keeps reading
        eWritable = 4,              // socket writable (when enabled)
        eIoDescriptorReceived = 5,  // two bytes: descriptor bits 15..8, 7..0; idle
        eReadError = 6,             // receive failed; the machine stops
        eIoError = 7,               // poll error or invalid descriptor; the machine stops
        eFsmError = 8,              // poll reported nothing known; the machine stops
    };

    static std::shared_ptr<FsmStreamCommunicatorIf> Create(int ioDescriptor, std::string name);

    virtual bool StartFsm(std::shared_ptr<EventDispatcher> dispatcher, std::shared_ptr<Fsm> target,
                          int targetEventId) = 0;
    virtual bool SetupReadN(unsigned long n) = 0;
    virtual bool SetupReadOnce(unsigned long n) = 0;
    virtual bool SetupReadContinued(unsigned long n) = 0;
    virtual bool SetupMonitoring() = 0;
    virtual bool SetupIdle() = 0;
    virtual bool SetupReceiveIoDescriptor() = 0;
    virtual bool SendIoDescriptor(int ioDescriptor) = 0;
    virtual long Write(const unsigned char* data, unsigned long length, WriteError* error) = 0;
    virtual bool ConfigureWritableEvent(bool enable) = 0;
    virtual int SnatchIODescriptor() = 0;
    virtual std::shared_ptr<FsmStreamCommunicatorIf> Release() = 0;

protected:
    explicit FsmStreamCommunicatorIf(std::string name) : Fsm(std::move(name)) {}
};

}  // namespace fsm

#endif
