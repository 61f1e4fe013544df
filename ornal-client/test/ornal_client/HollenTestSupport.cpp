/*
 * Raises the logging facade to its verbose level before the log capture starts for a test, so that
 * low-level entries are not filtered out, and writes test files after creating their missing
 * parent directories.
 */
#include "HollenTestSupport.h"

#include "lumo_logging/LUMOLogging.h"

#include <Poco/File.h>
#include <Poco/Path.h>

#include <fstream>

namespace ornal_client_test {

void LoggedTest::SetUp() {
    lumo_logging::LUMOLogging::InitLogging("HLLN", lumo_logging::ELUMOLogLevel::kVerbose);
    CapturedLogTest::SetUp();
}

void WriteFile(const std::string& path, const std::string& text) {
    Poco::File(Poco::Path(path).parent()).createDirectories();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace ornal_client_test
