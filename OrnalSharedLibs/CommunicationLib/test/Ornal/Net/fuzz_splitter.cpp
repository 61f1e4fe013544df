// The splitter cuts untrusted WebSocket text: no input may crash it, and the
// pieces together hold every byte of the text except the removed line
// breaks and ETX characters.
#include "Ornal/Net/WebsocketDataObjectSplitter.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    static Ornal::Net::WebsocketDataObjectSplitter splitter;
    std::vector<std::string> pieces;
    const bool found = splitter.splitJsonDataObjectString(text, pieces);
    std::size_t kept = 0;
    for (const std::string& piece : pieces) {
        if (piece.empty() || piece.find('\x03') != std::string::npos) {
            std::abort();
        }
        kept += piece.size();
    }
    if (found != !pieces.empty() || kept > text.size()) {
        std::abort();
    }
    return 0;
}
