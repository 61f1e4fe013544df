// The client configuration file: what a load logs and keeps, the registry
// settings with their per-service entries, and the per-service lookups with
// their conversions and defaults. Files live in a private temporary folder.

#include "HollenTestSupport.h"
#include "ornal_client/ConfigurationManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace ornal_client_test {
namespace {

using ara::log::LogLevel;
using ornal_client::ConfigurationManager;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A new fixture object, and so a new temporary folder, is made for each test, so a file written by
// one test cannot be found by the next. The captured log comes with LoggedTest.
class ConfigurationManagerTest : public LoggedTest {
protected:
    // Returns the path so that the call can stand directly in the constructor of a
    // ConfigurationManager. The file name is fixed: a second call in the same test replaces the
    // first file, as the loop over broken texts does.
    std::string Write(const std::string& text) {
        const std::string path = m_dir.Path() + "/ClientConfig.json";
        WriteFile(path, text);
        return path;
    }
    // What a manager answers when a load gave it nothing: registry mode and address have built-in
    // values, the settings map exists but is empty, and an unknown service gets "/" as its base
    // address. ClampControl stands for any service name here, as none of the files tested with
    // this helper defines it.
    static void ExpectDefaults(const ConfigurationManager& config) {
        EXPECT_EQ(config.getRegistrySettings().mode, "static");
        EXPECT_EQ(config.getRegistrySettings().httpUri, "http://[::1]:80");
        EXPECT_TRUE(config.getServiceSettings()->empty());
        EXPECT_FALSE(config.isServiceConfigurationKnown("ClampControl"));
        EXPECT_EQ(config.getServerBaseUri("ClampControl"), "/");
    }

    // A member, so the folder outlives the managers and paths that a test body makes.
    lumo_test::TempDirectory m_dir{"hollen-config"};
};

// Three ways to name no file, each with its own message: no path at all, a path ending in a slash,
// and a path where nothing exists. Lines() is compared as a whole, so an added log entry at
// another level would fail the test too. No exception may leave load().
TEST_F(ConfigurationManagerTest, PathsThatNameNoFileAreReportedAndLeaveTheDefaults) {
    ConfigurationManager none;
    none.load();
    ExpectDefaults(none);
    // The folder exists; the trailing slash is what marks this path as naming no file.
    ConfigurationManager folder(m_dir.Path() + "/");
    folder.load();
    ExpectDefaults(folder);
    ConfigurationManager missing(m_dir.Path() + "/missing.json");
    missing.load();
    ExpectDefaults(missing);
    EXPECT_THAT(Lines(), ElementsAre(LogLine{LogLevel::kError, "Config File is not given!"},
                                     LogLine{LogLevel::kError, "Config File is not a file: " + m_dir.Path() + "/"},
                                     LogLine{LogLevel::kError, "Config file does not exist: " + m_dir.Path() + "/missing.json"}));
}

// A FIFO without a writer, a directory, a device and a file past the bound
// stand where the file should be: each is refused by name at once.
TEST_F(ConfigurationManagerTest, WhatIsNoRegularFileOrTooLargeIsRefusedByNameWithoutWaitingOnIt) {
    // Only the name is chosen here. The test body makes no FIFO itself and hands the path to
    // ReturnsWithoutWaitingOnFifo below.
    const std::string fifo = m_dir.Path() + "/fifo.json";
    const std::string directory = m_dir.Path() + "/directory.json";
    const std::string large = m_dir.Path() + "/large.json";
    // Without a trailing slash this directory gets past the "is not a file" message of the test
    // above and has to be recognised by its type, hence the other reason text.
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    // Valid JSON, 2 MiB of it.
    WriteFile(large, "{\"services\": {}" + std::string(2 * 1024 * 1024, ' ') + "}");
    struct Case {
        std::string path;
        std::string reason;
    };
    // The large file holds 2 * 1024 * 1024 = 2097152 spaces and 16 other characters, 2097168 bytes
    // against a bound of 1048576. As its JSON is valid, size is the one reason left to refuse it.
    const std::vector<Case> cases = {
        {fifo, "not a regular file"},
        {directory, "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {large, "larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The log gathers entries over the whole test. Without clearing, the second case would see
        // two errors and ElementsAre with one entry would fail.
        ClearLog();
        ConfigurationManager config(c.path);
        const auto load = [&] { config.load(); };
        // Opening a FIFO for reading normally blocks until a writer appears, so a plain load()
        // could hang the whole test run. The helper turns such a wait into a failed expectation.
        if (c.path == fifo) {
            EXPECT_TRUE(lumo_test::ReturnsWithoutWaitingOnFifo(fifo, load));
        } else {
            load();
        }
        ExpectDefaults(config);
        EXPECT_THAT(Texts(LogLevel::kError), ElementsAre("Loading config file failed, error: " + c.path + ": " + c.reason));
    }
}

// An empty file and a cut-off one do not parse; the array and the number do parse but are no
// object. The four end the same way: one error, the defaults kept, no exception.
TEST_F(ConfigurationManagerTest, FilesThatAreNoJsonObjectAreReportedAndLeaveTheDefaults) {
    for (const char* text : {"", "{\"services\": ", "[1, 2]", "17"}) {
        SCOPED_TRACE(text);
        ClearLog();
        const std::string path = Write(text);
        ConfigurationManager config(path);
        config.load();
        ExpectDefaults(config);
        const auto errors = Texts(LogLevel::kError);
        // An assertion and not an expectation, because errors[0] below must exist before it is
        // read.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_THAT(errors[0], ::testing::StartsWith("Loading config file failed, error: "));
        // The path is announced before the attempt, so this entry is there even though the load
        // fails.
        EXPECT_TRUE(Logged(LogLevel::kInfo, "Found config file: " + path + " - try to load it"));
    }
}

// Of the eight entries two survive, A and G. B is negative, C has a fraction, D is a boolean, E is
// a text and F lacks "useSeparator"; such entries are skipped without ending the parse, which is
// how G after them is still read.
TEST_F(ConfigurationManagerTest, RegistrySettingsAndTheUsableServiceSettings) {
    ConfigurationManager config(Write(R"({"serviceRegistrySettings": {
        "mode": "staticBeforeDynamic", "httpUri": "http://[::1]:8080",
        "serviceSettings": [
            {"service": "A", "useSeparator": true, "watchdogTimeout": 2000},
            {"service": "A", "useSeparator": false, "watchdogTimeout": 10},
            {"service": "B", "useSeparator": false, "watchdogTimeout": -5},
            {"service": "C", "useSeparator": false, "watchdogTimeout": 2.5},
            {"service": "D", "useSeparator": false, "watchdogTimeout": true},
            {"service": "E", "useSeparator": false, "watchdogTimeout": "1000"},
            {"service": "F", "watchdogTimeout": 1000},
            {"service": "G", "useSeparator": false, "watchdogTimeout": 0}
        ]}})"));
    config.load();
    EXPECT_EQ(config.getRegistrySettings().mode, "staticBeforeDynamic");
    EXPECT_EQ(config.getRegistrySettings().httpUri, "http://[::1]:8080");
    const auto settings = config.getServiceSettings();
    ASSERT_EQ(settings->size(), 2u);
    // "A" appears twice and the first entry wins: 2000 ms with a separator stays, and the later 10
    // ms without one is ignored.
    const auto& a = settings->at("A");
    EXPECT_TRUE(a.separatorAfterResource.getValue());
    EXPECT_EQ(a.watchdogPingInterval.getValue(), std::chrono::milliseconds(2000));
    // The pong timeout is not in the file but derived as three times the ping interval: 3 * 2000 =
    // 6000 ms.
    EXPECT_EQ(a.watchdogPongTimeout.getValue(), std::chrono::milliseconds(6000));
    // A key that is absent leaves its optional unset, so a reader can tell "not configured" from
    // false.
    EXPECT_FALSE(a.logOnInfoLevel.isSet());
    // Zero is a valid interval here, unlike the negative value of B.
    EXPECT_EQ(settings->count("G"), 1u);
    // Skipped entries are not reported as errors; compare the next test, where an entry that is no
    // object is.
    EXPECT_TRUE(Texts(LogLevel::kError).empty());
}

// Entry 0 is kept, entry 1 is a text and stops the list, so B at index 2 is not taken although it
// is well formed. What lies outside the list still counts: the mode set before it and the
// "services" part both answer. The error names the entry by its index from zero.
TEST_F(ConfigurationManagerTest, AServiceSettingThatIsNoObjectEndsTheParseButKeepsTheRest) {
    ConfigurationManager config(Write(R"({"serviceRegistrySettings": {"mode": "dynamic",
        "serviceSettings": [{"service": "A", "useSeparator": true, "watchdogTimeout": 1}, "text",
                            {"service": "B", "useSeparator": true, "watchdogTimeout": 1}]},
        "services": {"ClampControl": {"serverBaseUri": "http://127.0.0.1:9"}}})"));
    config.load();
    EXPECT_EQ(config.getRegistrySettings().mode, "dynamic");
    EXPECT_EQ(config.getServiceSettings()->size(), 1u);
    EXPECT_EQ(config.getServerBaseUri("ClampControl"), "http://127.0.0.1:9");
    EXPECT_THAT(Texts(LogLevel::kError),
                ElementsAre("Loading config file failed, error: " + m_dir.Path() +
                            "/ClientConfig.json: Bad data format: serviceRegistrySettings.serviceSettings[1] is not an "
                            "object"));
}

// These lookups are lenient where the registry settings are strict: numbers, booleans and texts
// are converted, and what cannot be converted falls back to "/" or to 0 ms. The interval text
// "1500" is accepted here, while "1000" was skipped above.
TEST_F(ConfigurationManagerTest, ServiceLookupsConvertWhatTheyFindAndFallBackToDefaults) {
    ConfigurationManager config(Write(R"({"services": {
        "A": {"serverBasePathHTTP": "/base/", "separatorAfterRessource": "", "watchdogTimeout": -100},
        "B": {"serverBaseUri": 80, "watchdogTimeout": "1500", "serverBasePathHTTP": null},
        "C": {"watchdogTimeout": 2.9, "serverBaseUri": true, "separatorAfterRessource": [1]},
        "D": "not an object",
        "E": {"watchdogTimeout": "15x"}}})"));
    config.load();
    EXPECT_TRUE(config.isServiceConfigurationKnown("A"));
    // Names are compared with their case.
    EXPECT_FALSE(config.isServiceConfigurationKnown("a"));
    // The key D exists, but a service counts as known only if its entry is an object.
    EXPECT_FALSE(config.isServiceConfigurationKnown("D"));
    EXPECT_EQ(config.getServerBaseUri("A"), "/");
    EXPECT_EQ(config.getServerBasePath("A"), "/base/");
    // An empty text that is present is a value and is kept; the default "/" is for absent or
    // unusable values, such as the array of C.
    EXPECT_EQ(config.getSeparatorAfterResource("A"), "");
    // A negative interval becomes 0, and the timeout derived from it is 0 as well.
    EXPECT_EQ(config.getWatchdogPingInterval("A"), std::chrono::milliseconds(0));
    EXPECT_EQ(config.getWatchdogPongTimeout("A"), std::chrono::milliseconds(0));
    EXPECT_EQ(config.getServerBaseUri("B"), "80");
    EXPECT_EQ(config.getServerBasePath("B"), "/");
    EXPECT_EQ(config.getWatchdogPingInterval("B"), std::chrono::milliseconds(1500));
    EXPECT_EQ(config.getWatchdogPongTimeout("B"), std::chrono::milliseconds(4500));
    // The fraction is cut, not rounded: 2.9 gives 2. The timeout is taken from the cut value, 3 *
    // 2 = 6 ms, and not from 3 * 2.9.
    EXPECT_EQ(config.getWatchdogPingInterval("C"), std::chrono::milliseconds(2));
    EXPECT_EQ(config.getWatchdogPongTimeout("C"), std::chrono::milliseconds(6));
    EXPECT_EQ(config.getServerBaseUri("C"), "true");
    EXPECT_EQ(config.getSeparatorAfterResource("C"), "/");
    EXPECT_EQ(config.getServerBaseUri("D"), "/");
    // A text must be a number to its end: "15x" gives 0 and not 15.
    EXPECT_EQ(config.getWatchdogPingInterval("E"), std::chrono::milliseconds(0));
    // The record gathers the same converted values that the single lookups return, so the two ways
    // of asking must agree.
    const auto record = config.getServiceConfiguration("B");
    EXPECT_EQ(record.serviceName, "B");
    EXPECT_EQ(record.serverBaseUri, "80");
    EXPECT_EQ(record.watchdogPongTimeout, std::chrono::milliseconds(4500));
    EXPECT_FALSE(record.logOnInfoLevel);
    // Without "serviceRegistrySettings" the registry settings keep their defaults.
    EXPECT_EQ(config.getRegistrySettings().mode, "static");
}

// The origins the file sends clients to, as the service registry reads them
// through its configuration interface: the text "serverBaseUri" of each
// service entry that has one.
TEST_F(ConfigurationManagerTest, ConfiguredOriginsAreTheServiceEntriesBaseUris) {
    // Two of the five entries count. A number is left out here although getServerBaseUri would
    // convert it to text, and so are an entry without the key and one that is a bare text.
    ConfigurationManager config(Write(R"({"services": {
        "ClampControl": {"serverBaseUri": "http://head-unit.test:9000"},
        "Immobilizer": {"serverBaseUri": "http://10.0.0.2:80", "serverBasePathHTTP": "/i/"},
        "NoOrigin": {"serverBasePathHTTP": "/n/"},
        "NumberOrigin": {"serverBaseUri": 17},
        "NoObject": "http://ignored.test:1"}})"));
    config.load();
    // Called through the interface to check that the override is reached the way the registry
    // calls it. The order of the result is not promised, hence the unordered match.
    const tolm::IConfigManager& asInterface = config;
    EXPECT_THAT(asInterface.getConfiguredServerBaseUris(),
                UnorderedElementsAre("http://head-unit.test:9000", "http://10.0.0.2:80"));
    ConfigurationManager none;
    EXPECT_TRUE(none.getConfiguredServerBaseUris().empty());
}

}  // namespace
}  // namespace ornal_client_test
