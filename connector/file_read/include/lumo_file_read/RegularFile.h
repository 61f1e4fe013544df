#ifndef LUMO_FILE_READ_REGULARFILE_H
#define LUMO_FILE_READ_REGULARFILE_H

// Configuration and data files that a program reads at its own pace: the
// file must be a regular file (a FIFO without a writer, a device or a
// directory in its place is refused), and nothing is read whole without a
// bound. Neither the open nor a read waits on anything but the disk. The
// descriptors close on exec. No state; any thread may call.

#include <cstddef>
#include <string>

namespace lumo_file_read {

// Opens the file for reading. Returns the descriptor (the caller closes it),
// or -1 with `error` saying why: the system's text for a failed open ("No
// such file or directory", ...), or "not a regular file".
int OpenRegularFile(const std::string& path, std::string& error);

// Reads the whole regular file into `content` when it holds at most
// `maxBytes` bytes. False, with `error` saying why and `content` empty,
// when it cannot be opened or read, is no regular file, or is longer
// ("larger than <maxBytes> bytes"); the bound is judged on the bytes read,
// not on the size the file claims.
bool ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string& content, std::string& error);

}  // namespace lumo_file_read

#endif
