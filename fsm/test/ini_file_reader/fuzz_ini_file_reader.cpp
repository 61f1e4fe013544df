// Fuzzes the INI reader with arbitrary file contents, in both white space
// modes and with an empty map and a map of defaults, and checks what every
// successful read must give.

#include "ini_file_reader/IniFileReader.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using Settings = ini_file_reader::IniFileReaderIf::Settings;

// Aborts in every build, where an assert would vanish under NDEBUG; the abort is what makes the
// fuzzer record the input as a crash.
void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The path is made once per process, on the first call, and each later input overwrites the same
// file.
const std::string& InputPath() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir != nullptr ? dir : "/tmp") + "/fuzz-ini-XXXXXX";
        // mkstemp writes the chosen name over the six X characters, so it needs the string's own
        // writable buffer. It also creates the file; only the name is kept.
        const int fd = mkstemp(pattern.data());
        Check(fd >= 0);
        close(fd);
        std::atexit([] { std::remove(InputPath().c_str()); });
        return pattern;
    }();
    return path;
}

// A last line without a line feed still counts: "a\nb" gives 2, "a\n" gives 1 and an empty text 0.
std::int64_t CountLines(const std::string& text) {
    const auto feeds = std::count(text.begin(), text.end(), '\n');
    return feeds + ((!text.empty() && text.back() != '\n') ? 1 : 0);
}

bool HasBlank(const std::string& text) {
    return text.find_first_of(" \t\r\n\v\f") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        // "wb" truncates, so nothing of a longer earlier input stays behind the new bytes.
        std::FILE* file = std::fopen(InputPath().c_str(), "wb");
        Check(file != nullptr);
        Check(std::fwrite(text.data(), 1, text.size(), file) == text.size());
        std::fclose(file);
    }
    ini_file_reader::IniFileReader reader;
    for (const bool removeWhitespace : {true, false}) {
        auto settings = std::make_shared<Settings>();
        const std::int64_t lines = reader.ReadIniFile(InputPath(), settings, removeWhitespace);
        // A refused read (-1) passes for any input; a successful one must report the exact line
        // count.
        Check(lines == -1 || lines == CountLines(text));
        for (const auto& [key, value] : *settings) {
            Check(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
            // Only the key is held to this; a value may contain '='.
            Check(key.find('=') == std::string::npos);
            if (removeWhitespace) {
                Check(!HasBlank(key) && !HasBlank(value));
                Check(key.empty() || (key[0] != '#' && key[0] != '['));
            }
        }

        // The empty key is among the defaults so that a file entry with an empty key is compared
        // too.
        const Settings defaults{{"instance-id", "x"}, {"", "empty"}, {"k", "v"}};
        auto known = std::make_shared<Settings>(defaults);
        // Same file and mode as the read into the empty map, whose result and entries serve as the
        // reference here.
        const std::int64_t again = reader.ReadIniFile(InputPath(), known, removeWhitespace);
        Check(again == lines);
        // Equal size, with each key found among the defaults below, proves that no key was added
        // or lost.
        Check(known->size() == defaults.size());
        for (const auto& [key, value] : *known) {
            Check(defaults.count(key) == 1);
            const auto found = settings->find(key);
            // A key of the file takes the file's first value, any other keeps its default.
            Check(lines == -1 ? value == defaults.at(key)
                              : value == (found != settings->end() ? found->second
                                                                   : defaults.at(key)));
        }
    }
    return 0;
}
