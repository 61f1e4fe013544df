/*
 * Describes a service by the identity kept in the base class plus optional port, description,
 * categories, privileges and versions. Copying takes over everything, while the move operations
 * are written by hand and leave the source with empty values. Those values count as set, which
 * matters to code that asks isSet afterwards.
 */
#include "tolm/TolmServiceDescriptor.h"

namespace tolm {

TolmServiceDescriptor::TolmServiceDescriptor() = default;

TolmServiceDescriptor::TolmServiceDescriptor(const std::string& serviceName) : XObjectDescriptor(serviceName, "") {}

TolmServiceDescriptor::TolmServiceDescriptor(const TolmServiceDescriptor& other) = default;

TolmServiceDescriptor& TolmServiceDescriptor::operator=(const TolmServiceDescriptor& other) = default;

// Inside the initializer other is an lvalue, so this delegates to the copy constructor and not
// back to itself.
TolmServiceDescriptor::TolmServiceDescriptor(TolmServiceDescriptor&& other) : TolmServiceDescriptor(other) {
    other.emptyServiceFields();
}

// Carries over id, name, uri and the service fields. The service name held by the base class is
// not among them, so code that needs it must use copy assignment.
TolmServiceDescriptor& TolmServiceDescriptor::operator=(TolmServiceDescriptor&& other) {
    // Needed because the next step empties the target, which on self-assignment would also be the
    // source.
    if (this == &other) {
        return *this;
    }
    // Clears old content first, since the steps below assign only what the source has set. A field
    // unset in the source therefore ends up empty in the target, not unset.
    emptyServiceFields();
    if (other.getId().isSet()) {
        setId(other.getId().getValue());
    }
    if (other.getName().isSet()) {
        setName(other.getName().getValue());
    }
    if (other.getUri().isSet()) {
        setUri(other.getUri().getValue());
    }
    if (other.m_description.isSet()) {
        m_description = other.m_description;
    }
    if (other.m_port.isSet()) {
        m_port = other.m_port;
    }
    if (other.m_privileges.isSet()) {
        m_privileges = other.m_privileges;
    }
    if (other.m_serviceCategories.isSet()) {
        m_serviceCategories = other.m_serviceCategories;
    }
    if (other.m_versions.isSet()) {
        m_versions = other.m_versions;
    }
    other.emptyServiceFields();
    return *this;
}

TolmServiceDescriptor::~TolmServiceDescriptor() = default;

// Gives each field an empty value instead of unsetting it; the port, for example, is then set to 0
// and getAsJson writes it.
void TolmServiceDescriptor::emptyServiceFields() {
    setId("");
    setName("");
    setUri("");
    m_port.setValue(0);
    m_description.setValue("");
    m_serviceCategories.setValue({});
    m_privileges.setValue({});
    m_versions.setValue({});
}

namespace {
// Skips the assignment when value refers to the field's own content, so a field is never
// overwritten from itself. The isSet test comes first so that getValue is called only on a set
// field.
template <typename T>
void setUnlessOwn(tolmutil::Optional<T>& field, const T& value) {
    if (field.isSet() && &field.getValue() == &value) {
        return;
    }
    field.setValue(value);
}
}  // namespace

void TolmServiceDescriptor::setDescription(const std::string& description) {
    setUnlessOwn(m_description, description);
}

void TolmServiceDescriptor::setServiceCategories(const std::vector<std::string>& categories) {
    setUnlessOwn(m_serviceCategories, categories);
}

void TolmServiceDescriptor::setPrivileges(const std::vector<std::string>& privileges) {
    setUnlessOwn(m_privileges, privileges);
}

void TolmServiceDescriptor::setVersions(const std::vector<std::string>& versions) {
    setUnlessOwn(m_versions, versions);
}

// Adds only the port to the base class's JSON, and only when it is set; the other service fields
// are not written.
std::shared_ptr<tolmutil::JsonObject> TolmServiceDescriptor::getAsJson() const {
    auto json = XObjectDescriptor::getAsJson();
    if (m_port.isSet()) {
        json->setInt("port", m_port.getValue());
    }
    return json;
}

}  // namespace tolm
