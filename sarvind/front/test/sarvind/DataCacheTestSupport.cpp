/*
 * Records calls made to the subscription and storage interfaces, and gives each test a data cache
 * that code under test can find through the service locator. The notifier appends every call to
 * one list under a mutex, and taking the list empties it, so a test can check one step at a time.
 * The fixture fills the collection, builds the cache on it and registers it; tear-down reverses
 * this. Its lookup helpers read through the fixture's own pointer, so they don't depend on the
 * registration.
 */
#include "DataCacheTestSupport.h"

#include "sarvind/SVNDServiceNames.h"

#include "Global/ServiceLocator.h"

#include <ostream>

namespace sarvind_test {

bool operator==(const Notification& a, const Notification& b) {
    return a.kind == b.kind && a.service == b.service && a.resource == b.resource && a.elementId == b.elementId;
}

void PrintTo(const Notification& notification, std::ostream* out) {
    *out << notification.kind << " /" << notification.service << "/" << notification.resource << "/"
         << notification.elementId;
}

bool RecordingNotifier::NotifyElementUpdate(const std::string& service, const std::string& resource,
                                            const std::string& elementId) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The call is recorded whatever the answer, so a test that sets result to false still sees the
    // attempt.
    mNotifications.push_back({"update", service, resource, elementId});
    return result;
}

bool RecordingNotifier::NotifyElementDelete(const std::string& service, const std::string& resource,
                                            const std::string& elementId) {
    std::lock_guard<std::mutex> lock(mMutex);
    mNotifications.push_back({"delete", service, resource, elementId});
    return result;
}

bool RecordingNotifier::NotifyResourceUpdate(const std::string& service, const std::string& resource) {
    std::lock_guard<std::mutex> lock(mMutex);
    mNotifications.push_back({"resource", service, resource, ""});
    return result;
}

std::vector<Notification> RecordingNotifier::Taken() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<Notification> taken;
    // Swapping with an empty vector hands over the records and clears the list under one lock, so
    // no notification is lost or returned twice.
    taken.swap(mNotifications);
    return taken;
}

void RecordingStorage::AddRefreshToken(const sarvind::RefreshTokenObject& token) {
    added.push_back(token);
}

void RecordingStorage::RemoveRefreshTokens(const std::vector<std::string>& ssoIds) {
    removed.push_back(ssoIds);
}

void RecordingStorage::RemoveAllRefreshTokens() {
    ++removedAll;
}

void DataCacheTest::SetUp() {
    LoggedTest::SetUp();
    mCollection.initialise();
    // The collection must be initialised before its services are passed on here. The cache also
    // receives the address of the fixture's data handler.
    mCache = new sarvind::ketral::SVNDOrnalCache(&mDataHandler, mCollection.getServices());
    ASSERT_TRUE(ApplicationServices::getLocator()->insert(&typeid(sarvind::ketral::SVNDOrnalCache),
                                                          Poco::Any(mCache)));
}

void DataCacheTest::TearDown() {
    Unregister();
    mCache = nullptr;
    LoggedTest::TearDown();
}

void DataCacheTest::Unregister() {
    // Erases until nothing is left under this type. A test that has already unregistered the cache
    // can therefore still go through TearDown.
    while (ApplicationServices::getLocator()->erase(&typeid(sarvind::ketral::SVNDOrnalCache))) {
    }
}

Poco::JSON::Object::Ptr DataCacheTest::Element(const std::string& service, const std::string& resource,
                                               const std::string& attribute, const std::string& value) {
    Ornal::DBData::XObject object(nullptr);
    if (!mCache->GetXobject(service, resource, {attribute, value}, object)) {
        return nullptr;
    }
    Poco::JSON::Object::Ptr json = new Poco::JSON::Object();
    for (const auto& stored : object.getAttributeValues()) {
        // Both levels are checked because the attribute's name, reached through them, is the JSON
        // key below.
        if (stored.isNull() || stored->getAttribute().isNull()) {
            continue;
        }
        json->set(stored->getAttribute()->getName(), stored->getValue());
    }
    return json;
}

std::string DataCacheTest::Text(const Poco::JSON::Object::Ptr& element, const std::string& attribute) {
    if (element.isNull() || !element->has(attribute)) {
        return "<none>";
    }
    const Poco::Dynamic::Var value = element->get(attribute);
    // An empty Var would throw on conversion, so a null value gives the same text as a missing
    // attribute.
    return value.isEmpty() ? "<none>" : value.convert<std::string>();
}

std::size_t DataCacheTest::Count(const std::string& service, const std::string& resource) {
    sarvind::ketral::SVNDOrnalCache::XObjectList objects;
    mCache->GetAllXobjects(service, resource, objects);
    return objects.size();
}

}  // namespace sarvind_test
