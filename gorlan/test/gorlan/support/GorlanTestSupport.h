#ifndef GORLAN_TEST_GORLANTESTSUPPORT_H
#define GORLAN_TEST_GORLANTESTSUPPORT_H

// Small helpers of the trust-store update program's tests and benchmark:
// bytes as hex for the simulators' control commands, the backend's 200 body
// around a container, and certificates as a trust-store payload lists them.

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>

namespace gorlan_test {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : bytes) {
        hex += digits[c >> 4U];
        hex += digits[c & 15U];
    }
    return hex;
}

inline std::string Varint(std::size_t value) {
    std::string out;
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    return out + static_cast<char>(value);
}

// The backend's answer to a container request: the container in field 1.
inline std::string ResponseBody(const std::string& container) {
    return "\x0a" + Varint(container.size()) + container;
}

// The certificate of a PEM text as URL-safe Base64 of its DER.
inline std::string UrlBase64Der(const std::string& pem) {
    std::string body;
    for (std::size_t at = pem.find('\n') + 1; at < pem.find("-----END"); ++at) {
        const char c = pem[at];
        if (c != '\n') {
            body += c == '+' ? '-' : c == '/' ? '_' : c;
        }
    }
    return body;
}

}  // namespace gorlan_test

#endif
