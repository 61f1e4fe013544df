#ifndef TOLM_REQUESTLANE_H
#define TOLM_REQUESTLANE_H

// The request executor's lane of one server: REST requests of services on
// the same server (host and port) run in order on one lane, those of other
// servers beside it, so that a stalled server holds no other server's
// requests. A request executor that is not keyed serves every server alike.

#include "tolmutil/ITaskExecutor.h"
#include "tolmutil/KeyedTaskExecutor.h"
#include "tolmutil/Uri.h"

#include <memory>
#include <string>

namespace tolm {

inline std::shared_ptr<tolmutil::ITaskExecutor> requestLane(const std::shared_ptr<tolmutil::ITaskExecutor>& executor,
                                                            const std::string& serverBaseUri) {
    tolmutil::Uri parsed;
    // An address that does not parse keys by its text; its requests fail
    // on their own.
    const std::string key = tolmutil::UriParser::parseUri(serverBaseUri, parsed)
                                ? parsed.host + ":" + std::to_string(parsed.port)
                                : serverBaseUri;
    return tolmutil::KeyedTaskExecutor::laneOf(executor, key);
}

}  // namespace tolm

#endif
