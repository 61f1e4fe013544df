#ifndef CORVANE_CORVTOKENSTATUSMAPPER_H
#define CORVANE_CORVTOKENSTATUSMAPPER_H

#include <cstdint>

namespace corvane {

// Turns a token daemon status (or the client's own 12 for "no answer in
// time" and 14 for an authorization failure) into the result status that
// programs see.
class CorvTokenStatusMapper {
public:
    CorvTokenStatusMapper() = delete;

    static std::uint32_t MapTokenStatus(std::uint8_t daemonStatus);
    static std::uint32_t MapPersonalizedTokenStatus(std::uint8_t daemonStatus);
};

}  // namespace corvane

#endif
