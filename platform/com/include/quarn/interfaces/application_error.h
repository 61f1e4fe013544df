#ifndef QUARN_INTERFACES_APPLICATION_ERROR_H
#define QUARN_INTERFACES_APPLICATION_ERROR_H

// One class per application error of the key manager's interfaces; the
// text is "<interface>::<error>::<code>".

#include "ac/com/cpp_binding/application_error_exception.h"

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <vector>

#define QUARN_APPLICATION_ERROR(Interface, Name, Code)                                        \
    class Name : public ac::com::cpp_binding::Application_error_exception {                   \
    public:                                                                                    \
        static constexpr std::uint8_t kCode = Code;                                            \
        Name() = default;                                                                      \
        explicit Name(const std::vector<std::uint8_t>& /*payload*/) {}                         \
        const char* what() const noexcept override { return #Interface "::" #Name "::" #Code; } \
        std::uint8_t error() const noexcept override { return kCode; }                         \
        void serialize(std::vector<std::uint8_t>& /*out*/) const override {}                   \
    };

namespace quarn {
namespace interfaces {

// The exception of `code` when it is one of `allowed`, made by `make`.
std::exception_ptr ApplicationErrorFor(std::uint8_t code, std::initializer_list<std::uint8_t> allowed,
                                       std::exception_ptr (*make)(std::uint8_t));

}  // namespace interfaces
}  // namespace quarn

#endif
