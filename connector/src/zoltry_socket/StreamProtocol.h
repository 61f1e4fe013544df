#ifndef ZOLTRY_SOCKET_STREAMPROTOCOL_H
#define ZOLTRY_SOCKET_STREAMPROTOCOL_H

#include "zoltry_socket/StreamCommunicatorIf.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zoltry_socket {

// Big-endian framing shared by the local daemon protocols: codecs derive
// from it and build a message field by field in one buffer that they send
// whole, and read each field with exactly one ReadNBytes of its size. A
// short read fails the field and leaves the output untouched; the stream
// position is then undefined. Stateless: any thread may use it.
class StreamProtocol {
public:
    using Buffer = std::vector<unsigned char>;
    using Stream = std::shared_ptr<StreamCommunicatorIf>;

    void InsertUint8(Buffer& buffer, const std::uint8_t& value) const;
    void InsertUint16(Buffer& buffer, const std::uint16_t& value) const;
    void InsertUint32(Buffer& buffer, const std::uint32_t& value) const;
    void InsertUint64(Buffer& buffer, const std::uint64_t& value) const;
    // One length byte; a text over 255 bytes is refused and nothing appended.
    bool InsertShortString(Buffer& buffer, const std::string& text) const;
    // Two length bytes; a text over 65535 bytes is refused and nothing appended.
    bool InsertString(Buffer& buffer, const std::string& text) const;
    void InsertStringWithoutSize(Buffer& buffer, const std::string& text) const;

    bool ReadUint8(Stream stream, std::uint8_t& out) const;
    bool ReadUint16(Stream stream, std::uint16_t& out) const;
    bool ReadUint32(Stream stream, std::uint32_t& out) const;
    bool ReadUint64(Stream stream, std::uint64_t& out) const;
    bool ReadShortString(Stream stream, std::string& out) const;
    bool ReadString(Stream stream, std::string& out) const;
    // Exactly size bytes, no length prefix.
    bool ReadStringWithSize(Stream stream, std::string& out, unsigned long size) const;

private:
    template <typename T>
    void InsertBigEndian(Buffer& buffer, T value) const;
    template <typename T>
    bool ReadBigEndian(const Stream& stream, T& out) const;
    bool ReadBytes(const Stream& stream, std::string& out, unsigned long size) const;
};

}  // namespace zoltry_socket

#endif
