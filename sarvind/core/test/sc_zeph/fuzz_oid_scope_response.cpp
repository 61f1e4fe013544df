// The daemon's side of the socket as any bytes, read the way the client's
// listening thread reads it: no crash, no read past the input, every entry
// delivered has a valid level, and a complete list consumed exactly what it
// encodes.
#include "sc_zeph/OidScopeProtocol.h"

#include "support/FuzzSupport.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using fuzz_support::Check;
    using sc_zeph::OidScopeProtocolIf;
    const sc_zeph::OidScopeProtocol protocol;
    auto stream = std::make_shared<fuzz_support::MemoryStream>(fuzz_support::Bytes(data, data + size));
    for (;;) {
        if (protocol.ReadMessageId(stream) != OidScopeProtocolIf::kSubscribeOidsAndScopesResp) {
            break;
        }
        if (protocol.ReadMessageStatus(stream) != OidScopeProtocolIf::kSuccess) {
            continue;
        }
        const std::size_t start = stream->Position();
        std::vector<OidScopeProtocolIf::OidScopeAuthLevel> list;
        const auto result = protocol.ReadSubscribeOidsAndScopesList(stream, list);
        if (result == OidScopeProtocolIf::ListRead::kMalformed) {
            break;
        }
        std::size_t encoded = 2;
        for (const auto& entry : list) {
            Check(entry.authLevel <= 1);
            encoded += 3 + entry.oid.size() + entry.scope.size();
        }
        Check(stream->Position() - start == encoded);
        Check(result == OidScopeProtocolIf::ListRead::kEmpty ? list.empty() : !list.empty());
    }
    Check(stream->Position() <= size);
    return 0;
}
