// Uses the installed libhollen: a generated data object filled from JSON,
// an enumeration's text, the callback future and the configuration reader.
#include <TolmDataObjects_TOLM/Clampcontrol.h>
#include <TolmDataObjects_TOLM/Servicemanagement.h>
#include <clampcontrolclient/ClampControlClient.h>
#include <ornal_client/CallbackFuture.h>
#include <ornal_client/ConfigurationManager.h>
#include <tolm/TolmClient.h>
#include <tolmutil/JsonFactory.h>

#include <cstdio>

// Each check is joined into one flag, so a single wrong answer changes both the printed text and
// the exit status, which the package test looks at.
int main() {
    auto json = tolmutil::JsonFactory::createJsonParser()
                    ->parse(R"({"id":"c15","isSwitchedOn":true,"type":"Clamp15"})")
                    ->getObject();
    tolmobjects_TOLM::ClampcontrolService::Clamp clamp(json);
    // to_string gives the name followed by the enumerator's number, hence "Clamp15(0)".
    bool ok = clamp.getIsSwitchedOn().getValue() &&
              tolmobjects_TOLM::ClampcontrolService::to_string(clamp.getType()) == "Clamp15(0)" &&
              tolmobjects_TOLM::ServicemanagementService::getServiceName() == "servicemanagement";
    ornal_client::CallbackFuture future;
    // Set has to come before Get: no other thread exists here that could complete the future.
    future.Set(static_cast<ornal_client::CallbackFuture::FutureValue>(2));
    ok = ok && future.Get() == 2;
    // load() is not called, so the lookup must answer with its default without a file.
    ornal_client::ConfigurationManager config;
    ok = ok && config.getServerBaseUri("ClampControl") == "/" &&
         ornal_client::ConfigurationManager::CLIENT_CONFIG_FILE == "/var/run/lumo/config/ornal-client/ClientConfig.json";
    std::puts(ok ? "consumer ok" : "consumer wrong answers");
    return ok ? 0 : 1;
}
