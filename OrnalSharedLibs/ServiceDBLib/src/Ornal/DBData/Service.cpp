/*
 * Holds a service's resources by name, along with its privileges, categories and versions as text
 * lists. Setters replace a list as a whole, and lists of shared pointers are copied into plain
 * texts first.
 */
#include "Ornal/DBData/Service.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>

namespace Ornal {
namespace DBData {

namespace {

// The texts in order; an empty pointer throws before anything is replaced.
Service::TextList textsOf(const Service::SharedTextList& texts) {
    Service::TextList copied;
    copied.reserve(texts.size());
    for (const auto& text : texts) {
        if (text.isNull()) {
            throw Poco::NullPointerException("empty text in service list");
        }
        copied.push_back(*text);
    }
    return copied;
}

}  // namespace

// An unknown name gives a null pointer, not an exception.
Poco::SharedPtr<Resource> Service::getResource(const std::string& name) const {
    const auto found = m_resources.find(name);
    return found == m_resources.end() ? Poco::SharedPtr<Resource>() : found->second;
}

void Service::addResource(const Poco::SharedPtr<Resource>& resource) {
    if (resource.isNull()) {
        return;
    }
    // Parents are compared by address, so an equal copy of this service does not count.
    if (&resource->getService() != this) {
        poco_bugcheck_msg("Can not add resource with different parent");
    }
    // emplace() keeps an existing entry, so a second resource of the same name is dropped
    // silently.
    m_resources.emplace(resource->getName(), resource);
}

void Service::setPrivileges(const SharedTextList& privileges) {
    m_privileges = textsOf(privileges);
}

bool Service::setServiceCategories(TextList&& categories) {
    m_serviceCategories = std::move(categories);
    return true;
}

bool Service::setServiceCategories(const TextList& categories) {
    m_serviceCategories = categories;
    return true;
}

// The result is true whenever it returns; a null text shows up as the exception from textsOf().
bool Service::setServiceCategories(const SharedTextList& categories) {
    m_serviceCategories = textsOf(categories);
    return true;
}

void Service::setVersions(const SharedTextList& versions) {
    m_versions = textsOf(versions);
}

}  // namespace DBData
}  // namespace Ornal
