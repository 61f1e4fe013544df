// Feeds arbitrary bytes to the framing readers through an in-memory stream.
// The first byte says how many reads to run, the following bytes which
// readers (and the size for the unprefixed text); the rest is what the
// stream delivers. A read that succeeds must have consumed exactly the bytes
// that writing its value back produces; a read that fails must leave its
// output untouched.

#include "zoltry_socket/StreamProtocol.h"
#include "support/FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using zoltry_socket::StreamProtocol;
using fuzz_support::Bytes;
using fuzz_support::Check;
using fuzz_support::MemoryStream;

class Codec : public StreamProtocol {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t reads = data[0] % 16;
    if (size < 1 + 2 * reads) {
        return 0;
    }
    const std::uint8_t* program = data + 1;
    const auto memory = std::make_shared<MemoryStream>(Bytes(data + 1 + 2 * reads, data + size));
    const StreamProtocol::Stream stream = memory;
    const Codec codec;

    for (std::size_t i = 0; i < reads; ++i) {
        const std::uint8_t op = program[2 * i] % 7;
        const std::uint8_t argument = program[2 * i + 1];
        const std::size_t before = memory->Position();
        Bytes written;
        bool ok = false;
        switch (op) {
            case 0: {
                std::uint8_t v = 0xA5;
                ok = codec.ReadUint8(stream, v);
                Check(ok || v == 0xA5);
                codec.InsertUint8(written, v);
                break;
            }
            case 1: {
                std::uint16_t v = 0xA5A5;
                ok = codec.ReadUint16(stream, v);
                Check(ok || v == 0xA5A5);
                codec.InsertUint16(written, v);
                break;
            }
            case 2: {
                std::uint32_t v = 0xA5A5A5A5;
                ok = codec.ReadUint32(stream, v);
                Check(ok || v == 0xA5A5A5A5);
                codec.InsertUint32(written, v);
                break;
            }
            case 3: {
                std::uint64_t v = 0xA5A5A5A5A5A5A5A5ULL;
                ok = codec.ReadUint64(stream, v);
                Check(ok || v == 0xA5A5A5A5A5A5A5A5ULL);
                codec.InsertUint64(written, v);
                break;
            }
            case 4: {
                std::string v = "untouched";
                ok = codec.ReadShortString(stream, v);
                Check(ok || v == "untouched");
                Check(!ok || codec.InsertShortString(written, v));
                break;
            }
            case 5: {
                std::string v = "untouched";
                ok = codec.ReadString(stream, v);
                Check(ok || v == "untouched");
                Check(!ok || codec.InsertString(written, v));
                break;
            }
            default: {
                std::string v = "untouched";
                ok = codec.ReadStringWithSize(stream, v, argument);
                Check(ok || v == "untouched");
                Check(!ok || v.size() == argument);
                codec.InsertStringWithoutSize(written, v);
                break;
            }
        }
        if (!ok) {
            break;  // the position is undefined after a failed read
        }
        Check(memory->Slice(before, memory->Position()) == written);
    }
    return 0;
}
