#include "lumo_file_read/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace lumo_file_read {

int OpenRegularFile(const std::string& path, std::string& error) {
    // Without O_NONBLOCK the open of a FIFO waits for a writer, for good if
    // none comes; a device may wait as well. On a regular file the flag
    // changes nothing, so it can stay.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = std::system_category().message(errno);
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = std::system_category().message(errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        error = "not a regular file";
        ::close(fd);
        return -1;
    }
    return fd;
}

bool ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string& content, std::string& error) {
    content.clear();
    const int fd = OpenRegularFile(path, error);
    if (fd < 0) {
        return false;
    }
    char block[4096];
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof(block));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = std::system_category().message(errno);
            ok = false;
            break;
        }
        if (got == 0) {
            break;
        }
        // The size a file claims may be wrong (files of /proc say 0), and
        // the file may grow while it is read: count what comes.
        if (static_cast<std::size_t>(got) > maxBytes - content.size()) {
            error = "larger than " + std::to_string(maxBytes) + " bytes";
            ok = false;
            break;
        }
        content.append(block, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (!ok) {
        content.clear();
    }
    return ok;
}

}  // namespace lumo_file_read
