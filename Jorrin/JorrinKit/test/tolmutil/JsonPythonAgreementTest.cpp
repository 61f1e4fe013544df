/*
 * Feeds many texts to the library's parser, writes its verdict and output for each into a table,
 * and hands the table to json_agreement.py to be checked. The texts are the seed corpus, prefixes
 * of its shorter seeds, a fixed list of edge cases and, if an environment variable names one, a
 * further directory. The table must be closed before the script starts and may be removed only
 * once it has ended.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "tolmutil/JsonTestSupport.h"

namespace {

const std::filesystem::path TEST_DIR = std::filesystem::path(LUMO_SOURCE_DIR) / "Jorrin/JorrinKit/test/tolmutil";

// Hex keeps tabs, newlines and zero bytes of an input from breaking the table's columns and rows.
std::string hex(const std::string& bytes)
{
    static const char DIGITS[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a negative char would give a negative index. Byte 0xe9 gives
    // DIGITS[14] and DIGITS[9], so "e9".
    for (unsigned char c : bytes) {
        out += DIGITS[c >> 4];
        out += DIGITS[c & 15];
    }
    return out;
}

std::vector<std::string> readDirectory(const std::filesystem::path& directory)
{
    std::vector<std::string> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        std::ifstream in(entry.path(), std::ios::binary);
        inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return inputs;
}

// Texts where parsers commonly part ways.
const std::vector<std::string> EDGES = {
    "[1.0]", "[-0.0]", "[1E+2]", "[1e-400]", "[0.30000000000000004]", "[2.2250738585072014e-308]",
    "[4.9e-324]", "[1.7976931348623157e309]", "[123456789012345678901234567890]", "[-1e400]",
    "[\"\\u0041\\u00DF\\u6771\\uD834\\uDD1E\"]", "[\"\\uDD1E\"]", "[\"\\uD834\"]", "[\"\x7f\"]",
    "[\"\xc0\xaf\"]", "[\"\xed\xa0\x80\"]", "[\"\xf4\x90\x80\x80\"]", "[\"\x1f\"]", "[\"\\/\"]",
    "{\"a\":1,\"A\":2,\"\xc3\xa9\":3,\"\":4}", "[true,false,null]", "[tru]", "[True]", "[+1]", "[-]",
    "[0x10]", "[1_000]", "[.1]", "[1.e1]", "[1e]", "[--1]", "[\"\\u00\"]", "[\"\\U0041\"]", "\f[]",
    "[]\v", "[\xc2\xa0]", "[1,\n2]", "{\"a\":[{\"b\":[{\"c\":null}]}]}", "\"\"", "[[],[[]],{}]",
    std::string("[\"a\0b\"]", 7), std::string("[1]\0", 4), "{\"k\":\"v\" , \"l\" : [ ] }",
};

}  // namespace

TEST(JsonPythonAgreementTest, AcceptsRefusesAndWritesValuesLikePythonsJson)
{
    std::vector<std::string> inputs = readDirectory(TEST_DIR / "corpus/fuzz_json");
    // Stops a nearly empty corpus directory from passing as full agreement.
    ASSERT_GT(inputs.size(), 20u);
    // A corpus grown by a fuzzing run can be checked the same way.
    const char* extra = std::getenv("JSON_AGREEMENT_CORPUS");
    std::vector<std::string> grown = extra != nullptr ? readDirectory(extra) : std::vector<std::string>();
    // Every prefix of the shorter seeds: mostly truncated texts to refuse.
    for (const std::string& seed : std::vector<std::string>(inputs)) {
        // The size test sits in the loop condition, so a seed over 200 bytes adds nothing. A seed
        // of 3 bytes adds lengths 0, 1 and 2.
        for (std::size_t length = 0; seed.size() <= 200 && length < seed.size(); ++length) {
            // The outer loop walks a copy because push_back may move the vector's storage and
            // invalidate its iterators.
            inputs.push_back(seed.substr(0, length));
        }
    }
    inputs.insert(inputs.end(), EDGES.begin(), EDGES.end());
    inputs.insert(inputs.end(), grown.begin(), grown.end());

    const std::filesystem::path table =
        std::filesystem::temp_directory_path() / ("json_agreement_" + std::to_string(getpid()) + ".tsv");
    {
        // The enclosing block closes and flushes the file before the script reads it.
        std::ofstream out(table);
        for (const std::string& input : inputs) {
            std::string written;
            const bool accepted = json_test_support::parseAndStringify(input, written);
            out << hex(input) << '\t' << (accepted ? "ok" : "refused") << '\t' << hex(written) << '\n';
        }
    }
    const std::string command =
        std::string(LUMO_PYTHON3) + " " + (TEST_DIR / "json_agreement.py").string() + " " + table.string() + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string report;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        report += buffer;
    }
    const int status = pclose(pipe);
    std::filesystem::remove(table);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
    // The leading blank keeps a count such as "10 disagreements" from matching.
    EXPECT_NE(report.find(" 0 disagreements"), std::string::npos) << report;
}
