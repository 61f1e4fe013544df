#ifndef ARA_LOG_CAPTURE_H
#define ARA_LOG_CAPTURE_H

// Test hook of the platform log stand-in: records every emitted message so
// that tests can assert exact log texts. Not part of the platform interface.

#include "ara/log/logging.h"

#include <chrono>
#include <string>
#include <vector>

namespace ara {
namespace log {
namespace capture {

struct Line {
    LogLevel level;
    std::string appId;
    std::string context;
    std::string text;
    std::chrono::steady_clock::time_point at;  // when the call logged it
};

// Starts recording (dropping anything recorded before).
void Start();
// Stops recording and returns what was recorded.
std::vector<Line> Stop();
// What has been recorded so far; recording goes on.
std::vector<Line> Snapshot();
// The level the process was registered with, or kOff before InitLogging.
LogLevel RegisteredLevel();
// How many times InitLogging was called in this process.
int InitCount();
// Returns once every line logged before the call has reached stderr (a
// reader that had stalled is waited for again, up to 5 s a write), or has
// been counted in a notice that has.
void Flush();
// Held, the log's writer thread, once woken for lines, gathers them until
// it is let go instead of for its short while: a test can then look at it
// while it gathers. Either call ends a window under way.
void HoldGathering(bool hold);
// Resets registration, level and recording; loggers stay (they are never freed).
void ResetForTest();

}  // namespace capture
}  // namespace log
}  // namespace ara

#endif
