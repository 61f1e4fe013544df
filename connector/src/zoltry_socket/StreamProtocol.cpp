/*
 * Turns integers and strings into big-endian bytes appended to a caller's buffer, and takes them
 * back from a stream. Integers wider than a byte are written through one private template, and
 * integers of every width are read through another. Strings use the integer calls for their length
 * prefix and then move the raw bytes. When reading, the prefix is consumed before the text, so a
 * failure in between leaves the stream in the middle of a field.
 */
#include "zoltry_socket/StreamProtocol.h"

#include <limits>

namespace zoltry_socket {

template <typename T>
void StreamProtocol::InsertBigEndian(Buffer& buffer, T value) const {
    // The shift must be signed, as the loop ends when it drops to -8. For the 16-bit value 0x1234,
    // shift 8 appends 0x12 and shift 0 appends 0x34.
    for (int shift = static_cast<int>(sizeof(T) - 1) * 8; shift >= 0; shift -= 8) {
        buffer.push_back(static_cast<unsigned char>(value >> shift));
    }
}

template <typename T>
bool StreamProtocol::ReadBigEndian(const Stream& stream, T& out) const {
    if (!stream) {
        return false;
    }
    const std::vector<unsigned char> bytes = stream->ReadNBytes(sizeof(T));
    if (bytes.size() != sizeof(T)) {
        return false;
    }
    T value = 0;
    for (const unsigned char byte : bytes) {
        // The bytes 0x12 and 0x34 give 0x12, then 0x1234. Exactly sizeof(T) bytes arrive, so the
        // cast back to T loses no bits.
        value = static_cast<T>((static_cast<std::uint64_t>(value) << 8) | byte);
    }
    out = value;
    return true;
}

bool StreamProtocol::ReadBytes(const Stream& stream, std::string& out, unsigned long size) const {
    if (!stream) {
        return false;
    }
    const std::vector<unsigned char> bytes = stream->ReadNBytes(size);
    if (bytes.size() != size) {
        return false;
    }
    out.assign(bytes.begin(), bytes.end());
    return true;
}

void StreamProtocol::InsertUint8(Buffer& buffer, const std::uint8_t& value) const {
    buffer.push_back(value);
}

void StreamProtocol::InsertUint16(Buffer& buffer, const std::uint16_t& value) const {
    InsertBigEndian(buffer, value);
}

void StreamProtocol::InsertUint32(Buffer& buffer, const std::uint32_t& value) const {
    InsertBigEndian(buffer, value);
}

void StreamProtocol::InsertUint64(Buffer& buffer, const std::uint64_t& value) const {
    InsertBigEndian(buffer, value);
}

bool StreamProtocol::InsertShortString(Buffer& buffer, const std::string& text) const {
    // Tested before the cast below: a size of 256 would become a length byte of 0 with 256 stray
    // bytes behind it.
    if (text.size() > std::numeric_limits<std::uint8_t>::max()) {
        return false;
    }
    InsertUint8(buffer, static_cast<std::uint8_t>(text.size()));
    InsertStringWithoutSize(buffer, text);
    return true;
}

bool StreamProtocol::InsertString(Buffer& buffer, const std::string& text) const {
    if (text.size() > std::numeric_limits<std::uint16_t>::max()) {
        return false;
    }
    InsertUint16(buffer, static_cast<std::uint16_t>(text.size()));
    InsertStringWithoutSize(buffer, text);
    return true;
}

// The receiver has to learn the size in some other way; ReadStringWithSize is the matching read.
void StreamProtocol::InsertStringWithoutSize(Buffer& buffer, const std::string& text) const {
    buffer.insert(buffer.end(), text.begin(), text.end());
}

bool StreamProtocol::ReadUint8(Stream stream, std::uint8_t& out) const {
    return ReadBigEndian(stream, out);
}

bool StreamProtocol::ReadUint16(Stream stream, std::uint16_t& out) const {
    return ReadBigEndian(stream, out);
}

bool StreamProtocol::ReadUint32(Stream stream, std::uint32_t& out) const {
    return ReadBigEndian(stream, out);
}

bool StreamProtocol::ReadUint64(Stream stream, std::uint64_t& out) const {
    return ReadBigEndian(stream, out);
}

bool StreamProtocol::ReadShortString(Stream stream, std::string& out) const {
    std::uint8_t length = 0;
    if (!ReadUint8(stream, length)) {
        return false;
    }
    // An empty text is a success and replaces whatever out held, without a second read.
    if (length == 0) {
        out.clear();
        return true;
    }
    return ReadBytes(stream, out, length);
}

// The bytes 00 03 61 62 63 give length 3 and the text "abc".
bool StreamProtocol::ReadString(Stream stream, std::string& out) const {
    std::uint16_t length = 0;
    if (!ReadUint16(stream, length)) {
        return false;
    }
    if (length == 0) {
        out.clear();
        return true;
    }
    return ReadBytes(stream, out, length);
}

bool StreamProtocol::ReadStringWithSize(Stream stream, std::string& out, unsigned long size) const {
    // No shortcut for size 0: the stream is asked for nothing, which matches.
    return ReadBytes(stream, out, size);
}

}  // namespace zoltry_socket
