/*
 * Runs the real configuration manager and INI reader against the file at its fixed path, first
 * without the file and then with it.
 */
#include "sarvind/SVNDConfigurationManagerIf.h"

#include "ini_file_reader/IniFileReader.h"
#include "lumo_test/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace sarvind {
namespace {

// The service's own configuration file at its fixed path (inside the sandbox).
TEST(SVNDConfigurationManagerE2ETest, LoadsTheServiceConfigurationFileAtItsFixedPath) {
    // Comes first because the test creates directories and a file under a system path.
    ASSERT_TRUE(lumo_test::InSandbox());
    const std::filesystem::path file = "/var/run/lumo/config/sarvind/sarvind.ini";
    auto manager = SVNDConfigurationManagerIf::Create(std::make_shared<ini_file_reader::IniFileReader>());
    EXPECT_FALSE(manager->LoadConfiguration());

    std::filesystem::create_directories(file.parent_path());
    // The temporary stream closes at the end of the statement, so the text is written before the
    // load. One key has spaces around its equals sign.
    std::ofstream(file) << "backend-socks-oid = OID_A\nconnection-state-tid=TID_B\nsarvind-listen-port=30001\n";
    manager = SVNDConfigurationManagerIf::Create(std::make_shared<ini_file_reader::IniFileReader>());
    ASSERT_TRUE(manager->LoadConfiguration());
    EXPECT_EQ(manager->GetBackendSocksOid(), "OID_A");
    EXPECT_EQ(manager->GetConnectionStateTid(), "TID_B");
    EXPECT_EQ(manager->GetSarvindPort(), 30001);
    EXPECT_EQ(manager->GetFactoryResetPort(), 29777);
}

}  // namespace
}  // namespace sarvind
