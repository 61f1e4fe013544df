/*
 * Runs registry operations, each public call on a session of its own, so no connection outlives
 * its call. The calls that take a list send one exchange after another over that session and stop
 * at the first failure. What succeeded before a failure is not undone here.
 */
#include "Ornal/Service/ServiceRegistryAbstraction.h"

#include "Logging/Log.h"
#include "Ornal/ServiceRegistryConnection.h"

#include <Poco/JSON/Object.h>
#include <Poco/Timespan.h>

#include <vector>

namespace Ornal {
namespace Service {

namespace {

// The session of one call: keep-alive for its list of exchanges.
class CallSession : public ServiceRegistrySession {
public:
    explicit CallSession(const ServiceRegistryTimeLimit* limit = nullptr) {
        setKeepAlive(true);
        // Thirty seconds and no microseconds: after a longer gap between requests Poco opens a new
        // connection.
        setKeepAliveTimeout(Poco::Timespan(30, 0));
        if (limit != nullptr) {
            follow(*limit);
        }
    }
};

}  // namespace

bool ServiceRegistryAbstraction::registerService(MicroServiceInfo& info) {
    CallSession session;
    return registerServicePriv(session, info);
}

// With three infos and the second failing, accepted ends at 1 and the third is never sent. Both
// outputs are optional and are reset first, so no value from an earlier call remains.
bool ServiceRegistryAbstraction::registerServices(std::vector<MicroServiceInfo>& infos, std::size_t* accepted,
                                                  const ServiceRegistryTimeLimit* limit, bool* refused) {
    if (accepted != nullptr) {
        *accepted = 0;
    }
    if (refused != nullptr) {
        *refused = false;
    }
    CallSession session(limit);
    for (MicroServiceInfo& info : infos) {
        if (!registerServicePriv(session, info, refused)) {
            return false;
        }
        if (accepted != nullptr) {
            ++*accepted;
        }
    }
    return true;
}

bool ServiceRegistryAbstraction::unregisterService(const MicroServiceInfo& info, const ServiceRegistryTimeLimit* limit) {
    CallSession session(limit);
    return unregisterServicePriv(session, info);
}

bool ServiceRegistryAbstraction::unregisterServices(const std::vector<MicroServiceInfo>& infos) {
    CallSession session;
    for (const MicroServiceInfo& info : infos) {
        if (!unregisterServicePriv(session, info)) {
            return false;
        }
        // Checked after each removal, so that the next one starts on a fresh connection.
        if (session.needsReconnect()) {
            ORNAL_LOG_INFO("reconnect to SR");
            session.reset();
        }
    }
    return true;
}

bool ServiceRegistryAbstraction::readServiceList(std::vector<MicroServiceInfo>& out, const std::string& name) {
    CallSession session;
    std::vector<Poco::JSON::Object::Ptr> entries;
    const bool read = readServiceEntriesPriv(session, name, entries);
    // Entries are handed over before the result is returned, so on false the list may still have
    // gained some.
    appendMicroServiceInfos(entries, out);
    return read;
}

bool ServiceRegistryAbstraction::getServiceList(std::vector<MicroServiceInfo>& out) {
    ORNAL_LOG_DEBUG("Lookup full service list on ServiceRegistry");
    return readServiceList(out, "");
}

bool ServiceRegistryAbstraction::findRegisteredService(const std::string& name, std::vector<MicroServiceInfo>& out) {
    ORNAL_LOG_DEBUG("Lookup services on ServiceRegistry with name: " << name);
    return readServiceList(out, name) && !out.empty();
}

}  // namespace Service
}  // namespace Ornal
