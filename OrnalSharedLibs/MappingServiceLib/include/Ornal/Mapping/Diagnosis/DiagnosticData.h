#ifndef ORNAL_MAPPING_DIAGNOSIS_DIAGNOSTICDATA_H
#define ORNAL_MAPPING_DIAGNOSIS_DIAGNOSTICDATA_H

// The address and the value of one diagnosis value kept in the vehicle's
// non-volatile memory.

#include <cstdint>

namespace Ornal {
namespace Mapping {
namespace Diagnosis {

struct _DiagnosticDataKey {
    uint32_t keyHigh;
    uint32_t keyLow;

    // keyHigh * 2^32 + keyLow: orders by keyHigh, then keyLow.
    uint64_t tableKey() const { return (static_cast<uint64_t>(keyHigh) << 32) | keyLow; }
};

// Owns its bytes (null when empty); copies are deep.
class DiagnosticDataValue {
public:
    DiagnosticDataValue() = default;
    DiagnosticDataValue(const DiagnosticDataValue& other);
    DiagnosticDataValue& operator=(const DiagnosticDataValue& other);
    virtual ~DiagnosticDataValue();

    // Replaces the bytes by a copy of size bytes at bytes (null: empty).
    void assign(const unsigned char* bytes, uint32_t count);

    unsigned char* data = nullptr;
    uint32_t size = 0;
};

}  // namespace Diagnosis
}  // namespace Mapping
}  // namespace Ornal

#endif
