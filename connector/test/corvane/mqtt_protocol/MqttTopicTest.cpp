/*
 * Checks which topics are accepted as names and as filters, and how a topic is written to the log.
 * Names and filters share the same length and UTF-8 rules and differ only over the wildcards. The
 * log form escapes bytes and cuts long topics, so it is bounded even for input that validation
 * refuses.
 */
#include "corvane/mqtt_protocol/MqttTopic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace mqtt_protocol {
namespace {

// The text rules hold for names and filters alike; the wildcards differ.
TEST(MqttTopicTest, TopicsAreCheckedAsTheBrokerChecksThem) {
    struct Case {
        const char* name;
        std::string topic;
        bool validName;
        bool validFilter;
    };
    // Some literals are split because a hex escape swallows all hex digits that follow it, and b
    // is one. The null character needs the explicit length 3, or the string would end at a. The C1
    // rows sit next to an accepted one: C2 9F is U+009F and refused, C2 A0 is U+00A0 and allowed.
    const std::vector<Case> cases = {
        {"plain levels", "vehicle/jobs", true, true},
        {"system topic", "$SYS/x", true, true},
        {"empty levels", "a//b/", true, true},
        {"two-byte UTF-8 (no-break space)", "a\xc2\xa0" "b", true, true},
        {"three-byte UTF-8 (euro sign)", "\xe2\x82\xac", true, true},
        {"four-byte UTF-8 (U+10000)", "\xf0\x90\x80\x80", true, true},
        {"longest", std::string(65535, 't'), true, true},
        {"empty", "", false, false},
        {"one byte too long", std::string(65536, 't'), false, false},
        {"null character", std::string("a\0b", 3), false, false},
        {"control character U+0001", "a\x01" "b", false, false},
        {"DEL", "a\x7f" "b", false, false},
        {"C1 control U+0080", "a\xc2\x80" "b", false, false},
        {"C1 control U+009F", "a\xc2\x9f" "b", false, false},
        {"overlong slash", "\xc0\xaf", false, false},
        {"overlong three bytes", "\xe0\x80\xaf", false, false},
        {"surrogate", "\xed\xa0\x80", false, false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false, false},
        {"non-character U+FFFF", "\xef\xbf\xbf", false, false},
        {"non-character U+FDD0", "\xef\xb7\x90", false, false},
        {"non-character U+1FFFE", "\xf0\x9f\xbf\xbe", false, false},
        {"stray continuation byte", "a\x80" "b", false, false},
        {"invalid byte", "a\xff" "b", false, false},
        {"cut sequence", "a\xe2\x82", false, false},
        {"single-level wildcard level", "a/+/b", false, true},
        {"single-level wildcard alone", "+", false, true},
        {"wildcard levels", "+/+", false, true},
        {"multi-level wildcard last", "a/#", false, true},
        {"multi-level wildcard alone", "#", false, true},
        {"multi-level wildcard after an empty level", "/#", false, true},
        {"multi-level wildcard inside a level", "a#", false, false},
        {"multi-level wildcard not last", "a/#/b", false, false},
        {"multi-level wildcard before an empty level", "#/", false, false},
        {"single-level wildcard inside a level", "a+", false, false},
        {"single-level wildcard leading a level", "+a/b", false, false},
        {"single-level wildcard ending a level", "a/b+", false, false},
    };
    for (const Case& c : cases) {
        // Whatever is valid as a name in this table is also valid as a filter; the reverse fails
        // for wildcards.
        EXPECT_EQ(IsValidTopicName(c.topic), c.validName) << c.name;
        EXPECT_EQ(IsValidTopicFilter(c.topic), c.validFilter) << c.name;
    }
}

// Refused topics are logged: never as raw bytes, never longer than a line.
TEST(MqttTopicTest, TopicsAreLoggedEscapedAndCutWithTheirLength) {
    struct Case {
        std::string topic;
        std::string logged;
    };
    // The backslash is escaped too, so a topic that spells out an escape cannot be mistaken for an
    // escaped byte. A topic of exactly the limit is logged whole, without the length suffix.
    const std::vector<Case> cases = {
        {"a/+", "a/+"},
        {"", ""},
        {"in\xff" "valid", "in\\xFFvalid"},
        {std::string("nul\0", 4), "nul\\x00"},
        {"ctl\x01\x7f", "ctl\\x01\\x7F"},
        {"back\\slash", "back\\x5Cslash"},
        {"\xe2\x82\xac", "\\xE2\\x82\\xAC"},
        {std::string(kLoggedTopicBytes, 't'), std::string(kLoggedTopicBytes, 't')},
        {std::string(65536, 't'), std::string(kLoggedTopicBytes, 't') + "... (65536 bytes)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LoggableTopic(c.topic), c.logged) << c.logged;
    }
    // The cut counts bytes of the topic, so escaped bytes make at most four
    // times as many characters.
    EXPECT_EQ(LoggableTopic(std::string(65536, '\xff')).size(), 4 * kLoggedTopicBytes + 3 + 14);
}

}  // namespace
}  // namespace mqtt_protocol
}  // namespace corvane
