#ifndef ORNAL_DATA_XOBJECTSELECTORIF_H
#define ORNAL_DATA_XOBJECTSELECTORIF_H

// What the generic layer needs of the web data cache: selecting a stored
// object by its DB id. The data cache (a library above this one) implements
// it; code here and in the element access holds only this interface. Called
// on the framework's message worker.

namespace Ornal {
namespace DBData {
class XObject;
}  // namespace DBData

namespace Data {

class XObjectSelectorIf {
public:
    virtual ~XObjectSelectorIf() = default;

    // Looks up the stored object with the DB id and swaps a copy of it, with
    // object references resolved down to depth (below 0: only id, uri and
    // name keep their values), into object. False, with a warning "Can not
    // find XObject with ID <id>", when there is none. The flag is not used.
    virtual bool selectXObjectByID(long id, DBData::XObject& object, int depth, bool unused) = 0;
};

}  // namespace Data
}  // namespace Ornal

#endif
