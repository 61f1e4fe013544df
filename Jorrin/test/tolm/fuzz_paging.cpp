// Paging records from arbitrary "paging" objects and links: no crash, no
// hang, and every record made is valid with a page count that is never
// negative unless the server sent it.

#include "tolm/PagingObject.h"
#include "tolmutil/JsonException.h"
#include "tolmutil/JsonFactory.h"
#include "tolmutil/NullLogger.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        tolm::PagingObject::linkOffset(text);
    } catch (const std::out_of_range&) {
        // A link offset beyond 64 bits.
    }
    std::shared_ptr<tolmutil::JsonObject> object;
    try {
        auto document = tolmutil::JsonFactory::createJsonParser()->parse(text);
        if (!document->isObject()) {
            return 0;
        }
        object = document->getObject();
    } catch (const tolmutil::JsonException&) {
        return 0;
    }
    for (long count : {0L, 3L, -1L}) {
        try {
            auto paging = tolm::PagingObject::createFromJson(*object, count);
            // A count the server sent stays as it is; one made here is never negative.
            const bool sentPages = object->has("totalPages") && object->isInt("totalPages");
            if (!paging->isValid() || (!sentPages && paging->totalPages.getValue() < 0)) {
                std::abort();
            }
            tolmutil::StreamingLogger logger(std::make_shared<tolmutil::NullLogger>());
            tolm::PagingObject::printWarnings(*paging, logger);
            paging->toString();
            paging->isPagingEnabled();
        } catch (const tolmutil::JsonException&) {
        } catch (const std::out_of_range&) {
        }
    }
    return 0;
}
