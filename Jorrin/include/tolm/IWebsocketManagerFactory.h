/*
 * Declares the factory that hands out connection managers by shared pointer, so that services on
 * one origin use one WebSocket.
 */
#ifndef TOLM_IWEBSOCKETMANAGERFACTORY_H
#define TOLM_IWEBSOCKETMANAGERFACTORY_H

// Creates the WebSocket managers and shares them: one per server base URI.

#include "tolm/IConfigManager.h"
#include "tolm/IWebsocketManager.h"
#include "tolm/JorrinExport.h"
#include "tolmutil/INumberSequence.h"
#include "tolmutil/ITaskExecutor.h"
#include "tolmutil/LoggerFactory.h"

#include <functional>
#include <memory>
#include <string>

namespace tolm {

class JORRIN_EXPORT IWebsocketManagerFactory {
public:
    using BackoffPicker = std::function<std::shared_ptr<tolmutil::INumberSequence>(const std::string&)>;

    virtual ~IWebsocketManagerFactory();
    // Two configurations that differ in serviceName but have the same serverBaseUri get the same
    // manager, so disconnecting it affects both services.
    virtual std::shared_ptr<IWebsocketManager> createWebsocketManager(
        const IConfigManager::ServiceConfiguration& configuration, std::shared_ptr<tolmutil::ITaskExecutor> executor,
        std::shared_ptr<tolmutil::LoggerFactory> loggerFactory) = 0;
    virtual void setConnectionBackoffPicker(BackoffPicker picker) = 0;
    // Holders of a shared pointer keep the manager object alive beyond this call.
    virtual void destroyWebsocketManager(const std::string& key) = 0;
};

}  // namespace tolm

#endif
