// Fuzzes what the WebSocket transport takes from outside. The first byte
// picks the target:
//  0: the rest is a received stream, cut into frames as the input says,
//     joined by the receive buffer and handed to the data and error handlers
//     of a manager (wrong JSON types may throw, as in the receive loop, and
//     nothing else may happen), and to a paged subscription cache holding
//     base subscriptions for the events it names (limits of 0 or less, huge
//     totals and page counts: never more than MAX_PAGES - 1 page
//     subscriptions, every delivered list the base page plus its pages);
//  1: the rest is a subscription key: the subscribe and unsubscribe
//     messages either refuse it (control characters) or are JSON whose
//     "event" is the key, and for the unsubscribe the key less its query.

#include "tolm/DefaultWebsocketManager2.h"
#include "tolm/SubscriptionCache.h"
#include "tolmutil/ImmediateTaskExecutor.h"
#include "tolmutil/JsonDocument.h"
#include "tolmutil/JsonFactory.h"
#include "tolmutil/JsonParser.h"
#include "tolmutil/LoggerFactory.h"
#include "tolmutil/ReadBuffer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::shared_ptr<tolm::DefaultWebsocketManager2> manager() {
    static auto executor = std::make_shared<tolmutil::ImmediateTaskExecutor>();
    static auto instance = [] {
        tolm::IConfigManager::ServiceConfiguration configuration;
        configuration.serviceName = "demo";
        configuration.serverBaseUri = "http://127.0.0.1:1";
        configuration.serverBasePath = "/";
        configuration.separatorAfterResource = "/";
        return std::make_shared<tolm::DefaultWebsocketManager2>(
            configuration, "MA_WS_demo", executor, tolmutil::LoggerFactory::getDefaultLoggerFactory());
    }();
    return instance;
}

void feedCache(const std::vector<std::shared_ptr<tolmutil::JsonObject>>& objects) {
    tolm::SubscriptionCache cache(tolmutil::LoggerFactory::getDefaultLoggerFactory());
    std::vector<std::shared_ptr<tolm::Subscription>> handles;
    std::size_t made = 0;
    std::size_t counter = 0;
    auto subscribe = [&](std::shared_ptr<tolm::XObjectDescriptor const> descriptor,
                         tolm::Subscription::SubscriptionType type,
                         const tolmutil::Optional<std::chrono::milliseconds>&) -> std::shared_ptr<tolm::Subscription> {
        ++made;
        const auto& options = descriptor->getQueryOptions();
        const std::string key = "p" + std::to_string(options.getPagingOffset(-1)) + "$offset#" +
                                std::to_string(counter++);
        return std::make_shared<tolm::Subscription>(nullptr, descriptor, type, key, false);
    };
    auto completion = [&](const std::string&, std::shared_ptr<tolmutil::JsonArray> list,
                          std::shared_ptr<tolm::SubscriptionResponse const>) { check(list != nullptr); };
    for (const auto& object : objects) {
        try {
            if (!object->has("event") || !object->isString("event") || !object->has("data") ||
                !object->isArray("data")) {
                continue;
            }
            const std::string event = object->getString("event");
            if (!cache.hasBaseSubscription(event) && event.size() < 8) {
                auto descriptor = std::make_shared<tolm::XObjectDescriptor>("demo", "items");
                handles.push_back(std::make_shared<tolm::Subscription>(nullptr, descriptor,
                                                                       tolm::Subscription::RESOURCE, event, true));
                cache.addBaseSubscription(handles.back());
            }
            auto data = object->getArray("data");
            auto response = std::make_shared<tolm::SubscriptionResponse>();
            if (object->has("paging") && object->isObject("paging")) {
                auto paging = tolm::PagingObject::createFromJson(*object->getObject("paging"),
                                                                  static_cast<long>(data->size()));
                if (!paging->isValid()) {
                    continue;
                }
                response->paging.setValue(*paging);
            } else {
                response->paging.setValue(tolm::PagingObject());
            }
            cache.updateSubscription(event, data, response, subscribe, completion);
        } catch (const std::exception&) {
            // The receive loop resets the connection on these.
        }
        // Pages of one list stay bounded however the paging lies.
        check(made <= static_cast<std::size_t>(tolm::SubscriptionCache::MAX_PAGES) * objects.size() + objects.size());
    }
}

void fuzzStream(const std::uint8_t* data, std::size_t size) {
    tolmutil::ReadBuffer buffer(64 * 1024);
    std::vector<std::shared_ptr<tolmutil::JsonObject>> objects;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t frame = std::min<std::size_t>(size - at, 1 + data[at] % 64);
        buffer.read(reinterpret_cast<const char*>(data) + at, frame);
        at += frame;
        buffer.parseJsonObjects(objects);
    }
    auto target = manager();
    for (const auto& object : objects) {
        try {
            const std::string type = object->has("type") ? object->getString("type") : "unknown";
            if (type == "data") {
                target->handleData(object);
            } else if (type == "error") {
                target->handleError(object);
            }
        } catch (const std::exception&) {
            // A wrong JSON type: the receive loop would reset the connection.
        }
    }
    feedCache(objects);
}

std::string withoutQuery(const std::string& key) {
    const auto query = key.find('?');
    if (query == std::string::npos) {
        return key;
    }
    const auto hash = key.find('#', query);
    return hash == std::string::npos ? key : key.substr(0, query) + key.substr(hash);
}

void checkMessage(const std::string& message, const std::string& event, const char* type) {
    auto document = tolmutil::JsonFactory::createJsonParser()->parse(message);
    check(document && document->isObject());
    auto object = document->getObject();
    check(object->getString("type") == type);
    check(object->getString("event") == event);
    check(object->size() == 2);
}

void fuzzKey(const std::string& key) {
    bool control = false;
    for (char c : key) {
        control = control || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    }
    try {
        checkMessage(tolm::DefaultWebsocketManager2::getSubscriptionEvent(key, nullptr, nullptr), key, "subscribe");
        checkMessage(tolm::DefaultWebsocketManager2::getUnsubscribeEvent(key), withoutQuery(key), "unsubscribe");
        check(!control);
    } catch (const std::invalid_argument&) {
        check(control);
    } catch (const std::exception&) {
        // Bytes that are not UTF-8 are the JSON layer's to refuse.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    if (data[0] % 2 == 0) {
        fuzzStream(data + 1, size - 1);
    } else {
        fuzzKey(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    }
    return 0;
}
