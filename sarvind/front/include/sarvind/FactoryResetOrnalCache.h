#ifndef SARVIND_FACTORYRESETORNALCACHE_H
#define SARVIND_FACTORYRESETORNALCACHE_H

// The token service's element of "FactoryReset"/"resets", named "Sarvind":
// created at start-up (again by the first GET when it was lost), read for
// GET answers and written with the outcome of each factory reset.
//
// Owned by the cache controller, its only caller, on the message worker. The
// data cache is looked up in the service locator for each operation.

#include "sarvind/FactoryResetOrnalCacheIf.h"
#include "sarvind/OrnalCacheNotifierIf.h"

#include "Ornal/DBData/XObject.h"

#include <memory>

namespace sarvind {

class FactoryResetOrnalCache : public FactoryResetOrnalCacheIf {
public:
    explicit FactoryResetOrnalCache(std::shared_ptr<OrnalCacheNotifierIf> notifier);
    ~FactoryResetOrnalCache() override;

    // Inserts the element with its initial values ("Sarvind", "online", not
    // factory default); element then holds it.
    bool AddXObjectToOrnalCache(Ornal::DBData::XObject& element) const;

    void InitFactoryResetData() override;
    bool GetFactoryResetData(Poco::JSON::Object::Ptr object) override;
    // After a successful reset (true, false), a failed one (false, true), or
    // when new token data ends the factory default state (false, false).
    bool SetFactoryResetData(bool isFactoryDefault, bool resetFailed) override;

private:
    std::shared_ptr<OrnalCacheNotifierIf> mNotifier;
};

}  // namespace sarvind

#endif
