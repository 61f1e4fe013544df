#ifndef SARVIND_VUM_CLIENT_USERDATA_H
#define SARVIND_VUM_CLIENT_USERDATA_H

#include <string>

namespace sarvind {
namespace vum_client {

// One user of the vehicle as the token service needs it.
struct UserData {
    // Id of the user's element in the "users" resource.
    std::string uuid;
    // The user's single-sign-on id; empty when the element carries none.
    std::string ssoid;
};

}  // namespace vum_client
}  // namespace sarvind

#endif
