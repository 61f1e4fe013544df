/*
 * Limits how much of its nested objects a JSON object shows, either by a number of levels or by a
 * list of member names. Both expansions hand their setting to toJSON() when given an XObjectBase;
 * JSON that already exists goes through the mutually recursive helpers, where the level falls by
 * one per nested object.
 */
#include "Ornal/Command/Query/ExpandParameter.h"

#include "Ornal/Data/XObjectBase.h"

#include <Poco/NumberParser.h>
#include <Poco/StringTokenizer.h>

#include <algorithm>

namespace Ornal {
namespace Command {

// At level 0 this object keeps its members and a nested one is visited with -1, which strips it to
// the names isXObjectAttribute() accepts; at level 1 the stripping starts one object deeper.
// getNames() returns its own list, so the loop may remove or replace members.
void ExpandParameter::expandObject(Poco::JSON::Object& object, int level) {
    for (const std::string& name : object.getNames()) {
        if (level < 0) {
            if (!Data::XObjectBase::isXObjectAttribute(name)) {
                object.remove(name);
            }
        } else {
            expandMember(object, name, level - 1);
        }
    }
}

void ExpandParameter::expandMember(Poco::JSON::Object& object, const std::string& name, int level) {
    const Poco::JSON::Object::Ptr nested = object.getObject(name);
    if (!nested.isNull()) {
        // Other holders may share the nested object through its pointer, so a copy is changed and
        // put in its place.
        Poco::JSON::Object::Ptr copy(new Poco::JSON::Object(*nested));
        expandObject(*copy, level);
        object.set(name, copy);
        return;
    }
    const Poco::JSON::Array::Ptr array = object.getArray(name);
    if (!array.isNull()) {
        Poco::JSON::Array::Ptr copy(new Poco::JSON::Array(*array));
        expandArray(*copy, level);
        object.set(name, copy);
    }
}

void ExpandParameter::expandArray(Poco::JSON::Array& array, int level) {
    // Only the objects are expanded; a null or any other value among them
    // stays as it is.
    for (unsigned int i = 0; i < array.size(); ++i) {
        const Poco::JSON::Object::Ptr element = array.getObject(i);
        if (!element.isNull()) {
            Poco::JSON::Object::Ptr copy(new Poco::JSON::Object(*element));
            expandObject(*copy, level);
            array.set(i, copy);
        }
    }
}

LevelExpansion::LevelExpansion(const std::string& text) {
    int level = 0;
    if (Poco::NumberParser::tryParse(text, level, ',')) {
        // Levels 0 to 3 are taken over. A negative one makes the parameter invalid, while 4 or
        // more, like text that is no number, leaves m_level at its initial value.
        if (level < 0) {
            m_valid = false;
        } else if (level <= 3) {
            m_level = static_cast<unsigned int>(level);
        }
    }
}

Poco::SharedPtr<Poco::JSON::Object> LevelExpansion::apply(const Data::XObjectBase& object) const {
    return object.toJSON(static_cast<int>(m_level));
}

void LevelExpansion::apply(Poco::JSON::Object& object) const {
    expandObject(object, static_cast<int>(m_level));
}

PropertyExpansion::PropertyExpansion(const std::string& text) {
    const Poco::StringTokenizer pieces(text, ",", Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    m_fieldsExpansion.assign(pieces.begin(), pieces.end());
}

Poco::SharedPtr<Poco::JSON::Object> PropertyExpansion::apply(const Data::XObjectBase& object) const {
    return object.toJSON(m_fieldsExpansion);
}

void PropertyExpansion::apply(Poco::JSON::Object& object) const {
    for (const std::string& name : object.getNames()) {
        const bool named = std::find(m_fieldsExpansion.begin(), m_fieldsExpansion.end(), name) != m_fieldsExpansion.end();
        // With 0 a named object keeps its members and only the objects inside it are stripped;
        // with -1 the object itself is.
        expandMember(object, name, named ? 0 : -1);
    }
}

}  // namespace Command
}  // namespace Ornal
