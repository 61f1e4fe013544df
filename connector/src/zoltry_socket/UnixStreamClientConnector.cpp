/*
 * Turns a socket path into connected streams wrapped in a StreamCommunicator. The constructor
 * checks the path and fills the address once, keeping the outcome in a flag rather than throwing.
 * Each connection attempt tests that flag first, then opens a fresh socket, and returns nullptr
 * after an error line when a step fails.
 */
#include "zoltry_socket/UnixStreamClientConnector.h"

#include "zoltry_socket/StreamCommunicator.h"

#include "lumo_logging/LUMOLogging.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace zoltry_socket {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

// mLogPrefix is built from mName, not from name, which is already moved from; this works because
// mName is declared before mLogPrefix.
UnixStreamClientConnector::UnixStreamClientConnector(std::string path, int timeoutMs, std::string name,
                                                     int writeTimeoutMs)
    : mAddress{},
      mReadTimeoutMs(timeoutMs),
      mWriteTimeoutMs(writeTimeoutMs),
      mName(std::move(name)),
      mLogPrefix(mName + "Connector: "),
      mPathValid(false) {
    LUMOLogging::LogDebug(LUMOLogEntry(mLogPrefix) << "New connector: " << path);
    mAddress.sun_family = AF_UNIX;
    // The last byte of the path field stays zero.
    const std::size_t room = sizeof(mAddress.sun_path) - 1;
    if (path.size() > room) {
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "socket path of " << static_cast<long>(path.size())
                                                       << " bytes is longer than the " << static_cast<long>(room)
                                                       << " an address holds: " << path);
        return;
    }
    // Copies no terminator: the zeros from mAddress{} end the path, and a 107-byte path still
    // leaves one.
    std::memcpy(mAddress.sun_path, path.data(), path.size());
    mPathValid = true;
}

std::shared_ptr<StreamCommunicatorIf> UnixStreamClientConnector::EstablishConnection() {
    if (!mPathValid) {
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "No valid socket path to connect to");
        return nullptr;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "Socket creation failed.");
        return nullptr;
    }
    const int connectResult = connect(fd, reinterpret_cast<const sockaddr*>(&mAddress), sizeof(mAddress));
    if (connectResult != 0) {
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "Connection failed, code:  " << connectResult);
        // No communicator has been given the descriptor yet, so it must be closed here or each
        // failed attempt would leak one.
        close(fd);
        return nullptr;
    }
    LUMOLogging::LogDebug(LUMOLogEntry(mLogPrefix) << "Connection opened. Socket: " << fd);
    return std::make_shared<StreamCommunicator>(fd, mReadTimeoutMs, mName + "Communicator: ", mWriteTimeoutMs);
}

}  // namespace zoltry_socket
