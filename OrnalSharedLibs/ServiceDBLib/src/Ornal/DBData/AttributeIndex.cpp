/*
 * Maps the values of one attribute to the entries that hold them, so that entries can be searched
 * by value or by pattern. Two maps work as a pair: m_entryMap gives the current key of an entry,
 * and m_valueMap lists the entries under each key. update and remove look up the old key in the
 * first map to find the place in the second, so both must change together. Both searches run
 * through collect with a different test for a single value.
 */
#include "Ornal/DBData/AttributeIndex.h"

#include "Ornal/DBData/Attribute.h"
#include "Ornal/DBData/AttributeValue.h"

#include "Logging/Log.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>

#include <algorithm>
#include <cstddef>
#include <type_traits>

namespace Ornal {
namespace DBData {

void IAttributeIndex::printLogError(const std::string& text) {
    ORNAL_LOG_ERROR(text);
}

namespace {

// A key matches when its value does; an array key as soon as one of its
// elements does.
template <class Probe>
bool keyMatches(const Index::SimpleValue& key, const Probe& probe) {
    return probe(key);
}

template <class Probe>
bool keyMatches(const Index::ArrayValue& key, const Probe& probe) {
    const auto& values = key.getValues();
    // An array key without elements matches nothing.
    return std::any_of(values.begin(), values.end(), probe);
}

// The entries of every matching key, in key order.
template <class ValueMap, class Probe>
std::vector<Index::IndexEntry> collect(const ValueMap& valueMap, const Probe& probe) {
    std::vector<Index::IndexEntry> result;
    // Walks the whole map, because match is a test and not a lookup, so the cost grows with the
    // number of distinct keys. An entry is filed under one key at a time and so appears at most
    // once in the result.
    for (const auto& filed : valueMap) {
        if (keyMatches(filed.first, probe)) {
            result.insert(result.end(), filed.second.begin(), filed.second.end());
        }
    }
    return result;
}

}  // namespace

template <class K>
bool AttributeIndex<K>::belongs(const AttributeValue& value) const {
    // The array flag is not compared, only name and type.
    return value.getName() == m_attribute.getName() && value.getType() == m_attribute.getType();
}

template <class K>
bool AttributeIndex<K>::update(const AttributeValue& value, const Poco::Dynamic::Var& newValue) {
    if (!belongs(value)) {
        printLogError("Failed to update index for attribute " + m_attribute.getName() + " with value for attribute " +
                      value.getName());
        return false;
    }
    const Index::IndexEntry entry(value.getParent(), value.getDBID());
    // Built before either map is touched, so a throw while making the key leaves the index as it
    // was.
    K key(newValue);
    auto position = m_entryMap.find(entry);
    if (position == m_entryMap.end()) {
        position = m_entryMap.emplace(entry, std::move(key)).first;
    } else {
        // The old key is needed to find the old place, so removal comes before the assignment. An
        // entry going from 5 to 7 leaves the list of 5, gets 7 as its key and is then filed under
        // 7.
        removeIndexEntry(position);
        position->second = std::move(key);
    }
    // The local key has been moved from, so the stored one is used.
    insertIndexEntry(entry, position->second);
    return true;
}

template <class K>
bool AttributeIndex<K>::remove(const AttributeValue& value) {
    if (!belongs(value)) {
        printLogError("Failed to remove index for attribute " + m_attribute.getName());
        return false;
    }
    const auto position = m_entryMap.find(Index::IndexEntry(value.getParent(), value.getDBID()));
    if (position == m_entryMap.end()) {
        // A value that was never indexed counts as removed.
        return true;
    }
    // Must come before the erase, which would invalidate the iterator that supplies entry and key.
    removeIndexEntry(position);
    m_entryMap.erase(position);
    return true;
}

template <class K>
void AttributeIndex<K>::insertIndexEntry(const Index::IndexEntry& entry, const K& key) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    m_valueMap[key].push_back(entry);
}

template <class K>
void AttributeIndex<K>::removeIndexEntry(typename EntryMap::iterator position) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    const auto filed = m_valueMap.find(position->second);
    // An empty list counts as an error too, since lists are erased as soon as their last entry
    // goes.
    if (filed == m_valueMap.end() || filed->second.empty()) {
        poco_bugcheck_msg("attribute index: key of an indexed value is missing");
    }
    auto& entries = filed->second;
    const auto found = std::find(entries.begin(), entries.end(), position->first);
    if (found == entries.end()) {
        poco_bugcheck_msg("attribute index: indexed value is missing under its key");
    }
    entries.erase(found);
    // Dropping the key keeps searches from visiting values that no entry holds any more.
    if (entries.empty()) {
        m_valueMap.erase(filed);
    }
}

template <class K>
std::vector<Index::IndexEntry> AttributeIndex<K>::find(const Poco::Dynamic::Var& value) const {
    return collect(m_valueMap, [&value](const Index::SimpleValue& key) { return key.match(value); });
}

template <class K>
std::vector<Index::IndexEntry> AttributeIndex<K>::find(const Poco::RegularExpression& expression) const {
    // Counted across the search, so that one warning covers it instead of one for each value.
    std::size_t withoutText = 0;
    std::vector<Index::IndexEntry> result =
        collect(m_valueMap, [&expression, &withoutText](const Index::SimpleValue& key) {
            // The catch sits inside the test, so the other elements of an array key still get
            // their turn and can match.
            try {
                return key.match(expression);
            } catch (const Poco::Exception&) {
                // A value without a text form (an object reference stored as
                // a URI or an object) cannot match a pattern; one search must
                // not fail for it.
                ++withoutText;
                return false;
            }
        });
    if (withoutText != 0) {
        ORNAL_LOG_WARNING("Search in index for attribute " << m_attribute.getName() << " skipped " << withoutText
                                                           << " values without text form");
    }
    return result;
}

// The two kinds of key in use: one for single values, one for arrays.
template class AttributeIndex<Index::SimpleValue>;
template class AttributeIndex<Index::ArrayValue>;

}  // namespace DBData
}  // namespace Ornal
