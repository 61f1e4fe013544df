#ifndef TOLM_REQUESTTEXT_H
#define TOLM_REQUESTTEXT_H

// Texts that go into a request line or a header as they are (a server base
// path, a host) come from configuration or from the registry's answers. A
// blank, CR, LF, NUL or any other control character there would end the
// request line or a header and let the text write lines of its own.

#include <string>

namespace tolm {

inline bool holdsBlankOrControl(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) {
            return true;
        }
    }
    return false;
}

}  // namespace tolm

#endif
