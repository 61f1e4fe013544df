/*
 * Checks how the configuration manager loads its settings: which path it asks for, which values it
 * takes, and which defaults and log lines it leaves when a key is missing or bad. A redirecting
 * reader stands between the manager and the real INI reader, so each test supplies its own file
 * while the manager still asks for its fixed path. The fixture writes the lines, builds a new
 * reader and manager, and loads; the tests then compare the getters and the captured log. Two keys
 * are required, and fourteen optional ones each warn when their default is used.
 */
#include "sarvind/SVNDConfigurationManager.h"

#include "ini_file_reader/IniFileReader.h"
#include "support/CoreTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sarvind {
namespace {

using ara::log::LogLevel;
using sarvind_test::LogLine;

// Reads a test's file wherever the manager asks, and remembers where it asked.
class RedirectingReader : public ini_file_reader::IniFileReaderIf {
public:
    // The given file is read on every request, whatever path is asked for.
    explicit RedirectingReader(std::string file) : mFile(std::move(file)) {}
    std::int64_t ReadIniFile(std::string path, std::shared_ptr<Settings> settings) override {
        mRequestedPath = path;
        return mReader.ReadIniFile(mFile, settings);
    }
    // Both overloads redirect, so the test does not depend on which one the manager calls.
    std::int64_t ReadIniFile(std::string path, std::shared_ptr<Settings> settings, bool removeWhitespace) override {
        mRequestedPath = path;
        return mReader.ReadIniFile(mFile, settings, removeWhitespace);
    }
    std::string mRequestedPath;

private:
    std::string mFile;
    ini_file_reader::IniFileReader mReader;
};

const std::string kPrefix = "SVNDConfigurationManager: ";

// The expected texts are built in full, so a change of wording in the manager has to be repeated
// here.
std::string NotFound(const std::string& key, const std::string& value) {
    return kPrefix + "Configuration parameter \"" + key + "\" not found from INI file. Using default: " + value;
}

// The path the manager asks for. Its warnings name this one and not the temporary file that is
// really read.
const std::string kFile = "/var/run/lumo/config/sarvind/sarvind.ini";

std::string OutOfRange(const std::string& key, const std::string& text, const std::string& value) {
    return kPrefix + "Configuration parameter \"" + key + "\" of " + kFile + " out of range: " + text +
           ". Using default: " + value;
}

std::string NotANumber(const std::string& key, const std::string& text, const std::string& value) {
    return kPrefix + "Configuration parameter \"" + key + "\" of " + kFile + " is not a number: " + text +
           ". Using default: " + value;
}

// Each Load replaces the reader and the manager, so no value from an earlier load can reach the
// next check. The log is not reset by it: a test that loads several times calls ClearLog itself.
class SVNDConfigurationManagerTest : public sarvind_test::LoggedTest {
protected:
    // Writes the lines as the file and loads it into a fresh manager.
    bool Load(const std::vector<std::string>& lines) {
        std::ofstream out(mFile, std::ios::trunc);
        for (const auto& line : lines) {
            out << line << "\n";
        }
        // Closing flushes the lines; the reader opens the file by name and could otherwise find it
        // incomplete.
        out.close();
        mReader = std::make_shared<RedirectingReader>(mFile);
        mManager = std::make_shared<SVNDConfigurationManager>(mReader);
        return mManager->LoadConfiguration();
    }

    std::vector<std::string> Warnings() { return Texts(LogLevel::kWarn); }

    // Declared before mFile, whose initializer uses its path; members are initialized in the order
    // of declaration.
    lumo_test::TempDirectory mTemp{"sarvind-config"};
    std::string mFile = mTemp.Path() + "/sarvind.ini";
    std::shared_ptr<RedirectingReader> mReader;
    std::shared_ptr<SVNDConfigurationManager> mManager;
};

// The two keys without which a load fails. Tests for optional keys start from these lines and add
// their own.
const std::vector<std::string> kRequired = {"backend-socks-oid=OID_SOCKS", "connection-state-tid=TID_STATE"};

TEST_F(SVNDConfigurationManagerTest, FileWithOnlyTheRequiredKeysLoadsWithEveryDefaultNamed) {
    ASSERT_TRUE(Load(kRequired));
    EXPECT_EQ(mReader->mRequestedPath, "/var/run/lumo/config/sarvind/sarvind.ini");
    EXPECT_TRUE(Logged(LogLevel::kInfo,
                       kPrefix + "Reading configuration file from /var/run/lumo/config/sarvind/sarvind.ini"));
    // The whole list is compared, so this also fixes the order in which the keys are evaluated and
    // shows that nothing else warns.
    const std::vector<std::string> expected = {
        NotFound("sarvind-listen-port", "29777"),
        NotFound("factory-reset-listen-port", "29777"),
        NotFound("refresh-tokenmgmt-listen-port", "29777"),
        NotFound("backend-error-retries", "3"),
        NotFound("backend-error-retry-delay", "3000"),
        NotFound("token-expiry-horizon", "300"),
        NotFound("token-expiry-check-period", "120"),
        NotFound("svnd-zeph-prefix", "SVND_ZEPH."),
        NotFound("delete-request-limit", "3"),
        NotFound("veskar-online-fqn", "jvm.0107"),
        NotFound("sec-storage-retry-count", "5"),
        NotFound("sec-storage-retry-delay", "100"),
        NotFound("sec-storage-slot-count", "64"),
        NotFound("health-status-timeout", "0"),
    };
    EXPECT_EQ(Warnings(), expected);
    EXPECT_EQ(mManager->GetBackendSocksOid(), "OID_SOCKS");
    EXPECT_EQ(mManager->GetConnectionStateTid(), "TID_STATE");
    EXPECT_EQ(mManager->GetSarvindPort(), 29777);
    EXPECT_EQ(mManager->GetFactoryResetPort(), 29777);
    EXPECT_EQ(mManager->GetRefreshTokenMgmtPort(), 29777);
    EXPECT_EQ(mManager->GetBackendErrorRetryCount(), 3);
    EXPECT_EQ(mManager->GetBackendErrorRetryDelay(), 3000);
    EXPECT_EQ(mManager->GetTokenExpiryHorizon(), 300);
    EXPECT_EQ(mManager->GetTokenExpiryCheckPeriod(), 120);
    EXPECT_EQ(mManager->GetSvndZephPrefix(), "SVND_ZEPH.");
    EXPECT_EQ(mManager->GetDeleteRequestLimit(), 3);
    EXPECT_EQ(mManager->GetVeskarOnlineFqn(), "jvm.0107");
    EXPECT_EQ(mManager->GetSecStorageRetryCount(), 5);
    EXPECT_EQ(mManager->GetSecStorageRetryDelay(), 100);
    EXPECT_EQ(mManager->GetSecStorageSlotCount(), 64);
    EXPECT_EQ(mManager->GetHealthStatusTimeout(), 0);
    // This switch has no entry among the warnings above; the test changes it through its setter.
    EXPECT_FALSE(mManager->GetSkipFqnCheck());
    mManager->SetSkipFqnCheck(true);
    EXPECT_TRUE(mManager->GetSkipFqnCheck());
}

// Every numeric key: a value taken, and the texts that leave the default in
// force with the warning that names the file, the key and what is wrong. A
// port of 0 and a storage without slots or attempts are out of range.
TEST_F(SVNDConfigurationManagerTest, NumericKeysTakeValidValuesAndWarnOnBadOrOutOfRangeOnes) {
    using Getter = std::function<unsigned(const SVNDConfigurationManager&)>;
    // One numeric key with its default and the inclusive range that the manager accepts. The
    // getter widens 8-bit and 16-bit values to unsigned, so one loop can compare them all.
    struct Key {
        std::string name;
        unsigned defaultValue;
        unsigned min;
        unsigned max;
        Getter get;
    };
    const std::vector<Key> keys = {
        {"sarvind-listen-port", 29777, 1, 65535, [](const auto& m) { return m.GetSarvindPort(); }},
        {"factory-reset-listen-port", 29777, 1, 65535, [](const auto& m) { return m.GetFactoryResetPort(); }},
        {"refresh-tokenmgmt-listen-port", 29777, 1, 65535, [](const auto& m) { return m.GetRefreshTokenMgmtPort(); }},
        {"backend-error-retries", 3, 0, 255, [](const auto& m) { return m.GetBackendErrorRetryCount(); }},
        {"backend-error-retry-delay", 3000, 0, 65535, [](const auto& m) { return m.GetBackendErrorRetryDelay(); }},
        {"token-expiry-horizon", 300, 0, 65535, [](const auto& m) { return m.GetTokenExpiryHorizon(); }},
        {"token-expiry-check-period", 120, 0, 65535, [](const auto& m) { return m.GetTokenExpiryCheckPeriod(); }},
        {"delete-request-limit", 3, 0, 255, [](const auto& m) { return m.GetDeleteRequestLimit(); }},
        {"sec-storage-retry-count", 5, 1, 255, [](const auto& m) { return m.GetSecStorageRetryCount(); }},
        {"sec-storage-retry-delay", 100, 0, 65535, [](const auto& m) { return m.GetSecStorageRetryDelay(); }},
        {"sec-storage-slot-count", 64, 1, 255, [](const auto& m) { return m.GetSecStorageSlotCount(); }},
        {"health-status-timeout", 0, 0, 65535, [](const auto& m) { return m.GetHealthStatusTimeout(); }},
    };
    // The last three keep the default and differ only in the warning they cause.
    enum class Outcome { kTaken, kNotFound, kNotANumber, kOutOfRange };
    // Text and outcome are functions of the key, because some depend on its range: "0" is taken
    // for a retry delay but is out of range for a port, and the largest value is 255 or 65535.
    struct Value {
        std::function<std::string(const Key&)> text;
        std::function<Outcome(const Key&)> outcome;
    };
    const auto always = [](Outcome outcome) { return [outcome](const Key&) { return outcome; }; };
    // "-1" is a number below the range, while "-" has no digits and is none. One above the maximum
    // means 256 or 65536; 70000 is over every maximum in the table, and the last text does not
    // even fit 64 bits. An empty value counts as a missing key.
    const std::vector<Value> values = {
        {[](const Key&) { return "7"; }, always(Outcome::kTaken)},
        {[](const Key&) { return "0"; },
         [](const Key& k) { return k.min == 0 ? Outcome::kTaken : Outcome::kOutOfRange; }},
        {[](const Key& k) { return std::to_string(k.max); }, always(Outcome::kTaken)},
        {[](const Key&) { return "+9"; }, always(Outcome::kTaken)},
        // A number with trailing text is no number.
        {[](const Key&) { return "12abc"; }, always(Outcome::kNotANumber)},
        {[](const Key&) { return "abc"; }, always(Outcome::kNotANumber)},
        {[](const Key&) { return "-"; }, always(Outcome::kNotANumber)},
        {[](const Key&) { return ""; }, always(Outcome::kNotFound)},
        {[](const Key& k) { return std::to_string(k.max + 1); }, always(Outcome::kOutOfRange)},
        {[](const Key&) { return "70000"; }, always(Outcome::kOutOfRange)},
        {[](const Key&) { return "-1"; }, always(Outcome::kOutOfRange)},
        {[](const Key&) { return "99999999999999999999"; }, always(Outcome::kOutOfRange)},
    };
    // Twelve keys with twelve texts give 144 loads, and the trace names the pair that failed.
    for (const Key& key : keys) {
        for (const Value& value : values) {
            const std::string text = value.text(key);
            const Outcome outcome = value.outcome(key);
            SCOPED_TRACE(key.name + "=" + text);
            // The warnings are counted per load, so those of the previous pair have to go first.
            ClearLog();
            std::vector<std::string> lines = kRequired;
            lines.push_back(key.name + "=" + text);
            // A bad number does not fail the load; it only leaves the default in force.
            ASSERT_TRUE(Load(lines));
            // The text is converted only when it should be taken: std::stoul throws on "abc" and
            // would read "12abc" as 12. For "+9" it gives 9, as expected of the manager.
            const unsigned expected = outcome == Outcome::kTaken ? static_cast<unsigned>(std::stoul(text))
                                                                 : key.defaultValue;
            EXPECT_EQ(key.get(*mManager), expected);
            const std::string defaultText = std::to_string(key.defaultValue);
            // Each of the three warnings must appear exactly when its outcome is expected. The
            // value alone would not show it: health-status-timeout reads 0 both when "0" is taken
            // and when the default applies.
            EXPECT_EQ(Logged(LogLevel::kWarn, NotFound(key.name, defaultText)), outcome == Outcome::kNotFound);
            EXPECT_EQ(Logged(LogLevel::kWarn, NotANumber(key.name, text, defaultText)),
                      outcome == Outcome::kNotANumber);
            EXPECT_EQ(Logged(LogLevel::kWarn, OutOfRange(key.name, text, defaultText)),
                      outcome == Outcome::kOutOfRange);
            // Every other optional key warns once about its default.
            EXPECT_EQ(Warnings().size(), outcome == Outcome::kTaken ? 13U : 14U);
        }
    }
}

// Covers the two optional keys that hold text and so are not in the numeric table.
TEST_F(SVNDConfigurationManagerTest, TextKeysReplaceTheirDefaults) {
    std::vector<std::string> lines = kRequired;
    lines.push_back("svnd-zeph-prefix=PFX.");
    lines.push_back("veskar-online-fqn=abc.1234");
    ASSERT_TRUE(Load(lines));
    EXPECT_EQ(mManager->GetSvndZephPrefix(), "PFX.");
    EXPECT_EQ(mManager->GetVeskarOnlineFqn(), "abc.1234");
    // Fourteen optional keys less the two that are set.
    EXPECT_EQ(Warnings().size(), 12U);
}

// Loading stops at the first required key that is missing, so the values left behind show the
// order of evaluation.
TEST_F(SVNDConfigurationManagerTest, MissingRequiredKeyFailsAndLeavesTheLaterKeysAtTheirDefaults) {
    struct Case {
        std::vector<std::string> lines;
        std::string missing;
        std::uint16_t expectedHorizon;
        std::uint16_t expectedPort;
    };
    // Without backend-socks-oid the port 1234 is already taken but the horizon stays at 300
    // instead of 900. Without connection-state-tid the horizon 900 is taken, while the slot count
    // given as 8 stays at 64. The last case shows that a required key with an empty value counts
    // as missing.
    const std::vector<Case> cases = {
        {{"connection-state-tid=T", "token-expiry-horizon=900", "sarvind-listen-port=1234"}, "backend-socks-oid", 300, 1234},
        {{"backend-socks-oid=O", "token-expiry-horizon=900", "sec-storage-slot-count=8"}, "connection-state-tid", 900, 29777},
        {{"backend-socks-oid=", "connection-state-tid=T"}, "backend-socks-oid", 300, 29777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        ClearLog();
        EXPECT_FALSE(Load(c.lines));
        EXPECT_TRUE(Logged(LogLevel::kError,
                           kPrefix + "Required configuration parameter \"" + c.missing + "\" not found from INI file."));
        EXPECT_EQ(mManager->GetTokenExpiryHorizon(), c.expectedHorizon);
        // Keys evaluated before the missing one are taken, later ones not.
        EXPECT_EQ(mManager->GetSarvindPort(), c.expectedPort);
        EXPECT_EQ(mManager->GetSecStorageSlotCount(), 64);
    }
}

TEST_F(SVNDConfigurationManagerTest, UnreadableFileFailsWithEveryDefaultInForce) {
    // The result is not checked, because this test never calls Load and the file need not exist.
    unlink(mFile.c_str());
    mReader = std::make_shared<RedirectingReader>(mFile);
    mManager = std::make_shared<SVNDConfigurationManager>(mReader);
    EXPECT_FALSE(mManager->LoadConfiguration());
    EXPECT_TRUE(Logged(LogLevel::kError, kPrefix + "Error reading ini file"));
    EXPECT_EQ(mManager->GetSarvindPort(), 29777);
    EXPECT_EQ(mManager->GetBackendSocksOid(), "");
}

// A FIFO without a writer, a directory or a device in the file's place
// fails the load at once, and the reader's error names the file.
TEST_F(SVNDConfigurationManagerTest, WhatIsNoRegularFileFailsTheLoadByNameWithoutWaitingOnIt) {
    const std::string fifo = mTemp.Path() + "/fifo.ini";
    const std::string directory = mTemp.Path() + "/directory.ini";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    // Three kinds of path that exist or can be opened but are no regular files; reading /dev/zero
    // to its end would never finish.
    for (const std::string& path : {fifo, directory, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        ClearLog();
        mReader = std::make_shared<RedirectingReader>(path);
        mManager = std::make_shared<SVNDConfigurationManager>(mReader);
        // Starts as true so that the check below fails if the load never ran.
        bool loaded = true;
        const auto load = [&] { loaded = mManager->LoadConfiguration(); };
        // Opening a FIFO for reading normally blocks until a writer appears, so this load runs
        // under a helper that reports whether it returned.
        if (path == fifo) {
            EXPECT_TRUE(lumo_test::ReturnsWithoutWaitingOnFifo(fifo, load));
        } else {
            load();
        }
        EXPECT_FALSE(loaded);
        // This line comes from the inner reader and so names the redirected path, unlike the
        // manager's own messages.
        EXPECT_TRUE(Logged(LogLevel::kError, "IniFileReader: Reading file " + path + " failed: not a regular file"));
        EXPECT_TRUE(Logged(LogLevel::kError, kPrefix + "Error reading ini file"));
        EXPECT_EQ(mManager->GetSecStorageSlotCount(), 64);
    }
}

// The port after the section header must still be found, and the commented line must not set it to
// 1. The unknown key must not be mentioned in the log at all.
TEST_F(SVNDConfigurationManagerTest, OtherKeysOfTheFileAreIgnored) {
    std::vector<std::string> lines = kRequired;
    lines.push_back("[section]");
    lines.push_back("# sarvind-listen-port=1");
    lines.push_back("unknown-key=5");
    lines.push_back("sarvind-listen-port=8080");
    ASSERT_TRUE(Load(lines));
    EXPECT_EQ(mManager->GetSarvindPort(), 8080);
    EXPECT_EQ(CountContaining("unknown-key"), 0);
}

// Calls the conversions directly, so no reader is needed. A refused text has to leave the target
// as it was: cut to the member's width, 70000 would become 4464 and 300 would become 44.
TEST_F(SVNDConfigurationManagerTest, ConversionHelpersRefuseWhatTheMemberCannotHold) {
    SVNDConfigurationManager manager(nullptr);
    std::uint16_t wide = 5;
    std::uint8_t narrow = 5;
    EXPECT_TRUE(manager.SetUint16Value("65535", wide));
    EXPECT_EQ(wide, 65535);
    EXPECT_FALSE(manager.SetUint16Value("70000", wide));
    // Here the return value is what counts, since -1 cut to 16 bits would be 65535, the value
    // already held.
    EXPECT_FALSE(manager.SetUint16Value("-1", wide));
    EXPECT_EQ(wide, 65535);
    EXPECT_TRUE(manager.SetUint8Value("255", narrow));
    EXPECT_FALSE(manager.SetUint8Value("300", narrow));
    EXPECT_FALSE(manager.SetUint8Value("x", narrow));
    EXPECT_FALSE(manager.SetUint8Value("12x", narrow));
    EXPECT_EQ(narrow, 255);
}

// A null reader must end in the same error as an unreadable file, not in a crash.
TEST_F(SVNDConfigurationManagerTest, WithoutAReaderLoadingFails) {
    SVNDConfigurationManager manager(nullptr);
    EXPECT_FALSE(manager.LoadConfiguration());
    EXPECT_TRUE(Logged(LogLevel::kError, kPrefix + "Error reading ini file"));
}

}  // namespace
}  // namespace sarvind
