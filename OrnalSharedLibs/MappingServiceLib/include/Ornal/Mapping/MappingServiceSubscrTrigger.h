#ifndef ORNAL_MAPPING_MAPPINGSERVICESUBSCRTRIGGER_H
#define ORNAL_MAPPING_MAPPINGSERVICESUBSCRTRIGGER_H

// The subscription data source of a mapping service: fills updates from the
// service's JSON data cache with the query that answers GET, and refuses new
// subscriptions of a whole service, of targets the cache does not hold, and
// of resources and elements the resource's endpoints do not let be read
// (as a GET of them would be refused).
// The cache may only be touched on the service's message worker: on that
// thread the work is done directly, on any other it is posted to the worker
// as a data message and the caller waits until the worker has done it (or
// has dropped it at shutdown, which answers false).

#include "Ornal/JSONDataCache/JSONDataCache.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionTrigger.h"
#include "Ornal/Util/DataMessage.h"
#include "Ornal/Util/MessageSync.h"

#include <Poco/SharedPtr.h>
#include <Poco/SynchronizedObject.h>

namespace Ornal {

// One fetchDataSync call carried to the worker.
class TOLMSubscriptionUpdateMessage : public Util::DataWaitMessageBase {
public:
    // Lives on the sender's stack while it waits.
    struct Parameter {
        Parameter(JSONDataCache::JSONDataCache& cache, const Service::SubscriptionRequest& subscription,
                  Command::WebSocketResponseObject& update);
        bool result = false;
        bool checkEndpoints = true;
        JSONDataCache::JSONDataCache* dataCache;
        const Service::SubscriptionRequest* request;
        Command::WebSocketResponseObject* response;
    };

    TOLMSubscriptionUpdateMessage(Parameter& parameter, Poco::SharedPtr<Poco::SynchronizedObject> syncObject);
    void processData() override;

private:
    ~TOLMSubscriptionUpdateMessage() override = default;
    Parameter* m_parameter;
};

// One verifySubscriptionDestSync call carried to the worker; with readable
// given, also the readAllowedSync answer.
class TOLMSubscriptionVerifyMessage : public Util::DataWaitMessageBase {
public:
    TOLMSubscriptionVerifyMessage(JSONDataCache::JSONDataCache& cache, const Command::UrlPath& path,
                                  Poco::SharedPtr<Poco::SynchronizedObject>& syncObject, bool& result,
                                  bool* readable = nullptr);
    void processData() override;

private:
    ~TOLMSubscriptionVerifyMessage() override = default;
    JSONDataCache::JSONDataCache* m_cache;
    const Command::UrlPath* m_path;
    bool* m_result;
    bool* m_readable;
};

namespace Mapping {

class MappingServiceSubscrTrigger : public Service::SubscriptionTrigger {
public:
    // Neither is owned; both outlive the trigger. The cache may be null.
    MappingServiceSubscrTrigger(Util::MessageSync& messageSync, JSONDataCache::JSONDataCache* dataCache);
    ~MappingServiceSubscrTrigger() override;

    bool fetchData(const Service::SubscriptionRequest& subscription,
                   Command::WebSocketResponseObject& response) const override;
    void checkNewSubscription(Service::SubscriptionSubscribingEventPayload& payload) override;
    virtual JSONDataCache::JSONDataCache* getDataCache() const;

    // checkEndpoints false: the subscriber was admitted by a check of its own
    // (see admitsByClient) and the endpoints' read right is not asked again.
    static bool fetchDataSync(JSONDataCache::JSONDataCache& cache, const Service::SubscriptionRequest& subscription,
                              Command::WebSocketResponseObject& response, bool checkEndpoints = true);
    // With readable given, also whether the target may be read.
    bool verifySubscriptionDest(JSONDataCache::JSONDataCache& cache, const Command::UrlPath& path,
                                bool* readable = nullptr) const;
    static bool verifySubscriptionDestSync(JSONDataCache::JSONDataCache& cache, const Command::UrlPath& path);
    // The read right a GET of the path needs: the root always, a resource
    // or an element when its resource has a global GET endpoint.
    static bool readAllowedSync(const JSONDataCache::JSONDataCache& cache, const Command::UrlPath& path);

protected:
    // For a service whose trigger admits every subscriber itself, by who the
    // client is, in its own checkNewSubscription: the endpoints' anonymous
    // read right then no longer refuses the updates of the subscriptions it
    // admitted.
    void admitsByClient() { m_endpointsGuardReads = false; }

private:
    bool onWorker() const;

    Util::MessageSync& m_messageSync;
    JSONDataCache::JSONDataCache* m_dataCache;
    bool m_endpointsGuardReads = true;
};

}  // namespace Mapping
}  // namespace Ornal

#endif
