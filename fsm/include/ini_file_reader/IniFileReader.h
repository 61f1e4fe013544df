#ifndef INI_FILE_READER_INIFILEREADER_H
#define INI_FILE_READER_INIFILEREADER_H

#include "ini_file_reader/IniFileReaderIf.h"

namespace ini_file_reader {

// The INI reader. Stateless: any thread may use it, as long as no other
// thread touches the same map during the call.
class IniFileReader : public IniFileReaderIf {
public:
    IniFileReader() = default;
    ~IniFileReader() override = default;

    std::int64_t ReadIniFile(std::string path, std::shared_ptr<Settings> settings) override;
    std::int64_t ReadIniFile(std::string path, std::shared_ptr<Settings> settings,
                             bool removeWhitespace) override;

    // The file must be a regular file: any other (a FIFO, a device, a
    // directory), like a missing one or a read error, gives -1 with the
    // path and the reason in the log, without waiting on it.
    // Lines end at a line feed. A line over 2000 characters or with a byte
    // above 127 stops the parse with -1; what an initially empty map had
    // received by then stays in it, a map of defaults is left unchanged.
    // White space removal takes every blank out of the whole line, inner
    // blanks of values included. Of duplicate keys the first wins; a line
    // without "=" is key and value at once. With a map of defaults, other
    // keys of the file are not kept, even for the time of the parse.
    std::int64_t ParseIniFile(const std::string& path, std::shared_ptr<Settings> settings,
                              bool removeWhitespace);
};

}  // namespace ini_file_reader

#endif
