#ifndef ORNAL_SERVICE_SUBSCRIPTIONMATCHING_H
#define ORNAL_SERVICE_SUBSCRIPTIONMATCHING_H

// Whether a change of the service's data concerns a subscription: first by
// the kind of change and the two paths' levels, then, where those leave it
// open, by the subscription's query criteria against the changed data.
// Free functions without state; any thread.

#include "Ornal/Command/RequestBase.h"
#include "Ornal/Command/UrlPath.h"
#include "Ornal/Service/SubscriptionHandling/SubscriptionRequest.h"

#include <Poco/JSON/Object.h>

#include <string>

namespace Ornal {
namespace Service {

enum MatchResult { Match = 0, NoMatch = 1, CheckCriteria = 2 };

// The name of an HTTP request type for log lines ("UNKNOWN type" for others).
std::string requestTypeName(int type);

MatchResult canSubscriptionMatch(int type, const Command::UrlPath& changePath, const Command::UrlPath& subscriptionPath,
                                 bool changeHasFields);
// Never throws.
bool subscriptionApplies(int type, const Command::RequestBase& request, const Poco::JSON::Object* body,
                         const SubscriptionRequest* subscription);
bool compareFields(const Command::RequestBase& request, const SubscriptionRequest& subscription);

}  // namespace Service
}  // namespace Ornal

#endif
