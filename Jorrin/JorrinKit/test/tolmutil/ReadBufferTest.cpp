// The receive buffer that turns a WebSocket byte stream into JSON objects:
// whole frames, several objects per frame, objects split across frames,
// garbage, the attempt counter, and a stream whose frames keep ending inside
// an object, which must lose nothing and keep the block from filling up.

#include "CapturingLogger.h"

#include "tolmutil/LoggerFactory.h"
#include "tolmutil/ReadBuffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports sanitizers through __has_feature. The test for the macro itself stands in an outer
// #if because a compiler without it could not parse the inner condition.
#define LUMO_UNDER_SANITIZER 1
#endif
#endif

namespace tolmutil {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Objects = std::vector<std::shared_ptr<JsonObject>>;

// Writes a frame at the head as the receive loop does and parses; returns
// the "n" of each object delivered (its whole text when it has none).
std::vector<std::string> feed(ReadBuffer& buffer, const std::string& frame) {
    // read() may store less than it is given, so the count is checked; a cut frame would otherwise
    // look like a parsing fault.
    const std::uint64_t stored = buffer.read(frame.data(), frame.size());
    EXPECT_EQ(stored, frame.size()) << "the frame did not fit";
    Objects objects;
    buffer.parseJsonObjects(objects);
    std::vector<std::string> names;
    for (const auto& object : objects) {
        if (object->has("n")) {
            names.push_back(object->getString("n"));
        } else {
            std::ostringstream text;
            object->stringify(text);
            names.push_back(text.str());
        }
    }
    return names;
}

TEST(ReadBuffer, OneCompleteObjectIsDeliveredAndTheBufferEmptied) {
    ReadBuffer buffer(1024);
    EXPECT_THAT(feed(buffer, R"({"n":"a","v":[1,2]})"), ElementsAre("a"));
    EXPECT_TRUE(buffer.isEmpty());
    // The full 1024 bytes are free again, so delivered bytes do not go on taking up space.
    EXPECT_EQ(buffer.getRemainingBytes(), 1024u);
}

TEST(ReadBuffer, AnArrayDeliversItsObjectsAndSkipsTheRest) {
    ReadBuffer buffer(1024);
    // The number, the string and the null are passed over without hiding the object that stands
    // between them.
    EXPECT_THAT(feed(buffer, R"([{"n":"a"}, 7, {"n":"b"}, "x", null])"), ElementsAre("a", "b"));
    EXPECT_TRUE(buffer.isEmpty());
    // A lone scalar is consumed with a warning and delivers nothing.
    EXPECT_THAT(feed(buffer, "42"), IsEmpty());
    EXPECT_TRUE(buffer.isEmpty());
}

TEST(ReadBuffer, FramesAndObjectsInAnyCombination) {
    struct Case {
        const char* what;
        std::vector<std::string> frames;
        // Entry i lists what the call for frames[i] must deliver; an empty list means that the
        // bytes are held for a later frame.
        std::vector<std::vector<std::string>> delivered;  // per frame
        bool emptyAfter;
    };
    // Objects are split at the bytes "}\n{". With a space after the line feed there is no such
    // match, so that text stays in the buffer. The split does not look at quotes: a string holding
    // "x}\n{y" is cut there, giving {"n":"a","s":"x} and {y"}, neither of which parses, and only
    // "b" is delivered.
    const std::vector<Case> cases = {
        {"two objects with a separator", {"{\"n\":\"a\"}\n{\"n\":\"b\"}"}, {{"a", "b"}}, true},
        {"three objects, the last one split",
         {"{\"n\":\"a\"}\n{\"n\":\"b\"}\n{\"n\":", "\"c\"}"},
         {{"a", "b"}, {"c"}},
         true},
        {"one object in three frames", {"{\"n\"", ":\"a\",\"x\":", "1}"}, {{}, {}, {"a"}}, true},
        {"a separator inside a string drops the cut pieces",
         {"{\"n\":\"a\",\"s\":\"x}\n{y\"}\n{\"n\":\"b\"}"},
         {{"b"}},
         true},
        {"objects without the separator stay", {"{\"n\":\"a\"}\n {\"n\":\"b\"}"}, {{}}, false},
        {"white space after the last object", {"{\"n\":\"a\"}\n{\"n\":\"b\"}\n"}, {{"a", "b"}}, true},
        {"a broken piece between two good ones",
         {"{\"n\":\"a\"}\n{broken}\n{\"n\":\"c\"}"},
         {{"a", "c"}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReadBuffer buffer(4096);
        for (size_t i = 0; i < c.frames.size(); ++i) {
            // The buffer is kept across the frames of a case, so a piece left by one frame is
            // completed by the next.
            EXPECT_EQ(feed(buffer, c.frames[i]), c.delivered[i]) << "frame " << i;
        }
        EXPECT_EQ(buffer.isEmpty(), c.emptyAfter);
    }
}

TEST(ReadBuffer, DataThatNeverParsesIsDroppedAfterFiveCallsInARow) {
    ReadBuffer buffer(1024);
    // The frames pile up as {"n":{"n": and so on, which is never complete. Four failed calls keep
    // the bytes in case the rest is still to come.
    for (int call = 1; call <= 4; ++call) {
        EXPECT_THAT(feed(buffer, "{\"n\":"), IsEmpty());
        EXPECT_FALSE(buffer.isEmpty()) << "call " << call;
    }
    // The fifth call in a row without an object empties the buffer, including the bytes that have
    // just arrived.
    EXPECT_THAT(feed(buffer, "garbage"), IsEmpty());
    EXPECT_TRUE(buffer.isEmpty());
    // Counted afresh after the drop.
    EXPECT_THAT(feed(buffer, R"({"n":"fresh"})"), ElementsAre("fresh"));
}

TEST(ReadBuffer, FramesThatKeepEndingInsideAnObjectLoseNothingAndKeepTheBlockSmall) {
    // Every frame completes the previous object, holds one whole object and
    // starts the next: objects come out of every call, so the attempts are
    // never used up, and the delivered bytes leave the block.
    ReadBuffer buffer(256);
    std::vector<std::string> all;
    EXPECT_THAT(feed(buffer, "{\"n\":\"0\"}\n{\"n\":"), ElementsAre("0"));
    for (int i = 1; i < 200; ++i) {
        // For i = 1 the held {"n": is completed by "1"}, then {"n":"2"} follows whole and a new
        // {"n": is left over. Frames are 20 to 24 bytes long, so if delivered bytes stayed, the
        // 256-byte block would overflow within 13 frames.
        const std::string frame = "\"" + std::to_string(2 * i - 1) + "\"}\n{\"n\":\"" + std::to_string(2 * i) +
                                  "\"}\n{\"n\":";
        const auto names = feed(buffer, frame);
        EXPECT_THAT(names, ElementsAre(std::to_string(2 * i - 1), std::to_string(2 * i))) << "frame " << i;
        all.insert(all.end(), names.begin(), names.end());
        // What remains is the 5 bytes of {"n":, whatever the number of frames so far.
        ASSERT_LT(buffer.getReadBytes(), 16u) << "only the started object stays";
    }
    EXPECT_THAT(feed(buffer, "\"last\"}"), ElementsAre("last"));
    EXPECT_TRUE(buffer.isEmpty());
    // 199 rounds with two objects each; "0" and "last" are checked on their own.
    EXPECT_EQ(all.size(), 398u);
}

TEST(ReadBuffer, ReadStopsAtTheEndOfTheBlock) {
    ReadBuffer buffer(8);
    EXPECT_EQ(buffer.read(5), 5u);
    // Only 3 of the 8 bytes are left after the first 5, so a request for 100 is cut to 3. The
    // return value is the sole sign that not everything fitted.
    EXPECT_EQ(buffer.read(100), 3u);
    EXPECT_EQ(buffer.getRemainingBytes(), 0u);
    EXPECT_EQ(buffer.read("abc", 3), 0u);
    // With the block full the head stands one past its last byte, where nothing may be written.
    EXPECT_EQ(buffer.getHead(), buffer.getBuffer() + 8);
    buffer.reset();
    EXPECT_TRUE(buffer.isEmpty());
    EXPECT_EQ(buffer.read("abcdefghij", 10), 8u);
}

TEST(ReadBuffer, IncreaseKeepsTheHeldBytesAndTheParsePosition) {
    ReadBuffer buffer(16);
    const std::string start = "{\"n\":\"long-";
    buffer.read(start.data(), start.size());
    Objects none;
    // Parsing the unfinished text first means that the block grows while an attempt is already
    // under way. The rest of the object must still join up with it afterwards.
    buffer.parseJsonObjects(none);
    // The argument is added to the present size and is not the new size: 1048576 + 16.
    EXPECT_EQ(buffer.increase(1 << 20), (1u << 20) + 16);
    EXPECT_EQ(buffer.getReadBytes(), start.size());
    EXPECT_THAT(feed(buffer, "name\"}"), ElementsAre("long-name"));
    // A size the heap cannot give is an error, and the buffer stays usable.
    buffer.read("{\"n\":", 5);
    // Added to the present size, this request would wrap round in 64 bits to 1048591, less than
    // the block already has. It must be refused and not turned into a smaller block.
    EXPECT_THROW(buffer.increase(std::numeric_limits<std::uint64_t>::max()), std::bad_alloc);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(LUMO_UNDER_SANITIZER)
    // (The sanitizers end the process on such a request instead of failing it.)
    EXPECT_THROW(buffer.increase(std::numeric_limits<std::uint64_t>::max() / 2), std::bad_alloc);
#endif
    EXPECT_EQ(buffer.getTotalBytes(), (1u << 20) + 16);
    // The 5 bytes read before the failed requests are still there and are completed here.
    EXPECT_THAT(feed(buffer, "\"kept\"}"), ElementsAre("kept"));
}

TEST(ReadBuffer, CopiesHoldTheSameBytesAndParseOnTheirOwn) {
    ReadBuffer buffer(64);
    // 9 bytes for the first object, 1 for the line feed and 5 for the start of the second make 15.
    buffer.read("{\"n\":\"a\"}\n{\"n\":", 15);
    ReadBuffer copy(buffer);
    EXPECT_EQ(copy.getReadBytes(), 15u);
    // The copy delivers "a" and its own "b", while the source still holds 15 bytes at the end.
    EXPECT_THAT(feed(copy, "\"b\"}"), ElementsAre("a", "b"));
    // Too small for the 15 bytes, so assignment has to take over the source's capacity of 64 as
    // well as its content.
    ReadBuffer assigned(4);
    assigned = buffer;
    ReadBuffer& self = assigned;
    assigned = self;  // self-assignment changes nothing
    EXPECT_EQ(assigned.getTotalBytes(), 64u);
    EXPECT_THAT(feed(assigned, "\"c\"}"), ElementsAre("a", "c"));
    EXPECT_EQ(buffer.getReadBytes(), 15u) << "the source is untouched";
}

TEST(ReadBuffer, ByteSearchFindsTheFirstWholePatternOnly) {
    ReadBuffer buffer(1);
    const std::string data = "ab}\n}\n{cd}\n{";
    // The search begins to match at index 2, but "}\n}" fails at its third byte. The first whole
    // match starts at index 4.
    EXPECT_EQ(buffer.byte_search(data.data(), data.size(), "}\n{", 3), data.data() + 4);
    // The length is a hard limit: with 6 bytes the "{" at index 6 lies outside, so the pattern is
    // not found.
    EXPECT_EQ(buffer.byte_search(data.data(), 6, "}\n{", 3), nullptr);
    EXPECT_EQ(buffer.byte_search(data.data(), 2, "}\n{", 3), nullptr);
    EXPECT_EQ(buffer.byte_search(data.data(), data.size(), "xy", 2), nullptr);
}

TEST(ReadBuffer, LogsTheContentAtTraceOrInfoAndParseFailuresAsWarnings) {
    class Factory : public LoggerFactory {
    public:
        explicit Factory(std::shared_ptr<test::CapturingLogger::Sink> sink) : m_sink(std::move(sink)) {}
        std::unique_ptr<ILogger> createLogger(const std::string&) override {
            return std::make_unique<test::CapturingLogger>(ILogger::Trace, m_sink);
        }

    private:
        std::shared_ptr<test::CapturingLogger::Sink> m_sink;
    };
    auto sink = std::make_shared<test::CapturingLogger::Sink>();
    auto previous = LoggerFactory::getDefaultLoggerFactory();
    // The buffer gets its logger from the default factory when it is constructed. The factory is
    // therefore replaced just before that and put back right after, and later lines still reach
    // the sink.
    LoggerFactory::setDefaultLoggerFactory(std::make_shared<Factory>(sink));
    ReadBuffer buffer(64);
    LoggerFactory::setDefaultLoggerFactory(previous);
    // The unfinished object gives two lines: its content at Trace and the failure to parse as a
    // warning.
    feed(buffer, "{\"n\":");
    buffer.activateLogLevelInfoForWebsocketCommunication();
    // The content now comes at Info and shows the held bytes together with the new ones. It
    // parses, so no warning follows and the total stays at three lines.
    feed(buffer, "\"1\"}");
    const auto lines = test::CapturingLogger::lines(sink);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::make_pair(ILogger::Trace, std::string("content={\"n\":")));
    EXPECT_EQ(lines[1].first, ILogger::Warning);
    EXPECT_THAT(lines[1].second, ::testing::MatchesRegex("Jorrin/JorrinKit/src/ReadBuffer:[0-9]+ could not parse json: "
                                                         "Poco Json parser error, buffer content=\\{\"n\":"));
    EXPECT_EQ(lines[2], std::make_pair(ILogger::Info, std::string("content={\"n\":\"1\"}")));
}

}  // namespace
}  // namespace tolmutil
