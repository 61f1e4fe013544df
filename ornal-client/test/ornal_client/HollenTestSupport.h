#ifndef ORNAL_CLIENT_TEST_HOLLENTESTSUPPORT_H
#define ORNAL_CLIENT_TEST_HOLLENTESTSUPPORT_H

// What the client bootstrap's tests share: a fixture that records the
// process log at every level, through the facade that libhollen carries.

#include "lumo_test/TestSupport.h"

#include <string>

namespace ornal_client_test {

using lumo_test::LogLine;

class LoggedTest : public lumo_test::CapturedLogTest {
protected:
    void SetUp() override;
};

// Writes text to path, creating the directories on the way.
void WriteFile(const std::string& path, const std::string& text);

}  // namespace ornal_client_test

#endif
