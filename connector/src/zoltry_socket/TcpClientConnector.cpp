/*
 * Opens TCP connections to one numeric IPv4 or IPv6 address and wraps each in a stream object. The
 * constructor parses the address once and reports bad text only through a log line and a flag,
 * which EstablishConnection tests before it creates a socket. A failed attempt closes its
 * descriptor and returns null. No attempt leaves state behind in the connector, so
 * EstablishConnection can be called again for a retry or a further connection.
 */
#include "zoltry_socket/TcpClientConnector.h"

#include "zoltry_socket/StreamCommunicator.h"

#include "lumo_logging/LUMOLogging.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zoltry_socket {

using lumo_logging::LUMOLogEntry;
using lumo_logging::LUMOLogging;

// mLogPrefix is built from mName, not from the moved-from name, so the class must declare mName
// first: members are initialised in declaration order.
TcpClientConnector::TcpClientConnector(std::string address, unsigned int port, int timeoutMs,
                                       std::string interfaceName, std::string name, int writeTimeoutMs)
    : mAddressV6{},
      mAddressV4{},
      mFamily(AF_INET),
      mReadTimeoutMs(timeoutMs),
      mWriteTimeoutMs(writeTimeoutMs),
      mName(std::move(name)),
      mLogPrefix(mName + "Connector: "),
      mAddressValid(false) {
    LUMOLogging::LogDebug(LUMOLogEntry(mLogPrefix) << "New connector to " << address << ", " << port);
    int converted = 0;
    if (address.find(':') != std::string::npos) {
        mFamily = AF_INET6;
        mAddressV6.sin6_family = AF_INET6;
        mAddressV6.sin6_port = htons(static_cast<std::uint16_t>(port));
        // The scope tells the kernel which interface a link-local address belongs to;
        // if_nametoindex gives 0, meaning no scope, when no interface has that name.
        mAddressV6.sin6_scope_id = if_nametoindex(interfaceName.c_str());
        converted = inet_pton(AF_INET6, address.c_str(), &mAddressV6.sin6_addr);
    } else {
        mFamily = AF_INET;
        mAddressV4.sin_family = AF_INET;
        mAddressV4.sin_port = htons(static_cast<std::uint16_t>(port));
        converted = inet_pton(AF_INET, address.c_str(), &mAddressV4.sin_addr);
    }
    // inet_pton returns 1 only on success, 0 for malformed text and -1 for an unsupported family.
    mAddressValid = converted == 1;
    if (!mAddressValid) {
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "error while converting server address: " << address
                                                       << " from text to binary. Code: " << converted);
    }
}

std::shared_ptr<StreamCommunicatorIf> TcpClientConnector::EstablishConnection() {
    if (!mAddressValid) {
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "No valid server address to connect to");
        return nullptr;
    }
    const int fd = socket(mFamily == AF_INET6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "Socket creation failed");
        return nullptr;
    }
    const int enable = 1;
    const int optionResult = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof(enable));
    if (optionResult != 0) {
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "setsockopt() failed. Code: " << optionResult);
        close(fd);
        return nullptr;
    }
    // This waits for as long as the kernel keeps trying, since the socket is blocking and the two
    // time-outs only go to the stream created below.
    const int connectResult =
        mFamily == AF_INET6
            ? connect(fd, reinterpret_cast<const sockaddr*>(&mAddressV6), sizeof(mAddressV6))
            : connect(fd, reinterpret_cast<const sockaddr*>(&mAddressV4), sizeof(mAddressV4));
    if (connectResult != 0) {
        // Saved first because logging may overwrite errno.
        const int error = errno;
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix) << "Connection failed. Code: " << connectResult);
        LUMOLogging::LogError(LUMOLogEntry(mLogPrefix)
                              << "ErrorCode=" << error << " ErrorMsg:" << std::strerror(error));
        close(fd);
        return nullptr;
    }
    LUMOLogging::LogDebug(LUMOLogEntry(mLogPrefix) << "Connection opened. Socket: " << fd);
    // The stream owns the descriptor from here on and closes it, so this method must not.
    return std::make_shared<StreamCommunicator>(fd, mReadTimeoutMs, mName + "Communicator: ", mWriteTimeoutMs);
}

}  // namespace zoltry_socket
