#ifndef AC_COM_RUNTIME_COMPONENT_SINGLETON_H
#define AC_COM_RUNTIME_COMPONENT_SINGLETON_H

// Keeps the communication runtime of the process up while it lives. The
// first one of a process also brings up the platform services that the
// stand-in provides in-process (the key manager, when its configuration
// file is there).

#include <string>

namespace ac {
namespace com {
namespace runtime {

class Component_singleton {
public:
    Component_singleton(bool standalone, const std::string& name);
    ~Component_singleton();
    Component_singleton(const Component_singleton&) = delete;
    Component_singleton& operator=(const Component_singleton&) = delete;
};

}  // namespace runtime
}  // namespace com
}  // namespace ac

#endif
