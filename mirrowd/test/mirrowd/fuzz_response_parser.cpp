// A received response in, the fields of the DLC exchange out: whatever the
// bytes, the completeness check, the HTTP parser and the message readers
// return without fault; a response complete while the connection is open
// stays complete when it closes; a challenge read back from a valid message
// is the text that message carried.

#include "Pyrm_CT_QuarnDlcChallengeResponse_v1.pb.h"
#include "lumo_logging/LUMOLogging.h"
#include "mirrowd/BackendConnection.h"
#include "yelvo_common/HttpConnection.h"
#include "yelvo_common/HttpProtocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        lumo_logging::LUMOLogging::InitLogging("FUZZ", lumo_logging::ELUMOLogLevel::kOff);
        return true;
    }();
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool open = yelvo_common::ResponseComplete(text, false);
    const bool closed = yelvo_common::ResponseComplete(text, true);
    // Closing can only complete a response, never undo it.
    Check(!open || closed);
    yelvo_common::HttpProtocol protocol;
    protocol.ParseResponse(text);
    static const mirrowd::BackendConnection backend(mirrowd::BackendConnection::ConnectionFactory{});
    const std::string payload = protocol.ResponsePayload();
    backend.ParseDlcDownloadResponse(payload);
    const std::string challenge = backend.ParseReceivedChallenge(payload);
    domain::backend::proto::PyrmCTQuarnDlcChallengeResponseV1 message;
    if (message.ParseFromString(payload)) {
        Check(challenge == message.morrik_challenge());
    } else {
        Check(challenge.empty());
    }
    return 0;
}
