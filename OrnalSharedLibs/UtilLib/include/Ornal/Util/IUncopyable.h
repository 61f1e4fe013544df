#ifndef ORNAL_UTIL_IUNCOPYABLE_H
#define ORNAL_UTIL_IUNCOPYABLE_H

namespace Ornal {
namespace Util {

// Polymorphic base of objects that must not be copied.
class IUncopyable {
public:
    IUncopyable() = default;
    virtual ~IUncopyable() = default;
    IUncopyable(const IUncopyable&) = delete;
    IUncopyable& operator=(const IUncopyable&) = delete;
};

}  // namespace Util
}  // namespace Ornal

#endif
