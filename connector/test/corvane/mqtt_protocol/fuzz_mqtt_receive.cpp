// Fuzzes the packet codec and the session's receive reassembly together:
// the same bytes are fed once whole and once cut into blocks whose sizes
// the input chooses; both must yield the same events and the same verdict,
// and no read may leave its buffer.
//
// Input: byte 0 seeds the block sizes, the rest is what the daemon sends.

#include "corvane/mqtt_client/MqttClientImpl.h"
#include "corvane/mqtt_protocol/MqttClientProtocol.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace corvane::mqtt_client;

class NullSocket : public SocketProviderIf {
public:
    std::int64_t Send(const std::vector<unsigned char>& data) override {
        return static_cast<std::int64_t>(data.size());
    }
    void CloseConnection() override {}
};

class Events : public MqttClientResponseIf {
public:
    void ConnectStatus(EConnectStatus status) override { log.push_back("c" + std::to_string(status)); }
    void PublishResponse(const std::string& topic, unsigned short id) override {
        log.push_back("pa" + topic + std::to_string(id));
    }
    void SubscribeResponse(const std::string& topic, ESubscribeResponse response, unsigned short id) override {
        log.push_back("sa" + topic + std::to_string(response) + "/" + std::to_string(id));
    }
    void UnsubscribeResponse(const std::string& topic, unsigned short id) override {
        log.push_back("ua" + topic + std::to_string(id));
    }
    void MessageReceived(const std::string& topic, std::vector<unsigned char>& payload) override {
        log.push_back("m" + topic + "/" + std::string(payload.begin(), payload.end()));
    }
    std::vector<std::string> log;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const unsigned seed = data[0];
    std::vector<unsigned char> stream(data + 1, data + size);

    NullSocket socket;
    Events whole;
    MqttClientImpl wholeClient("", &whole, &socket);
    std::vector<unsigned char> all = stream;
    const bool wholeOk = all.empty() || wholeClient.Receive(all);

    Events pieces;
    MqttClientImpl piecesClient("", &pieces, &socket);
    bool piecesOk = true;
    std::size_t at = 0;
    unsigned step = seed;
    while (at < stream.size() && piecesOk) {
        step = step * 1103515245u + 12345u;
        const std::size_t block = 1 + (step >> 16) % 64;
        const std::size_t end = at + block < stream.size() ? at + block : stream.size();
        std::vector<unsigned char> chunk(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(end));
        piecesOk = piecesClient.Receive(chunk);
        at = end;
    }
    if (wholeOk != piecesOk || whole.log != pieces.log) {
        std::abort();
    }

    // The codec alone, from every starting position: never reads outside.
    corvane::mqtt_protocol::MqttClientProtocol codec;
    for (std::size_t start = 0; start < stream.size(); ++start) {
        long position = static_cast<long>(start);
        while (position >= 0 && static_cast<std::size_t>(position) < stream.size()) {
            const long before = position;
            if (!codec.ParseData(stream, position) && position == before) {
                break;
            }
        }
    }
    return 0;
}
