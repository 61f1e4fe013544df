#ifndef ORNAL_SERVICE_SUBSCRIPTIONOBJECT_H
#define ORNAL_SERVICE_SUBSCRIPTIONOBJECT_H

// One accepted subscription of one WebSocket client: the client's request,
// the connection to write to, the data source that fills the updates, the
// updater that retries it, and the last update written. The two kinds
// (OnChangeSubscriptionObject, PeriodicSubscriptionObject) decide when an
// update goes out; Create picks the kind from the request.
//
// Shared through Poco::SharedPtr by the tree, the manager and the updater.
// m_mutex (recursive) guards the members of the object and of its kind and is
// held while an update is written, so the updates of one subscription leave
// in order. Lock order: a subscription's mutex before the updater's and the
// surveillance's; never the other way round. Data are loaded without the
// mutex.

#include "Ornal/Command/WebSocketResponseObject.h"
#include "Ornal/Net/WebSocketProxy.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionInterfaces.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionRequest.h"

#include <Poco/Clock.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>

#include <atomic>
#include <cstdint>
#include <map>

namespace Ornal {
namespace Service {

class SubscriptionUpdater;

using UpdatePtr = Poco::SharedPtr<Command::WebSocketResponseObject>;

class SubscriptionObject : public SubscriptionRequest {
public:
    // A periodic subscription for a request with an interval, an on-change one
    // otherwise. Poco::NullPointerException for a proxy without socket.
    static Poco::SharedPtr<SubscriptionObject> Create(const Net::WebSocketProxy& proxy,
                                                      const Command::WebSocketRequestObject& request);

    ~SubscriptionObject() override;

    // The subscribed data may have changed; given is an update an equal
    // subscription of the same group built, or empty. Returns the update this
    // object built or loaded, for the next subscription of the group.
    virtual UpdatePtr subscribedDataChanged(const UpdatePtr& given) = 0;
    // Milliseconds the updater may wait before trying again.
    virtual std::uint32_t getIdleTime() const = 0;
    // The updater's attempt: true when nothing is left to do.
    virtual bool tryToSendUpdate() = 0;
    virtual bool canSendNow() const = 0;
    virtual void handleNewScheduler() const = 0;

    void initialUpdate();
    void sendInitialUpdate(UpdatePtr update);
    // A new update filled by the data source; empty without a data source or
    // when the source could not load the data.
    UpdatePtr loadNotificationData() const;
    // Loads the first update and enters it with the flag "is an error".
    // Poco::NullPointerException without a data source.
    void checkForValidSubscription(std::map<UpdatePtr, bool>& results);
    bool send(UpdatePtr update);
    static void transmitUpdate(const SubscriptionObject& subscription, const Command::WebSocketResponseObject& update);
    void schedule() const;
    void setScheduler(SubscriptionUpdater* updater);
    void setDataSource(ISubscriptionDataSource* source);
    ISubscriptionDataSource* getDataSource() const;

    bool isInitialized() const;
    Poco::Clock getLastUpdate() const;
    UpdatePtr getLastNotificationData() const;
    const Net::WebSocketProxy& getWebsocket() const { return m_websocket; }
    void checkPagingObject(UpdatePtr& update) const;

    // Change tests: a (last sent) against b (new).
    static bool isEqualData(const UpdatePtr& a, const UpdatePtr& b);
    static bool isEqualDataList(const UpdatePtr& a, const UpdatePtr& b);
    static bool firstLevelCompare(const Poco::JSON::Object& a, const Poco::JSON::Object& b, unsigned char level);
    static bool firstLevelCompare(const Poco::JSON::Array& a, const Poco::JSON::Array& b, unsigned char level);
    static bool firstLevelCompare(const Poco::JSON::Object::Ptr& a, const Poco::JSON::Object::Ptr& b,
                                  unsigned char level);
    static bool firstLevelCompare(const Poco::JSON::Array::Ptr& a, const Poco::JSON::Array::Ptr& b,
                                  unsigned char level);

    // Microseconds since the last update, never negative.
    std::int64_t elapsedSinceLastUpdate() const;

protected:
    SubscriptionObject(const Net::WebSocketProxy& proxy, const Command::WebSocketRequestObject& request);
    // A copy of given under this subscription's event.
    UpdatePtr adoptUpdate(const UpdatePtr& given) const;

    mutable Poco::Mutex m_mutex;
    Net::WebSocketProxy m_websocket;
    ISubscriptionDataSource* m_dataSource = nullptr;
    SubscriptionUpdater* m_scheduler = nullptr;
    Poco::Clock m_lastUpdate;
    UpdatePtr m_lastNotificationData;
    bool m_initialized = false;
    bool m_checkPaging = true;
    // A failure of the data source is logged as an error once per run of
    // failures, not once per load.
    mutable std::atomic<bool> m_loadFailing{false};
};

using SubscriptionObjectPtr = Poco::SharedPtr<SubscriptionObject>;

}  // namespace Service
}  // namespace Ornal

#endif
