/*
 * Describes three services as constant tables and turns each table into the framework's tree of
 * service, resource, element and attribute objects. A table function returns a ServiceSpec by
 * value; Build walks it once, making the objects and, beside them, the JSON "spec" texts that
 * describe the same model. The attribute lists drive the constraints and endpoints, while the
 * property lists drive the texts, so a change to a model usually touches both. The public create
 * functions pair a table with a port, and initialise stores the three results by service name. The
 * tables are read only during Build, and the port is the one value that comes from outside.
 */
#include "Ornal/DBData/SarvindCollection.h"

#include "sarvind/SVNDServiceNames.h"

#include "Ornal/DBData/Attribute.h"
#include "Ornal/DBData/Constraint.h"
#include "Ornal/DBData/Element.h"
#include "Ornal/DBData/Endpoint.h"
#include "Ornal/DBData/Resource.h"
#include "Ornal/DBData/Service.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace Internal {

// The token service's own model classes; they add nothing to the
// framework's, but keep its objects recognisable in a debugger.
class Service : public Ornal::DBData::Service {};

// Resource and Element take their parent by reference, so the tree has to be made from the top
// down: service, then resource, then element.
class Resource : public Ornal::DBData::Resource {
public:
    explicit Resource(Ornal::DBData::Service& service) : Ornal::DBData::Resource(service) {}
};

class Element : public Ornal::DBData::Element {
public:
    explicit Element(Ornal::DBData::Resource& resource) : Ornal::DBData::Element(resource) {}
};

// Needs no parent, unlike the classes above: Build can make an attribute before it is attached and
// hand it to the element and its endpoints alike.
class Attribute : public Ornal::DBData::Attribute {
public:
    Attribute(const std::string& name, Ornal::DBData::AttributeType type)
        : Ornal::DBData::Attribute(name, type, false) {}
};

}  // namespace Internal

namespace Ornal {
namespace DBData {

namespace {

using Texts = std::vector<std::string>;

// Anchored at both ends: exactly 36 characters, hexadecimal groups of 8, 4, 4, 4 and 12 joined by
// '-', in either letter case. The "ssoid" attributes are held to it as well as the "id" ones.
const char* const kIdPattern =
    "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$";
// Each part is optional, so a bare path such as "/a/b" matches as well as a full URI with scheme
// and host.
const char* const kUriPattern = "^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\\?([^#]*))?(#(.*))?";
// A fraction of a second may be missing, but if present it has exactly three digits. The zone is
// mandatory: 'Z', or an offset with a colon such as "+01:00".
const char* const kDateTimePattern =
    "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{3})?((Z|(\\+|\\-)\\d{2}:\\d{2}))$";

// The tables point to these lists instead of copying them, and vectors are filled during start-up.
// The create functions must therefore not be called from another source file's static
// initialisers, which may run before these lists exist.
const Texts kStatusCodesAccess = {"ok", "errorBackend"};
// Shared by the user tokens and the refresh token metadata, so a value added here is accepted and
// documented in both services.
const Texts kStatusCodesUser = {"ok", "errorBackend", "errorUserMismatch"};
const Texts kUserStatuses = {"user", "activeUser", "expiredUser"};
const Texts kRestrictionReasons = {"authWithPhysicalKeyRequired", "dataUpdate", "emergencyAssistActive",
                                   "profileChangeInProgress", "speed"};
// "exteriourLight" and "interiourLight" are spelt as clients send them.
const Texts kResetCategories = {
    "addressbook", "ambientLight", "apn", "audio", "bluetooth", "car", "centralDataCollector",
    "climateSettings", "connectivity", "dataCollector", "driverAssistanceSystem", "exteriourLight",
    "externalDevice", "garageOpener", "interiourLight", "logbookCar", "logbookPersonal", "media",
    "multimedia", "mediaAll", "messagingEmail", "messagingOther", "messagingSMS", "messagingWebApp",
    "navigation", "navMemory", "navPOI", "navSettings", "nfc", "office", "online", "onlineData",
    "onlineMedia", "onlineMediaPresets", "onlineRadio", "onlineRadioPresets", "onlineTV", "onlineTVPresets",
    "onlineUpdate", "personalisation", "phone", "phoneBook", "phoneBox", "pictureViewer", "privacy",
    "radioPresets", "rearSeatEntertainment", "remoteFunctions", "screenViewer", "sdis",
    "smartPhoneAppInterface", "smartPhoneInterface", "speech", "lapclockCar", "lapclockPersonal",
    "swarmData", "systemLanguage", "tone", "touchscreenKeyboard", "trackBatteryWirelessChargingPad", "tuner",
    "tvAV", "tvPresets", "userHints", "userLoginData", "webApp", "webApps", "wifi", "wizard",
    "phoneConnectionManagement", "eCharging"};

// Selects what MakeConstraint attaches: the three format checks become a pattern, kEnum a set of
// allowed values, and kNone leaves the attribute unconstrained.
enum class Check { kNone, kId, kUri, kDateTime, kEnum };

// What the running model knows of an attribute. Its wording for clients is kept apart, in the
// PropertySpec of the same name.
struct AttributeSpec {
    const char* name;
    AttributeType type;
    Check check;
    // Must be set when check is kEnum, because MakeConstraint dereferences it without a test.
    const Texts* values;  // kEnum only
};

// The tables fill this by position, so swapped flags still compile. {true, false, true, false,
// "token"} reads as: get and delete allowed, no post, not required, for the attribute "token".
struct EndpointSpec {
    bool get;
    bool post;
    bool del;
    bool required;
    // A name given here must also appear in the attributes of the same ResourceSpec, or the lookup
    // in MakeEndpoints throws.
    const char* attribute;  // null: the whole resource or element
};

// One property of a "spec" text: "format" and "enum" exclude each
// other; the text's members come in the order description, format or enum,
// type.
struct PropertySpec {
    const char* name;
    const char* type;
    // Null when the property has no format. Were both this and values set, ResourceText would
    // write the format and leave the enum out.
    const char* format;
    const Texts* values;
    const char* description;
};

// Holds the same element twice: attributes for the objects, properties for the text. Nothing
// compares the two lists, so a renamed attribute or a different value list has to be changed in
// both by hand.
struct ResourceSpec {
    const char* name;
    // Numbered from 1 within its service, as elementDbId is; the same number appears again in
    // other services.
    long dbId;
    const char* description;
    const char* elementName;
    long elementDbId;
    std::vector<AttributeSpec> attributes;
    // Rights on a single element; resourceEndpoints holds those on the collection. In both lists
    // the tables put the entry for the whole object first and entries for single attributes after
    // it.
    std::vector<EndpointSpec> elementEndpoints;
    std::vector<EndpointSpec> resourceEndpoints;
    std::vector<PropertySpec> properties;
};

struct ServiceSpec {
    const char* name;
    long dbId;
    // Becomes the sole entry of the service's version list; it does not appear in the spec text.
    const char* version;
    const char* description;
    bool propertiesBeforeResource;  // member order inside a resource's "model"
    std::vector<ResourceSpec> resources;
};

constexpr EndpointSpec kGet{true, false, false, false, nullptr};
// Still produces an Endpoint, with every right off, so the list handed to the framework is not
// empty.
constexpr EndpointSpec kNoRight{false, false, false, false, nullptr};

const char* const kIdText = "Unique Ornal identifier of the element";
const char* const kUriText = "URI of the element";
// Also describes the "name" property of the user tokens, not just that of the access tokens.
const char* const kNameAccess = "Operation type id that identifies the token's area of validity";
const char* const kErrorText = "Error message text";
const char* const kStatusText = "Status code for error cases";
const char* const kTokenText = "OAuth access token for the backend connection, Base64url coded";
const char* const kSsoidUser = "Unique SSO id of the user";
const char* const kSsoidVehicle =
    "Unique id of the user in backend and vehicle, needed for all online operations; the user's key in the "
    "Veskar vehicle user list";

// Both resources can be read element by element, and of an element only "token" can be deleted. A
// user token also accepts posts of "name" and "ssoid", both marked required; an access token
// accepts no post.
ServiceSpec Tokenmanagement() {
    return ServiceSpec{
        sarvind::SERVICE_TOKENMANAGEMENT, 3, "1.4.0",
        "This specification describes the tokenmanagement service", false,
        {
            {sarvind::RESOURCE_ACCESS_TOKENS, 1, "Vehicle auth. tokens as part of the ECU.", "accessTokenObject", 1,
             {{"name", String, Check::kNone, nullptr},
              {"errorMessage", String, Check::kNone, nullptr},
              {"id", String, Check::kId, nullptr},
              {"uri", String, Check::kUri, nullptr},
              {"statusCode", String, Check::kEnum, &kStatusCodesAccess},
              {"token", String, Check::kNone, nullptr}},
             {kGet, {true, false, true, false, "token"}},
             {kNoRight},
             {{"id", "string", "uuid", nullptr, kIdText},
              {"name", "string", nullptr, nullptr, kNameAccess},
              {"uri", "string", "uri", nullptr, kUriText},
              {"errorMessage", "string", nullptr, nullptr, kErrorText},
              {"statusCode", "string", nullptr, &kStatusCodesAccess, kStatusText},
              {"token", "string", nullptr, nullptr, kTokenText}}},
            {sarvind::RESOURCE_USER_TOKENS, 2, "Personalized auth. Tokens", "userTokenObject", 2,
             {{"ssoid", String, Check::kId, nullptr},
              {"name", String, Check::kNone, nullptr},
              {"errorMessage", String, Check::kNone, nullptr},
              {"id", String, Check::kId, nullptr},
              {"uri", String, Check::kUri, nullptr},
              {"statusCode", String, Check::kEnum, &kStatusCodesUser},
              {"token", String, Check::kNone, nullptr}},
             {kGet,
              {true, true, false, true, "name"},
              {true, false, true, false, "token"},
              {true, true, false, true, "ssoid"}},
             {kNoRight},
             {{"id", "string", "uuid", nullptr, kIdText},
              {"name", "string", nullptr, nullptr, kNameAccess},
              {"uri", "string", "uri", nullptr, kUriText},
              {"errorMessage", "string", nullptr, nullptr, kErrorText},
              {"ssoid", "string", "uuid", nullptr, kSsoidUser},
              {"statusCode", "string", nullptr, &kStatusCodesUser, kStatusText},
              {"token", "string", nullptr, nullptr, kTokenText}}},
        }};
}

// The one writable attribute is "isFactoryDefault", which is how a client triggers a reset. Unlike
// the token resources, the collection itself may be read too.
ServiceSpec FactoryReset() {
    return ServiceSpec{
        sarvind::SERVICE_FACTORY_RESET, 2, "1.3.0",
        "Implemented by resettable services to receive factory reset triggers.", false,
        {
            {sarvind::RESOURCE_RESETS, 1, "Interface for triggering and reporting the state of a factory reset.",
             "resetObject", 1,
             {{"name", String, Check::kNone, nullptr},
              {"id", String, Check::kId, nullptr},
              {"lastReset", String, Check::kDateTime, nullptr},
              {"restrictionReason", String, Check::kEnum, &kRestrictionReasons},
              {"category", String, Check::kEnum, &kResetCategories},
              {"uri", String, Check::kUri, nullptr},
              {"isFactoryDefault", Boolean, Check::kNone, nullptr}},
             {kGet, {true, true, false, true, "isFactoryDefault"}},
             {kGet},
             {{"id", "string", "uuid", nullptr, "Identifier of the reset object"},
              {"name", "string", nullptr, nullptr, "Name of the reset object of a domain or service"},
              {"uri", "string", "uri", nullptr, "URI of the reset object"},
              {"category", "string", nullptr, &kResetCategories,
               "The reset domain or scope that the object stands for"},
              {"isFactoryDefault", "boolean", nullptr, nullptr,
               "Whether the domain is in its default state already; setting it to true triggers a factory reset "
               "of the domain"},
              {"lastReset", "string", "date-time", nullptr, "When the last factory reset was performed"},
              {"restrictionReason", "string", nullptr, &kRestrictionReasons,
               "When set, the domain cannot be reset or its last reset failed"}}},
        }};
}

// The two resources are opposites: identity tokens accept posts of "ssoid" and "token" on the
// collection and grant no read, while the metadata can be read but not written. The expiry date
// has no pattern attached; its form is stated in the description text alone.
ServiceSpec RefreshTokenManagement() {
    return ServiceSpec{
        sarvind::SERVICE_REFRESH_TOKEN_MANAGEMENT, 1, "1.0.0",
        "This specification describes the RefreshTokenManagement service", true,
        {
            {sarvind::RESOURCE_IDENTITY_TOKENS, 1,
             "A token created by the Pellor and provided by Veskar, to be exchange from Auth. Server with a Refresh "
             "Toke n",
             "identityTokenObject", 1,
             {{"ssoid", String, Check::kId, nullptr},
              {"name", String, Check::kNone, nullptr},
              {"id", String, Check::kId, nullptr},
              {"uri", String, Check::kUri, nullptr},
              {"token", String, Check::kNone, nullptr}},
             {kNoRight},
             {kNoRight, {false, true, false, true, "ssoid"}, {false, true, false, true, "token"}},
             {{"id", "string", "uuid", nullptr, kIdText},
              {"name", "string", nullptr, nullptr, "Name of the element"},
              {"ssoid", "string", "uuid", nullptr, kSsoidVehicle},
              {"token", "string", nullptr, nullptr,
               "The token from the backend as Base64 text, stored as received; its characters are letters, "
               "digits, '+', '?', '_' and '-'"},
              {"uri", "string", "uri", nullptr, kUriText}}},
            {sarvind::RESOURCE_REFRESH_TOKEN_METADATA, 2, "The Refresh Token Metadata available from backend",
             "refreshTokenMetadataObject", 2,
             {{"ssoid", String, Check::kId, nullptr},
              {"userStatus", String, Check::kEnum, &kUserStatuses},
              {"errorMessage", String, Check::kNone, nullptr},
              {"name", String, Check::kNone, nullptr},
              {"id", String, Check::kId, nullptr},
              {"uri", String, Check::kUri, nullptr},
              {"expirationDate", String, Check::kNone, nullptr},
              {"statusCode", String, Check::kEnum, &kStatusCodesUser}},
             {kGet},
             {kGet},
             {{"errorMessage", "string", nullptr, nullptr, kErrorText},
              {"expirationDate", "string", nullptr, nullptr,
               "Expiry of the user's refresh token as ISO 8601 date and time: date, 'T', time with optional "
               "milliseconds, then 'Z' or an offset of hours and minutes"},
              {"id", "string", "uuid", nullptr, kIdText},
              {"name", "string", nullptr, nullptr, "Name of the element"},
              {"ssoid", "string", "uuid", nullptr,
               "Unique id of the user in backend and vehicle, 36 characters of hexadecimal digits and '-'"},
              {"statusCode", "string", nullptr, &kStatusCodesUser, kStatusText},
              {"uri", "string", "uri", nullptr, kUriText},
              {"userStatus", "string", nullptr, &kUserStatuses, "Status of the refresh token of the user"}}},
        }};
}

// By default a Poco JSON object sorts its keys. With this option it keeps insertion order, so the
// order of the set calls below is the order of the members in the text.
Poco::JSON::Object::Ptr OrderedObject() {
    return new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER);
}

// Written without an indent argument, so the text comes out compact, without line breaks.
std::string Text(const Poco::JSON::Object::Ptr& object) {
    std::ostringstream out;
    object->stringify(out);
    return out.str();
}

// Returns an object, not text, because Build uses it twice: as the resource's own spec and as a
// member of the service's spec.
Poco::JSON::Object::Ptr ResourceText(const ServiceSpec& service, const ResourceSpec& resource) {
    Poco::JSON::Object::Ptr properties = OrderedObject();
    for (const PropertySpec& property : resource.properties) {
        Poco::JSON::Object::Ptr entry = OrderedObject();
        entry->set("description", property.description);
        if (property.format != nullptr) {
            entry->set("format", property.format);
        } else if (property.values != nullptr) {
            // The array keeps the order of the list, unlike the constraint made from it: the user
            // statuses appear here as user, activeUser, expiredUser, but in the constraint's
            // sorted set as activeUser, expiredUser, user.
            Poco::JSON::Array::Ptr values = new Poco::JSON::Array();
            for (const std::string& value : *property.values) {
                values->add(value);
            }
            entry->set("enum", values);
        }
        entry->set("type", property.type);
        properties->set(property.name, entry);
    }
    const std::string qualified = std::string(service.name) + "." + resource.name;
    Poco::JSON::Object::Ptr model = OrderedObject();
    model->set("name", resource.elementName);
    // Only the place of "resource" and "properties" differs between the branches; the content is
    // the same. RefreshTokenManagement is the service that takes the first one.
    if (service.propertiesBeforeResource) {
        model->set("properties", properties);
        model->set("resource", qualified);
    } else {
        model->set("resource", qualified);
        model->set("properties", properties);
    }
    Poco::JSON::Object::Ptr text = OrderedObject();
    text->set("description", resource.description);
    text->set("model", model);
    return text;
}

// Returns a null pointer for an attribute without a check, which the caller has to test before
// use.
Poco::SharedPtr<aConstraint> MakeConstraint(const AttributeSpec& spec) {
    switch (spec.check) {
    case Check::kId:
    case Check::kUri:
    case Check::kDateTime: {
        Poco::SharedPtr<ConstraintFormat> format = new ConstraintFormat();
        // The date-time pattern is the final else: a further format check added to the case labels
        // above needs its own test here, or it would silently get that pattern.
        format->setFormat(spec.check == Check::kId    ? kIdPattern
                          : spec.check == Check::kUri ? kUriPattern
                                                      : kDateTimePattern);
        return format;
    }
    case Check::kEnum: {
        Poco::SharedPtr<ConstraintEnum> values = new ConstraintEnum();
        values->setEnumValues(std::set<std::string>(spec.values->begin(), spec.values->end()));
        return values;
    }
    // Named instead of covered by a default, so that a compiler can warn when a new Check value is
    // not handled.
    case Check::kNone:
        break;
    }
    return Poco::SharedPtr<aConstraint>();
}

// Turns each table row into one endpoint, in table order. The attribute map must already be
// filled, as names are resolved against it here.
std::vector<Endpoint> MakeEndpoints(const std::vector<EndpointSpec>& specs, const Element::AttributeMap& attributes) {
    std::vector<Endpoint> endpoints;
    for (const EndpointSpec& spec : specs) {
        Endpoint endpoint;
        endpoint.setGet(spec.get);
        endpoint.setPost(spec.post);
        endpoint.setDelete(spec.del);
        endpoint.setRequired(spec.required);
        // Without a name the endpoint gets no attribute and stands for the whole resource or
        // element.
        if (spec.attribute != nullptr) {
            endpoint.setAttribute(attributes.at(spec.attribute));
        }
        endpoints.push_back(endpoint);
    }
    return endpoints;
}

// Makes a new tree on every call, so two calls share no objects. Each part is filled before it is
// attached to its parent.
Poco::SharedPtr<Service> Build(const ServiceSpec& spec, std::uint16_t port) {
    Poco::SharedPtr<Service> service = new Internal::Service();
    service->setName(spec.name);
    service->setDBID(spec.dbId);
    // Called after the name and DBID are set, here and for each resource below. Keep that order
    // unless generateId is known not to read them.
    service->generateId();
    service->setDescription(spec.description);
    service->setPort(port);
    // Category and privilege are the same for every service built here, which is why the tables
    // have no column for them.
    service->setServiceCategories(Service::TextList{"system"});
    service->setPrivileges(Service::TextList{"/"});
    service->setVersions(Service::TextList{spec.version});

    Poco::JSON::Object::Ptr serviceText = OrderedObject();
    serviceText->set("name", spec.name);
    serviceText->set("description", spec.description);
    for (const ResourceSpec& resourceSpec : spec.resources) {
        const Poco::JSON::Object::Ptr resourceText = ResourceText(spec, resourceSpec);
        // The service text refers to the same JSON object that is written out for the resource
        // below, so changing it in between would alter both specs.
        serviceText->set(resourceSpec.name, resourceText);

        Poco::SharedPtr<Resource> resource = new Internal::Resource(*service);
        resource->setName(resourceSpec.name);
        resource->setDBID(resourceSpec.dbId);
        resource->generateId();
        resource->setDescription(resourceSpec.description);
        resource->setSpec(Text(resourceText));

        Poco::SharedPtr<Element> element = new Internal::Element(*resource);
        element->setName(resourceSpec.elementName);
        element->setDBID(resourceSpec.elementDbId);
        Element::AttributeMap attributes;
        for (const AttributeSpec& attributeSpec : resourceSpec.attributes) {
            Poco::SharedPtr<Attribute> attribute = new Internal::Attribute(attributeSpec.name, attributeSpec.type);
            const Poco::SharedPtr<aConstraint> constraint = MakeConstraint(attributeSpec);
            // An attribute with Check::kNone is left as constructed, rather than being given a
            // list holding a null constraint.
            if (constraint) {
                attribute->setConstraints(std::vector<Poco::SharedPtr<aConstraint>>{constraint});
            }
            // Keyed by name: a name listed twice in a table would leave only the later entry.
            attributes[attributeSpec.name] = attribute;
        }
        // Both endpoint lists must be made before the map is moved into the element below;
        // afterwards it may be empty and every lookup by name would throw.
        element->setEndpoints(MakeEndpoints(resourceSpec.elementEndpoints, attributes));
        resource->setEndpoints(MakeEndpoints(resourceSpec.resourceEndpoints, attributes));
        element->setAttributes(std::move(attributes));
        resource->setElement(element);
        service->addResource(resource);
    }
    // Has to follow the loop, since the text is complete only once each resource has added its
    // member.
    service->setSpec(Text(serviceText));
    return service;
}

}  // namespace

// Like the two functions below, it only builds and returns; storing the result in m_services is
// left to initialise.
Poco::SharedPtr<Service> SarvindCollection::createTokenmanagement(std::uint16_t port) {
    return Build(Tokenmanagement(), port);
}

Poco::SharedPtr<Service> SarvindCollection::createRefreshTokenManagement(std::uint16_t port) {
    return Build(RefreshTokenManagement(), port);
}

Poco::SharedPtr<Service> SarvindCollection::createFactoryReset(std::uint16_t port) {
    return Build(FactoryReset(), port);
}

void SarvindCollection::initialise() {
    initialise(kDefaultPort, kDefaultPort, kDefaultPort);
}

// The three ports share one type, so mixing them up compiles. Their order here is tokenmanagement,
// factory reset, refresh token management, which is not the order in which the services are built
// below.
void SarvindCollection::initialise(std::uint16_t tokenmanagementPort, std::uint16_t factoryResetPort,
                                   std::uint16_t refreshTokenMgmtPort) {
    // A repeated call replaces the services instead of adding to them. A shared pointer copied out
    // earlier keeps its old service alive, with its old port.
    m_services.clear();
    m_services[sarvind::SERVICE_REFRESH_TOKEN_MANAGEMENT] = createRefreshTokenManagement(refreshTokenMgmtPort);
    m_services[sarvind::SERVICE_FACTORY_RESET] = createFactoryReset(factoryResetPort);
    m_services[sarvind::SERVICE_TOKENMANAGEMENT] = createTokenmanagement(tokenmanagementPort);
}

}  // namespace DBData
}  // namespace Ornal
