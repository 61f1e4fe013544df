// WebSocket request texts and answer texts from a client: reading must never
// throw, and what is read as valid must hold consistent settings.

#include "Ornal/Command/WebSocketRequestObject.h"
#include "Ornal/Command/WebSocketResponseObject.h"

#include <Poco/JSON/Parser.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Feeds the same client text to the request reader and the answer reader, and aborts when a valid
// result is inconsistent. Nothing is caught, so an exception also ends the run.
void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Ornal::Command;
    const std::string text(reinterpret_cast<const char*>(data), size);

    const WebSocketRequestObject request(text);
    if (request.isValid()) {
        check(!request.getJsonObject().isNull());
        // Dividing back by 1000 exposes a product that overflowed.
        check(request.getIntervalTimeSpan() >= 0 && request.getIntervalTimeSpan() / 1000 == request.getInterval());
        check(request.getUpdateLimitTimeSpan() >= 0 &&
              request.getUpdateLimitTimeSpan() / 1000 == request.getUpdateLimit());
        const WebSocketResponseObject answer(request);
        check(answer.isValid() && answer.getType() == request.getType());
    }

    const WebSocketResponseObject read = WebSocketResponseObject::fromJsonString(text);
    if (read.isValid()) {
        const std::string written = read.toJsonString();
        // Reading may normalise the client's text, so the written form is compared with its own
        // second reading and not with the input.
        check(WebSocketResponseObject::fromJsonString(written).toJsonString() == written);
    }
    return 0;
}
