/*
 * Decides from a change request and its payload whether one subscription is affected.
 * subscriptionApplies is the entry and first asks canSubscriptionMatch, which looks only at the
 * request type, the levels of the two paths and whether the change names fields. Match and NoMatch
 * settle the matter there, while CheckCriteria leads on to the subscription's own field and search
 * criteria. Where those need a payload and there is none, the change is accepted and left to a
 * later comparison of the data. No state is kept between calls.
 */
#include "Ornal/Service/SubscriptionHandling/SubscriptionMatching.h"

#include "Logging/Log.h"
#include "Ornal/Command/HttpRequest.h"
#include "Ornal/Command/Query/AnyValueSearch.h"
#include "Ornal/Command/Query/AttributeValueSearch.h"
#include "Ornal/Command/Query/FilterParameter.h"
#include "Ornal/Command/QueryFilterJSON.h"

namespace Ornal {
namespace Service {

using Command::HttpRequest;
using Command::UrlPath;

// REQUEST_UNDEFINED and a number outside the listed ones give different texts, so the two cases
// can be told apart in the result.
std::string requestTypeName(int type) {
    switch (type) {
        case HttpRequest::REQUEST_UNDEFINED:
            return "UNSUPPORTED";
        case HttpRequest::REQUEST_GET:
            return "GET";
        case HttpRequest::REQUEST_HEAD:
            return "HEAD";
        case HttpRequest::REQUEST_POST:
            return "POST";
        case HttpRequest::REQUEST_PUT:
            return "PUT";
        case HttpRequest::REQUEST_DELETE:
            return "DELETE";
        default:
            return "UNKNOWN type";
    }
}

// Only the levels of the two paths are compared, not the names in them: two unrelated services on
// the same level would match. The caller therefore has to pick subscriptions along the changed
// path first.
MatchResult canSubscriptionMatch(int type, const UrlPath& changePath, const UrlPath& subscriptionPath,
                                 bool changeHasFields) {
    const UrlPath::Characteristic changed = changePath.getCharacteristic();
    // The cases below act on the values 0 and 1 only; any other result ends in NoMatch for every
    // request type.
    const int d = UrlPath::compareCharacteristic(subscriptionPath.getCharacteristic(), changed);
    switch (type) {
        case HttpRequest::REQUEST_POST:
            if (d == 0 && (changed == UrlPath::SERVICE || changed == UrlPath::RESOURCE)) {
                return Match;
            }
            // The content of an element may or may not pass the subscription's filter, so the
            // levels alone cannot decide and the criteria have to be read.
            if ((d == 0 || d == 1) && changed == UrlPath::ELEMENT) {
                return CheckCriteria;
            }
            return NoMatch;
        case HttpRequest::REQUEST_PUT:
            // A PUT counts at d == 1 only. With d == 0, or on a RESOURCE path, it ends in NoMatch.
            if (d == 1 && (changed == UrlPath::SERVICE || changed == UrlPath::ELEMENT)) {
                return Match;
            }
            return NoMatch;
        case HttpRequest::REQUEST_DELETE:
            if (d == 1) {
                // Naming fields changes the outcome for an element: at d == 1 such a DELETE is
                // NoMatch, while at d == 0 it becomes CheckCriteria.
                if (changed == UrlPath::SERVICE || (changed == UrlPath::ELEMENT && !changeHasFields)) {
                    return Match;
                }
                return NoMatch;
            }
            if (d == 0 && changed == UrlPath::ELEMENT) {
                // Without fields the DELETE is for the element as a whole, so no field criterion
                // can rule it out. With fields, compareFields has to find a common one later.
                return changeHasFields ? CheckCriteria : Match;
            }
            return NoMatch;
        default:
            return NoMatch;
    }
}

// Looks for one field name that both sides list. Subscribed a, b against changed b, c gives true
// at b; a against c gives false. If the criteria of either side cannot be fetched the answer is
// false, so the change is then not reported.
bool compareFields(const Command::RequestBase& request, const SubscriptionRequest& subscription) {
    const std::vector<Poco::SharedPtr<Command::RenderCriterion>>* subscribed = nullptr;
    if (!Command::RequestBase::getCriteria<Command::FilterParameter>(subscribed, subscription.getRenderCriteria())) {
        ORNAL_LOG_ERROR("Failed to get criteria from Subscription to compare fields.");
        return false;
    }
    const std::vector<Poco::SharedPtr<Command::RenderCriterion>>* changed = nullptr;
    if (!Command::RequestBase::getCriteria<Command::FilterParameter>(changed, request.getRenderCriteria())) {
        ORNAL_LOG_ERROR("Failed to get criteria from Request to compare fields.");
        return false;
    }
    for (const auto& subscribedCriterion : *subscribed) {
        const auto subscribedFilter = subscribedCriterion.cast<Command::FilterParameter>();
        // The cast yields null for a criterion of another kind, which has no field list to
        // compare.
        if (!subscribedFilter) {
            continue;
        }
        for (const auto& changedCriterion : *changed) {
            const auto changedFilter = changedCriterion.cast<Command::FilterParameter>();
            if (!changedFilter) {
                continue;
            }
            for (const Command::FilterField& a : subscribedFilter->getFields()) {
                for (const Command::FilterField& b : changedFilter->getFields()) {
                    if (a.getName() == b.getName()) {
                        return true;
                    }
                }
            }
        }
    }
    return false;
}

bool subscriptionApplies(int type, const Command::RequestBase& request, const Poco::JSON::Object* body,
                         const SubscriptionRequest* subscription) {
    if (subscription == nullptr) {
        ORNAL_LOG_ERROR("SubscriptionManager::subscriptionApplies - failed because subscription is invalid");
        return false;
    }
    ORNAL_LOG_TRACE("subscriptionApplies" << " testing " << subscription->getUrlPath().getUri().toString());
    const MatchResult match =
        canSubscriptionMatch(type, request.getUrlPath(), subscription->getUrlPath(), request.hasFieldsCriteria());
    if (match == NoMatch) {
        ORNAL_LOG_TRACE("subscriptionApplies" << ":false (subscription can't match)");
        return false;
    }
    if (match == Match) {
        ORNAL_LOG_TRACE("subscriptionApplies" << ":true (subscription matches)");
        return true;
    }
    // Only CheckCriteria gets this far, which means a POST on an element or a DELETE of an element
    // that names fields.
    try {
        if (!subscription->hasAnyCriteria()) {
            ORNAL_LOG_TRACE("subscriptionApplies" << ":true (no criteria)");
            return true;
        }
        // An empty JSON object is treated like a missing one, since it holds nothing a criterion
        // could be tested against.
        const bool noBody = body == nullptr || body->size() == 0;
        if (subscription->hasFieldsCriteria()) {
            // A POST is judged by the fields in its payload, a DELETE by the fields named in its
            // request, so the DELETE branch does not need a body.
            if (type != HttpRequest::REQUEST_DELETE) {
                if (noBody) {
                    ORNAL_LOG_DEBUG("Missing Request-Payload for $fields check, accept event now and do data compare");
                    return true;
                }
                const std::vector<Poco::SharedPtr<Command::RenderCriterion>>* fields = nullptr;
                // The order of the two conditions matters: the first fills the pointer that the
                // second uses. If it reports false, the field check is skipped and the search
                // criteria decide.
                if (Command::RequestBase::getCriteria<Command::FilterParameter>(fields,
                                                                                subscription->getRenderCriteria()) &&
                    !Command::QueryFilterJSON::findContainedFields(*body, fields)) {
                    ORNAL_LOG_TRACE("subscriptionApplies" << ":false (not all relevant fields changed)");
                    return false;
                }
            } else if (request.hasFieldsCriteria() && !compareFields(request, *subscription)) {
                ORNAL_LOG_TRACE("subscriptionApplies" << ":false (DELETEd no relevant fields)");
                return false;
            }
        }
        if (subscription->hasSearchCriteria()) {
            // Tested again because a DELETE passes the field check without looking at the body,
            // which is dereferenced below.
            if (noBody) {
                ORNAL_LOG_DEBUG(
                    "Missing Request-Payload for search criteria check, accept event now and do data compare");
                return true;
            }
            std::vector<Poco::SharedPtr<Command::AnyValueSearch>> freeTexts;
            Command::RequestBase::extractCriteria<Command::AnyValueSearch>(freeTexts,
                                                                           subscription->getSearchCriteria());
            std::vector<Poco::SharedPtr<Command::AttributeValueSearch>> attributes;
            Command::RequestBase::extractCriteria<Command::AttributeValueSearch>(attributes,
                                                                                 subscription->getSearchCriteria());
            // Each kind of search criterion is tested only if the subscription has it. A failed
            // free text search ends in false for every level, unlike a failed attribute search.
            if (!freeTexts.empty() && !Command::QueryFilterJSON::findContainedFreetexts(*body, freeTexts)) {
                ORNAL_LOG_TRACE("subscriptionApplies" << ":false (not all relevant freetexts matched)");
                return false;
            }
            if (!attributes.empty() && !Command::QueryFilterJSON::findContainedAttributePairs(*body, attributes)) {
                if (subscription->getUrlPath().getCharacteristic() != UrlPath::RESOURCE) {
                    ORNAL_LOG_TRACE("subscriptionApplies" << ":false (not all relevant attribute pairs matched)");
                    return false;
                }
                // A resource's list may change when an element leaves the
                // filter: its own comparison decides.
                return true;
            }
        }
        ORNAL_LOG_TRACE("subscriptionApplies" << ":true");
        return true;
    } catch (...) {
        // An exception from any criteria check counts as not affected, so it stays with this one
        // subscription and does not reach the caller.
        ORNAL_LOG_ERROR("Subscription--Update failed due to unexpected error.");
        return false;
    }
}

}  // namespace Service
}  // namespace Ornal
