#ifndef INI_FILE_READER_INIFILEREADERIF_H
#define INI_FILE_READER_INIFILEREADERIF_H

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace ini_file_reader {

// Reads a flat INI file (key=value lines, "#" comments, "[" lines skipped)
// into a map that the caller owns and shares for the call only.
class IniFileReaderIf {
public:
    using Settings = std::unordered_map<std::string, std::string>;

    virtual ~IniFileReaderIf() = default;

    // As the three-argument form with white space removed.
    virtual std::int64_t ReadIniFile(std::string path, std::shared_ptr<Settings> settings) = 0;
    // An empty map receives every key of the file; a map that holds entries
    // (the caller's defaults) gets only the values of the keys it holds
    // replaced. Returns the number of lines read, or -1 when the file cannot
    // be opened or is malformed.
    virtual std::int64_t ReadIniFile(std::string path, std::shared_ptr<Settings> settings,
                                     bool removeWhitespace) = 0;
};

}  // namespace ini_file_reader

#endif
