#ifndef LUMO_TEST_VEHICLEUSERRECORDS_H
#define LUMO_TEST_VEHICLEUSERRECORDS_H

// The JSON records of the vehicle's users, as a test hands them to the Tolm
// server simulator's "VehicleUserManagement" service.

#include <string>

namespace lumo_test {

// An element of "users": the user with its single-sign-on id.
inline std::string VehicleUser(const std::string& id, const std::string& ssoid) {
    return R"({"id": ")" + id + R"(", "name": "user", "uri": "/VehicleUserManagement/users/)" + id +
           R"(", "ssoId": ")" + ssoid + R"("})";
}

// The element of "activeUsers" that names the user as the active one.
inline std::string ActiveVehicleUser(const std::string& userId) {
    return R"({"id": "a1", "name": "active", "uri": "/VehicleUserManagement/activeUsers/a1", "user": {"id": ")" +
           userId + R"(", "name": "user", "uri": "/VehicleUserManagement/users/)" + userId + R"("}})";
}

}  // namespace lumo_test

#endif
