#ifndef ORNAL_UTIL_COMPARERESULT_H
#define ORNAL_UTIL_COMPARERESULT_H

#include <cstdint>

namespace Ornal {
namespace Util {

// The first operand relative to the second. Incomparable: arrays of
// different lengths, a single value against an array, an unknown type.
enum CompareResult : std::uint32_t {
    Less = 0,
    Equal = 1,
    Greater = 2,
    Incomparable = 3,
};

}  // namespace Util
}  // namespace Ornal

#endif
