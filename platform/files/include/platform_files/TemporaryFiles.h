#ifndef PLATFORM_FILES_TEMPORARYFILES_H
#define PLATFORM_FILES_TEMPORARYFILES_H

// A file is replaced by writing "<name>.tmp.<pid>" beside it and renaming
// that over it. The writer holds the temporary file locked (flock) from
// before its first byte until after the rename, so a locked temporary file
// is a live writer's; one nobody holds was left by a writer that died
// before its rename, and may hold a secret: such leftovers are removed.
// Any thread; these functions keep no state.

#include <functional>
#include <string>
#include <vector>

namespace platform_files {

// Creates the temporary file and returns it open for writing, locked and
// empty, or -1 with errno set. It is emptied only once locked and still
// under its name: a writer of another pid namespace may use the same name,
// and its file, written and about to be linked or renamed, stays whole. A cleaner may take the new file between
// its creation and the lock: then it is made again. Refuses (EEXIST) a name
// that holds anything but a regular file, without opening it. Waits at
// most 3 s for another holder of the file's lock, then fails (EWOULDBLOCK).
int OpenLockedTemporary(const std::string& path);

// True when `file` is "<name>.tmp.<digits>".
bool IsLeftoverName(const std::string& file, const std::string& name);

// Removes the leftovers of writes to `name` in the directory; with an empty
// name, every leftover in the directory and below it. Removed is only a
// regular file nobody holds locked that is still the file its name leads
// to; nothing else is opened. Returns a text for each removal that failed.
std::vector<std::string> RemoveLeftovers(const std::string& directory, const std::string& name);

// Makes the names given in the directory (a rename, a link) durable: until
// the directory is on disk, a power cut can take one back though its file
// was synced. False, with errno set, when it could not be synced.
bool SyncDirectory(const std::string& directory);

namespace testing {
// Called with the path of each leftover a cleaner has opened, before it
// tries its lock, so that a test can change what the name leads to at that
// point; an empty function ends it.
void BeforeLeftoverLock(std::function<void(const std::string&)> hook);
}  // namespace testing

}  // namespace platform_files

#endif
