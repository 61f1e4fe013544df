// Feeds arbitrary bytes to the service-controller message readers, both
// ends, as a stream of messages: each message id selects its reader. A
// message that reads must write back, through the writer of the same
// message, exactly the bytes it consumed (the Ornal flag byte comes back as
// 0 or 1); a failed read ends the input, since the stream position is
// undefined afterwards.

#include "sc_zeph/ServiceControllerProtocol.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using sc_zeph::ServiceControllerProtocol;
using zoltry_socket::StreamCommunicatorIf;
using Bytes = std::vector<unsigned char>;
using P = ServiceControllerProtocol;

// Delivers its bytes in order (fewer at the end, like a closed peer) and
// records what is written to it.
class MemoryStream : public StreamCommunicatorIf {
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

// Reads one message body and writes it back; false when the read failed.
bool ReadAndEcho(const P& protocol, const std::shared_ptr<MemoryStream>& memory, std::uint8_t id) {
    const P::Stream in = memory;
    std::uint32_t requestId = 0;
    std::uint32_t other = 0;
    P::EStatusId status = P::kNoStatus;
    std::string text;
    std::string url;
    switch (id) {
        case P::kConnectReq:
            return protocol.ReadConnectReq(in, text) && protocol.WriteConnectReq(in, text);
        case P::kConnectResp:
            return protocol.ReadConnectResp(in, status) && protocol.WriteConnectResp(in, status);
        case P::kGetInvocationUrlReq:
            return protocol.ReadGetInvocationUrlReq(in, requestId, text) &&
                   protocol.WriteGetInvocationUrlReq(in, requestId, text);
        case P::kGetInvocationUrlResp:
            return protocol.ReadGetInvocationUrlResp(in, requestId, status, text, url) &&
                   protocol.WriteGetInvocationUrlResp(in, requestId, status, text, url);
        case P::kSubscribeStateReq:
            return protocol.ReadSubscribeStateReq(in, requestId, text) &&
                   protocol.WriteSubscribeStateReq(in, requestId, text);
        case P::kConnectionStateResp: {
            P::EConnectionState state = P::kConnectionState0;
            return protocol.ReadConnectionStateResp(in, requestId, status, text, state) &&
                   protocol.WriteConnectionStateResp(in, requestId, status, text, state);
        }
        case P::kActivationStateResp: {
            std::vector<P::SActivationState> list;
            return protocol.ReadActivationStateResp(in, requestId, status, text, list) &&
                   protocol.WriteActivationStateResp(in, requestId, status, text, list);
        }
        case P::kUnsubscribeStateReq:
            return protocol.ReadUnsubscribeStateReq(in, requestId, other) &&
                   protocol.WriteUnsubscribeStateReq(in, requestId, other);
        case P::kUnsubscribeStateResp:
            return protocol.ReadUnsubscribeStateResp(in, requestId, status) &&
                   protocol.WriteUnsubscribeStateResp(in, requestId, status);
        case P::kConnectionStateToOrnal: {
            bool flag = false;
            return protocol.ReadConnectionStateToOrnal(in, flag) && protocol.WriteConnectionStateToOrnal(in, flag);
        }
        default:
            return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto memory = std::make_shared<MemoryStream>(Bytes(data, data + size));
    const P protocol;
    for (;;) {
        const std::size_t start = memory->Position();
        const std::uint8_t id = protocol.ReadMessageId(memory);
        if (id == P::kReadFailed) {
            Check(start == size);
            return 0;
        }
        if (id == P::kUnknownMessage) {
            Check(data[start] == 0 || data[start] > 10);
            return 0;
        }
        if (!ReadAndEcho(protocol, memory, id)) {
            return 0;
        }
        const Bytes consumed = memory->Slice(start, memory->Position());
        const Bytes written = memory->TakeWritten();
        if (id == P::kConnectionStateToOrnal) {
            Check(written.size() == 2 && written[0] == id && written[1] == (consumed[1] != 0 ? 1 : 0));
        } else {
            Check(written == consumed);
        }
    }
}
