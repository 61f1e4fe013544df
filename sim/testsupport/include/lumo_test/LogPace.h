#ifndef LUMO_TEST_LOGPACE_H
#define LUMO_TEST_LOGPACE_H

// The pace of a program's own attempts, judged by the times of its log
// calls (captured in the process): a peer that the machine holds up sees
// one attempt late and the next in time, the program's own clock does not.

#include <chrono>
#include <cstddef>
#include <string>

namespace lumo_test {

// At least `atLeast` captured lines contain `part` (the attempts a peer
// saw), and each of them came at least nine tenths of `gap` after the one
// before it.
void ExpectLinesApart(const std::string& part, std::size_t atLeast, std::chrono::milliseconds gap);

}  // namespace lumo_test

#endif
