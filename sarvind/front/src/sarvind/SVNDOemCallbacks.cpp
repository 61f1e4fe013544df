#include "sarvind/SVNDOemCallbacks.h"

#include "Logging/HostLogForwarder.h"
#include "lumo_logging/LUMOLogging.h"

#include <Poco/Net/IPAddress.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace sarvind {

using lumo_logging::LUMOLogging;

namespace {

using lumo_logging::ELUMOLogLevel;

ELUMOLogLevel ServiceLevelOf(int oemLevel) {
    switch (oemLevel) {
        case ORNAL_LOG_LEVEL_DEBUG:
            return ELUMOLogLevel::kDebug;
        case ORNAL_LOG_LEVEL_NOTICE:
        case ORNAL_LOG_LEVEL_INFO:
            return ELUMOLogLevel::kInfo;
        case ORNAL_LOG_LEVEL_WARNING:
            return ELUMOLogLevel::kWarning;
        case ORNAL_LOG_LEVEL_ERROR:
            return ELUMOLogLevel::kError;
        case ORNAL_LOG_LEVEL_FATAL:
            return ELUMOLogLevel::kFatal;
        default:
            return ELUMOLogLevel::kVerbose;
    }
}

void Emit(ELUMOLogLevel level, const std::string& text) {
    switch (level) {
        case ELUMOLogLevel::kDebug:
            LUMOLogging::LogDebug(text);
            break;
        case ELUMOLogLevel::kInfo:
            LUMOLogging::LogInfo(text);
            break;
        case ELUMOLogLevel::kWarning:
            LUMOLogging::LogWarning(text);
            break;
        case ELUMOLogLevel::kError:
            LUMOLogging::LogError(text);
            break;
        case ELUMOLogLevel::kFatal:
            LUMOLogging::LogFatal(text);
            break;
        default:
            LUMOLogging::LogVerbose(text);
            break;
    }
}

// Installed over the OEM dispatcher's forwarder, which it passes lines to
// while nothing is attached. Lives to the end of the process, as the
// framework's channel may call it from any thread until then.
class DirectLogForwarder : public Logging::HostLogForwarder {
public:
    void forwardToHost(int oemLevel, std::string const& text) override {
        if (mAttached.load(std::memory_order_acquire) > 0) {
            const ELUMOLogLevel level = ServiceLevelOf(oemLevel);
            if (LUMOLogging::IsLoggingEnabled(level)) {
                Emit(level, text);
            }
            return;
        }
        if (Logging::HostLogForwarder* next = mNext.load(std::memory_order_acquire)) {
            next->forwardToHost(oemLevel, text);
        }
    }

    void Attach() {
        {
            std::lock_guard<std::mutex> lock(mInstallMutex);
            Logging::HostLogForwarder* installed = Logging::HostLogForwarder::installed();
            if (installed != this) {
                // The dispatcher's forwarder (or whatever replaced it) stays
                // the road while detached.
                mNext.store(installed, std::memory_order_release);
                Logging::HostLogForwarder::install(this);
            }
        }
        mAttached.fetch_add(1, std::memory_order_acq_rel);
    }

    void Detach() { mAttached.fetch_sub(1, std::memory_order_acq_rel); }

private:
    std::mutex mInstallMutex;
    std::atomic<Logging::HostLogForwarder*> mNext{nullptr};
    std::atomic<int> mAttached{0};
};

DirectLogForwarder& Forwarder() {
    static DirectLogForwarder* instance = new DirectLogForwarder;  // outlives every logging thread
    return *instance;
}

}  // namespace

void OEMLoggerCallback(const void*, unsigned int, _tag_ornal_log_levels level, const char* format, ...) {
    if (format == nullptr) {
        return;
    }
    const ELUMOLogLevel serviceLevel = ServiceLevelOf(static_cast<int>(level));
    if (!LUMOLogging::IsLoggingEnabled(serviceLevel)) {
        return;  // no text for a level that is off
    }
    std::string text;
    va_list args;
    va_start(args, format);
    if (std::strcmp(format, "%s") == 0) {
        // What the framework passes: the finished line, taken as it is.
        const char* line = va_arg(args, const char*);
        text = line != nullptr ? line : "(null)";
    } else {
        char buffer[512];
        va_list again;
        va_copy(again, args);
        const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
        if (length > 0 && static_cast<size_t>(length) < sizeof buffer) {
            text.assign(buffer, static_cast<size_t>(length));
        } else if (length > 0) {
            text.resize(static_cast<size_t>(length) + 1);
            std::vsnprintf(&text[0], text.size(), format, again);
            text.resize(static_cast<size_t>(length));
        }
        va_end(again);
    }
    va_end(args);
    // The OEM interface's own lines end with a line break; the log ends each
    // message itself (and writes a line break inside one escaped).
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    Emit(serviceLevel, text);
}

void AttachFrameworkLog() {
    Forwarder().Attach();
}

void DetachFrameworkLog() {
    Forwarder().Detach();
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
