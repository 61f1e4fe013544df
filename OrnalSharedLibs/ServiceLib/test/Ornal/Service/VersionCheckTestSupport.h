#ifndef ORNAL_SERVICE_TEST_VERSIONCHECKTESTSUPPORT_H
#define ORNAL_SERVICE_TEST_VERSIONCHECKTESTSUPPORT_H

// What the version check's tests and fuzz target share: a server request
// that carries nothing but its Accept header fields.

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/SocketAddress.h>

#include <sstream>
#include <string>
#include <vector>

namespace ornal_service_test {

// Just enough of a server request to carry header fields.
class HeaderOnlyRequest : public Poco::Net::HTTPServerRequest {
public:
    explicit HeaderOnlyRequest(const std::vector<std::string>& acceptValues) {
        for (const auto& value : acceptValues) {
            add("Accept", value);
        }
    }
    std::istream& stream() override { return m_body; }
    const Poco::Net::SocketAddress& clientAddress() const override { return m_address; }
    const Poco::Net::SocketAddress& serverAddress() const override { return m_address; }
    const Poco::Net::HTTPServerParams& serverParams() const override { throw Poco::NotImplementedException(); }
    Poco::Net::HTTPServerResponse& response() const override { throw Poco::NotImplementedException(); }
    bool secure() const override { return false; }

private:
    std::istringstream m_body;
    Poco::Net::SocketAddress m_address;
};

}  // namespace ornal_service_test

#endif
