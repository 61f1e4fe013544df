/*
 * Checks how WebSocket text is cut into separate JSON objects, first on plain strings and then
 * through events. The string cases run through a helper that makes a fresh splitter per call, so
 * no case depends on another. The event case feeds frames to a splitter and collects what it sends
 * to a subscribed listener. The last case guards against a search whose time grows with the square
 * of the input.
 */
#include "Ornal/Net/WebsocketDataObjectSplitter.h"

#include <Poco/Delegate.h>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using Ornal::Net::WebsocketDataEventPayload;
using Ornal::Net::WebsocketDataObjectSplitter;

std::vector<std::string> split(const std::string& text) {
    WebsocketDataObjectSplitter splitter;
    std::vector<std::string> pieces;
    splitter.splitJsonDataObjectString(text, pieces);
    return pieces;
}

TEST(WebsocketDataObjectSplitterTest, ObjectsAreCutAtLineBreaksBetweenThemAndAtEveryETX) {
    // A std::string, so that the literals beside it in the table can be joined with +.
    const std::string etx(1, '\x03');
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> pieces;
    };
    // A break between } and { cuts when it is CRs, if there are any, followed by LFs alone:
    // {}\r\r\n{} gives two pieces, but {}\r\n\r\n{} stays whole because a CR follows the first LF.
    // A line feed after the last object has no object behind it and stays in that piece.
    const std::vector<Case> cases = {
        {"one line feed", "{\"a\":1}\n{\"b\":2}\n", {"{\"a\":1}", "{\"b\":2}\n"}},
        {"CR LF", "{}\r\n{}", {"{}", "{}"}},
        {"several LFs", "{}\n\n\n{}", {"{}", "{}"}},
        {"CR CR LF", "{}\r\r\n{}", {"{}", "{}"}},
        {"CR after the first LF stays", "{}\r\n\r\n{}", {"{}\r\n\r\n{}"}},
        {"a blank before the LF stays", "{} \n{}", {"{} \n{}"}},
        {"no line break stays", "{}{}", {"{}{}"}},
        {"no boundary", "{\"a\": [1,\n 2]}", {"{\"a\": [1,\n 2]}"}},
        {"ETX inside a string cuts", "{\"a\":\"x" + etx + "y\"}", {"{\"a\":\"x", "y\"}"}},
        {"only ETX", etx + etx, {}},
        {"empty", "", {}},
        {"three objects", "{\"a\":{}}\n{\"b\":{}}\n{\"c\":{}}", {"{\"a\":{}}", "{\"b\":{}}", "{\"c\":{}}"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.pieces, split(c.text)) << c.name;
    }
    EXPECT_EQ("\n", WebsocketDataObjectSplitter::GetSplitDelemiter());
}

TEST(WebsocketDataObjectSplitterTest, EveryPieceIsItsOwnEventWithTheFrameHandleAndFlags) {
    WebsocketDataObjectSplitter splitter;
    std::vector<WebsocketDataEventPayload> received;
    struct Listener {
        std::vector<WebsocketDataEventPayload>* out;
        void onData(const WebsocketDataEventPayload& payload) { out->push_back(payload); }
    } listener{&received};
    splitter.m_dataEvent += Poco::delegate(&listener, &Listener::onData);
    const WebsocketDataEventPayload frame{nullptr, "", "{\"a\":1}\n{\"b\":2}", 0x81};
    splitter.onDataBlockAvailable(frame);
    // An empty text raises no event, so the count below stays at two.
    splitter.onDataBlockAvailable(WebsocketDataEventPayload{nullptr, "", "", 0x81});
    ASSERT_EQ(2u, received.size());
    EXPECT_EQ("{\"a\":1}", received[0].data);
    EXPECT_EQ("{\"b\":2}", received[1].data);
    EXPECT_EQ(0x81, received[1].flags);
    splitter.m_dataEvent -= Poco::delegate(&listener, &Listener::onData);
}

// One pass over the text: 2 MB of small objects, one per line, are cut in
// well under the time a quadratic search would take (many minutes; a sanitizer
// build on a busy machine takes seconds for the single pass).
TEST(WebsocketDataObjectSplitterTest, TwoMegabytesOfSmallObjectsAreCutInOnePass) {
    const std::string object = "{\"i\":1}";
    std::string text;
    std::size_t count = 0;
    // A line is 8 bytes with its line feed, so the loop stops at exactly 2,000,000 bytes with
    // count at 250,000.
    while (text.size() < 2 * 1000 * 1000) {
        text += object + "\n";
        ++count;
    }
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::string> pieces = split(text);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(count, pieces.size());
    EXPECT_EQ(object, pieces.front());
    EXPECT_EQ(object + "\n", pieces.back());
    EXPECT_LT(elapsed, std::chrono::seconds(60));
}

}  // namespace
