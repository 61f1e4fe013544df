#ifndef TOLM_IXOBJECT_H
#define TOLM_IXOBJECT_H

// The interface of every object built from a Tolm JSON object. Filled by the
// thread that creates it, then only read. No lock.

#include "tolm/JorrinExport.h"
#include "tolmutil/JsonObject.h"
#include "tolmutil/Optional.h"

#include <memory>
#include <string>

namespace tolm {

class JORRIN_EXPORT IXObject {
public:
    // Parses text as one JSON object and hands it to the most derived
    // fillFromJson; the JSON layer's errors pass on.
    virtual void parseJson(const std::string& text);
    virtual ~IXObject();
    virtual const tolmutil::Optional<std::string>& getId() const = 0;
    virtual const tolmutil::Optional<std::string>& getUri() const = 0;
    virtual const tolmutil::Optional<std::string>& getName() const = 0;
    virtual void fillFromJson(std::shared_ptr<tolmutil::JsonObject> json) = 0;
};

// The part of a uri after its last slash or backslash, all of it without one,
// percent-decoded once: the uri of an answer carries the id encoded, and
// requests and subscription keys encode the id themselves. A part that is
// not valid percent-encoding is taken as it is.
JORRIN_EXPORT std::string idFromUri(const std::string& uri);

}  // namespace tolm

#endif
