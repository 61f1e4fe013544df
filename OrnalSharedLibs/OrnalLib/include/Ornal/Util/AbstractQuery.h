#ifndef ORNAL_UTIL_ABSTRACTQUERY_H
#define ORNAL_UTIL_ABSTRACTQUERY_H

// A query that turns an input list into an output list, and the filter
// refinement whose input and output are of one type.

namespace Ornal {
namespace Util {

template <class Input, class Output>
class AbstractQuery {
public:
    virtual Output execute(const Input& input) = 0;
    virtual ~AbstractQuery() = default;
};

template <class T>
class AbstractFilter : public AbstractQuery<T, T> {};

}  // namespace Util
}  // namespace Ornal

#endif
