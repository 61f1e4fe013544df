#ifndef TOLM_CONNECTIONBACKOFFSEQUENCE_H
#define TOLM_CONNECTIONBACKOFFSEQUENCE_H

// Delays in milliseconds between the connect attempts of a WebSocket
// manager. Used by one manager thread at a time; no lock.

#include "tolm/JorrinExport.h"
#include "tolmutil/INumberSequence.h"

#include <cstdint>

namespace tolm {

// 100, 100, 200, 300, 500, 800, 1300, then 2000 for ever.
class JORRIN_EXPORT FibonacciConnectionBackoffSequence : public tolmutil::INumberSequence {
public:
    static const std::int64_t backoffs[8];
    FibonacciConnectionBackoffSequence() = default;
    std::int64_t next() override;
    void reset() override;

private:
    std::uint64_t m_index = 0;
};

// limit short delays of base plus 0..99 ms, then one of twenty times that;
// over and over. Seeds the process-wide jitter generator.
class JORRIN_EXPORT OrnalConnectionBackoffSequence : public tolmutil::INumberSequence {
public:
    OrnalConnectionBackoffSequence(unsigned long limit, unsigned long base);
    std::int64_t next() override;
    void reset() override;

private:
    std::uint64_t m_limit;
    std::uint64_t m_base;
    std::uint64_t m_count = 0;
};

}  // namespace tolm

#endif
