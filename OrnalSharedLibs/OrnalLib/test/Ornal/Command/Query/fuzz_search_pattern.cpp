// The search pattern builder over client text: the query value (up to the
// first newline) is matched against the rest. Matching must agree with an
// independent wildcard matcher and finish quickly, whatever the value.

#include "Ornal/Command/Query/AnyValueSearch.h"
#include "Ornal/Command/Query/AttributeValueSearch.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Whole-text match with "%" for any run of characters, by dynamic
// programming over pattern and text positions.
bool wildcardMatch(const std::string& pattern, const std::string& text) {
    std::vector<char> row(text.size() + 1, 0);
    row[0] = 1;
    for (const char p : pattern) {
        std::vector<char> next(text.size() + 1, 0);
        if (p == '%') {
            char reachable = 0;
            for (std::size_t j = 0; j <= text.size(); ++j) {
                reachable = reachable || row[j];
                next[j] = reachable;
            }
        } else {
            for (std::size_t j = 1; j <= text.size(); ++j) {
                next[j] = row[j - 1] && text[j - 1] == p;
            }
        }
        row.swap(next);
    }
    return row[text.size()] != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Ornal::Command;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const std::string query = input.substr(0, newline);
    const std::string text = newline == std::string::npos ? std::string() : input.substr(newline + 1);

    const auto start = std::chrono::steady_clock::now();
    const AnyValueSearch freeText(query);
    const AttributeValueSearch attribute("a", query);
    const bool any = freeText.match(text);
    const bool byAttribute = attribute.match(text);
    // Generous for sanitizer builds; backtracking blow-ups take far longer.
    check(std::chrono::steady_clock::now() - start < std::chrono::seconds(2));

    if (!freeText.isValid()) {
        check(!any && !byAttribute);
        return 0;
    }
    bool expected = false;
    bool equal = false;
    for (const std::string& alternative : freeText.getSearchValues()) {
        expected = expected || wildcardMatch(alternative, text);
        equal = equal || alternative == text;
    }
    check(any == (expected && !text.empty()));
    const bool wildcard = query.find('%') != std::string::npos;
    check(byAttribute == (wildcard ? expected && !text.empty() : equal));
    return 0;
}
