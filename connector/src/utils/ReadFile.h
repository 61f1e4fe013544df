#ifndef UTILS_READFILE_H
#define UTILS_READFILE_H

#include <string>

namespace utils {

// Reads the whole file into content. The descriptor closes on exec, so a
// program that another thread starts meanwhile does not inherit it. False,
// with errno set and content unspecified, when the file cannot be opened
// or read. Any thread may call it.
bool ReadFile(const std::string& path, std::string& content);

}  // namespace utils

#endif
