/*
 * Applies the members of a JSON object to the attribute values of an XObject and passes on what
 * really changed. Each member is matched to an attribute by name, checked, compared with the
 * current value and written into the object at once, while the change is noted in a map. Only when
 * that map has entries does processAttributeValues run, with the map in data.pExtractionMap. A bad
 * member ends the call with ErrorOnUpdate before that step, and changes already written for
 * earlier members stay in the object.
 */
#include "Ornal/DataLayer/JSONInputProcessor.h"

#include "Logging/Log.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>

#include <vector>

namespace Ornal {

namespace Mapping {
// The switch has no default, so a compiler can warn when a new enumerator is not handled; a value
// outside the enum ends up as "Unknown".
std::ostream& operator<<(std::ostream& stream, OperationResult::Enum result) {
    switch (result) {
        case OperationResult::ErrorOnUpdate:
            return stream << "ErrorOnUpdate";
        case OperationResult::ServiceErrorOnUpdate:
            return stream << "ServiceErrorOnUpdate";
        case OperationResult::ObjectUpdated:
            return stream << "ObjectUpdated";
        case OperationResult::ObjectCreated:
            return stream << "ObjectCreated";
        case OperationResult::ObjectUnchanged:
            return stream << "ObjectUnchanged";
        case OperationResult::ObjectProcessed:
            return stream << "ObjectProcessed";
    }
    return stream << "Unknown";
}
}  // namespace Mapping

namespace DataLayer {

namespace {

using Mapping::OperationResult;
using Poco::Dynamic::Var;

// Strings are ruled out first, so text takes the single-value path whatever isArray says of it.
bool isArrayValue(const Var& value) { return !value.isString() && value.isArray(); }

}  // namespace

// The processing data lives only for this call; a caller that wants to read the extraction map
// afterwards uses the overload that takes data.
OperationResult::Enum JSONInputProcessor::processJSONValues(JSONProcessingContext::Enum context,
                                                            const std::string& service, const std::string& resource,
                                                            DBData::XObject& object, const Poco::JSON::Object* json) {
    JSONProcessingData data;
    data.pJSONObject = json;
    return processJSONValues(context, service, resource, object, data);
}

OperationResult::Enum JSONInputProcessor::processJSONValues(JSONProcessingContext::Enum context,
                                                            const std::string& service, const std::string& resource,
                                                            DBData::XObject& object, JSONProcessingData& data) {
    const int ctx = static_cast<int>(context);
    // The element is needed below for its name, so this check has to stay ahead of the label.
    if (object.getId().isEmpty() || object.getDBID() == -1 || object.getElement().isNull()) {
        ORNAL_LOG_ERROR("(" << ctx << ") Incomplete xobject used for extraction");
        return OperationResult::ErrorOnUpdate;
    }
    if (data.pJSONObject == nullptr) {
        ORNAL_LOG_ERROR("No JSON-Object provided.");
        return OperationResult::ErrorOnUpdate;
    }
    const std::string label = service + "." + resource + "." + object.getElement()->getName();
    // IPC input gets looser rules: null clears a value, a single value may be appended to an array
    // attribute, and object references given by id are resolved. In the other contexts the first
    // two are errors and ids are left as they are.
    const bool ipc = context == JSONProcessingContext::InputIPC;
    Poco::SharedPtr<JSONExtractionMap_t> changes(new JSONExtractionMap_t);

    // Poco's object keeps its members ordered by name.
    for (const auto& member : *data.pJSONObject) {
        const std::string& name = member.first;
        Poco::SharedPtr<DBData::AttributeValue> value;
        for (const auto& candidate : object.getAttributeValues()) {
            if (candidate.isNull()) {
                // Thrown outside the try block below, so this reaches the caller as an exception
                // and not as ErrorOnUpdate.
                throw Poco::BugcheckException("Nullpointer in AttributeValue list");
            }
            if (candidate->getName() == name) {
                value = candidate;
                break;
            }
        }
        // One unknown name fails the whole call; it is not skipped.
        if (value.isNull()) {
            ORNAL_LOG_ERROR("processJSONValues: (" << ctx << ") Could not find attribute " << name
                                                   << " for element type " << label);
            return OperationResult::ErrorOnUpdate;
        }
        const Var& posted = member.second;
        // A JSON null arrives as an empty Var.
        if (posted.isEmpty()) {
            if (!ipc) {
                ORNAL_LOG_ERROR("processJSONValues: (" << ctx << ") Failed to update attribute " << name << " ("
                                                       << label << ") with null value");
                return OperationResult::ErrorOnUpdate;
            }
            // Clearing an empty value would count as a change and could turn ObjectUnchanged into
            // an update.
            if (value->getValue().isEmpty()) {
                ORNAL_LOG_TRACE("processJSONValues Skip removal of attribute value "
                                << name << " (" << label << ") because it's already empty.");
                continue;
            }
            value->clear();
            (*changes)[name] = value;
            continue;
        }
        const bool referenceCandidate = ipc && value->getType() == DBData::ObjectRef;
        if (!isArrayValue(posted)) {
            // The posted member is const, while resolving a reference replaces the value, so the
            // work is done on a copy.
            Var copy = posted;
            if (referenceCandidate && !resolveObjectRef(copy)) {
                ORNAL_LOG_ERROR("processJSONValues: Failed to resolve provided object reference!");
                return OperationResult::ErrorOnUpdate;
            }
            if (value->isArray()) {
                if (!ipc) {
                    ORNAL_LOG_ERROR("processJSONValues: (" << ctx << ") Failed to update attribute " << name << " ("
                                                           << label << ") with non-array value");
                    return OperationResult::ErrorOnUpdate;
                }
                // The append is not compared with the current list first: whenever it succeeds,
                // the attribute counts as changed.
                if (!value->appendArrayValue(copy, true)) {
                    ORNAL_LOG_ERROR("processJSONValues: (2) Failed to append to attribute " << name << " (" << label
                                                                                           << ") an invalid value");
                    return OperationResult::ErrorOnUpdate;
                }
                (*changes)[name] = value;
                continue;
            }
            // Runs before the comparison, so that the value compared is the same one that would be
            // stored.
            if (!value->convertAndCheckValue(copy)) {
                ORNAL_LOG_ERROR("processJSONValues: (" << ctx << ") Failed to update attribute " << name << " ("
                                                       << label << ") with invalid value");
                return OperationResult::ErrorOnUpdate;
            }
            // An attribute that has no value yet skips the comparison, and the posted value counts
            // as a change.
            if (!value->getValue().isEmpty() && value->compareValue(copy) == Util::Equal) {
                ORNAL_LOG_TRACE("No value change. Skip update of attribute value " << name << " (" << label << ")");
                continue;
            }
            value->setValue(copy, false);
            (*changes)[name] = value;
            continue;
        }

        // An array is refused for a single-value attribute in every context, IPC included.
        if (!value->isArray()) {
            ORNAL_LOG_ERROR("processJSONValues: (" << ctx << ") Unable to update attribute " << name << " (" << label
                                                   << ") with non-array value");
            return OperationResult::ErrorOnUpdate;
        }
        // The type must match exactly, because extract throws on any other type; an array held in
        // another container is refused here.
        if (posted.type() != typeid(Poco::JSON::Array::Ptr)) {
            ORNAL_LOG_ERROR("processJSONValues: (" << ctx << ") Unable to handle array-format of new value for attribute "
                                                   << name << " (" << label << ")");
            return OperationResult::ErrorOnUpdate;
        }
        // The new list is built aside and replaces the old one as a whole. If an entry fails, the
        // attribute keeps its current list.
        DBData::AttributeValue::ListPtr entries(new DBData::AttributeValue::List);
        try {
            const Poco::JSON::Array::Ptr array = posted.extract<Poco::JSON::Array::Ptr>();
            if (array.isNull()) {
                throw Poco::NullPointerException("array member without array");
            }
            entries->reserve(array->size());
            for (std::size_t i = 0; i < array->size(); ++i) {
                Var entry = array->get(static_cast<unsigned>(i));
                // Null entries are dropped and do not fail the array: [1, null, 2] gives a list of
                // two, and [null] an empty one.
                if (entry.isEmpty()) {
                    ORNAL_LOG_DEBUG("processJSONValues: Ignore empty array values.");
                    continue;
                }
                if (referenceCandidate && !resolveObjectRef(entry)) {
                    ORNAL_LOG_ERROR("processJSONValues: (" << ctx << ") Failed to update attribute " << name << " ("
                                                           << label << ") unknown object reference");
                    return OperationResult::ErrorOnUpdate;
                }
                if (!value->convertAndCheckValue(entry)) {
                    ORNAL_LOG_ERROR("processJSONValues: (" << ctx << ") Failed to update array-attribute " << name
                                                           << " (" << label << ") with invalid value");
                    return OperationResult::ErrorOnUpdate;
                }
                entries->push_back(entry);
            }
        } catch (const Poco::Exception& e) {
            // Poco exceptions from reading, resolving or converting an entry become ErrorOnUpdate
            // here. The single-value path above has no such catch, so there they go on to the
            // caller.
            ORNAL_LOG_ERROR(service << "." << resource << "." << name << " - Caught exception: " << e.displayText());
            return OperationResult::ErrorOnUpdate;
        }
        const Var list(entries);
        // An empty array for an attribute without a value changes nothing. The list has to be
        // asked directly, since a Var that holds an empty list is not itself empty. If the
        // attribute has entries, the same [] goes on to the comparison and can replace them with
        // an empty list.
        if (value->getValue().isEmpty() && entries->empty()) {
            continue;
        }
        if (!value->getValue().isEmpty() && value->compareValue(list) == Util::Equal) {
            continue;
        }
        value->setValue(list, false);
        (*changes)[name] = value;
    }

    // Without changes processAttributeValues is not called and data.pExtractionMap stays as the
    // caller left it.
    if (changes->empty()) {
        ORNAL_LOG_TRACE("(" << ctx << ") Update attribute values failed. No changes detected.");
        return OperationResult::ObjectUnchanged;
    }
    // Has to be set before the call, which gets the changes only through data.
    data.pExtractionMap = changes;
    const OperationResult::Enum result = processAttributeValues(context, service, resource, object, data);
    // Only ErrorOnUpdate is logged here; other results, ServiceErrorOnUpdate among them, are
    // returned without a line.
    if (result == OperationResult::ErrorOnUpdate) {
        ORNAL_LOG_ERROR("(" << ctx << ") Update of " << changes->size() << " attribute values failed.");
    }
    return result;
}

// Replaces a database id by the object it stands for. A long of 42 is looked up as id 42 and the
// value then holds the shared pointer to that object; an unknown id gives false and leaves the
// value alone. An empty value, or one of any type but long, passes unchanged with true, so true
// does not mean that a reference was resolved.
bool JSONInputProcessor::resolveObjectRef(Var& value) {
    if (value.isEmpty() || value.type() != typeid(long)) {
        return true;
    }
    Poco::SharedPtr<DBData::XObject> object = resolveObjectReferenceByDbId(value.extract<long>());
    if (object.isNull()) {
        return false;
    }
    value = Var(object);
    return true;
}

}  // namespace DataLayer
}  // namespace Ornal
