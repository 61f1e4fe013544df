#ifndef MIRROWD_STOPDEADLINE_H
#define MIRROWD_STOPDEADLINE_H

#include <chrono>

namespace mirrowd {

// The process's bound on blocking once termination has been asked for: the
// running update and its feedback may go on until the deadline, then every
// wait (key manager, ECU data, backend response) gives up. Any thread.
class StopDeadline {
public:
    // Sets the deadline to now + grace (only the first call counts).
    static void Begin(std::chrono::milliseconds grace);
    static bool Passed();
    // steady_clock::time_point::max() while no stop has been asked for.
    static std::chrono::steady_clock::time_point Get();
    // For tests.
    static void Reset();
};

}  // namespace mirrowd

#endif
