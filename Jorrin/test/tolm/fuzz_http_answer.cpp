// Every operation of the HTTP access decoding arbitrary answers, through a
// session that plays them back: the first byte picks the status, the second
// whether a Location header comes, the rest is the body. Failures must be
// TolmExceptions; nothing else may leave an operation.

#include "tolm/ConfigManager.h"
#include "tolm/HttpAccess.h"
#include "tolm/TolmException.h"
#include "tolm/XObject.h"
#include "tolmutil/NullLogger.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Needs no network: GET, POST and DELETE all end in answer(), so every operation run on one input
// meets the same status, header and body. The public fields must be set before the first request.
class PlaybackSession : public tolmutil::IHttpSession {
public:
    tolmutil::HttpResponse::StatusCode status = tolmutil::HttpResponse::Ok;
    bool location = false;
    std::string body;

    void openSession() override {}
    void closeSession() override {}
    bool isSessionOpened() const override { return true; }
    void sendGetRequest(const std::string&, std::ostream& out, tolmutil::HttpResponse& r) override { answer(out, r); }
    void sendPostRequest(const std::string&, const std::string&, std::ostream& out, tolmutil::HttpResponse& r) override {
        answer(out, r);
    }
    void sendDeleteRequest(const std::string&, std::ostream& out, tolmutil::HttpResponse& r) override { answer(out, r); }

private:
    // Without the flag, the caller's location stays untouched. The path uses the same service,
    // resource and id as the element in the entry function.
    void answer(std::ostream& out, tolmutil::HttpResponse& response) {
        out << body;
        response.statusCode = status;
        if (location) {
            response.location.setValue("/svc/res/7");
        }
    }
};

// Hands out the one session whatever the argument, so fields set on it beforehand apply to each
// request made through this factory.
class PlaybackFactory : public tolmutil::IHttpSessionFactory {
public:
    std::shared_ptr<PlaybackSession> session = std::make_shared<PlaybackSession>();
    std::shared_ptr<tolmutil::IHttpSession> createSession(const std::string&) override { return session; }
    void removeSession(const std::string&) override {}
    void closeAll() override {}
};

std::unique_ptr<tolm::IXObject> makeGeneric(std::shared_ptr<tolmutil::JsonObject> json) {
    return std::make_unique<tolm::XObject<tolm::XObjectDescriptor>>(json);
}

// Indexed by the first input byte modulo the table size: with 8 entries, byte 10 picks index 2,
// Accepted. Reordering or adding entries changes what saved inputs mean.
const tolmutil::HttpResponse::StatusCode kStatuses[] = {
    tolmutil::HttpResponse::Ok,       tolmutil::HttpResponse::Created,         tolmutil::HttpResponse::Accepted,
    tolmutil::HttpResponse::MultipleChoices, tolmutil::HttpResponse::TemporaryRedirect, tolmutil::HttpResponse::NotFound,
    tolmutil::HttpResponse::Unknown,  tolmutil::HttpResponse::InternalServerError};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Both control bytes must be present; an input of exactly two bytes is valid and gives an
    // empty body.
    if (size < 2) {
        return 0;
    }
    // Built once and kept across inputs, unlike the sessions and the access object, which are new
    // for each.
    static auto config = std::make_shared<tolm::ConfigManager>();
    auto sessions = std::make_shared<PlaybackFactory>();
    sessions->session->status = kStatuses[data[0] % (sizeof kStatuses / sizeof kStatuses[0])];
    // Only the lowest bit counts: 3 sends the header, 2 does not.
    sessions->session->location = (data[1] & 1) != 0;
    // Copied by length, so zero bytes stay in the body.
    sessions->session->body.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
    tolm::HttpAccess access("svc", config, std::make_shared<tolmutil::NullLoggerFactory>(), sessions);
    tolm::XObjectDescriptor element("svc", "res");
    element.setId("7");
    const tolm::XObjectDescriptor collection("svc", "res");
    // Catches per operation, so one that throws does not keep the later ones from running, and
    // each gets a fresh response object. Any other exception passes through and ends the process,
    // which the fuzzer reports as a crash.
    auto run = [](auto operation) {
        try {
            operation(std::make_shared<tolm::TolmResponse>());
        } catch (const tolm::TolmException&) {
        }
    };
    run([&](auto r) { access.readRoot(makeGeneric, tolm::XObjectDescriptor(), r); });
    run([&](auto r) { access.readService(makeGeneric, tolm::TolmServiceDescriptor("svc"), r); });
    run([&](auto r) { access.resolveService("svc", r); });
    run([&](auto r) { access.findFirst(makeGeneric, collection, r); });
    run([&](auto r) { access.readResource(makeGeneric, collection, r); });
    run([&](auto r) { access.getElement(makeGeneric, element, r); });
    // The callback returns null for whatever string it is given, so no real object comes from it.
    run([&](auto r) { access.createElement(element, [](const std::string&) { return nullptr; }, r); });
    run([&](auto r) { access.updateElement(element, r); });
    run([&](auto r) { access.deleteElement(element, r); });
    return 0;
}
