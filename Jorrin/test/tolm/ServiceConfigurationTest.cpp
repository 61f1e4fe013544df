// Static and registry service configuration, registry entries and the
// client services bundle: what every connection is set up from.

#include "tolm/ConfigManager.h"
#include "tolm/ServiceRegistryClient.h"
#include "tolm/TolmClientServices.h"
#include "tolm/TolmServiceConfigurations.h"
#include "tolm/TolmServiceRegistry.h"

#include "LogCapture.h"

#include "tolmutil/JsonFactory.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tolm {
namespace {

using ms = std::chrono::milliseconds;

// The parser and its result are temporaries that end with this statement; the returned shared
// pointer keeps the object alive for the caller.
std::shared_ptr<tolmutil::JsonObject> json(const std::string& text) {
    return tolmutil::JsonFactory::createJsonParser()->parse(text)->getObject();
}

// Runs f and returns the text of the exception it throws, copied into a string before the
// exception goes away. If nothing is thrown the marker text comes back, so a single comparison
// checks both that f threw and what it said. Exceptions not derived from std::exception pass
// through.
template <typename F>
std::string errorOf(F f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

// Each field is looked up by itself: first in the service's own record, then in the default
// record. A service without a record is still answered from the defaults, but it is not reported
// as known.
TEST(ConfigManagerTest, DefaultsAnswerForEveryServiceFieldByField) {
    ConfigManager config;
    auto record = config.getServiceConfiguration("any");
    EXPECT_EQ(record.serviceName, "any");
    EXPECT_EQ(record.serverBaseUri, "http://127.0.0.1:443");
    EXPECT_EQ(record.serverBasePath, "/");
    EXPECT_EQ(record.separatorAfterResource, "/");
    EXPECT_EQ(record.watchdogPingInterval, ms(0));
    EXPECT_FALSE(record.logOnInfoLevel);
    EXPECT_FALSE(config.isServiceConfigurationKnown("any"));

    ConfigManager::ServiceConfig own;
    // Only the base URI is set here. The base path stays unset in this record, so "s" gets its
    // path "/" from the defaults.
    own.serverBaseUri.setValue("http://h:1");
    // getServiceConfigs gives access to the stored table itself, so this assignment is what makes
    // "s" known.
    config.getServiceConfigs()["s"] = own;
    EXPECT_TRUE(config.isServiceConfigurationKnown("s"));
    EXPECT_EQ(config.getServerBaseUri("s"), "http://h:1");
    EXPECT_EQ(config.getServerBasePath("s"), "/");

    // The third argument false switches the separator off, which reads back as an empty string
    // instead of "/". The last argument turns on logging at info level.
    ConfigManager::ServiceConfig noSeparator("http://d:2", "/p/", false, ms(1), ms(2), true);
    config.setDefaultConfig(noSeparator);
    EXPECT_EQ(config.getSeparatorAfterResource("other"), "");
    EXPECT_TRUE(config.getServiceConfiguration("other").logOnInfoLevel);

    // There is nothing behind the default record. Once its URI is gone, a service that depends on
    // it gets an exception and not an empty text, both from the single getter and from the full
    // record. "s" has a URI of its own and is still answered.
    config.getDefaultConfig().serverBaseUri.reset();
    EXPECT_EQ(errorOf([&] { config.getServerBaseUri("other"); }), "getValue called on uninitialized Optional");
    EXPECT_EQ(errorOf([&] { config.getServiceConfiguration("other"); }), "getValue called on uninitialized Optional");
    EXPECT_EQ(config.getServiceConfiguration("s").serverBaseUri, "http://h:1");
}

// The URI is cut in front of the first whole segment that equals the name, and a host in front of
// the path is kept. In "/clamps/clamp?x#e" the segment "clamps" is only similar, so the cut comes
// at the second one and leaves "/clamps/". Segments are compared after decoding: "%73vc" is "svc"
// and matches, while "%73v" is "sv" and does not. Without a match the whole URI stays, and an
// empty name gives an empty path.
TEST(ServiceRegistryServiceTest, PathIsWhatStandsBeforeTheFirstPathSegmentThatIsTheName) {
    struct Case {
        const char* name;
        const char* uri;
        const char* path;
    };
    for (const Case& c : std::vector<Case>{{"clamp", "http://[::1]:90/base/clamp/x", "http://[::1]:90/base/"},
                                           {"a", "/data/a/", "/data/"},
                                           {"a", "/a", "/"},
                                           {"clamp", "/clamps/clamp?x#e", "/clamps/"},
                                           {"svc", "/svcx/asvc/", "/svcx/asvc/"},
                                           {"svc", "/other/", "/other/"},
                                           {"", "/x/", ""},
                                           // The name as its segments decode.
                                           {"svc", "/x/%73vc/", "/x/"},
                                           {"svc", "http://h:1/x/s%76c?q", "http://h:1/x/"},
                                           {"\xC3\xA4", "/x/%C3%A4/", "/x/"},
                                           {"a/b", "/x/a%2Fb/", "/x/"},
                                           {"50%", "/x/50%/", "/x/"},
                                           {"svc", "/%73v/", "/%73v/"},
                                           // A name with a slash: the copy keeps the path
                                           // even though cutting it again would shorten it.
                                           {"a/", "a/a/", "a/"}}) {
        ServiceRegistryServiceDescriptor d;
        // The name has to be set before the path, because setPath uses it to find the cut.
        d.setName(c.name);
        d.setPath(c.uri);
        EXPECT_EQ(d.getPath().getValue(), c.path) << c.uri;
        // Copy, move construction and move assignment are chained, each taking its value from the
        // step before, so a path altered by one of them shows up in the checks that follow.
        ServiceRegistryServiceDescriptor copy(d);
        EXPECT_EQ(copy.getPath().getValue(), c.path);
        ServiceRegistryServiceDescriptor moved(std::move(copy));
        EXPECT_EQ(moved.getPath().getValue(), c.path);
        ServiceRegistryServiceDescriptor assigned;
        assigned = std::move(moved);
        EXPECT_EQ(assigned.getPath().getValue(), c.path);
    }
    // Without a name there is nothing to cut at, and setPath throws instead of storing the URI
    // uncut.
    ServiceRegistryServiceDescriptor nameless;
    EXPECT_EQ(errorOf([&] { nameless.setPath("/x"); }), "getValue called on uninitialized Optional");
}

TEST(ServiceRegistryServiceTest, EntriesCarryPortHostAndPathAndCompareByThem) {
    // The URI is only shortened by the name here and not taken apart. Its scheme and address stay
    // inside the path, while the host remains unset and the entry unresolved.
    auto entry = ServiceRegistryClient::createTolmService(json(R"({"id":"1","name":"clamp","uri":"http://[::1]:90/base/clamp","port":90})"));
    EXPECT_EQ(entry->getPort().getValue(), 90);
    EXPECT_EQ(entry->getServiceDescriptor().getPort().getValue(), 90);
    EXPECT_EQ(entry->getPath().getValue(), "http://[::1]:90/base/");
    EXPECT_FALSE(entry->isResolved());
    EXPECT_FALSE(entry->getHost().isSet());

    // 70000 is above 65535, the highest port number. The port is left unset in the entry and its
    // descriptor; cut down to 16 bits it would have become 4464, a valid but wrong port.
    auto out = ServiceRegistryClient::createTolmService(json(R"({"name":"x","port":70000})"));
    EXPECT_FALSE(out->getPort().isSet());
    EXPECT_FALSE(out->getServiceDescriptor().getPort().isSet());

    auto capture = std::make_shared<test::LogCapture>();
    auto logger = std::make_shared<tolmutil::StreamingLogger>(capture->createLogger("registry"));
    // The host passed in is kept as written, brackets included. A missing port does not stop the
    // entry from being built; it leaves the port unset and logs a warning that names the service.
    ServiceRegistryService hosted(json(R"({"name":"clamp","uri":"/a/clamp"})"), "[::1]", logger);
    EXPECT_EQ(hosted.getHost().getValue(), "[::1]");
    EXPECT_FALSE(hosted.getPort().isSet());
    EXPECT_TRUE(capture->has(tolmutil::ILogger::Warning, "no port set for service object with name=clamp"));
    // An entry without a name can be built as long as it has no URI, and the warning then says
    // "<unnamed>". With a URI, as in the next check, the path needs the name and construction
    // throws.
    ServiceRegistryService nameless(json(R"({"id":"1"})"), "h", logger);
    EXPECT_TRUE(capture->has(tolmutil::ILogger::Warning, "no port set for service object with name=<unnamed>"));
    EXPECT_EQ(errorOf([] { ServiceRegistryService(json(R"({"uri":"/x"})")); }),
              "getValue called on uninitialized Optional");

    // The ids 1 and 2 and the paths "/p/" and "/q/" differ, yet the entries compare equal, as name
    // and port agree. The resolved flag does take part: setting it on one side makes them unequal.
    ServiceRegistryService a(json(R"({"id":"1","name":"n","uri":"/p/n","port":1})"));
    ServiceRegistryService b(json(R"({"id":"2","name":"n","uri":"/q/n","port":1})"));
    EXPECT_TRUE(a == b);
    b.setResolved(true);
    EXPECT_FALSE(a == b);
}

// After a move the source's name and port are still set but hold an empty string and 0, so
// getValue returns these and does not throw. Code that tests isSet on a moved descriptor therefore
// cannot tell that it was emptied.
TEST(ServiceRegistryServiceTest, MovedDescriptorIsLeftSetButEmpty) {
    ServiceRegistryServiceDescriptor d;
    d.setName("n");
    d.setPort(5);
    const std::string host = "h";
    // The host is passed by pointer so that null can stand for "no host"; the call with nullptr
    // further down unsets it again.
    d.setHost(&host);
    d.setPath("/a/n");
    ServiceRegistryServiceDescriptor moved(std::move(d));
    EXPECT_EQ(moved.getPath().getValue(), "/a/");
    EXPECT_EQ(moved.getHost().getValue(), "h");
    EXPECT_EQ(d.getName().getValue(), "");  // NOLINT(bugprone-use-after-move): the source's state is defined
    EXPECT_EQ(d.getPort().getValue(), 0);
    ServiceRegistryServiceDescriptor target;
    target = std::move(moved);
    EXPECT_EQ(target.getPath().getValue(), "/a/");
    d.setHost(nullptr);
    EXPECT_FALSE(d.getHost().isSet());
    // This variable hides the json helper for the rest of the test. Host and path are not set, and
    // the output must leave them out instead of writing them as empty or null.
    ServiceRegistryServiceDescriptor json;
    json.setName("n");
    json.setPort(1);
    std::ostringstream out;
    json.getAsJson()->stringify(out);
    EXPECT_EQ(out.str(), R"({"name":"n","port":1})");
}

// An entry that is present but incomplete falls back to fixed values, while a name that is absent,
// or a null entry, yields an empty URI. Callers can thus tell "use the defaults" from "no such
// service".
TEST(TolmServiceConfigurationsTest, UrisPathsAndSettingsWithTheirFallbacks) {
    TolmServiceConfigurations::Services services;
    services["bare"] = std::make_shared<ServiceRegistryService>(json(R"({"name":"bare"})"));
    auto hosted = std::make_shared<ServiceRegistryService>(json(R"({"name":"S1","uri":"/base/S1","port":8080})"));
    const std::string host = "10.0.0.1";
    hosted->setHost(&host);
    services["S1"] = hosted;
    TolmServiceConfigurations configurations(services);
    EXPECT_EQ(configurations.getServerBaseUri("bare"), "http://127.0.0.1:443");
    EXPECT_EQ(configurations.getServerBasePath("bare"), "/");
    EXPECT_EQ(configurations.getServerBaseUri("S1"), "http://10.0.0.1:8080");
    EXPECT_EQ(configurations.getServerBasePath("S1"), "/base/");
    EXPECT_EQ(configurations.getServerBaseUri("unknown"), "");
    EXPECT_FALSE(configurations.isServiceConfigurationKnown("unknown"));
    EXPECT_TRUE(configurations.isServiceConfigurationKnown("S1"));
    EXPECT_EQ(configurations.getSeparatorAfterResource("S1"), "");
    EXPECT_EQ(configurations.getUri(nullptr), "");

    auto settings = std::make_shared<TolmServiceConfigurations::Settings>();
    // The key "Default" is the entry the other services fall back to. Its first argument true is
    // what gives "other" the separator "/" below.
    settings->emplace("Default", TolmServiceConfigurations::ServiceSetting(true, ms(1000), ms(3000)));
    // The constructor sets both times, so they are reset afterwards to make them unset and not
    // zero. Unset times are taken from "Default", 1000 and 3000 ms, while the separator set to
    // false stays with S1 and reads as an empty string.
    TolmServiceConfigurations::ServiceSetting own(false, ms(0), ms(0));
    own.watchdogPingInterval.reset();
    own.watchdogPongTimeout.reset();
    settings->emplace("S1", own);
    configurations.setServiceSettings(settings);
    auto s1 = configurations.getServiceConfiguration("S1");
    EXPECT_EQ(s1.separatorAfterResource, "");
    EXPECT_EQ(s1.watchdogPingInterval, ms(1000));
    EXPECT_EQ(s1.watchdogPongTimeout, ms(3000));
    EXPECT_FALSE(s1.logOnInfoLevel);
    // Settings and registry entries are looked up separately: "other" gets the default settings
    // although no entry exists, and its URI stays empty.
    auto other = configurations.getServiceConfiguration("other");
    EXPECT_EQ(other.separatorAfterResource, "/");
    EXPECT_EQ(other.serverBaseUri, "");
}

TEST(TolmClientServicesTest, LoggerIsMadeOnceFromTheClientName) {
    // The third argument is the logger factory. Without one there is no logger: getLogger, which
    // returns a reference, has to throw, while getLoggerShared can return an empty pointer.
    TolmClientServices without("client", nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(errorOf([&] { without.getLogger(); }), "unique logger pointer is nullptr");
    EXPECT_FALSE(without.getLoggerShared());
    EXPECT_FALSE(without.getServiceRegistry());
    auto capture = std::make_shared<test::LogCapture>();
    auto settings = std::make_shared<const TolmClientServices::ClientSettings>();
    TolmClientServices with("client", nullptr, capture, nullptr, settings, nullptr);
    // Checked before the first getLogger call: the logger already exists after construction, and
    // exactly one was requested, under the client's name.
    EXPECT_EQ(capture->facilities(), std::vector<std::string>{"client"});
    with.getLogger().warning("w");
    EXPECT_TRUE(capture->has(tolmutil::ILogger::Warning, "w"));
    // Compares the pointers, so the bundle must hand back the same settings object and not an
    // equal copy.
    EXPECT_EQ(with.getClientSettings(), settings);
}

TEST(TolmClientServicesTest, VersionAndConstantTexts) {
    // Equal addresses show that both calls refer to one lasting string, so a reference to it can
    // be kept.
    EXPECT_EQ(&JorrinVersion::getVersion(), &JorrinVersion::getVersion());
    EXPECT_EQ(JorrinVersion::getVersion(), "R3.21.0");
    // The texts are spelled out here instead of being compared with another constant, so that
    // changing one of them by accident fails the test.
    EXPECT_EQ(TolmServiceRegistry::STR_MODE_STATIC_ONLY, "static");
    EXPECT_EQ(TolmServiceRegistry::STR_MODE_DYNAMIC_ONLY, "dynamic");
    EXPECT_EQ(TolmServiceRegistry::STR_MODE_STATIC_BEFORE_DYNAMIC, "staticBeforeDynamic");
    EXPECT_EQ(JorrinLoggingClassifier::FACILITY_JORRIN, "Jorrin");
    EXPECT_EQ(JorrinLoggingClassifier::SUB_FACILITY_SERVICE_REGISTRY, "ServiceRegistry");
    EXPECT_EQ(JorrinLoggingClassifier::SUB_FACILITY_HIGH, "HighLevel");
    EXPECT_EQ(JorrinLoggingClassifier::SUB_FACILITY_LOW, "LowLevel");
    EXPECT_EQ(JorrinLoggingClassifier::SUB_FACILITY_WEB_SOCKET_MANAGER, "WebSocketManager");
}

}  // namespace
}  // namespace tolm
