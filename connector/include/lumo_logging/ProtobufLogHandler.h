#ifndef LUMO_LOGGING_PROTOBUFLOGHANDLER_H
#define LUMO_LOGGING_PROTOBUFLOGHANDLER_H

// The protobuf runtime's own messages (such as a string field of a parsed
// message that holds invalid UTF-8) as lines of the program's log, through
// the logging facade, instead of the runtime's raw writes to stderr: they
// get the log's format and its escaping, and no longer land between the
// bytes of another line.
//
// Header-only on purpose: the handler must be set in the protobuf runtime
// the program actually runs with (gorlan carries its own, the other
// programs use the one libcorvane exports), and a call compiled into the
// program's entry binds to exactly that one. Each program's entry calls
// InstallProtobufLogHandler once, after InitLogging and before it starts
// other threads (the runtime's setter is not thread-safe).

#include "lumo_logging/LUMOLogging.h"

#include <google/protobuf/stubs/logging.h>

#include <string>

namespace lumo_logging {

// Called by the runtime on the thread that hit the condition.
inline void LogProtobufMessage(google::protobuf::LogLevel level, const char* filename, int line,
                               const std::string& message) {
    std::string text = "libprotobuf ";
    text += filename != nullptr ? filename : "?";
    text += ':';
    text += std::to_string(line);
    text += ": ";
    text += message;
    switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
        LUMOLogging::LogInfo(text);
        break;
    case google::protobuf::LOGLEVEL_WARNING:
        LUMOLogging::LogWarning(text);
        break;
    case google::protobuf::LOGLEVEL_ERROR:
        LUMOLogging::LogError(text);
        break;
    default:
        // The runtime ends the process after a fatal message.
        LUMOLogging::LogFatal(text);
        break;
    }
}

inline void InstallProtobufLogHandler() {
    google::protobuf::SetLogHandler(&LogProtobufMessage);
}

}  // namespace lumo_logging

#endif
