// The JSON query filter over client queries and arbitrary records: the
// input is never changed, whatever the criteria (the first line is the
// query, the rest a JSON array of records).

#include "Ornal/Command/QueryFilterJSON.h"

#include <Poco/JSON/Parser.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

template <class T>
std::string text(const T& json) {
    std::ostringstream out;
    json.stringify(out);
    return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Ornal::Command;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    if (newline == std::string::npos) {
        return 0;
    }
    Poco::JSON::Array::Ptr records;
    try {
        const Poco::Dynamic::Var parsed = Poco::JSON::Parser().parse(input.substr(newline + 1));
        if (parsed.type() != typeid(Poco::JSON::Array::Ptr)) {
            return 0;
        }
        records = parsed.extract<Poco::JSON::Array::Ptr>();
    } catch (const Poco::Exception&) {
        return 0;
    }
    for (const std::string& prefix : {std::string("/svc/res?"), std::string("/svc/res/6ba7b810-9dad-11d1-80b4-00c04fd430c8?")}) {
        try {
            const RequestBase request(prefix + input.substr(0, newline));
            const std::string before = text(*records);
            Poco::JSON::Array output;
            Poco::SharedPtr<Poco::JSON::Object> paging;
            try {
                QueryFilterJSON::filterJSONArrayByQuery(*records, request, output, paging);
                check(output.size() <= records->size());
            } catch (const Poco::Exception&) {
                // Errors the filter reports (an id that is null during a UUID
                // page search, a mixed array under expansion).
            }
            check(text(*records) == before);
            for (std::size_t i = 0; i < records->size(); ++i) {
                const Poco::JSON::Object::Ptr record = records->getObject(static_cast<unsigned>(i));
                if (!record.isNull()) {
                    Poco::JSON::Object single;
                    try {
                        QueryFilterJSON::filterJSONObjectByQuery(*record, request, single);
                    } catch (const Poco::Exception&) {
                    }
                }
            }
            check(text(*records) == before);
        } catch (const Poco::SyntaxException&) {
            // The URI library refuses the query text.
        }
    }
    return 0;
}
