#ifndef SARVIND_RESULTCODE_H
#define SARVIND_RESULTCODE_H

namespace sarvind {

// The service's small internal result codes, passed by value and mapped to
// HTTP statuses by utils::ResultCode2HTTPStatus (0 -> 200, 1 -> 404, 2 and
// 3 -> 500, 4 and 5 -> 503, anything else -> 500). The names follow the
// cache controller's meanings; other components give the same numbers their
// own meanings (the token cache: 2 not found, 3 already present, 4 invalid
// argument) and may add names of their own for them.
enum ResultCode : int {
    kSuccess = 0,
    kUnknownOidOrUser = 1,
    kEmptyUserList = 2,
    kNoScope = 3,
    kListNotReceived = 4,
    kNoRefreshToken = 5,
    kAuthLevelMismatch = 6,
};

}  // namespace sarvind

#endif
