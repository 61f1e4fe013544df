#ifndef TOLM_ITPACCESS_H
#define TOLM_ITPACCESS_H

// The synchronous REST transport of one Tolm service, and its factory. Each
// operation sends at most one request and blocks its caller for the whole
// exchange; a failed exchange throws TolmException, an error status is no
// failure and arrives in the response.

#include "tolm/IConfigManager.h"
#include "tolm/IXObject.h"
#include "tolm/JorrinExport.h"
#include "tolm/TolmResponse.h"
#include "tolm/TolmServiceDescriptor.h"
#include "tolm/XObjectDescriptor.h"
#include "tolmutil/JsonObject.h"
#include "tolmutil/LoggerFactory.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolm {

class JORRIN_EXPORT ITpAccess {
public:
    // Builds the caller's object from one JSON element of an answer.
    using ObjectFactory = std::function<std::unique_ptr<IXObject>(std::shared_ptr<tolmutil::JsonObject>)>;
    // Builds the caller's object from the location of a created element.
    using ObjectCreator = std::function<std::unique_ptr<IXObject>(const std::string&)>;
    using Objects = std::vector<std::unique_ptr<IXObject>>;

    virtual ~ITpAccess();
    virtual std::unique_ptr<IXObject> findFirst(ObjectFactory factory, const XObjectDescriptor& descriptor,
                                                std::shared_ptr<TolmResponse> response) = 0;
    virtual std::unique_ptr<IXObject> createElement(const XObjectDescriptor& descriptor, ObjectCreator creator,
                                                    std::shared_ptr<TolmResponse> response) = 0;
    virtual std::unique_ptr<IXObject> getElement(ObjectFactory factory, const XObjectDescriptor& descriptor,
                                                 std::shared_ptr<TolmResponse> response) = 0;
    virtual void deleteElement(const XObjectDescriptor& descriptor, std::shared_ptr<TolmResponse> response) = 0;
    virtual void updateElement(const XObjectDescriptor& descriptor, std::shared_ptr<TolmResponse> response) = 0;
    virtual Objects readResource(ObjectFactory factory, const XObjectDescriptor& descriptor,
                                 std::shared_ptr<TolmResponse> response) = 0;
    virtual Objects readService(ObjectFactory factory, const TolmServiceDescriptor& descriptor,
                                std::shared_ptr<TolmResponse> response) = 0;
    virtual Objects readRoot(ObjectFactory factory, const XObjectDescriptor& descriptor,
                             std::shared_ptr<TolmResponse> response) = 0;
    virtual void resolveService(const std::string& serviceName, std::shared_ptr<TolmResponse> response) = 0;
};

class JORRIN_EXPORT ITpAccessFactory {
public:
    virtual ~ITpAccessFactory();
    // An empty pointer when the configuration manager or the logger factory
    // is missing.
    virtual std::shared_ptr<ITpAccess> createTpAccess(const std::string& serviceName,
                                                      std::shared_ptr<const IConfigManager> configManager,
                                                      std::shared_ptr<tolmutil::LoggerFactory> loggerFactory) = 0;
    // The service's connection went; configManager may be empty.
    virtual void serviceDisconnected(const std::string& serviceName,
                                     std::shared_ptr<const IConfigManager> configManager) = 0;
};

}  // namespace tolm

#endif
