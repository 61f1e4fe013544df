/*
 * Replaces the cache controller with a gmock object, so that a handler working through
 * CacheAccessIf gets scripted answers and a test can check what it asked for. The methods are
 * overrides, so a signature changed in the interface stops the build here instead of leaving a
 * mock that no longer matches.
 */
#ifndef SARVIND_TEST_MOCKCACHEACCESS_H
#define SARVIND_TEST_MOCKCACHEACCESS_H

// The cache controller as the served services' handlers see it.

#include "sarvind/CacheAccessIf.h"

#include <gmock/gmock.h>

#include <string>

namespace sarvind {

// A call with no action set gives gmock's default: false for a bool, an empty string, a null Ptr.
// A test whose handler needs more must set it.
class MockCacheAccess : public CacheAccessIf {
public:
    MOCK_METHOD(std::string, GetOidForUuid, (const std::string&, const std::string&), (override));
    MOCK_METHOD(Poco::JSON::Object::Ptr, GetTokenData, (const std::string&, const std::string&), (override));
    MOCK_METHOD(ResultCode, DeleteToken, (const std::string&, const std::string&), (override));
    // The result travels in the passed array; an action that just returns true leaves the array as
    // the caller made it.
    MOCK_METHOD(bool, GetAllRtmObjects, (Poco::JSON::Array::Ptr), (override));
    MOCK_METHOD(ResultCode, HasUser, (const std::string&), (override));
    MOCK_METHOD(std::string, GetActiveUser, (), (override));
    MOCK_METHOD(bool, IsDeleteAllowed, (const std::string&), (override));
    MOCK_METHOD(TokenStatus, GetTokenStatus, (const std::string&), (override));
    MOCK_METHOD(ResultCode, HasOid, (const std::string&, const std::string&), (override));
    MOCK_METHOD(void, InitFactoryResetData, (), (override));
    MOCK_METHOD(bool, GetFactoryResetData, (Poco::JSON::Object::Ptr), (override));
    MOCK_METHOD(bool, HandleFactoryReset, (), (override));
    MOCK_METHOD(RequestResult, RequestToken, (const std::string&, const std::string&), (override));
    MOCK_METHOD(RequestResult, RequestRefreshToken, (const std::string&, const std::string&), (override));
    MOCK_METHOD(bool, EnableSubscription, (const std::string&, const std::string&), (override));
    MOCK_METHOD(void, SubscriptionAccepted, (const std::string&, const std::string&), (override));
    MOCK_METHOD(void, DisableSubscription, (const std::string&, const std::string&), (override));
};

}  // namespace sarvind

#endif
