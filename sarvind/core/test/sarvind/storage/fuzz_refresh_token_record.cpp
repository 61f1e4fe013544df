// Stored slot contents as any bytes: decoding never crashes, a failed decode
// leaves the record untouched, and a decoded record encodes and decodes back
// to itself.
#include "sarvind/storage/SVNDSecureStorage.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const sarvind::storage::SVNDSecureStorage storage(nullptr, nullptr);
    const sarvind::RefreshTokenObject untouched{"u", "u", "u", 1};
    sarvind::RefreshTokenObject token = untouched;
    if (!storage.Deserialize(token, data, size)) {
        if (token != untouched) {
            std::abort();
        }
        return 0;
    }
    std::string bytes;
    sarvind::RefreshTokenObject again;
    if (!storage.Serialize(token, bytes) ||
        !storage.Deserialize(again, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) ||
        again != token) {
        std::abort();
    }
    return 0;
}
