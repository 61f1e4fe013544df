// Uses the installed connector: a not-started session answers as documented.
#include <corvane/Corvane.h>
#include <lumo_logging/LUMOLogging.h>

#include <cstdio>

namespace {
class Session : public corvane::CorvSessionCallbackIf {
public:
    void CorvaneStatus(corvane::SessionStatus) override {}
};
}  // namespace

int main() {
    lumo_logging::LUMOLogging::InitLogging("CNSM");
    Session session;
    // The session is declared before the connector that receives its address, so it is destroyed
    // after it.
    corvane::Corvane connector(&session, nullptr);
    const corvane::SCUrlResult url = connector.GetInvocationUrl("oid");
    // Stop runs last, and only if both earlier answers were right; it must report idle although
    // nothing was started.
    const bool ok = connector.GetSessionStatus() == corvane::kSessionIdle &&
                    url.status == corvane::sc_status::kNotStarted && connector.Stop() == corvane::kSessionIdle;
    std::puts(ok ? "consumer ok" : "consumer wrong answers");
    return ok ? 0 : 1;
}
