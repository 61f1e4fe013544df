/*
 * Obtains one context's platform logger at construction and hands it out by reference.
 */
#include "lumo_logging/LUMOLogger.h"

namespace lumo_logging {

LUMOLogger::LUMOLogger(const std::string& context)
    : mLogger(ara::log::CreateLogger(context, "LUMO Component")) {}

ara::log::Logger& LUMOLogger::GetLogger() const {
    return mLogger;
}

}  // namespace lumo_logging
