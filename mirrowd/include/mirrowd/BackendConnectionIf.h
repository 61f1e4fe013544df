#ifndef MIRROWD_BACKENDCONNECTIONIF_H
#define MIRROWD_BACKENDCONNECTIONIF_H

#include "mirrowd/RequestParams.h"

#include <string>

namespace mirrowd {

// The three backend exchanges of a DLC update; main thread only.
class BackendConnectionIf {
public:
    virtual ~BackendConnectionIf() = default;
    // The challenge; empty on any failure.
    virtual std::string ChallengeRequest(const std::string& token, const std::string& url) = 0;
    // The Base64 text of the key container; empty on any failure.
    virtual std::string DownloadRequest(const std::string& token, const RequestParams& params,
                                        const std::string& url) = 0;
    // false when the backend accepted the feedback, true when it failed.
    virtual bool SendStatusFeedback(const RequestParams& params, const std::string& token,
                                    const std::string& url) = 0;
};

}  // namespace mirrowd

#endif
