/*
 * Reads a file in blocks of up to 4096 bytes until read returns 0, so the size need not be known
 * beforehand, as with files under /proc.
 */
#include "utils/ReadFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace utils {

bool ReadFile(const std::string& path, std::string& content) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    content.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got > 0) {
            content.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            // close may overwrite errno, so the error of the read is kept across it.
            const int error = errno;
            close(fd);
            errno = error;
            return false;
        }
    }
    close(fd);
    return true;
}

}  // namespace utils
