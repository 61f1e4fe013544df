// Uses the installed library: parses a document, reads it back through the
// typed getters and logs through the default factory and a streaming logger.
#include <tolmutil/JsonFactory.h>
#include <tolmutil/LoggerFactory.h>
#include <tolmutil/Optional.h>
#include <tolmutil/StreamingLogger.h>

#include <cstdio>
#include <sstream>

int main()
{
    auto object = tolmutil::JsonFactory::createJsonParser()->parse(std::string(R"({"b":[1,2],"a":"x"})"))->getObject();
    std::ostringstream written;
    object->stringify(written);
    tolmutil::StreamingLogger logger(tolmutil::LoggerFactory::getDefaultLoggerFactory()->createLogger("consumer"));
    logger.logWarning() << "dropped by the null logger";
    tolmutil::Optional<std::string> name;
    name.setValue(object->getString("a"));
    const bool ok = written.str() == R"({"a":"x","b":[1,2]})" && object->getArray("b")->getInt(1) == 2 &&
                    name.getValue() == "x" && !logger.isInfo();
    std::puts(ok ? "consumer ok" : "consumer wrong answers");
    return ok ? 0 : 1;
}
