// Feeds arbitrary bytes to the token daemon codec as if the daemon sent
// them, reading messages until a read fails. A message read whole must be
// exactly the bytes that writing it back produces; an error message must
// have taken exactly its three bytes.

#include "svnd_zeph/SvndProtocol.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using svnd_zeph::SvndProtocol;
using Bytes = std::vector<unsigned char>;

// Delivers the input in order, fewer bytes than asked at its end (a peer
// that closed), and keeps what is written to it.
class MemoryStream : public zoltry_socket::StreamCommunicatorIf {
public:
    explicit MemoryStream(Bytes bytes) : mBytes(std::move(bytes)) {}
    void Disconnect() override {}
    std::int64_t Read(unsigned char*, unsigned long) const override { return -1; }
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

    std::size_t Position() const { return mPosition; }
    Bytes Slice(std::size_t from, std::size_t to) const {
        return Bytes(mBytes.begin() + static_cast<long>(from), mBytes.begin() + static_cast<long>(to));
    }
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

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto memory = std::make_shared<MemoryStream>(Bytes(data, data + size));
    SvndProtocol protocol(memory);
    for (;;) {
        const std::size_t before = memory->Position();
        SvndProtocol::SvndProtocolMessage message;
        const SvndProtocol::EMessageStatus status = protocol.ReceiveMessage(message);
        if (status == SvndProtocol::eMessageReadFailed) {
            Check(message.msgNumber == SvndProtocol::kNumberNotRead || memory->Position() - before >= 3);
            return 0;
        }
        Check(message.msgNumber != SvndProtocol::kNumberNotRead || memory->Slice(before + 1, before + 3) ==
                                                                       Bytes({0xFF, 0xFF}));
        if (status == SvndProtocol::eMessageRead) {
            Check(message.msgId >= 1 && message.msgId <= 10);
            Check(message.status >= 1 && message.status <= 14);
            Check(protocol.WriteMessage(message));
        } else {
            Check(protocol.WriteErrorMessage(message.msgId, message.msgNumber) == 0);
            Check((status == SvndProtocol::eMessageAuthorizationFail) == (message.status == 14));
        }
        Check(memory->TakeWritten() == memory->Slice(before, memory->Position()));
    }
}
