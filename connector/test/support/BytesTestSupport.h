#ifndef TEST_SUPPORT_BYTESTESTSUPPORT_H
#define TEST_SUPPORT_BYTESTESTSUPPORT_H

// Building expected wire bytes in tests.

#include <initializer_list>
#include <string>
#include <vector>

namespace test_support {

// The bytes of a text, one byte a character.
inline std::vector<unsigned char> Text(const std::string& text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

// The parts one after the other.
inline std::vector<unsigned char> Join(std::initializer_list<std::vector<unsigned char>> parts) {
    std::vector<unsigned char> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

}  // namespace test_support

#endif
