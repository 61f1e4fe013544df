// Bit fields of a diagnosis value: byte 0 is the byte offset, bytes 1 to 4
// the bit offset (little-endian), byte 5 the bit count, the rest the value
// the host answered. The answer must agree with reading the value bit by
// bit: a field entirely inside the value is found with its bits, any other
// (also one whose offsets would wrap a 32-bit sum) is not, and the result is
// written only when found.

#include "Ornal/Mapping/DataHandler/DiagnosisDataHandler.h"

#include "Global/ServiceLocator.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using Ornal::Mapping::DataHandler::DiagnosisDataHandler;

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

DiagnosisDataHandler& handler() {
    static Poco::SharedPtr<DiagnosisDataHandler> instance = [] {
        Poco::SharedPtr<DiagnosisDataHandler> created(new DiagnosisDataHandler(nullptr));
        ApplicationServices::getLocator()->insert(&typeid(DiagnosisDataHandler), created);
        return created;
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) {
        return 0;
    }
    const uint8_t byteOffset = data[0];
    const uint32_t bitOffset = uint32_t(data[1]) | uint32_t(data[2]) << 8 | uint32_t(data[3]) << 16 |
                               uint32_t(data[4]) << 24;
    const uint8_t bitCount = data[5];
    // A value of its own, so that ASan sees any read past its end.
    std::vector<unsigned char> value(data + 6, data + size);

    OEMInterface::NVMResultPayload result{0, 0, 1, 2, static_cast<uint32_t>(value.size()),
                                          value.empty() ? nullptr : value.data()};
    handler().nvmResultReceived(result);

    unsigned char out = 0xA5;
    const bool found = DiagnosisDataHandler::getDiagValue<unsigned char>(1, 2, byteOffset, bitOffset, bitCount, out);

    const uint64_t position = uint64_t(byteOffset) * 8 + bitOffset;
    const bool fits = !value.empty() && bitCount >= 1 && bitCount <= 8 && position + bitCount <= value.size() * 8;
    check(found == fits);
    if (!found) {
        check(out == 0xA5);
        return 0;
    }
    unsigned expected = 0;
    for (unsigned bit = 0; bit < bitCount; ++bit) {
        const uint64_t at = position + bit;
        expected |= ((value[at / 8] >> (at % 8)) & 1u) << bit;
    }
    check(out == expected);
    return 0;
}
