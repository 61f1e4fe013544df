#ifndef ORNAL_MAPPING_ISERVICEDATAHANDLER_H
#define ORNAL_MAPPING_ISERVICEDATAHANDLER_H

// What a mapping service's data cache tells the service's data handler about
// the changes clients ask for: a deletion is first requested (the handler
// consents, refuses or takes it over) and then reported as done. Implemented
// by the concrete service; the data cache holds it as a plain pointer and
// calls it on the service's message worker.

#include "Ornal/Data/Attribute.h"
#include "Ornal/Data/XObjectBase.h"
#include "Ornal/Mapping/OperationResult.h"
#include "Ornal/Mapping/ProcessingData.h"

#include <Poco/SharedPtr.h>

#include <map>
#include <string>
#include <vector>

namespace Ornal {
namespace Mapping {

class IServiceDataHandler {
public:
    using AttributeMapPtr = Poco::SharedPtr<std::map<std::string, Poco::SharedPtr<Data::AttributeBase>>>;

    virtual ~IServiceDataHandler() = default;

    // A client's new element (its values already in the cache) and a
    // client's change of an element (carried out by the handler): ObjectUpdated
    // confirms, ObjectProcessed takes over, anything else refuses. The
    // handler may take entries out of data.pAttributes.
    virtual OperationResult::Enum handleCreatedXObject(const std::string& service, const std::string& resource,
                                                       const Data::XObjectBase& object, ProcessingData& data) = 0;
    virtual OperationResult::Enum handleUpdateXObject(const std::string& service, const std::string& resource,
                                                      const Data::XObjectBase& object, ProcessingData& data) = 0;

    // ObjectUpdated lets the cache delete, ObjectProcessed means the handler
    // deletes later itself; anything else refuses.
    virtual OperationResult::Enum handleDeleteXObjectRequested(const std::string& service, const std::string& resource,
                                                               const Data::XObjectBase& object) = 0;
    virtual void handleDeleteXObjectSuccessful(const std::string& service, const std::string& resource,
                                               const Data::XObjectBase& object) = 0;
    virtual OperationResult::Enum handleDeleteAttributesRequested(const std::string& service,
                                                                  const std::string& resource,
                                                                  const Data::XObjectBase& object,
                                                                  const std::vector<std::string>& names) = 0;
    virtual void handleDeleteAttributesSuccessful(const std::string& service, const std::string& resource,
                                                  const Data::XObjectBase& object,
                                                  const std::vector<std::string>& names) = 0;

    virtual bool addToMapperCache(const std::string& /*service*/, const Data::XObjectBase& /*object*/,
                                  AttributeMapPtr /*attributes*/) {
        return true;
    }
    virtual bool clearMapperCache(const std::string& /*service*/) { return true; }
};

}  // namespace Mapping
}  // namespace Ornal

#endif
