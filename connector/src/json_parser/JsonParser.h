#ifndef JSON_PARSER_JSONPARSER_H
#define JSON_PARSER_JSONPARSER_H

// Only the token type is needed here. The tokenizer's functions are compiled
// into JsonParser.cpp alone, with internal linkage, so that no other copy of
// the tokenizer in a process can clash with this one.
#ifndef JSMN_H
#define JSMN_STATIC
#define JSMN_HEADER
#include <jsmn.h>
#undef JSMN_HEADER
#undef JSMN_STATIC
#endif

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace json_parser {

struct KeyValuePair {
    std::string key;
    std::string value;
};

// Answers questions about one small JSON text by key or position, without
// building a document: the text is tokenized once and every answer is the
// raw text of a token (strings without their quotes, escapes left as
// written; objects and arrays with their brackets). Lenient: any run of
// printable characters is a primitive. One thread at a time.
class JsonParser {
public:
    explicit JsonParser(const std::string& json);
    ~JsonParser();
    JsonParser(const JsonParser&) = delete;
    JsonParser& operator=(const JsonParser&) = delete;

    // 1 with tokens, 0 for a text without any (empty or white space), -1
    // after a tokenizing or allocation error.
    int GetParserStatus() const;
    // The value after the first key equal to key, nested objects included.
    std::string GetValueByKey(const std::string& key);
    std::vector<KeyValuePair> GetValuesForAllKeys() const;
    // Direct elements of a top-level array; 0 for anything else.
    std::int64_t GetArraySize();
    std::string GetArrayValueByIndex(int index);
    // The index-th string or primitive token after the first token, keys included.
    std::string GetSimpleTokenByIndex(int index);
    bool WasLastStringFound() const;

    // The whole file; empty when it cannot be read.
    static std::string ReadFileIntoString(const std::string& path);

private:
    std::string TokenText(int index) const;
    bool IsKey(int index) const;
    // Calls visit(index) for each direct element of a top-level array until
    // it returns false.
    template <typename Visit>
    void ForEachArrayElement(Visit visit) const;

    std::string mJson;
    std::unique_ptr<jsmntok_t[]> mTokens;
    int mTokenCount;
    std::int64_t mArraySize;
    bool mLastStringFound;
};

}  // namespace json_parser

#endif
