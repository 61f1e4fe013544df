#ifndef MIRROWD_BACKENDCONNECTION_H
#define MIRROWD_BACKENDCONNECTION_H

#include "mirrowd/BackendConnectionIf.h"
#include "yelvo_common/HttpConnection.h"

#include <functional>
#include <memory>
#include <string>

namespace corvane {
class Corvane;
}

namespace mirrowd {

// Builds, sends and reads the challenge, download and feedback exchanges:
// one fresh HttpConnection per exchange over a socket the connector opens
// for the exchange's operation type. The identity values of a request are
// logged at debug level only, the VIN, identity string and hashes masked.
class BackendConnection : public BackendConnectionIf {
public:
    using ConnectionFactory = std::function<std::unique_ptr<yelvo_common::HttpConnectionIf>()>;

    explicit BackendConnection(std::shared_ptr<corvane::Corvane> corvane);
    // Exchanges through connections of the factory's making (tests).
    explicit BackendConnection(ConnectionFactory factory);

    std::string ChallengeRequest(const std::string& token, const std::string& url) override;
    std::string DownloadRequest(const std::string& token, const RequestParams& params,
                                const std::string& url) override;
    bool SendStatusFeedback(const RequestParams& params, const std::string& token, const std::string& url) override;

    // Bodies and answers, exposed for the tests and the fuzz target.
    std::string CreateDLCDownloadRequest(const RequestParams& params) const;
    std::string CreateStatusUpdateRequest(const RequestParams& params) const;
    // Empty when the payload is no valid message.
    std::string ParseReceivedChallenge(const std::string& payload) const;
    std::string ParseDlcDownloadResponse(const std::string& payload) const;

private:
    std::shared_ptr<corvane::Corvane> mCorvane;
    ConnectionFactory mFactory;
};

std::string TrainingCounterToHex(std::uint16_t value);
std::string BytesToHex(const std::vector<std::uint8_t>& bytes);

}  // namespace mirrowd

#endif
