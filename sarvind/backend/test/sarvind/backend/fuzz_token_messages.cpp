// Decodes arbitrary bytes as each of the backend's messages. What decodes
// must encode again and decode to the same message.

#include "GenericError.pb.h"
#include "TokenRequest.pb.h"
#include "TokenResponse.pb.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

template <class Message>
void RoundTrip(const std::string& bytes) {
    Message message;
    if (!message.ParseFromString(bytes)) {
        return;
    }
    const std::string again = message.SerializeAsString();
    Message back;
    if (!back.ParseFromString(again) || back.SerializeAsString() != again) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    RoundTrip<domain::backend::oauth_v2::proto::TokenResponse>(bytes);
    RoundTrip<domain::backend::oauth_v2::proto::GenericError>(bytes);
    RoundTrip<domain::backend::oauth_v2::proto::TokenRequest>(bytes);
    return 0;
}
