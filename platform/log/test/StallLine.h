#ifndef ARA_LOG_TEST_STALLLINE_H
#define ARA_LOG_TEST_STALLLINE_H

// The padding of line i of the stalled-reader tests, known to the program
// that logs and the test that checks: mostly short, and every 50th longer
// than PIPE_BUF, so that a reader that stops finds lines of both kinds in
// the middle of their write. `shortOnly`: none longer than PIPE_BUF.

#include <string>

inline std::string StallLinePadding(long i, bool shortOnly = false) {
    const std::size_t length = !shortOnly && i % 50 == 7 ? 5000 + static_cast<std::size_t>(i % 300)
                                           : 20 + static_cast<std::size_t>(i * 37 % 200);
    return std::string(length, static_cast<char>('a' + i % 26));
}

#endif
