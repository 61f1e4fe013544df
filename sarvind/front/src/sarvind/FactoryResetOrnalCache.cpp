/*
 * Keeps one element in the data cache that tells whether the system is in its factory state, when
 * it was last reset and why a reset is restricted. The element is found by its name, not by an id,
 * and the cache is looked up anew on each call, so the notifier is the only thing held here.
 * Reading creates the element when it is missing; writing needs it to exist already, so
 * InitFactoryResetData or a read has to come first. A write that changes the element is announced
 * through the notifier.
 */
#include "sarvind/FactoryResetOrnalCache.h"

#include "ElementValues.h"

#include "sarvind/SVNDLogWrapper.h"
#include "sarvind/SVNDServiceNames.h"
#include "sarvind/SVNDxObjectKeys.h"
#include "sarvind/ketral/SVNDOrnalCache.h"

#include "lumo_logging/LUMOLogEntry.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Timestamp.h>

#include <utility>

namespace sarvind {

namespace {

using Ornal::DBData::XObject;
using Ornal::Mapping::OperationResult;
using ketral::SVNDOrnalCache;
namespace keys = SVNDxObjectKeys;
namespace values = element_values;

const char* const kCategoryOnline = "online";
const char* const kRestrictionDataUpdate = "dataUpdate";

// ISO 8601 in UTC, whole seconds, zone "Z".
std::string Now() {
    // A default-made Timestamp holds the current time, and the formatter prints UTC when it is
    // given no zone offset, which is what makes the literal Z correct.
    return Poco::DateTimeFormatter::format(Poco::Timestamp(), "%Y-%m-%dT%H:%M:%SZ");
}

// The stored value, or JSON null for none.
Poco::Dynamic::Var OrNull(const XObject& element, const std::string& name) {
    // The test is on the text, so a stored empty string is reported as null just like a missing
    // value.
    const std::string text = values::Text(element, name);
    return text.empty() ? Poco::Dynamic::Var() : Poco::Dynamic::Var(text);
}

}  // namespace

FactoryResetOrnalCache::FactoryResetOrnalCache(std::shared_ptr<OrnalCacheNotifierIf> notifier)
    : mNotifier(std::move(notifier)) {}

FactoryResetOrnalCache::~FactoryResetOrnalCache() = default;

// Works in two steps whose order is fixed: the insert fills in the element, and the update then
// needs that element to write the first values to. Only ObjectUpdated counts as success for the
// second step.
bool FactoryResetOrnalCache::AddXObjectToOrnalCache(XObject& element) const {
    Poco::SharedPtr<SVNDOrnalCache> cache = ketral::FindOrnalCache();
    if (cache.isNull()) {
        return false;
    }
    if (cache->insertXObject(SERVICE_FACTORY_RESET, RESOURCE_RESETS, element) != OperationResult::ObjectCreated) {
        SVNDLogWrapper::LogI("FactoryResetOrnalCache: failed to insert xObject");
        return false;
    }
    Poco::JSON::Object::Ptr json = new Poco::JSON::Object();
    // This name is the key by which GetFactoryResetData and SetFactoryResetData find the element
    // later; without it their lookups would miss.
    json->set(keys::KEY_NAME, keys::VALUE_NAME_SARVIND);
    json->set(keys::KEY_CATEGORY, kCategoryOnline);
    json->set(keys::KEY_FACTORY_DEFAULT, false);
    if (cache->updateCacheXObjectWithJSON(SERVICE_FACTORY_RESET, RESOURCE_RESETS, element, json) !=
        OperationResult::ObjectUpdated) {
        SVNDLogWrapper::LogI("FactoryResetOrnalCache: failed to update xObject");
        return false;
    }
    SVNDLogWrapper::LogI("FactoryResetOrnalCache: xObject created");
    return true;
}

void FactoryResetOrnalCache::InitFactoryResetData() {
    XObject element(nullptr);
    if (!AddXObjectToOrnalCache(element)) {
        SVNDLogWrapper::LogD("FactoryResetOrnalCache: failed to create element");
    }
}

bool FactoryResetOrnalCache::GetFactoryResetData(Poco::JSON::Object::Ptr object) {
    if (object.isNull()) {
        return false;
    }
    Poco::SharedPtr<SVNDOrnalCache> cache = ketral::FindOrnalCache();
    if (cache.isNull()) {
        return false;
    }
    XObject element(nullptr);
    // The element is created only when the lookup fails, because && skips the second call
    // otherwise. Both calls fill the same variable, so the code below need not know which one ran.
    if (!cache->GetXobject(SERVICE_FACTORY_RESET, RESOURCE_RESETS, {keys::KEY_NAME, keys::VALUE_NAME_SARVIND},
                           element) &&
        !AddXObjectToOrnalCache(element)) {
        return false;
    }
    // This asks whether the attributes are defined, not whether they hold a value: an element with
    // an empty category passes and gets the default below. The check stands before the first
    // write, so the caller's object is untouched when it fails.
    for (const std::string* name : {&keys::KEY_ID, &keys::KEY_URI, &keys::KEY_CATEGORY, &keys::KEY_NAME}) {
        if (!values::Has(element, *name)) {
            SVNDLogWrapper::LogI("FactoryResetOrnalCache: xObject mandatory data fields missing");
            return false;
        }
    }
    object->set(keys::KEY_ID, values::Text(element, keys::KEY_ID));
    object->set(keys::KEY_NAME, values::Text(element, keys::KEY_NAME));
    object->set(keys::KEY_URI, values::Text(element, keys::KEY_URI));
    const std::string category = values::Text(element, keys::KEY_CATEGORY);
    object->set(keys::KEY_CATEGORY, category.empty() ? std::string(kCategoryOnline) : category);
    const Poco::Dynamic::Var isDefault = values::Value(element, keys::KEY_FACTORY_DEFAULT);
    // Emptiness is tested first because converting an empty Var throws; a flag without a value
    // therefore reads as false.
    object->set(keys::KEY_FACTORY_DEFAULT, !isDefault.isEmpty() && isDefault.convert<bool>());
    object->set(keys::KEY_LAST_RESET, OrNull(element, keys::KEY_LAST_RESET));
    object->set(keys::KEY_RESTRICTION_REASON, OrNull(element, keys::KEY_RESTRICTION_REASON));
    return true;
}

// Returns false when the element is missing instead of creating it, unlike GetFactoryResetData.
bool FactoryResetOrnalCache::SetFactoryResetData(bool isFactoryDefault, bool resetFailed) {
    Poco::SharedPtr<SVNDOrnalCache> cache = ketral::FindOrnalCache();
    if (cache.isNull()) {
        return false;
    }
    XObject element(nullptr);
    if (!cache->GetXobject(SERVICE_FACTORY_RESET, RESOURCE_RESETS, {keys::KEY_NAME, keys::VALUE_NAME_SARVIND},
                           element)) {
        SVNDLogWrapper::LogI("FactoryResetOrnalCache: xObject not found");
        return false;
    }
    Poco::JSON::Object::Ptr json = new Poco::JSON::Object();
    json->set(keys::KEY_FACTORY_DEFAULT, isFactoryDefault);
    // The reason is cleared in each update and set again below only for a failed reset. For
    // example, (false, true) writes "dataUpdate", and a later (true, false) writes null together
    // with a new reset time.
    json->set(keys::KEY_RESTRICTION_REASON, Poco::Dynamic::Var());
    if (isFactoryDefault) {
        // With isFactoryDefault false the key is left out of the update, so no new reset time is
        // written.
        json->set(keys::KEY_LAST_RESET, Now());
    }
    if (resetFailed) {
        json->set(keys::KEY_RESTRICTION_REASON, kRestrictionDataUpdate);
    }
    const OperationResult::Enum result =
        cache->updateCacheXObjectWithJSON(SERVICE_FACTORY_RESET, RESOURCE_RESETS, element, json);
    SVNDLogWrapper::LogD(lumo_logging::LUMOLogEntry("FactoryResetOrnalCache: update result: ")
                         << static_cast<int>(result));
    switch (result) {
    case OperationResult::ObjectUpdated:
        // Only a real change is announced. The result is then that of the notification, and it is
        // false without a notifier even though the cache has taken the values.
        return mNotifier && mNotifier->NotifyElementUpdate(SERVICE_FACTORY_RESET, RESOURCE_RESETS, element.getUUID());
    case OperationResult::ObjectUnchanged:
        // Writing the values already stored is a success, but there is nothing to tell
        // subscribers.
        return true;
    default:
        return false;
    }
}

}  // namespace sarvind
