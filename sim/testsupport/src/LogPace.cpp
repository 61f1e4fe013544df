/*
 * Checks in the captured log that lines holding a given text came often enough and not too close
 * together.
 */
#include "lumo_test/LogPace.h"

#include "ara/log/capture.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumo_test {

void ExpectLinesApart(const std::string& part, std::size_t atLeast, std::chrono::milliseconds gap) {
    std::vector<std::chrono::steady_clock::time_point> times;
    for (const auto& line : ara::log::capture::Snapshot()) {
        if (line.text.find(part) != std::string::npos) {
            times.push_back(line.at);
        }
    }
    ASSERT_GE(times.size(), atLeast) << "attempts the peer saw without a line \"" << part << "\"";
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(std::chrono::duration<double>(times[i] - times[i - 1]).count(),
                  std::chrono::duration<double>(gap).count() * 0.9)
            << "\"" << part << "\" " << i << " after the one before it (seconds)";
    }
}

}  // namespace lumo_test
