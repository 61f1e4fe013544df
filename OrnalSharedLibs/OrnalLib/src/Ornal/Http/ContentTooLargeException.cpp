/*
 * Poco's macro generates the exception's constructors, copying and rethrow; className() needs
 * typeinfo.
 */
#include "Ornal/Http/ContentTooLargeException.h"

#include <typeinfo>

namespace Ornal {
namespace Net {

POCO_IMPLEMENT_EXCEPTION(ContentTooLargeException, Poco::DataException, "Content too large")

}  // namespace Net
}  // namespace Ornal
