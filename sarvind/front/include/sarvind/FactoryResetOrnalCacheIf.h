#ifndef SARVIND_FACTORYRESETORNALCACHEIF_H
#define SARVIND_FACTORYRESETORNALCACHEIF_H

// The token service's element of "FactoryReset"/"resets", which reports the
// outcome of its last factory reset. Called on the message worker.

#include <Poco/JSON/Object.h>

namespace sarvind {

class FactoryResetOrnalCacheIf {
public:
    virtual ~FactoryResetOrnalCacheIf() = default;
    virtual void InitFactoryResetData() = 0;
    virtual bool GetFactoryResetData(Poco::JSON::Object::Ptr object) = 0;
    virtual bool SetFactoryResetData(bool isFactoryDefault, bool resetFailed) = 0;
};

}  // namespace sarvind

#endif
