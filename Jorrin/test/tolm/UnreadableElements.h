#ifndef TOLM_TEST_UNREADABLEELEMENTS_H
#define TOLM_TEST_UNREADABLEELEMENTS_H

// Answers of a Tolm service that hold one element a client cannot read: a
// field missing, or of another JSON type. One table for the clients built
// on the Tolm client; each client's test takes the rows of its own service
// and checks the same three things for every row: the readable elements
// reach the user, the unreadable one is logged as left out, and the
// subscribe's result tells the truth.

#include <string>
#include <vector>

namespace tolm {
namespace test {

struct UnreadableElement {
    std::string client;   // "clamp" (the clamp 15 element "c15"), "servicemanagement" (a list element)
    std::string what;     // what is wrong with it
    std::string element;  // the element's JSON
    std::string warning;  // part of the line that reports it left out
};

inline const std::vector<UnreadableElement>& UnreadableElements() {
    static const std::vector<UnreadableElement> rows{
        {"clamp", "isSwitchedOn missing", R"({"id": "c15", "name": "15", "type": "Clamp15"})",
         "Clamp Control Client: notification left out"},
        {"clamp", "isSwitchedOn a text", R"({"id": "c15", "name": "15", "type": "Clamp15", "isSwitchedOn": "true"})",
         "Clamp Control Client: notification left out"},
        {"clamp", "isSwitchedOn a number", R"({"id": "c15", "name": "15", "type": "Clamp15", "isSwitchedOn": 1})",
         "Clamp Control Client: notification left out"},
        {"clamp", "isSwitchedOn null", R"({"id": "c15", "name": "15", "type": "Clamp15", "isSwitchedOn": null})",
         "Clamp Control Client: notification left out"},
        {"servicemanagement", "id a number", R"({"id": 5, "name": "bad", "uri": "/servicemanagement/x/bad"})",
         "left out element 1 of the update"},
        {"servicemanagement", "name a boolean", R"({"id": "bad", "name": true, "uri": "/servicemanagement/x/bad"})",
         "left out element 1 of the update"},
        {"servicemanagement", "uri an object", R"({"id": "bad", "name": "bad", "uri": {"a": 1}})",
         "left out element 1 of the update"},
        {"servicemanagement", "element a number", "7", "left out element 1 of the update"},
        {"servicemanagement", "element null", "null", "left out element 1 of the update"},
    };
    return rows;
}

inline std::vector<UnreadableElement> UnreadableElementsOf(const std::string& client) {
    std::vector<UnreadableElement> rows;
    for (const auto& row : UnreadableElements()) {
        if (row.client == client) {
            rows.push_back(row);
        }
    }
    return rows;
}

}  // namespace test
}  // namespace tolm

#endif
