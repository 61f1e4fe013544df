// Feeds arbitrary bytes to the token daemon codec as if the daemon sent
// them, reading messages until a read fails. A message read whole must be
// exactly the bytes that writing it back produces; an error message must
// have taken exactly its three bytes.

#include "svnd_zeph/SvndProtocol.h"
#include "support/FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using svnd_zeph::SvndProtocol;
using fuzz_support::Bytes;
using fuzz_support::Check;
using fuzz_support::MemoryStream;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto memory = std::make_shared<MemoryStream>(Bytes(data, data + size));
    SvndProtocol protocol(memory);
    for (;;) {
        const std::size_t before = memory->Position();
        SvndProtocol::SvndProtocolMessage message;
        const SvndProtocol::EMessageStatus status = protocol.ReceiveMessage(message);
        if (status == SvndProtocol::eMessageReadFailed) {
            Check(message.msgNumber == SvndProtocol::kNumberNotRead || memory->Position() - before >= 3);
            return 0;
        }
        Check(message.msgNumber != SvndProtocol::kNumberNotRead || memory->Slice(before + 1, before + 3) ==
                                                                       Bytes({0xFF, 0xFF}));
        if (status == SvndProtocol::eMessageRead) {
            Check(message.msgId >= 1 && message.msgId <= 10);
            Check(message.status >= 1 && message.status <= 14);
            Check(protocol.WriteMessage(message));
        } else {
            Check(protocol.WriteErrorMessage(message.msgId, message.msgNumber) == 0);
            Check((status == SvndProtocol::eMessageAuthorizationFail) == (message.status == 14));
        }
        Check(memory->TakeWritten() == memory->Slice(before, memory->Position()));
    }
}
