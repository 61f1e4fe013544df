#include "ini_file_reader/IniFileReader.h"

#include "lumo_file_read/RegularFile.h"
#include "lumo_logging/LUMOLogging.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

    const auto readFailed = [&path](const std::string& reason) {
        LUMOLogging::LogError(LUMOLogEntry("IniFileReader: Reading file ") << path << " failed: " << reason);
        return std::int64_t{-1};
    };
    // A regular file only: the open of a FIFO without a writer would wait
    // for good, a directory reads as nothing, a device without end. The
    // descriptor closes on exec.
    std::string openError;
    const int fd = lumo_file_read::OpenRegularFile(path, openError);
    if (fd < 0) {
        return readFailed(openError);
    }

    std::int64_t lineCount = 0;
    const auto handleLine = [&](std::string& line) {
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
            return false;
        }
        if (removeWhitespace) {
            line.erase(std::remove_if(line.begin(), line.end(), IsBlank), line.end());
        }
        if (line.empty() || line[0] == '#' || line[0] == '[') {
            return true;
        }
        const std::size_t equals = line.find('=');
        std::string key = equals == std::string::npos ? line : line.substr(0, equals);
        // A key the caller does not ask for is not kept: a file of millions
        // of other keys costs no memory.
        if (onlyKnownKeys && settings->count(key) == 0) {
            return true;
        }
        target.emplace(std::move(key), equals == std::string::npos ? line : line.substr(equals + 1));
        return true;
    };

    // Read in blocks and judged as it comes: a line is refused as soon as it
    // is one character too long, so a file without line feeds is never held
    // whole.
    std::string line;
    char block[4096];
    bool failed = false;
    int readError = 0;
    for (;;) {
        const ssize_t got = read(fd, block, sizeof(block));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            // The rest of the file is unknown: what was read is not all of it.
            readError = errno;
            break;
        }
        if (got == 0) {
            failed = !line.empty() && !handleLine(line);  // a last line without a line feed
            break;
        }
        for (ssize_t i = 0; i < got && !failed; ++i) {
            if (block[i] == '\n') {
                failed = !handleLine(line);
                line.clear();
            } else {
                line.push_back(block[i]);
                if (line.size() > kMaxLineLength) {
                    failed = !handleLine(line);
                }
            }
        }
        if (failed) {
            break;
        }
    }
    close(fd);
    if (failed) {
        return -1;
    }
    if (readError != 0) {
        return readFailed(std::system_category().message(readError));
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
