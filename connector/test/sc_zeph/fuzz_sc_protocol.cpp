// Feeds arbitrary bytes to the service-controller message readers, both
// ends, as a stream of messages: each message id selects its reader. A
// message that reads must write back, through the writer of the same
// message, exactly the bytes it consumed (the Ornal flag byte comes back as
// 0 or 1); a failed read ends the input, since the stream position is
// undefined afterwards.

#include "sc_zeph/ServiceControllerProtocol.h"
#include "support/FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using sc_zeph::ServiceControllerProtocol;
using fuzz_support::Bytes;
using fuzz_support::Check;
using fuzz_support::MemoryStream;
using P = ServiceControllerProtocol;

// Reads one message body and writes it back; false when the read failed.
bool ReadAndEcho(const P& protocol, const std::shared_ptr<MemoryStream>& memory, std::uint8_t id) {
    const P::Stream in = memory;
    std::uint32_t requestId = 0;
    std::uint32_t other = 0;
    P::EStatusId status = P::kNoStatus;
    std::string text;
    std::string url;
    switch (id) {
        case P::kConnectReq:
            return protocol.ReadConnectReq(in, text) && protocol.WriteConnectReq(in, text);
        case P::kConnectResp:
            return protocol.ReadConnectResp(in, status) && protocol.WriteConnectResp(in, status);
        case P::kGetInvocationUrlReq:
            return protocol.ReadGetInvocationUrlReq(in, requestId, text) &&
                   protocol.WriteGetInvocationUrlReq(in, requestId, text);
        case P::kGetInvocationUrlResp:
            return protocol.ReadGetInvocationUrlResp(in, requestId, status, text, url) &&
                   protocol.WriteGetInvocationUrlResp(in, requestId, status, text, url);
        case P::kSubscribeStateReq:
            return protocol.ReadSubscribeStateReq(in, requestId, text) &&
                   protocol.WriteSubscribeStateReq(in, requestId, text);
        case P::kConnectionStateResp: {
            P::EConnectionState state = P::kConnectionState0;
            return protocol.ReadConnectionStateResp(in, requestId, status, text, state) &&
                   protocol.WriteConnectionStateResp(in, requestId, status, text, state);
        }
        case P::kActivationStateResp: {
            std::vector<P::SActivationState> list;
            return protocol.ReadActivationStateResp(in, requestId, status, text, list) &&
                   protocol.WriteActivationStateResp(in, requestId, status, text, list);
        }
        case P::kUnsubscribeStateReq:
            return protocol.ReadUnsubscribeStateReq(in, requestId, other) &&
                   protocol.WriteUnsubscribeStateReq(in, requestId, other);
        case P::kUnsubscribeStateResp:
            return protocol.ReadUnsubscribeStateResp(in, requestId, status) &&
                   protocol.WriteUnsubscribeStateResp(in, requestId, status);
        case P::kConnectionStateToOrnal: {
            bool flag = false;
            return protocol.ReadConnectionStateToOrnal(in, flag) && protocol.WriteConnectionStateToOrnal(in, flag);
        }
        default:
            return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto memory = std::make_shared<MemoryStream>(Bytes(data, data + size));
    const P protocol;
    for (;;) {
        const std::size_t start = memory->Position();
        const std::uint8_t id = protocol.ReadMessageId(memory);
        if (id == P::kReadFailed) {
            Check(start == size);
            return 0;
        }
        if (id == P::kUnknownMessage) {
            Check(data[start] == 0 || data[start] > 10);
            return 0;
        }
        if (!ReadAndEcho(protocol, memory, id)) {
            return 0;
        }
        const Bytes consumed = memory->Slice(start, memory->Position());
        const Bytes written = memory->TakeWritten();
        if (id == P::kConnectionStateToOrnal) {
            Check(written.size() == 2 && written[0] == id && written[1] == (consumed[1] != 0 ? 1 : 0));
        } else {
            Check(written == consumed);
        }
    }
}
