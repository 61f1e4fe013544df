#ifndef SARVIND_LOCATORENTRIES_H
#define SARVIND_LOCATORENTRIES_H

// How the token service's web objects enter and leave the web framework's
// service locator: each under its own static type, by the side that made it.

#include "Global/ServiceLocator.h"

#include <Poco/SharedPtr.h>

#include <typeinfo>

namespace sarvind {
namespace locator {

// True when the locator holds this very object under T afterwards; a
// different object of the type already there is kept and the result false.
template <class T>
bool Register(const Poco::SharedPtr<T>& object) {
    ServiceLocator* locator = ApplicationServices::getLocator();
    if (locator == nullptr || object.isNull()) {
        return false;
    }
    if (locator->getService<T>().get() == object.get()) {
        return true;
    }
    return locator->insert(&typeid(T), Poco::Any(object));
}

// Removes every entry of the type.
template <class T>
void Remove() {
    ServiceLocator* locator = ApplicationServices::getLocator();
    if (locator == nullptr) {
        return;
    }
    while (locator->erase(&typeid(T))) {
    }
}

}  // namespace locator
}  // namespace sarvind

#endif
