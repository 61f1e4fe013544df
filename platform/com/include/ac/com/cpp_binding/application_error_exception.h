#ifndef AC_COM_CPP_BINDING_APPLICATION_ERROR_EXCEPTION_H
#define AC_COM_CPP_BINDING_APPLICATION_ERROR_EXCEPTION_H

// Base of the application errors that a service method can raise: a code on
// the wire, a text, and no payload.

#include <cstdint>
#include <exception>
#include <vector>

namespace ac {
namespace com {
namespace cpp_binding {

class Application_error_exception : public std::exception {
public:
    ~Application_error_exception() override = default;
    const char* what() const noexcept override = 0;
    virtual std::uint8_t error() const noexcept = 0;
    // Writes the error's payload; the errors of this system carry none.
    virtual void serialize(std::vector<std::uint8_t>& out) const = 0;
};

}  // namespace cpp_binding
}  // namespace com
}  // namespace ac

#endif
