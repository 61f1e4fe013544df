// The tokenizer's definitions, with internal linkage; they come before
// JsonParser.h, which takes only the types. Neither parent links nor strict
// mode: a primitive is any run of printable characters up to a delimiter.
#define JSMN_STATIC
#include <jsmn.h>

#include "json_parser/JsonParser.h"

#include "lumo_logging/LUMOLogging.h"
#include "utils/ReadFile.h"

#include <new>

namespace json_parser {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

// jsmn reports errors as negative numbers, and the raw code goes into the log because
// GetParserStatus reduces them all to -1.
void LogParseError(int code) {
    LUMOLogging::LogError(LUMOLogEntry("JsonParser: Error parsing json string, jsmn error code ") << code);
}

bool IsSimple(const jsmntok_t& token) {
    return token.type == JSMN_STRING || token.type == JSMN_PRIMITIVE;
}

}  // namespace

JsonParser::JsonParser(const std::string& json)
    : mJson(json), mTokens(), mTokenCount(0), mArraySize(-1), mLastStringFound(false) {
    // One more than the length: the tokenizer stops at the terminating NUL,
    // so a text with a NUL inside is read only up to it.
    const std::size_t length = mJson.size() + 1;
    jsmn_parser parser;
    jsmn_init(&parser);
    // Without a token array jsmn only counts, so the array can be sized exactly: {"a":1} gives 3,
    // for the object, the key and the value.
    const int count = jsmn_parse(&parser, mJson.c_str(), length, nullptr, 0);
    if (count < 0) {
        LogParseError(count);
        mTokenCount = count;
        return;
    }
    // mTokenCount is still 0 here, and no array is needed because every lookup checks the count
    // first.
    if (count == 0) {
        return;
    }
    mTokens.reset(new (std::nothrow) jsmntok_t[static_cast<std::size_t>(count)]);
    if (!mTokens) {
        LUMOLogging::LogError(LUMOLogEntry("JsonParser: Error allocating memory for json tokens. Number of tokens = ")
                              << count);
        // A negative count makes the lookups find nothing and GetParserStatus return -1.
        mTokenCount = -1;
        return;
    }
    // Counting left the parser at the end of the text, so it is reset before the second pass. That
    // pass also matches brackets, which counting skips: [1 counts as 2 tokens and fails only here.
    jsmn_init(&parser);
    mTokenCount = jsmn_parse(&parser, mJson.c_str(), length, mTokens.get(), static_cast<unsigned int>(count));
    if (mTokenCount < 0) {
        LogParseError(mTokenCount);
    }
}

JsonParser::~JsonParser() = default;

int JsonParser::GetParserStatus() const {
    if (mTokenCount > 0) {
        return 1;
    }
    return mTokenCount == 0 ? 0 : -1;
}

// The index must lie between 0 and mTokenCount - 1. Offsets refer to mJson and the end is
// exclusive: in {"ab":1} the key runs from 2 to 4, without its quotes.
std::string JsonParser::TokenText(int index) const {
    const jsmntok_t& token = mTokens[static_cast<std::size_t>(index)];
    if (token.start < 0 || token.end < token.start) {
        return std::string();
    }
    return mJson.substr(static_cast<std::size_t>(token.start), static_cast<std::size_t>(token.end - token.start));
}

bool JsonParser::IsKey(int index) const {
    if (index + 1 >= mTokenCount || mTokens[static_cast<std::size_t>(index)].type != JSMN_STRING) {
        return false;
    }
    // The gap runs from the key's closing quote to the next token: a key is
    // followed by a colon, a value by a comma or a closing brace.
    const int gapStart = mTokens[static_cast<std::size_t>(index)].end;
    const int gapEnd = mTokens[static_cast<std::size_t>(index) + 1].start;
    if (gapStart < 0 || gapEnd < gapStart) {
        return false;
    }
    const std::string gap =
        mJson.substr(static_cast<std::size_t>(gapStart), static_cast<std::size_t>(gapEnd - gapStart));
    // In {"a":"x","b":1} the gap after a holds a colon and passes, while the gap after x holds a
    // comma and fails.
    return gap.find(':') != std::string::npos && gap.find_first_of(",}") == std::string::npos;
}

// Tokens stand in text order, so {"a":{"b":1},"b":2} answers 1 for b. The key is compared with the
// raw text, escapes included. WasLastStringFound tells an empty value from a missing key.
std::string JsonParser::GetValueByKey(const std::string& key) {
    if (mTokenCount > 1) {
        for (int i = 0; i + 1 < mTokenCount; ++i) {
            if (IsKey(i) && TokenText(i) == key) {
                mLastStringFound = true;
                return TokenText(i + 1);
            }
        }
    }
    mLastStringFound = false;
    return std::string();
}

// Nested keys get their own pairs and duplicates stay: {"a":{"b":1}} gives a with {"b":1}, then b
// with 1. The found flag is left alone.
std::vector<KeyValuePair> JsonParser::GetValuesForAllKeys() const {
    std::vector<KeyValuePair> pairs;
    if (mTokenCount > 1) {
        for (int i = 0; i + 1 < mTokenCount; ++i) {
            if (IsKey(i)) {
                pairs.push_back({TokenText(i), TokenText(i + 1)});
            }
        }
    }
    return pairs;
}

template <typename Visit>
void JsonParser::ForEachArrayElement(Visit visit) const {
    if (mTokenCount <= 0 || mTokens[0].type != JSMN_ARRAY) {
        return;
    }
    // Tokens inside an element start before that element's end.
    int elementEnd = 0;
    // For [10,[20,30],40] the inner array ends at offset 11, so 20 and 30, starting at 5 and 8,
    // are passed over and 40, starting at 12, is the third element visited.
    for (int i = 1; i < mTokenCount; ++i) {
        const jsmntok_t& token = mTokens[static_cast<std::size_t>(i)];
        if (token.start > elementEnd) {
            elementEnd = token.end;
            if (!visit(i)) {
                return;
            }
        }
    }
}

std::int64_t JsonParser::GetArraySize() {
    // -1 means not counted yet; the text never changes after construction, so one count serves all
    // later calls.
    if (mArraySize == -1) {
        std::int64_t size = 0;
        if (mTokenCount > 1) {
            ForEachArrayElement([&size](int) {
                ++size;
                return true;
            });
        }
        mArraySize = size;
    }
    return mArraySize;
}

// A negative index or one past the end matches no position, which leaves the result empty and the
// found flag false.
std::string JsonParser::GetArrayValueByIndex(int index) {
    mLastStringFound = false;
    std::string value;
    int position = 0;
    ForEachArrayElement([&](int token) {
        if (position++ != index) {
            return true;
        }
        mLastStringFound = true;
        value = TokenText(token);
        return false;
    });
    return value;
}

// Objects and arrays are skipped without using up a position: in {"a":1,"b":[2]} the indexes 0 to
// 3 give a, 1, b and 2.
std::string JsonParser::GetSimpleTokenByIndex(int index) {
    mLastStringFound = false;
    if (mTokenCount > 1) {
        int position = 0;
        for (int i = 1; i < mTokenCount; ++i) {
            if (!IsSimple(mTokens[static_cast<std::size_t>(i)])) {
                continue;
            }
            if (position++ == index) {
                mLastStringFound = true;
                return TokenText(i);
            }
        }
    }
    return std::string();
}

// Each lookup by key or index overwrites this flag, so it must be read before the next one.
bool JsonParser::WasLastStringFound() const {
    return mLastStringFound;
}

// A failed read is logged, but its result looks the same as that of an empty file.
std::string JsonParser::ReadFileIntoString(const std::string& path) {
    std::string content;
    if (!utils::ReadFile(path, content)) {
        LUMOLogging::LogError(LUMOLogEntry("JsonParser: Error reading file ") << path);
        return std::string();
    }
    return content;
}

}  // namespace json_parser
