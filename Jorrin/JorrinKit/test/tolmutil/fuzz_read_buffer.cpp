// Feeds the receive buffer a stream of JSON objects cut into frames of sizes
// the input chooses, as the WebSocket receive loop does. Every object must
// come out exactly once and in order, and no parse may read a byte past the
// head: under AddressSanitizer the free part of the block is poisoned while
// the buffer parses. A second pass feeds the raw input itself, in the same
// frames, for memory safety on arbitrary bytes.

#include "tolmutil/JsonObject.h"
#include "tolmutil/ReadBuffer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define LUMO_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMO_FUZZ_ASAN 1
#endif
#endif
#ifdef LUMO_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Parses with the bytes after the head out of reach.
void parseGuarded(tolmutil::ReadBuffer& buffer, std::vector<std::shared_ptr<tolmutil::JsonObject>>& objects) {
#ifdef LUMO_FUZZ_ASAN
    ASAN_POISON_MEMORY_REGION(buffer.getHead(), buffer.getRemainingBytes());
#endif
    buffer.parseJsonObjects(objects);
#ifdef LUMO_FUZZ_ASAN
    ASAN_UNPOISON_MEMORY_REGION(buffer.getBuffer(), buffer.getTotalBytes());
#endif
}

// Characters a string of an object may hold: braces and brackets included,
// so that pieces look like JSON where they are not.
const char kTextChars[] = "ab{}[]:, 01";

struct Stream {
    std::string bytes;
    int count = 0;
    std::size_t longest = 0;
};

Stream makeStream(const std::uint8_t* data, std::size_t size) {
    Stream stream;
    std::size_t at = 0;
    while (at < size && stream.count < 200) {
        const std::size_t length = data[at++] % 24;
        std::string text;
        for (std::size_t i = 0; i < length && at < size; ++i) {
            text += kTextChars[data[at++] % (sizeof kTextChars - 1)];
        }
        std::string object = "{\"i\":" + std::to_string(stream.count) + ",\"s\":\"" + text + "\"";
        if (length % 3 == 0) {
            object += ",\"o\":{\"a\":[1,{\"b\":\"}\"}],\"c\":{}}";
        }
        object += "}";
        stream.longest = std::max(stream.longest, object.size() + 1);
        stream.bytes += (stream.count == 0 ? "" : "\n") + object;
        ++stream.count;
    }
    return stream;
}

// Frame sizes from the input, none below minimum.
std::vector<std::size_t> frameSizes(const std::uint8_t* data, std::size_t size, std::size_t minimum,
                                    std::size_t total) {
    std::vector<std::size_t> sizes;
    std::size_t covered = 0;
    for (std::size_t i = 0; covered < total; ++i) {
        const std::size_t choice = size == 0 ? 64 : data[i % size];
        const std::size_t frame = std::max(minimum, choice);
        sizes.push_back(frame);
        covered += frame;
    }
    return sizes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Stream stream = makeStream(data, size);
    // An object that spans five calls without any object coming out is given
    // up by design; frames above a third of the longest object never do that.
    const auto sizes = frameSizes(data, size, stream.longest / 3 + 1, stream.bytes.size());

    tolmutil::ReadBuffer buffer(stream.bytes.size() + 1);
    std::vector<std::shared_ptr<tolmutil::JsonObject>> objects;
    std::size_t at = 0;
    for (std::size_t frame : sizes) {
        const std::size_t take = std::min(frame, stream.bytes.size() - at);
        check(buffer.read(stream.bytes.data() + at, take) == take);
        at += take;
        parseGuarded(buffer, objects);
    }
    check(static_cast<int>(objects.size()) == stream.count);
    for (int i = 0; i < stream.count; ++i) {
        check(objects[static_cast<std::size_t>(i)]->getInt("i") == i);
    }
    check(buffer.isEmpty());

    // Arbitrary bytes in the same frames, in a block that may fill up.
    tolmutil::ReadBuffer raw(97);
    std::vector<std::shared_ptr<tolmutil::JsonObject>> any;
    at = 0;
    for (std::size_t i = 0; at < size; ++i) {
        const std::size_t take = std::min<std::size_t>(1 + (data[i % size] % 61), size - at);
        raw.read(reinterpret_cast<const char*>(data) + at, take);
        at += take;
        parseGuarded(raw, any);
        check(raw.getReadBytes() <= raw.getTotalBytes());
        if (raw.getRemainingBytes() == 0) {
            raw.reset();
        }
    }
    return 0;
}
