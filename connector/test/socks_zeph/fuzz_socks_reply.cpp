// Feeds arbitrary daemon answers to the SOCKS handshake. The first byte
// chooses client-id negotiation (bit 0) and the destination type (bits 1-2);
// the rest is everything the daemon says, delivered in order and cut short
// like a daemon that closed the connection. Whatever it says, the handshake
// must end with a result that matches what the record holds, and reading
// the reply's address and ALPN protocol must not fail. The same bytes also
// go through the message log as every message type.

#include "base64_utils/Base64Utils.h"
#include "socks_client/SocksProtocolClientImpl.h"
#include "socks_zeph/MessageLogger.h"
#include "socks_zeph/SocksClientProtocol.h"
#include "support/FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using fuzz_support::Bytes;
using fuzz_support::Check;
using fuzz_support::MemoryStream;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool negotiate = (data[0] & 1) != 0;
    const Bytes answers(data + 1, data + size);

    auto record = std::make_shared<socks_zeph::ConnectionData>();
    record->userName = "svc.oid";
    record->password = "token";
    switch ((data[0] >> 1) & 3) {
        case 0:
            record->destinationAddressType = 1;
            record->destinationAddress = std::string("\x7f\0\0\x01", 4);
            break;
        case 1:
            record->destinationAddressType = 4;
            record->destinationAddress = std::string(16, '\x01');
            break;
        default:
            record->destinationAddressType = 3;
            record->destinationAddress = "backend.example";
            break;
    }
    record->destinationPort = 443;

    const auto stream = std::make_shared<MemoryStream>(answers);
    std::unique_ptr<socks_zeph::SocksClientProtocol> codec;
    if (negotiate) {
        codec = std::make_unique<socks_zeph::SocksClientProtocol>(record, stream, "F: ");
    } else {
        codec = std::make_unique<socks_zeph::SocksClientProtocol>(stream, record, 0, "F: ");
    }
    const unsigned char result = codec->EstablishConnectionWithGateway();

    const std::string address = socks_client::SocksProtocolClientImpl::BndAddressOf(*record);
    const std::string alpn = socks_client::SocksProtocolClientImpl::AlpnProtocolOf(*record);
    if (result == 0) {
        const unsigned char type = record->bindAddressType;
        Check(type == 1 || type == 3 || type == 4);
        if (type == 3) {
            Check(record->bindAddress.size() <= 255);
            Check(alpn.size() <= record->bindAddress.size());
        } else {
            const auto raw = base64_utils::Base64Utils::Base64DecodeToBinaryVector(record->bindAddress);
            Check(raw.size() == (type == 1 ? 4U : 16U));
            Check(!address.empty());
            Check(alpn.empty());
        }
    } else {
        Check(record->bindAddress.empty());
        Check(address.empty() || record->bindAddressType == 3);
    }

    const socks_zeph::MessageLogger log(0);
    for (const unsigned char type : {0, 1, 2, 5, 10, 11, 12, 13}) {
        log.LogClientMessage(answers, static_cast<socks_zeph::SocksMessageType>(type));
        log.LogServerMessage(answers, static_cast<socks_zeph::SocksMessageType>(type));
    }
    return 0;
}
