#ifndef TEST_SUPPORT_LOGTESTSUPPORT_H
#define TEST_SUPPORT_LOGTESTSUPPORT_H

// The log capture as the connector's tests use it.

#include "ara/log/capture.h"

#include <string>
#include <vector>

namespace test_support {

// Registers the process log at verbose level and records every line for as
// long as it lives.
class LogRecorder {
public:
    LogRecorder();
    ~LogRecorder();
    std::vector<ara::log::capture::Line> Lines() const;
    // The texts logged at the level, in order.
    std::vector<std::string> Texts(ara::log::LogLevel level) const;
    bool Has(ara::log::LogLevel level, const std::string& text) const;
    int Count(const std::string& text) const;
};

}  // namespace test_support

#endif
