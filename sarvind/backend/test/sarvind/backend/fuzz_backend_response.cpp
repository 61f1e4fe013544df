// Feeds arbitrary backend answers to the token exchange, cut into reads of
// sizes chosen by the first byte. Whatever arrives, the exchange reports
// exactly one outcome for its request (a time-out when the answer never
// completes), never accepts an answer of more than the size limit, and never
// crashes.

#include "sarvind/backend/BackendProtocolFsm.h"

#include "fsm/EventDispatcher.h"
#include "fsm/FsmStreamCommunicatorIf.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using sarvind::backend::BackendProtocolFsm;
using sarvind::backend::BackendProtocolFsmIf;

constexpr std::uint64_t kLimit = 3500;

// Stands in for the machine that receives the outcome. mLastInfo stays -1 until the first report.
class Counter : public fsm::Fsm {
public:
    Counter() : fsm::Fsm("FuzzTarget") {}
    void FsmStateCounting(int, int eventInfo) {
        ++mReports;
        mLastInfo = eventInfo;
    }
    void OnTerminate() override {}
    int mReports = 0;
    int mLastInfo = -1;
};

// Aborts so that the fuzzer records the input as a crash; unlike assert, it also works with
// NDEBUG.
void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Delivers what is due now, including what the deliveries raise.
void Settle(fsm::EventDispatcher& dispatcher) {
    // The bound of 64 steps keeps events that go on raising others from hanging the run.
    for (int step = 0; step < 64 && dispatcher.NextTimeoutMillisec() == 0; ++step) {
        dispatcher.DispatchStep();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    int fds[2];
    // The answer does not travel through this pair; the pieces are raised as read events below.
    // The pair gives the communicator a real descriptor, and fds[1] stays open until the end.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        return 0;
    }
    auto dispatcher = std::make_shared<fsm::EventDispatcher>("Fuzz", false);
    auto target = std::make_shared<Counter>();
    target->SetupFsm(dispatcher, nullptr, 0);
    target->SetFsmState(&Counter::FsmStateCounting, "FsmStateCounting");
    auto machine = std::make_shared<BackendProtocolFsm>();
    const bool started = machine->StartFsm(dispatcher, target, 4,
                                           fsm::FsmStreamCommunicatorIf::Create(fds[0], "FsmStreamCommunicator"),
                                           {"/t", "h", 443, 60000, kLimit});
    Check(started);
    machine->StartRequest({sarvind::backend::TokenRequest::kClientCredentials, "scope", "", ""});

    const std::uint8_t pattern = data[0];
    std::size_t offset = 1;
    std::size_t fed = 0;
    for (std::size_t piece = 0; offset < size && target->mReports == 0; ++piece) {
        // Yields 1 to 97 bytes, capped by what is left, so each round makes progress. A first byte
        // of 50 gives 51, 4 and 54; a first byte of 0 gives single bytes.
        const std::size_t length = std::min<std::size_t>(size - offset, (pattern * (piece + 1)) % 97 + 1);
        auto read = std::make_unique<fsm::FsmEventDataStreamCommunicator>();
        read->mData.assign(data + offset, data + offset + length);
        offset += length;
        fed += length;
        machine->RaiseEvent(BackendProtocolFsm::kStreamEvent, fsm::FsmStreamCommunicatorIf::eReadOnceData,
                            std::move(read));
        Settle(*dispatcher);
        if (target->mReports == 0) {
            // Without a report the machine is still collecting, which it may do only up to the
            // limit; beyond it, an outcome must already have arrived.
            Check(fed <= kLimit);
        }
    }
    if (target->mReports == 0) {
        // Raised by hand instead of waiting for the 60000 given at the start. An exchange still
        // open must now end as a time-out.
        machine->RaiseEvent(BackendProtocolFsm::kTimeoutEvent, 0);
        Settle(*dispatcher);
        Check(target->mLastInfo == BackendProtocolFsmIf::kResponseTimeout);
    }
    // Catches a second report from the same piece or from the time-out as well as a missing one.
    Check(target->mReports == 1);
    if (target->mLastInfo == BackendProtocolFsmIf::kTokenResponse ||
        target->mLastInfo == BackendProtocolFsmIf::kErrorResponse) {
        Check(fed <= kLimit);
    }
    machine->StopFsm();
    target->StopFsm();
    close(fds[1]);
    return 0;
}
