/*
 * Defines the key and value strings that other code can share, so a spelling is changed in one
 * place. A namespace-level const is private to its source file unless an earlier declaration marks
 * it extern, so a new constant needs that too. Static initialisers elsewhere should not read these
 * strings, as initialisation order between source files is not fixed.
 */
#include "sarvind/SVNDxObjectKeys.h"

namespace sarvind {
namespace SVNDxObjectKeys {

const std::string KEY_TOKEN = "token";
const std::string KEY_ID = "id";
const std::string KEY_NAME = "name";
const std::string KEY_URI = "uri";
const std::string KEY_CODE = "code";
const std::string KEY_STATUS = "status";
const std::string KEY_FACTORY_DEFAULT = "isFactoryDefault";
const std::string KEY_CATEGORY = "category";
const std::string KEY_LAST_RESET = "lastReset";
const std::string KEY_RESTRICTION_REASON = "restrictionReason";
const std::string KEY_SSOID_LOWERCASE = "ssoid";
const std::string KEY_ERROR_MESSAGE = "errorMessage";
const std::string KEY_EXPIRATION_DATE = "expirationDate";
const std::string KEY_STATUS_CODE = "statusCode";
const std::string KEY_USER_STATUS = "userStatus";
const std::string VALUE_OK = "ok";
const std::string VALUE_ERROR = "error";
const std::string VALUE_ERROR_BACKEND = "errorBackend";
const std::string VALUE_ERROR_USER_MISMATCH = "errorUserMismatch";
const std::string VALUE_USER = "user";
const std::string VALUE_ACTIVE_USER = "activeUser";
const std::string VALUE_EXPIRED_USER = "expiredUser";
const std::string VALUE_NAME_SARVIND = "Sarvind";

}  // namespace SVNDxObjectKeys
}  // namespace sarvind
