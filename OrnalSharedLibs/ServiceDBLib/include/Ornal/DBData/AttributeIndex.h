#ifndef ORNAL_DBDATA_ATTRIBUTEINDEX_H
#define ORNAL_DBDATA_ATTRIBUTEINDEX_H

// The attribute index, for K = Index::SimpleValue (attributes that hold one
// value) and K = Index::ArrayValue (array attributes, filed once under the
// key of the whole array).
//
// Two maps: keys to the entries filed under them (in filing order), and
// entries to their key. An entry is in the second map exactly when it is in
// the list of the key that map gives for it; a key whose list empties goes.
// The new key is made before either map changes, so a value whose key
// cannot be made (a non-list for an array index) leaves the index as it was.
//
// Used on the framework's message worker. m_mutex guards the value map while
// insertIndexEntry and removeIndexEntry change it; find takes no lock.

#include "Ornal/DBData/IAttributeIndex.h"
#include "Ornal/DBData/IndexValues.h"

#include <Poco/Mutex.h>

#include <map>
#include <vector>

namespace Ornal {
namespace DBData {

template <class K>
class AttributeIndex : public IAttributeIndex {
public:
    using ValueMap = std::map<K, std::vector<Index::IndexEntry>>;
    using EntryMap = std::map<Index::IndexEntry, K>;

    explicit AttributeIndex(const Attribute& attribute) : IAttributeIndex(attribute) {}

    bool update(const AttributeValue& value, const Poco::Dynamic::Var& newValue) override;
    bool remove(const AttributeValue& value) override;
    // A key without a text form never matches an expression; the keys skipped
    // so are counted in one warning per search.
    std::vector<Index::IndexEntry> find(const Poco::RegularExpression& expression) const override;
    std::vector<Index::IndexEntry> find(const Poco::Dynamic::Var& value) const override;

    void insertIndexEntry(const Index::IndexEntry& entry, const K& key);
    // position: into the entry map. A key missing from the value map, or a
    // list without the entry, is a program error (Poco::BugcheckException).
    void removeIndexEntry(typename EntryMap::iterator position);

protected:
    bool belongs(const AttributeValue& value) const;

    ValueMap m_valueMap;
    EntryMap m_entryMap;
    Poco::Mutex m_mutex;
};

extern template class AttributeIndex<Index::SimpleValue>;
extern template class AttributeIndex<Index::ArrayValue>;

}  // namespace DBData
}  // namespace Ornal

#endif
