/*
 * Poco's macro generates the exception's constructors, copying and rethrow, with the name it
 * reports.
 */
#include "Ornal/Http/IncompleteBodyException.h"

#include <typeinfo>

namespace Ornal {
namespace Net {

POCO_IMPLEMENT_EXCEPTION(IncompleteBodyException, Poco::DataException, "Incomplete body")

}  // namespace Net
}  // namespace Ornal
