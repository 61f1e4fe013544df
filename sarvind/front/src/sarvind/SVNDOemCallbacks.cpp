#include "sarvind/SVNDOemCallbacks.h"

#include "lumo_logging/LUMOLogging.h"

#include <Poco/Net/IPAddress.h>

#include <cstdarg>
#include <string>

namespace sarvind {

using lumo_logging::LUMOLogging;

void OEMLoggerCallback(const void*, unsigned int, _tag_ornal_log_levels level, const char* format, ...) {
    if (format == nullptr) {
        return;
    }
    std::string text;
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length > 0) {
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(&text[0], text.size(), format, args);
        text.resize(static_cast<size_t>(length));
    }
    va_end(args);
    switch (static_cast<int>(level)) {
        case ORNAL_LOG_LEVEL_DEBUG:
            LUMOLogging::LogDebug(text);
            break;
        case ORNAL_LOG_LEVEL_NOTICE:
        case ORNAL_LOG_LEVEL_INFO:
            LUMOLogging::LogInfo(text);
            break;
        case ORNAL_LOG_LEVEL_WARNING:
            LUMOLogging::LogWarning(text);
            break;
        case ORNAL_LOG_LEVEL_ERROR:
            LUMOLogging::LogError(text);
            break;
        case ORNAL_LOG_LEVEL_FATAL:
            LUMOLogging::LogFatal(text);
            break;
        default:
            LUMOLogging::LogVerbose(text);
            break;
    }
}

namespace {

bool IsLoopbackPeer(const char* address) {
    if (address == nullptr) {
        return false;
    }
    Poco::Net::IPAddress ip;
    if (!Poco::Net::IPAddress::tryParse(address, ip)) {
        return false;
    }
    if (ip.family() == Poco::Net::IPAddress::IPv6 && ip.isIPv4Mapped()) {
        // "::ffff:127.0.0.1": the loopback network seen through an IPv6 socket.
        const std::string text = ip.toString();
        Poco::Net::IPAddress v4;
        return Poco::Net::IPAddress::tryParse(text.substr(text.rfind(':') + 1), v4) && v4.isLoopback();
    }
    return ip.isLoopback();
}

}  // namespace

void SyncRequestCallback(const void*, unsigned int requestType, const void* request, void* response) {
    if (requestType != ORNAL_REQ_GET_CLIENT_DATA || request == nullptr || response == nullptr) {
        return;
    }
    const auto* ports = static_cast<const Ornal_Ifc_PortTuple_t*>(request);
    auto* data = static_cast<Ornal_Ifc_ClientData_t*>(response);
    // Internal are only processes on this machine; whoever else reaches a
    // server stays external, which the services refuse.
    data->clientType = IsLoopbackPeer(ports->clientAddress) ? ORNAL_CLIENT_INTERNAL : ORNAL_CLIENT_SYSTEM_EXTERNAL;
    data->clientValue = ports->clientPort;
}

_tag_ornal_ipc_results NoIpcBufferCallback(const void*, unsigned int, unsigned char**) {
    return ORNAL_IPC_FAILED;
}

_tag_ornal_ipc_results NoIpcSendCallback(const void*, unsigned int, unsigned int, unsigned int, const unsigned char*) {
    return ORNAL_IPC_FAILED;
}

void NoLogBinaryCallback(const void*, unsigned int, _tag_ornal_log_levels, const unsigned char*, unsigned int) {}

void NoLogEventCallback(const void*, const char*, const char*, const char*, unsigned short) {}

_tag_Ornal_nvm_results NoNvmCommandCallback(const void*, _tag_nvm_cmd, unsigned int, unsigned int, unsigned int,
                                            unsigned char*) {
    return ORNAL_NVM_FAILED;
}

void NoEventCallback(const void*, unsigned int, const void*) {}

}  // namespace sarvind
