#ifndef SARVIND_SVNDFACTORYRESETHANDLER_H
#define SARVIND_SVNDFACTORYRESETHANDLER_H

// The resource handler of "FactoryReset"/"resets": GET shows the outcome of
// the token service's last factory reset; POST with a true
// "isFactoryDefault" asks for a reset. A reset wipes the users and their
// stored refresh tokens, so only a client that the platform's policy allows
// to use "FactoryReset" may ask for one.
//
// Created once by the web-interface controller; runs on the message worker.

#include "sarvind/CacheAccessIf.h"

#include "Ornal/Command/HttpRequest.h"
#include "Ornal/Command/HttpResponse.h"

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <memory>

namespace sarvind {

class SVNDFactoryResetHandler {
public:
    SVNDFactoryResetHandler() = default;

    void SetCallbacks(std::shared_ptr<CacheAccessIf> cacheAccess);

    std::uint16_t OnGet(const Ornal::Command::HttpRequest& request, Ornal::Command::HttpResponse& response) const;
    std::uint16_t OnPost(const Ornal::Command::HttpRequest& request, Ornal::Command::HttpResponse& response) const;
    void SetJsonObj(Poco::JSON::Object::Ptr answer, const Poco::JSON::Object::Ptr& element) const;

private:
    std::shared_ptr<CacheAccessIf> mCacheAccess;
};

}  // namespace sarvind

#endif
