#ifndef SARVIND_TEST_DATACACHETESTSUPPORT_H
#define SARVIND_TEST_DATACACHETESTSUPPORT_H

// What the tests of the served services' data-cache classes share: the real
// data cache over the real service models, registered in the service locator
// as the service bootstrap registers it, and recording stand-ins of the
// subscription side and of the secure storage.

#include "sarvind/OrnalCacheNotifierIf.h"
#include "sarvind/ketral/SVNDOrnalCache.h"
#include "sarvind/ketral/SVNDServiceDataHandler.h"
#include "sarvind/storage/SecureStorageUpdateIf.h"

#include "Ornal/DBData/SarvindCollection.h"
#include "support/CoreTestSupport.h"

#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sarvind_test {

// One notification as the subscription side would receive it.
struct Notification {
    std::string kind;  // "update", "delete" or "resource"
    std::string service;
    std::string resource;
    std::string elementId;  // empty for a resource update
};
bool operator==(const Notification& a, const Notification& b);
void PrintTo(const Notification& notification, std::ostream* out);

// Records what would go to the WebSocket subscribers; answers `result`.
class RecordingNotifier : public sarvind::OrnalCacheNotifierIf {
public:
    bool NotifyElementUpdate(const std::string& service, const std::string& resource,
                             const std::string& elementId) override;
    bool NotifyElementDelete(const std::string& service, const std::string& resource,
                             const std::string& elementId) override;
    bool NotifyResourceUpdate(const std::string& service, const std::string& resource) override;

    std::vector<Notification> Taken();

    bool result = true;

private:
    std::mutex mMutex;
    std::vector<Notification> mNotifications;
};

// Records the secure storage's orders; they are queued work there, so a
// record is all a caller can observe.
class RecordingStorage : public sarvind::storage::SecureStorageUpdateIf {
public:
    void AddRefreshToken(const sarvind::RefreshTokenObject& token) override;
    void RemoveRefreshTokens(const std::vector<std::string>& ssoIds) override;
    void RemoveAllRefreshTokens() override;

    std::vector<sarvind::RefreshTokenObject> added;
    std::vector<std::vector<std::string>> removed;
    int removedAll = 0;
};

// The real data cache of the three services with the real data handler, the
// cache registered under its type for the duration of one test.
class DataCacheTest : public LoggedTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The element of the resource whose attribute holds the value, as the
    // JSON a client would read ("" members for values not set); null when
    // there is none.
    Poco::JSON::Object::Ptr Element(const std::string& service, const std::string& resource,
                                    const std::string& attribute, const std::string& value);
    // The element's attribute as text; "<none>" when it holds no value.
    static std::string Text(const Poco::JSON::Object::Ptr& element, const std::string& attribute);
    std::size_t Count(const std::string& service, const std::string& resource);
    // Takes the data cache out of the service locator.
    void Unregister();

    Ornal::DBData::SarvindCollection mCollection;
    sarvind::ketral::SVNDServiceDataHandler mDataHandler;
    Poco::SharedPtr<sarvind::ketral::SVNDOrnalCache> mCache;
};

}  // namespace sarvind_test

#endif
