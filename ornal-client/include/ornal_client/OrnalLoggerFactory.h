#ifndef ORNAL_CLIENT_ORNALLOGGERFACTORY_H
#define ORNAL_CLIENT_ORNALLOGGERFACTORY_H

// Makes an OrnalLogger per facility: the Tolm objects of the client
// bootstrap log through the logging facade with it. No state; any thread.

#include "ornal_client/HollenExport.h"
#include "tolmutil/LoggerFactory.h"

#include <memory>
#include <string>

namespace ornal_client {

class HOLLEN_EXPORT OrnalLoggerFactory : public tolmutil::LoggerFactory {
public:
    ~OrnalLoggerFactory() override;
    std::unique_ptr<tolmutil::ILogger> createLogger(const std::string& facility) override;
};

}  // namespace ornal_client

#endif
