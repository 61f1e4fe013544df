#ifndef CORVANE_CORVTOKENCLIENTIF_H
#define CORVANE_CORVTOKENCLIENTIF_H

#include "corvane/CorvCallbacks.h"
#include "corvane/CorvaneTypes.h"

#include <string>

namespace corvane {

// The session core's token part: access and personalized tokens from the
// local token daemon, and rejections of tokens handed back.
class CorvTokenClientIf {
public:
    virtual ~CorvTokenClientIf() = default;

    // Requests prepared afterwards carry the new session identity token.
    virtual void UpdateWenk(std::string wenk) = 0;
    virtual CorvTokenResult GetToken(const std::string& oid) = 0;
    virtual bool GetToken(const std::string& oid, CorvTokenCallbackIf* callback) = 0;
    virtual bool RejectToken(const std::string& oid, std::string& token) = 0;
    virtual PersonalizedTokenResult GetPersonalizedToken(const std::string& oid, const std::string& ssoId) = 0;
    virtual bool GetPersonalizedToken(const std::string& oid, const std::string& ssoId,
                                      CorvPersonalizedTokenCallbackIf* callback) = 0;
    virtual bool RejectPersonalizedToken(const std::string& oid, const std::string& ssoId,
                                         std::string& token) = 0;
    virtual bool IsAuthenticated() = 0;
};

}  // namespace corvane

#endif
