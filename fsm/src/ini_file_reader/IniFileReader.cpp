#include "ini_file_reader/IniFileReader.h"

#include "lumo_logging/LUMOLogging.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

namespace ini_file_reader {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

namespace {

constexpr std::size_t kMaxLineLength = 2000;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool HasNonAscii(const std::string& line) {
    return std::any_of(line.begin(), line.end(),
                       [](char c) { return static_cast<unsigned char>(c) > 127; });
}

}  // namespace

std::int64_t IniFileReader::ReadIniFile(std::string path, std::shared_ptr<Settings> settings) {
    return ParseIniFile(path, std::move(settings), true);
}

std::int64_t IniFileReader::ReadIniFile(std::string path, std::shared_ptr<Settings> settings,
                                        bool removeWhitespace) {
    return ParseIniFile(path, std::move(settings), removeWhitespace);
}

std::int64_t IniFileReader::ParseIniFile(const std::string& path,
                                         std::shared_ptr<Settings> settings,
                                         bool removeWhitespace) {
    if (!settings) {
        LUMOLogging::LogError(LUMOLogEntry("IniFileReader: No settings map for file ") << path);
        return -1;
    }
    const bool onlyKnownKeys = !settings->empty();
    Settings fileSettings;
    Settings& target = onlyKnownKeys ? fileSettings : *settings;

    errno = 0;
    std::ifstream file(path);
    if (!file.is_open()) {
        const int error = errno;
        LUMOLogging::LogError(LUMOLogEntry("IniFileReader: Reading file ")
                              << path << " failed: " << std::system_category().message(error));
        return -1;
    }

    std::int64_t lineCount = 0;
    std::string line;
    while (std::getline(file, line)) {
        ++lineCount;
        const char* formatError = nullptr;
        if (line.size() > kMaxLineLength) {
            formatError = "IniFileReader: Incorrect format. Line too long.";
        } else if (HasNonAscii(line)) {
            formatError = "IniFileReader: Incorrect format. Non-ASCII character in file.";
        }
        if (formatError != nullptr) {
            LUMOLogging::LogError(formatError);
            LUMOLogging::LogError(LUMOLogEntry("IniFileReader: Error reading file ") << path);
            return -1;
        }
        if (removeWhitespace) {
            line.erase(std::remove_if(line.begin(), line.end(), IsBlank), line.end());
        }
        if (line.empty() || line[0] == '#' || line[0] == '[') {
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            target.emplace(line, line);
        } else {
            target.emplace(line.substr(0, equals), line.substr(equals + 1));
        }
    }

    LUMOLogging::LogDebug(LUMOLogEntry("IniFileReader: Settings read from file ") << path);
    if (onlyKnownKeys) {
        for (auto& entry : *settings) {
            const auto found = fileSettings.find(entry.first);
            if (found != fileSettings.end()) {
                entry.second = found->second;
            }
        }
    }
    return lineCount;
}

}  // namespace ini_file_reader
