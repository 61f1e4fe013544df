#ifndef ORNAL_GLOBAL_SERVICELOCATOR_H
#define ORNAL_GLOBAL_SERVICELOCATOR_H

// The web framework's registry of shared objects, looked up by type.
//
// A component registers a Poco::SharedPtr to an object under the object's
// static type; any thread may then ask for the object of that type. The key
// is std::type_info::name(), so registering and looking up must use the same
// static type (an interface and its implementation are different keys).
// Locators can be chained: a locator searches its children, depth first and
// in the order added, when it does not hold a type itself. A child must be
// destroyed before its parent. ApplicationServices gives the one root locator
// of the process.
//
// Locks: each locator's reader/writer lock guards its map and its child
// list (find and contains take its shared side, every change takes it
// alone); find, contains and clear hold a parent's lock while they descend,
// so locks are always taken parent before child. Nothing is called under a
// lock that could come back to the locator. Values removed by erase and clear are
// released after every lock is released, so a registered object's destructor
// may log or use the locator.

#include <Poco/Any.h>
#include <Poco/SharedPtr.h>

#include <memory>
#include <typeinfo>
#include <vector>

class ServiceLocator {
public:
    ServiceLocator();
    explicit ServiceLocator(ServiceLocator* parent);
    ~ServiceLocator();

    ServiceLocator(const ServiceLocator&) = delete;
    ServiceLocator& operator=(const ServiceLocator&) = delete;

    // Stores the value under the type's key in this locator (children are not
    // asked). False, with a warning, when the key is already held here; the
    // first registration stays.
    bool insert(std::type_info const* type, Poco::Any value);
    // Copies the value held for the type here or in a child into value. When
    // none holds it, value becomes an Any holding a null pointer and the
    // result is false.
    bool find(std::type_info const* type, Poco::Any& value) const;
    bool contains(std::type_info const* type) const;
    // Removes at most one entry: this locator's, else the first child's that
    // holds the type.
    bool erase(std::type_info const* type);
    // Removes every entry of this locator and of its children.
    void clear();

    void addChildLocator(ServiceLocator* child);
    void removeChildLocator(ServiceLocator* child);

    // The object registered under T, or an empty pointer. A value of another
    // stored type under T's key throws Poco::BadCastException.
    template <class T>
    Poco::SharedPtr<T> getService() const {
        Poco::Any value;
        if (find(&typeid(T), value)) {
            Poco::SharedPtr<T> service = Poco::AnyCast<Poco::SharedPtr<T>>(value);
            if (service) {
                return service;
            }
        }
        return Poco::SharedPtr<T>();
    }

private:
    struct Impl;

    bool findLocked(std::string const& key, Poco::Any* value) const;
    bool eraseKey(std::string const& key, Poco::Any& removed);
    void clearInto(std::vector<Poco::Any>& removed);

    ServiceLocator* m_parent;
    std::vector<ServiceLocator*> m_children;
    std::unique_ptr<Impl> m_impl;
};

// Access to the process-wide root locator.
class ApplicationServices {
public:
    // Created on the first call (thread-safe), destroyed at process exit;
    // never null.
    static ServiceLocator* getLocator();
    static void clear();

    template <class T>
    static Poco::SharedPtr<T> getService() {
        ServiceLocator* locator = getLocator();
        return locator != nullptr ? locator->getService<T>() : Poco::SharedPtr<T>();
    }
};

#endif
