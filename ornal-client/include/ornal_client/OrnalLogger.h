#ifndef ORNAL_CLIENT_ORNALLOGGER_H
#define ORNAL_CLIENT_ORNALLOGGER_H

// The Tolm libraries' logger on top of the process's logging facade: each
// message becomes one facade entry of the facility, ": " and the text, at
// the mapped level (trace and system at verbose). Every level reads as
// enabled; the facade decides. Immutable after construction, so any thread
// may use it without a lock.
//
// Received response bodies (which may carry user ids or signed payloads) do
// not reach the log: a line that quotes one keeps its lead and gives the
// body's length instead.

#include "ornal_client/HollenExport.h"
#include "tolmutil/ILogger.h"

#include <memory>
#include <string>

namespace ornal_client {

class HOLLEN_EXPORT OrnalLogger : public tolmutil::ILogger {
public:
    explicit OrnalLogger(const std::string& facility);
    ~OrnalLogger() override;

    void trace(const std::string& text) override;
    void debug(const std::string& text) override;
    void info(const std::string& text) override;
    void warning(const std::string& text) override;
    void error(const std::string& text) override;
    void system(const std::string& text) override;

    bool isTrace() const override { return true; }
    bool isDebug() const override { return true; }
    bool isInfo() const override { return true; }
    bool isWarning() const override { return true; }
    bool isError() const override { return true; }
    bool isSystem() const override { return true; }

    // A logger of the given facility alone (the parent's is not part of it).
    std::shared_ptr<tolmutil::ILogger> getSubFacilityLogger(const std::string& name) const override;

private:
    std::string compose(const std::string& text) const;

    const std::string m_prefix;
};

}  // namespace ornal_client

#endif
