#ifndef SARVIND_SVNDSERVICENAMES_H
#define SARVIND_SVNDSERVICENAMES_H

// The names of the token service's served services and their resources, as
// clients address them.

namespace sarvind {

constexpr const char* SERVICE_TOKENMANAGEMENT = "tokenmanagement";
constexpr const char* RESOURCE_ACCESS_TOKENS = "accessTokens";
constexpr const char* RESOURCE_USER_TOKENS = "userTokens";
constexpr const char* SERVICE_FACTORY_RESET = "FactoryReset";
constexpr const char* RESOURCE_RESETS = "resets";
constexpr const char* SERVICE_REFRESH_TOKEN_MANAGEMENT = "RefreshTokenManagement";
constexpr const char* RESOURCE_IDENTITY_TOKENS = "identityTokens";
constexpr const char* RESOURCE_REFRESH_TOKEN_METADATA = "refreshTokenMetadata";

}  // namespace sarvind

#endif
