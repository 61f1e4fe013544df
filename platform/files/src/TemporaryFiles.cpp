#include "platform_files/TemporaryFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace platform_files {

namespace {

// Flags for every open of a temporary file: a FIFO must not hold the caller
// until a peer comes, nor a terminal become its controlling one.
constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
// A writer whose new file cleaners keep taking gives up after this many.
constexpr int kCreateAttempts = 100;
// How long a writer waits for another holder of its temporary file's lock.
constexpr std::chrono::seconds kLockWait{3};

std::mutex gHookMutex;
std::function<void(const std::string&)> gBeforeLeftoverLock;

void BeforeLock(const std::string& path) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(gHookMutex);
        hook = gBeforeLeftoverLock;
    }
    if (hook) {
        hook(path);
    }
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the path names the very file that is open on `fd`.
bool StillNamed(const std::string& path, int fd) {
    struct stat opened {};
    struct stat named {};
    return fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 && SameFile(opened, named);
}

int LockExclusive(int fd, int mode) {
    int result = 0;
    do {
        result = flock(fd, mode);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Removes the file when it is a dead writer's; a text when that failed.
void RemoveIfDead(const std::string& path, std::vector<std::string>& errors) {
    struct stat named {};
    if (lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) {
        return;
    }
    const int fd = open(path.c_str(), O_RDONLY | kOpenFlags);
    if (fd < 0) {
        return;
    }
    struct stat opened {};
    // The name may have been given to something else since the lstat.
    const bool regular = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && SameFile(opened, named);
    BeforeLock(path);
    // Under the lock the file cannot change hands: its writer, if alive,
    // waits for it. But the writer may have renamed it into place before we
    // locked it, and made a new file under the name: that one is not ours to
    // take.
    if (regular && LockExclusive(fd, LOCK_EX | LOCK_NB) == 0 && StillNamed(path, fd) && unlink(path.c_str()) != 0 &&
        errno != ENOENT) {
        errors.push_back("remove leftover " + path + ": " + std::strerror(errno));
    }
    close(fd);
}

}  // namespace

int OpenLockedTemporary(const std::string& path) {
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        struct stat named {};
        if (lstat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
            errno = EEXIST;
            return -1;
        }
        // Not truncated before the lock: a writer of another pid namespace
        // may have the same name open, written and about to be linked.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | kOpenFlags, 0600);
        if (fd < 0) {
            return -1;
        }
        struct stat opened {};
        if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            close(fd);
            errno = EEXIST;
            return -1;
        }
        // Bounded: a writer or cleaner stopped while it holds this name's
        // lock must not hold this writer, and the locks its caller holds,
        // for ever.
        const auto deadline = std::chrono::steady_clock::now() + kLockWait;
        int locked = LockExclusive(fd, LOCK_EX | LOCK_NB);
        while (locked != 0 && errno == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            locked = LockExclusive(fd, LOCK_EX | LOCK_NB);
        }
        if (locked != 0) {
            const int error = errno;
            close(fd);
            errno = error;
            return -1;
        }
        // A cleaner that locked the file before us took it for a leftover
        // and removed it: writing on would write into a file with no name.
        if (StillNamed(path, fd)) {
            if (ftruncate(fd, 0) != 0) {
                const int error = errno;
                close(fd);
                errno = error;
                return -1;
            }
            return fd;
        }
        close(fd);
    }
    errno = EAGAIN;
    return -1;
}

bool IsLeftoverName(const std::string& file, const std::string& name) {
    const std::string prefix = name + ".tmp.";
    if (file.size() <= prefix.size() || file.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return std::all_of(file.begin() + static_cast<std::ptrdiff_t>(prefix.size()), file.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> RemoveLeftovers(const std::string& directory, const std::string& name) {
    std::vector<std::string> errors;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) {
        return errors;
    }
    std::vector<std::string> leftovers;
    std::vector<std::string> subdirectories;
    while (const dirent* entry = readdir(listing)) {
        const std::string file = entry->d_name;
        if (file == "." || file == "..") {
            continue;
        }
        struct stat info {};
        const bool isDirectory = entry->d_type == DT_DIR ||
                                 (entry->d_type == DT_UNKNOWN && lstat((directory + "/" + file).c_str(), &info) == 0 &&
                                  S_ISDIR(info.st_mode));
        if (isDirectory) {
            if (name.empty()) {
                subdirectories.push_back(directory + "/" + file);
            }
            continue;
        }
        const std::size_t marker = file.rfind(".tmp.");
        if (marker != std::string::npos && IsLeftoverName(file, name.empty() ? file.substr(0, marker) : name)) {
            leftovers.push_back(directory + "/" + file);
        }
    }
    closedir(listing);
    for (const auto& leftover : leftovers) {
        RemoveIfDead(leftover, errors);
    }
    for (const auto& subdirectory : subdirectories) {
        const std::vector<std::string> below = RemoveLeftovers(subdirectory, name);
        errors.insert(errors.end(), below.begin(), below.end());
    }
    return errors;
}

bool SyncDirectory(const std::string& directory) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = fsync(fd) == 0;
    const int error = errno;
    close(fd);
    errno = error;
    return synced;
}

namespace testing {

void BeforeLeftoverLock(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(gHookMutex);
    gBeforeLeftoverLock = std::move(hook);
}

}  // namespace testing

}  // namespace platform_files
