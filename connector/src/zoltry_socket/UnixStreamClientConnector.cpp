#include "zoltry_socket/UnixStreamClientConnector.h"

#include "zoltry_socket/StreamCommunicator.h"

#include "lumo_logging/LUMOLogging.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace zoltry_socket {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

UnixStreamClientConnector::UnixStreamClientConnector(std::string path, int timeoutMs, std::string name)
    : mAddress{}, mReadTimeoutMs(timeoutMs), mName(std::move(name)), mLogPrefix(mName + "Connector: ") {
    LUMOLogging::LogDebug(LUMOLogEntry(mLogPrefix) << "New connector: " << path);
    mAddress.sun_family = AF_UNIX;
    // The last byte of the path field stays zero.
    const std::size_t length = std::min(path.size(), sizeof(mAddress.sun_path) - 1);
    std::memcpy(mAddress.sun_path, path.data(), length);
}

std::shared_ptr<StreamCommunicatorIf> UnixStreamClientConnector::EstablishConnection() {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "Socket creation failed.");
        return nullptr;
    }
    const int connectResult = connect(fd, reinterpret_cast<const sockaddr*>(&mAddress), sizeof(mAddress));
    if (connectResult != 0) {
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "Connection failed, code:  " << connectResult);
        close(fd);
        return nullptr;
    }
    LUMOLogging::LogDebug(LUMOLogEntry(mLogPrefix) << "Connection opened. Socket: " << fd);
    return std::make_shared<StreamCommunicator>(fd, mReadTimeoutMs, mName + "Communicator: ");
}

}  // namespace zoltry_socket
