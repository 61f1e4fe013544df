#ifndef ORNAL_TEST_REQUESTHANDLERTESTSUPPORT_H
#define ORNAL_TEST_REQUESTHANDLERTESTSUPPORT_H

// A request handler factory for tests that serve a handler class directly:
// one new Handler per request, built from the references given to the
// factory (which must outlive the server). Header-only.

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerRequest.h>

#include <tuple>

namespace ornal_test {

template <class Handler, class... Args>
class PerRequestFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit PerRequestFactory(Args&... args) : m_args(args...) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return std::apply([](Args&... args) { return new Handler(args...); }, m_args);
    }

private:
    std::tuple<Args&...> m_args;
};

}  // namespace ornal_test

#endif
