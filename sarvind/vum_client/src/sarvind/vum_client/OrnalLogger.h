#ifndef SARVIND_VUM_CLIENT_ORNALLOGGER_H
#define SARVIND_VUM_CLIENT_ORNALLOGGER_H

// The Tolm libraries' logging in the token service: every text goes to the
// logging facade behind "VUM:", the facility and ": ". Debug and trace texts
// are dropped; system texts are logged at verbose level. Immutable, so any
// thread may use it.

#include "tolmutil/ILogger.h"
#include "tolmutil/LoggerFactory.h"

#include <memory>
#include <string>

namespace sarvind {
namespace vum_client {

class OrnalLogger : public tolmutil::ILogger {
public:
    explicit OrnalLogger(const std::string& facility);

    void trace(const std::string& text) override;
    void debug(const std::string& text) override;
    void info(const std::string& text) override;
    void warning(const std::string& text) override;
    void error(const std::string& text) override;
    void system(const std::string& text) override;

    bool isTrace() const override { return false; }
    bool isDebug() const override { return false; }
    bool isInfo() const override { return true; }
    bool isWarning() const override { return true; }
    bool isError() const override { return true; }
    bool isSystem() const override { return true; }

    // A logger of the given name alone (the parent's facility is not kept).
    std::shared_ptr<tolmutil::ILogger> getSubFacilityLogger(const std::string& name) const override;

private:
    const std::string mPrefix;
};

class OrnalLoggerFactory : public tolmutil::LoggerFactory {
public:
    std::unique_ptr<tolmutil::ILogger> createLogger(const std::string& facility) override;
};

}  // namespace vum_client
}  // namespace sarvind

#endif
