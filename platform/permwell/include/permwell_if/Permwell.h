#ifndef PERMWELL_IF_PERMWELL_H
#define PERMWELL_IF_PERMWELL_H

// Capability queries of the vehicle platform: may a piece of software (named
// by its FQN) perform an action on an object, and which user id does the
// platform run that software under. Every answer follows the platform's
// current policy; whatever the policy does not allow is refused.
//
// Any thread may call. The decisions of the policy are shared by every
// object and kept until the policy file changes: a thread of the stand-in
// watches the file, so that a query costs no system call while it stays
// the same, and a change reaches the queries promptly (one made less than
// two seconds before the last read, at once).

#include <sys/types.h>

#include <string>

namespace permwell_if {

// The question put to CheckAction: who asks, in which domain, for what
// object, with which qualifier, in which direction.
struct QueryAction {
    std::string subject;
    std::string domain;
    std::string object;
    std::string qualifier;
    std::string direction;
};

// Where the platform provisions its policy. One rule per line, fields
// separated by blanks, '#' starts a comment line:
//   allow <fqn> <object> the software may act on the object (an OID, or a
//                        service name such as "FactoryReset")
//   bind <fqn> <uid>     the software runs under that user id
constexpr const char* kPolicyFile = "/run/permwell/policy";

class Permwell {
public:
    Permwell() = default;

    // True when the policy holds an allow rule for (subject, object).
    bool CheckAction(const QueryAction& action) const;

    // True when the policy binds the FQN to the user id.
    bool IsBoundToUser(const std::string& fqn, uid_t uid) const;
};

}  // namespace permwell_if

#endif
