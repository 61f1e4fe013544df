/*
 * Shares one set of string objects among all files that include it; as their values are set
 * elsewhere, code running during static initialisation in another source file may read them before
 * they are constructed.
 */
#ifndef SARVIND_SVNDXOBJECTKEYS_H
#define SARVIND_SVNDXOBJECTKEYS_H

// Attribute names and values of the served services' elements and answers.

#include <string>

namespace sarvind {
namespace SVNDxObjectKeys {

// Without extern, a const at namespace scope has internal linkage, so each including file would
// silently get its own empty string.
extern const std::string KEY_TOKEN;
extern const std::string KEY_ID;
extern const std::string KEY_NAME;
extern const std::string KEY_URI;
extern const std::string KEY_CODE;
extern const std::string KEY_STATUS;
extern const std::string KEY_FACTORY_DEFAULT;
extern const std::string KEY_CATEGORY;
extern const std::string KEY_LAST_RESET;
extern const std::string KEY_RESTRICTION_REASON;
extern const std::string KEY_SSOID_LOWERCASE;
extern const std::string KEY_ERROR_MESSAGE;
extern const std::string KEY_EXPIRATION_DATE;
extern const std::string KEY_STATUS_CODE;
extern const std::string KEY_USER_STATUS;
extern const std::string VALUE_OK;
extern const std::string VALUE_ERROR;
extern const std::string VALUE_ERROR_BACKEND;
extern const std::string VALUE_ERROR_USER_MISMATCH;
extern const std::string VALUE_USER;
extern const std::string VALUE_ACTIVE_USER;
extern const std::string VALUE_EXPIRED_USER;
// A constant added here also needs one definition in this namespace; if it is missing, only
// linking code that uses the name fails.
extern const std::string VALUE_NAME_SARVIND;

}  // namespace SVNDxObjectKeys
}  // namespace sarvind

#endif
