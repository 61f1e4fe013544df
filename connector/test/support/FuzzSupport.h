#ifndef TEST_SUPPORT_FUZZSUPPORT_H
#define TEST_SUPPORT_FUZZSUPPORT_H

// Pieces every fuzz target of the connector uses. Header-only: a fuzz target
// is built from its one source file.

#include "zoltry_socket/StreamCommunicatorIf.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace fuzz_support {

using Bytes = std::vector<unsigned char>;

// Ends the run as a crash the fuzzer reports: the property did not hold.
inline void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// A stream over fixed input for codecs: delivers its bytes in order, fewer
// than asked at the end (like a peer that closed the connection), and keeps
// what is written to it. It never waits: Poll always says data is there.
class MemoryStream : public zoltry_socket::StreamCommunicatorIf {
public:
    explicit MemoryStream(Bytes bytes) : mBytes(std::move(bytes)) {}

    void Disconnect() override {}
    std::int64_t Read(unsigned char*, unsigned long) const override { return -1; }
    std::int64_t ReadArrivedBlocks(unsigned char*, unsigned long, unsigned, std::int64_t*) const override {
        return -1;
    }
    std::vector<unsigned char> ReadNBytes(unsigned long n) const override {
        const std::size_t count = std::min<std::size_t>(n, mBytes.size() - mPosition);
        Bytes out(mBytes.begin() + static_cast<long>(mPosition),
                  mBytes.begin() + static_cast<long>(mPosition + count));
        mPosition += count;
        return out;
    }
    std::int64_t Write(const unsigned char* data, unsigned long size) const override {
        mWritten.insert(mWritten.end(), data, data + size);
        return static_cast<std::int64_t>(size);
    }
    std::int64_t Write(const std::vector<unsigned char>& message) const override {
        return Write(message.data(), message.size());
    }
    int GetSocketHandle() override { return -1; }
    int TakeOwnershipOfSocketHandle() override { return -1; }
    int Poll(int) override { return 1; }
    int GetProcessCredentials(ucred*) override { return -1; }
    bool IsOpen() override { return true; }
    bool DropTls() override { return true; }
    std::string GetAlpnProtocol() override { return std::string(); }

    // How many input bytes were read so far.
    std::size_t Position() const { return mPosition; }
    Bytes Slice(std::size_t from, std::size_t to) const {
        return Bytes(mBytes.begin() + static_cast<long>(from), mBytes.begin() + static_cast<long>(to));
    }
    // What was written since the last call.
    Bytes TakeWritten() const {
        Bytes written;
        written.swap(mWritten);
        return written;
    }

private:
    Bytes mBytes;
    mutable std::size_t mPosition = 0;
    mutable Bytes mWritten;
};

}  // namespace fuzz_support

#endif
