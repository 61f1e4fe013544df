#ifndef MIRROWD_REQUESTPARAMS_H
#define MIRROWD_REQUESTPARAMS_H

#include <cstdint>
#include <string>
#include <vector>

namespace mirrowd {

// The values of one download request or status feedback.
struct RequestParams {
    std::string morrikChallenge;
    std::string diagnosticId;
    std::string partNumber;
    std::string morrikIdString;
    std::vector<std::uint8_t> quarnVin;
    std::uint16_t trainingCounter = 0;
    std::vector<std::uint8_t> pssHash;
    std::vector<std::uint8_t> identityHash;
};

}  // namespace mirrowd

#endif
