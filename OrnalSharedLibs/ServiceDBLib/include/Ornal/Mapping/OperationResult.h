#ifndef ORNAL_MAPPING_OPERATIONRESULT_H
#define ORNAL_MAPPING_OPERATIONRESULT_H

// The result vocabulary of the mapping service: what became of a change
// handed to a service's data handler or to the data cache.

namespace Ornal {
namespace Mapping {

struct OperationResult {
    enum Enum : int {
        ErrorOnUpdate = 0,
        ServiceErrorOnUpdate = 1,
        ObjectUpdated = 2,
        ObjectCreated = 3,
        ObjectUnchanged = 4,
        // The data handler took the change over and finishes it itself.
        ObjectProcessed = 5,
    };
};

}  // namespace Mapping
}  // namespace Ornal

#endif
