#ifndef WENRA_WENRACLIENTIMPLCOMMON_H
#define WENRA_WENRACLIENTIMPLCOMMON_H

#include "wenra/WenraClientIf.h"

namespace wenra {

// What the daemon's status byte means to the caller of IssueToken.
class WenraClientImplCommon {
public:
    WenraClientStatus MapStatusResp(WenraRespStatus status) const;
};

}  // namespace wenra

#endif
