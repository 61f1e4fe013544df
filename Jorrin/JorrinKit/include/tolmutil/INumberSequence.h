#ifndef TOLMUTIL_INUMBERSEQUENCE_H
#define TOLMUTIL_INUMBERSEQUENCE_H

// A sequence of numbers, such as the delays between connect attempts. Used by
// one thread at a time.

#include "tolmutil/TolmUtilExport.h"

#include <cstdint>

namespace tolmutil {

class TOLMUTIL_EXPORT INumberSequence {
public:
    virtual ~INumberSequence() = default;
    // The next value of the sequence.
    virtual std::int64_t next() = 0;
    // Starts the sequence again from its beginning.
    virtual void reset() = 0;
};

}  // namespace tolmutil

#endif
