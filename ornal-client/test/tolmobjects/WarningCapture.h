#ifndef TOLMOBJECTS_TEST_WARNINGCAPTURE_H
#define TOLMOBJECTS_TEST_WARNINGCAPTURE_H

// The process-wide default logger factory of the data object tests: every
// logger it makes records (facility, text) of its warnings. Installed before
// any test runs, so that the service management unit's one service logger,
// made on first use, records too.

#include "tolmutil/LoggerFactory.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolmobjects_test {

struct Warning {
    std::string facility;
    std::string text;
};

class WarningCapture {
public:
    // The capture behind the default factory.
    static WarningCapture& Instance();
    void Clear();
    std::vector<Warning> Warnings() const;
    // The warning texts with the source position ("file:line ") cut off.
    std::vector<std::string> Texts() const;
    void Add(const std::string& facility, const std::string& text);

private:
    mutable std::mutex m_mutex;
    std::vector<Warning> m_warnings;
};

}  // namespace tolmobjects_test

#endif
