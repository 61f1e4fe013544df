#ifndef TOLM_XOBJECT_H
#define TOLM_XOBJECT_H

// The generic typed object over a descriptor type T (derived from
// XObjectDescriptor): the JSON object it was filled from, shared with the
// caller, and a T that carries the object's identity. No lock.

#include "tolm/IXObject.h"
#include "tolm/XObjectDescriptor.h"

#include <memory>
#include <string>

namespace tolm {

template <typename T>
class XObject : public IXObject {
public:
    using Desctype = T;

    XObject() = default;
    // json must not be empty; the JSON layer's errors pass on.
    explicit XObject(std::shared_ptr<tolmutil::JsonObject> json) { XObject<T>::fillFromJson(std::move(json)); }
    XObject(const XObject& other) = default;
    XObject& operator=(const XObject& other) = default;
    ~XObject() override = default;

    const tolmutil::Optional<std::string>& getId() const override { return m_descriptor.getId(); }
    const tolmutil::Optional<std::string>& getUri() const override { return m_descriptor.getUri(); }
    const tolmutil::Optional<std::string>& getName() const override { return m_descriptor.getName(); }

    // Keeps json, then copies "id", "name" and "uri" where present.
    void fillFromJson(std::shared_ptr<tolmutil::JsonObject> json) override {
        m_json = json;
        if (json->has("id")) {
            m_descriptor.setId(json->getString("id"));
        }
        if (json->has("name")) {
            m_descriptor.setName(json->getString("name"));
        }
        if (json->has("uri")) {
            m_descriptor.setUri(json->getString("uri"));
        }
    }

    virtual T getDescriptor() const { return m_descriptor; }

    // A plain XObject<T> without JSON whose descriptor is this one's with
    // the id taken from uri and the uri set to it.
    virtual std::unique_ptr<XObject<T>> copyWithIdFromUri(const std::string& uri) const {
        T copy = m_descriptor;
        copy.setId(idFromUri(uri));
        copy.setUri(uri);
        auto result = std::make_unique<XObject<T>>();
        result->m_descriptor = copy;
        return result;
    }

    const std::shared_ptr<tolmutil::JsonObject>& getJson() const { return m_json; }

protected:
    std::shared_ptr<tolmutil::JsonObject> m_json;
    T m_descriptor;
};

}  // namespace tolm

#endif
