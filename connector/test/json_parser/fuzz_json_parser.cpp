// Tokenizes arbitrary text and asks every question the reader answers.
// Every answer must be a piece of the text; what one lookup reports must
// agree with the others.

#include "json_parser/JsonParser.h"
#include "support/FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using fuzz_support::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    json_parser::JsonParser parser(text);
    const int status = parser.GetParserStatus();
    // A status outside -1 to 1 stops the fuzz run; the next check ties status 1 to the list of
    // pairs.
    Check(status >= -1 && status <= 1);

    const auto pairs = parser.GetValuesForAllKeys();
    // Pairs may come only with status 1. With any other status the list must be empty, so a caller
    // can't pick up pairs from a text that was not accepted.
    Check(status == 1 || pairs.empty());
    for (const auto& pair : pairs) {
        Check(text.find(pair.key) != std::string::npos);
        Check(text.find(pair.value) != std::string::npos);
        parser.GetValueByKey(pair.key);
        Check(parser.WasLastStringFound());
    }
    // Only the first pair is compared by value: where a key occurs twice, a lookup by key can
    // return just one of the values.
    if (!pairs.empty()) {
        Check(parser.GetValueByKey(pairs.front().key) == pairs.front().value);
    }

    const std::int64_t arraySize = parser.GetArraySize();
    Check(arraySize >= 0);
    Check(parser.GetArraySize() == arraySize);
    // The cap of 64 bounds the work for one input, however long its array is.
    for (std::int64_t i = 0; i < arraySize && i < 64; ++i) {
        const std::string element = parser.GetArrayValueByIndex(static_cast<int>(i));
        Check(parser.WasLastStringFound());
        Check(text.find(element) != std::string::npos);
    }
    // The size is the first index past the end. For size 0 this is index 0, which must also miss.
    parser.GetArrayValueByIndex(static_cast<int>(arraySize));
    Check(!parser.WasLastStringFound());

    for (int i = 0; i < 64; ++i) {
        const std::string token = parser.GetSimpleTokenByIndex(i);
        // No token count is asked for, so the first miss ends the walk.
        if (!parser.WasLastStringFound()) {
            break;
        }
        Check(text.find(token) != std::string::npos);
    }
    return 0;
}
