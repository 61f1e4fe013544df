#include "tolmutil/SimpleRand.h"

#include <atomic>

namespace {
// As if seeded with 0. Relaxed loads and stores, not a read-modify-write:
// concurrent callers may overwrite each other's step, which only costs
// randomness, but never race in the language's sense.
std::atomic<uint32_t> g_state{0xA5A5A5A5u};
}  // namespace

extern "C" {

void simple_rand_init(uint32_t seed) { g_state.store(seed ^ 0xA5A5A5A5u, std::memory_order_relaxed); }

uint32_t simple_rand(uint32_t n) {
    const uint32_t state = (g_state.load(std::memory_order_relaxed) * 1103515245u + 12345u) & 0x7FFFFFFFu;
    g_state.store(state, std::memory_order_relaxed);
    uint32_t v = state;
    if (n <= 0xFFFFu) {
        v ^= v << 16;
    }
    return n == 0 ? v : v % n;
}

}
