#ifndef SARVIND_SVNDLOGGING_H
#define SARVIND_SVNDLOGGING_H

#include <string>

namespace sarvind {

// Static forwarders onto the logging facade for code that runs on the web
// framework's threads (HTTP request handler, subscription trigger). Any thread.
class SVNDLogging {
public:
    SVNDLogging() = delete;

    static void LogDebugThread(const std::string& text);
    static void LogInfoThread(const std::string& text);
};

}  // namespace sarvind

#endif
