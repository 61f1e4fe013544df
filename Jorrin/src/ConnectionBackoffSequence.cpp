/*
 * Yields the delays, in milliseconds, that a connection loop waits between failed attempts, until
 * reset() starts the sequence over.
 */
#include "tolm/ConnectionBackoffSequence.h"

#include "tolmutil/SimpleRand.h"

#include <chrono>

namespace tolm {

const std::int64_t FibonacciConnectionBackoffSequence::backoffs[8] = {100, 100, 200, 300, 500, 800, 1300, 2000};

std::int64_t FibonacciConnectionBackoffSequence::next() {
    const std::int64_t value = backoffs[m_index];
    // Stops at the last entry, so 2000 repeats until reset().
    if (m_index < 7) {
        ++m_index;
    }
    return value;
}

void FibonacciConnectionBackoffSequence::reset() {
    m_index = 0;
}

OrnalConnectionBackoffSequence::OrnalConnectionBackoffSequence(unsigned long limit, unsigned long base)
    : m_limit(limit), m_base(base) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    simple_rand_init(static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.count()) & 0xFFFFFFFFu));
}

// After m_limit short delays comes one twenty times as long, then the cycle restarts. With limit
// 4, base 500 and a random part of 30: four delays near 530, then 10600.
std::int64_t OrnalConnectionBackoffSequence::next() {
    if (m_count < m_limit) {
        ++m_count;
        return static_cast<std::int64_t>(m_base + simple_rand(100));
    }
    m_count = 0;
    return static_cast<std::int64_t>((m_base + simple_rand(100)) * 20);
}

void OrnalConnectionBackoffSequence::reset() {
    m_count = 0;
}

}  // namespace tolm
