/*
 * Google Mock classes for five interfaces that CacheController works with, so that a test can
 * script their answers and check the calls made to them. The mocks hold no data, and a method
 * without an action returns the default of its type: false, an empty string, a null pointer or a
 * default RequestResult. A call without an expectation only gives a warning unless the mock is
 * wrapped in NiceMock or StrictMock. Since the methods are marked override, a changed signature in
 * an interface stops the build here.
 */
#ifndef SARVIND_TEST_CACHECONTROLLERMOCKS_H
#define SARVIND_TEST_CACHECONTROLLERMOCKS_H

// The parts and peers of the cache controller as test doubles.

#include "sarvind/CacheController.h"

#include <gmock/gmock.h>

#include <memory>
#include <string>
#include <vector>

namespace sarvind {

class MockTokenHandler : public SVNDTokenHandlerIf {
public:
    MOCK_METHOD(void, Stop, (), (override));
    MOCK_METHOD(bool, ClearAllTokensInOrnalCache, (), (override));
    MOCK_METHOD(void, SetToken, (const std::string&, const std::string&, int), (override));
    MOCK_METHOD(void, SetTokenError, (const std::string&, int, const std::string&), (override));
    MOCK_METHOD(void, SetUserToken, (const std::string&, const std::string&, const std::string&, int), (override));
    MOCK_METHOD(void, SetUserTokenError,
                (const std::string&, const std::string&, int, const std::string&, BackendStatusCode), (override));
    MOCK_METHOD(void, DeleteUserTokens, (const std::string&), (override));
    MOCK_METHOD(std::string, GetOidForUuid, (const std::string&, const std::string&), (override));
    MOCK_METHOD(Poco::JSON::Object::Ptr, GetTokenData, (const std::string&, const std::string&), (override));
    // The flag is an output: without an action such as SetArgReferee<2> it keeps the value the
    // caller gave it.
    MOCK_METHOD(Poco::JSON::Object::Ptr, ReadTokenData, (const std::string&, const std::string&, bool&), (override));
    MOCK_METHOD(void, SyncTokenData, (const std::string&, const std::string&), (override));
    MOCK_METHOD(Poco::JSON::Object::Ptr, GetElementData, (const std::string&, const std::string&), (override));
    MOCK_METHOD(void, ClearTokenWithoutNotification, (const std::string&, const std::string&, const std::string&),
                (override));
    MOCK_METHOD(void, CreateXobject, (const std::string&, const std::string&, const std::string&), (override));
    MOCK_METHOD(void, RemoveOid, (const std::string&), (override));
};

// The user and token lists arrive as shared pointers, so a plain value matcher compares addresses;
// Pointee is needed to compare the contents.
class MockRtmCache : public RefreshTokenMgmtOrnalCacheIf {
public:
    MOCK_METHOD(void, SetUsers, (std::shared_ptr<std::vector<std::string>>), (override));
    MOCK_METHOD(void, AddUsers, (std::shared_ptr<std::vector<std::string>>), (override));
    MOCK_METHOD(bool, SetActiveUser, (const std::string&), (override));
    MOCK_METHOD(void, DeactivateUser, (), (override));
    MOCK_METHOD(void, DeleteUser, (const std::string&), (override));
    MOCK_METHOD(void, DeleteAllUsers, (), (override));
    MOCK_METHOD(bool, SetRefreshToken, (const std::string&, const std::string&, int), (override));
    MOCK_METHOD(bool, SetRefreshTokenError, (const std::string&, BackendStatusCode, const std::string&), (override));
    MOCK_METHOD(void, SetRefreshTokens, (std::shared_ptr<std::vector<RefreshTokenObject>>), (override));
    // The array pointer is passed by value but shares the caller's array, so an action can fill it
    // before returning true.
    MOCK_METHOD(bool, GetAllRtmObjects, (Poco::JSON::Array::Ptr), (override));
};

class MockFactoryReset : public FactoryResetOrnalCacheIf {
public:
    MOCK_METHOD(void, InitFactoryResetData, (), (override));
    // Works the same way: the caller supplies the object, and the result tells whether it was
    // filled.
    MOCK_METHOD(bool, GetFactoryResetData, (Poco::JSON::Object::Ptr), (override));
    MOCK_METHOD(bool, SetFactoryResetData, (bool, bool), (override));
};

class MockFetcher : public TokenFetcherIf {
public:
    // The two overloads differ in their number of arguments, so an expectation has to spell out
    // its matchers, one for this form and three for the next; the bare method name would be
    // ambiguous.
    MOCK_METHOD(RequestResult, HandleBackendRequestList, (const std::vector<std::string>&), (override));
    MOCK_METHOD(RequestResult, HandleBackendRequestList,
                (const std::vector<std::string>&, const std::string&, const std::string&), (override));
    MOCK_METHOD(RequestResult, HandleBackendRequest, (const std::string&, const std::string&), (override));
    MOCK_METHOD(void, DisconnectForFactoryReset, (), (override));
    MOCK_METHOD(void, ReconnectAfterFactoryReset, (), (override));
    MOCK_METHOD(void, PrepareForShutdown, (), (override));
    MOCK_METHOD(void, ReturnToRunning, (), (override));
};

// All three methods return nothing, so only their calls and arguments can be checked. Arguments
// come by reference, and a test that looks at them after the call has to copy them in an action.
class MockStorage : public storage::SecureStorageUpdateIf {
public:
    MOCK_METHOD(void, AddRefreshToken, (const RefreshTokenObject&), (override));
    MOCK_METHOD(void, RemoveRefreshTokens, (const std::vector<std::string>&), (override));
    MOCK_METHOD(void, RemoveAllRefreshTokens, (), (override));
};

}  // namespace sarvind

#endif
