/*
 * Feeds small files to the ini reader and checks its return value, the settings map and the log
 * lines. The return value is the number of lines read, or -1 on failure. What the map holds
 * beforehand matters: an empty one receives the keys of the file, while one with entries has just
 * those entries replaced. Each test works in its own temporary directory, and the capture is
 * restarted wherever a loop needs the exact log of a single round.
 */
#include "ini_file_reader/IniFileReader.h"

#include "ara/log/capture.h"
#include "lumo_logging/LUMOLogging.h"
#include "lumo_test/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace ini_file_reader {
namespace {

using ara::log::LogLevel;
using Settings = IniFileReaderIf::Settings;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using lumo_test::LogLine;

class IniFileReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        lumo_logging::LUMOLogging::InitLogging("TEST");
        std::string pattern = (std::filesystem::temp_directory_path() / "ini-test-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable string, and the name
        // that was really created is known only afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        mDir = pattern;
        // Started last, so that the lines a test sees begin after the log has been set up.
        ara::log::capture::Start();
    }
    void TearDown() override {
        ara::log::capture::Stop();
        std::filesystem::remove_all(mDir);
    }

    std::string Write(const std::string& content) {
        // The running number gives each call its own file, so several cases of one test do not
        // overwrite each other.
        const std::string path = (mDir / ("file" + std::to_string(mFiles++) + ".ini")).string();
        // Binary mode keeps carriage returns and line feeds as given. The stream is a temporary
        // that closes at the end of the statement, so the content is on file before the path is
        // returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    static std::vector<LogLine> Logged() {
        std::vector<LogLine> lines;
        for (const auto& line : ara::log::capture::Snapshot()) {
            lines.push_back({line.level, line.text});
        }
        return lines;
    }

    std::filesystem::path mDir;
    int mFiles = 0;
    // One reader serves all reads of a test, so anything it wrongly kept from one file would show
    // in the next.
    IniFileReader mReader;
};

const std::string kExample =
    "# ports of the web interface\n"
    "[server]\n"
    "port = 29 777\n"
    "name=a=b\n";

TEST_F(IniFileReaderTest, EmptyMapReceivesEveryKeyWithBlanksRemoved) {
    const std::string path = Write(kExample);
    auto settings = std::make_shared<Settings>();
    // The comment and the section line count too: four lines, two settings. "29 777" loses its
    // inner blank, and "a=b" shows that the line is split at its first equals sign.
    EXPECT_EQ(mReader.ReadIniFile(path, settings), 4);
    EXPECT_THAT(*settings, UnorderedElementsAre(Pair("port", "29777"), Pair("name", "a=b")));
    EXPECT_THAT(Logged(), ElementsAre(LogLine{LogLevel::kDebug,
                                              "IniFileReader: Settings read from file " + path}));
}

TEST_F(IniFileReaderTest, MapOfDefaultsGetsOnlyItsOwnKeysReplaced) {
    const std::string path = Write(kExample);
    auto settings = std::make_shared<Settings>(Settings{{"port", "1"}, {"absent", "default"}});
    EXPECT_EQ(mReader.ReadIniFile(path, settings), 4);
    // "name" is in the file but not among the defaults, so it is left out; "absent" is not in the
    // file and keeps its default.
    EXPECT_THAT(*settings, UnorderedElementsAre(Pair("port", "29777"), Pair("absent", "default")));
}

TEST_F(IniFileReaderTest, LinesAreSplitAsWritten) {
    // Each case gives the content, the whitespace switch, the expected line count and the expected
    // map. Blank and comment lines raise the count but add no setting: a blank line, a line of
    // blanks and "k = v" make 3 lines and one key.
    struct Case {
        const char* name;
        std::string content;
        bool removeWhitespace;
        std::int64_t lines;
        Settings expected;
    };
    // With blanks removed, the carriage return of a CRLF ending goes as well. With blanks kept, "k
    // = v w" and its CRLF give the key "k " and the value " v w\r", and a comment sign after a
    // blank no longer starts a comment.
    const std::vector<Case> cases = {
        {"first of duplicate keys wins", "a=1\na=2\n", true, 2, {{"a", "1"}}},
        {"line without equals sign", "flag\n", true, 1, {{"flag", "flag"}}},
        {"empty key and empty value", "=v\nk=\n", true, 2, {{"", "v"}, {"k", ""}}},
        {"blank lines and CRLF endings", "\n  \t\r\nk = v\r\n", true, 3, {{"k", "v"}}},
        {"last line without line feed counts", "a=1\nb=2", true, 2, {{"a", "1"}, {"b", "2"}}},
        {"indented comment is a comment once blanks go", "  # c=d\n  [s]\n", true, 2, {}},
        {"indented comment is a key when blanks stay",
         " # c\n",
         false,
         1,
         {{" # c", " # c"}}},
        {"values keep blanks and carriage return", "k = v w\r\n", false, 1, {{"k ", " v w\r"}}},
        {"DEL (127) is still ASCII", "k=\x7f\n", true, 1, {{"k", "\x7f"}}},
        {"empty file", "", true, 0, {}},
    };
    for (const auto& c : cases) {
        auto settings = std::make_shared<Settings>();
        EXPECT_EQ(mReader.ReadIniFile(Write(c.content), settings, c.removeWhitespace), c.lines)
            << c.name;
        EXPECT_THAT(*settings, UnorderedElementsAreArray(c.expected)) << c.name;
    }
}

TEST_F(IniFileReaderTest, EmptyFileLeavesDefaultsAsTheyWere) {
    auto settings = std::make_shared<Settings>(Settings{{"port", "1"}});
    // Zero is a success with nothing read and must stay distinct from -1.
    EXPECT_EQ(mReader.ReadIniFile(Write(""), settings), 0);
    EXPECT_THAT(*settings, UnorderedElementsAre(Pair("port", "1")));
}

TEST_F(IniFileReaderTest, MissingFileFailsWithTheSystemsReason) {
    const std::string path = (mDir / "missing.ini").string();
    auto settings = std::make_shared<Settings>(Settings{{"port", "1"}});
    EXPECT_EQ(mReader.ReadIniFile(path, settings), -1);
    EXPECT_THAT(*settings, UnorderedElementsAre(Pair("port", "1")));
    // A file that cannot be opened logs one line with the system's reason, whereas a malformed
    // line logs two: the reason and then the path.
    EXPECT_THAT(Logged(),
                ElementsAre(LogLine{LogLevel::kError, "IniFileReader: Reading file " + path +
                                                          " failed: No such file or directory"}));
}

TEST_F(IniFileReaderTest, MalformedLineStopsTheParse) {
    const std::string tooLong = "Incorrect format. Line too long.";
    const std::string nonAscii = "Incorrect format. Non-ASCII character in file.";
    struct Case {
        const char* name;
        std::string badLine;
        std::string reason;  // empty: the line is accepted
    };
    // The limit is 2000 characters, key and equals sign included: "k=" plus 1998 is accepted, "k="
    // plus 1999 is refused. It applies to the line as written, since 2001 blanks are refused
    // although nothing would be left of them. The ASCII check covers comments too.
    const std::vector<Case> cases = {
        {"2000 characters", "k=" + std::string(1998, 'v'), ""},
        {"2001 characters", "k=" + std::string(1999, 'v'), tooLong},
        {"2001 characters of blanks", std::string(2001, ' '), tooLong},
        {"byte above 127 in a value", "k=caf\xc3\xa9", nonAscii},
        {"byte above 127 in a comment", "# \x80", nonAscii},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The line under test stands between two good ones, so the maps show whether the parse got
        // past it.
        const std::string path = Write("before=1\n" + c.badLine + "\nafter=2\n");
        ara::log::capture::Start();

        auto fresh = std::make_shared<Settings>();
        const std::int64_t freshResult = mReader.ReadIniFile(path, fresh);
        // Both keys start at "0", a value the file does not use, so a replacement from either side
        // of the bad line would be seen.
        auto defaults = std::make_shared<Settings>(Settings{{"before", "0"}, {"after", "0"}});
        const std::int64_t defaultsResult = mReader.ReadIniFile(path, defaults);

        if (c.reason.empty()) {
            // The accepted line counts like the others: before, the long one and after make three.
            EXPECT_EQ(freshResult, 3);
            EXPECT_EQ(fresh->count("after"), 1u);
            EXPECT_THAT(*defaults, UnorderedElementsAre(Pair("before", "1"), Pair("after", "2")));
            continue;
        }
        EXPECT_EQ(freshResult, -1);
        EXPECT_EQ(defaultsResult, -1);
        // What an empty map had received stays; defaults see nothing of the file.
        EXPECT_THAT(*fresh, UnorderedElementsAre(Pair("before", "1")));
        EXPECT_THAT(*defaults, UnorderedElementsAre(Pair("before", "0"), Pair("after", "0")));
        const LogLine reason{LogLevel::kError, "IniFileReader: " + c.reason};
        const LogLine failed{LogLevel::kError, "IniFileReader: Error reading file " + path};
        // Two reads of the same file, each logging the reason first and the path second. The
        // capture restarted for this case keeps out the lines of earlier ones.
        EXPECT_THAT(Logged(), ElementsAre(reason, failed, reason, failed));
    }
}

// Bytes this process has taken with read calls so far.
std::size_t BytesRead() {
    std::ifstream io("/proc/self/io");
    std::string name;
    std::size_t value = 0;
    while (io >> name >> value) {
        // This counter covers bytes returned by read calls whether they came from disk or from the
        // cache, so a file written a moment ago counts in full.
        if (name == "rchar:") {
            return value;
        }
    }
    return 0;
}

// A line that never ends is refused once it is one character too long: the
// reader takes no more of the file than that.
TEST_F(IniFileReaderTest, AnEndlessLineIsRefusedWithoutReadingTheRest) {
    const std::string path = (mDir / "endless.ini").string();
    {
        std::ofstream out(path, std::ios::binary);
        // Sixteen blocks of 1 MiB without a single line feed. The enclosing block closes the
        // stream, so the whole file is written before the reader opens it.
        const std::string block(1024 * 1024, 'k');
        for (int i = 0; i < 16; ++i) {
            out << block;
        }
    }
    auto settings = std::make_shared<Settings>();
    // Taken right before the read, so that little else adds to the difference. The counter does
    // not go down, so the unsigned subtraction cannot wrap.
    const std::size_t before = BytesRead();
    EXPECT_EQ(mReader.ReadIniFile(path, settings), -1);
    // A block or two beyond the line, not the 16 MiB of the file.
    EXPECT_LT(BytesRead() - before, 1024u * 1024u);
    EXPECT_THAT(Logged(), ElementsAre(LogLine{LogLevel::kError, "IniFileReader: Incorrect format. Line too long."},
                                      LogLine{LogLevel::kError, "IniFileReader: Error reading file " + path}));
}

// A FIFO without a writer, a directory and a device stand where the file
// should be: each is refused by name at once, and defaults stay as they were.
TEST_F(IniFileReaderTest, WhatIsNoRegularFileIsRefusedByNameWithoutWaitingOnIt) {
    const std::string fifo = (mDir / "fifo.ini").string();
    const std::string directory = (mDir / "directory.ini").string();
    // Made once for both rounds, since only the FIFO is removed in between.
    std::filesystem::create_directory(directory);
    for (const bool withDefaults : {false, true}) {
        for (const std::string& path : {fifo, directory, std::string("/dev/zero")}) {
            SCOPED_TRACE(path + (withDefaults ? " with defaults" : ""));
            ara::log::capture::Start();
            const Settings initial = withDefaults ? Settings{{"port", "1"}} : Settings{};
            auto settings = std::make_shared<Settings>(initial);
            // Starts at 0, so a read that never ran is not mistaken for the expected -1.
            std::int64_t result = 0;
            // Wrapped in a function so that the FIFO helper can run the same read that the other
            // paths call directly.
            const auto read = [&] { result = mReader.ReadIniFile(path, settings); };
            if (path == fifo) {
                EXPECT_TRUE(lumo_test::ReturnsWithoutWaitingOnFifo(fifo, read));
                // Frees the name for the second round, the one with defaults, which uses the same
                // path again.
                std::filesystem::remove(fifo);
            } else {
                read();
            }
            EXPECT_EQ(result, -1);
            EXPECT_EQ(*settings, initial);
            // The reason names the kind of file. Had the reader started on the endless /dev/zero,
            // a complaint about its content would stand here instead.
            EXPECT_THAT(Logged(), ElementsAre(LogLine{LogLevel::kError, "IniFileReader: Reading file " + path +
                                                                            " failed: not a regular file"}));
        }
    }
}

}  // namespace
}  // namespace ini_file_reader
