// A program that carries its own logging facade, as gorlan, kelvard and
// mirrowd do, and links libcorvane. It prints every line the platform log
// received as "<context>|<text>" and the number of platform registrations.

#include "ara/log/capture.h"
#include "corvane/Corvane.h"
#include "lumo_logging/LUMOLogging.h"

#include <cstdio>

namespace {
class Session : public corvane::CorvSessionCallbackIf {
public:
    void CorvaneStatus(corvane::SessionStatus) override {}
};
}  // namespace

int main() {
    ara::log::capture::Start();
    lumo_logging::LUMOLogging::InitLogging("PRGM");
    {
        Session session;
        corvane::Corvane connector(&session, nullptr);  // asks for the logger "KRV"
        connector.Stop();                               // logs from inside libcorvane
    }
    for (const auto& line : ara::log::capture::Stop()) {
        std::printf("%s|%s\n", line.context.c_str(), line.text.c_str());
    }
    std::printf("registrations|%d\n", ara::log::capture::InitCount());
    return 0;
}
