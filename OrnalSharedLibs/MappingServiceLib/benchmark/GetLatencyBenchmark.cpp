// GET latency of the mapping-service data cache over loopback: p50 and p99
// at 1, 4 and 16 concurrent keep-alive clients, over 10, 100 and 1,000
// elements, with and without a "%" search, at expansion levels 0 to 3 (each
// element refers to the next, so every level pulls in one more object).
// Not run by the tests: build/<dir>/OrnalSharedLibs/MappingServiceLib/ornal_get_benchmark

#include "Ornal/HttpRequestHandlerBase.h"
#include "Ornal/Mapping/MappingServiceJSONDataCache.h"
#include "Ornal/Util/MessageSync.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Ornal;
using Poco::Dynamic::Var;

// Agrees to whatever the cache asks with ObjectUpdated, so the fixture can fill the cache with no
// real service behind it. The two notifications after a success need no action.
class AcceptAll : public Mapping::IServiceDataHandler {
public:
    Mapping::OperationResult::Enum handleCreatedXObject(const std::string&, const std::string&,
                                                        const Data::XObjectBase&, Mapping::ProcessingData&) override {
        return Mapping::OperationResult::ObjectUpdated;
    }
    Mapping::OperationResult::Enum handleUpdateXObject(const std::string&, const std::string&,
                                                       const Data::XObjectBase&, Mapping::ProcessingData&) override {
        return Mapping::OperationResult::ObjectUpdated;
    }
    Mapping::OperationResult::Enum handleDeleteXObjectRequested(const std::string&, const std::string&,
                                                                const Data::XObjectBase&) override {
        return Mapping::OperationResult::ObjectUpdated;
    }
    void handleDeleteXObjectSuccessful(const std::string&, const std::string&, const Data::XObjectBase&) override {}
    Mapping::OperationResult::Enum handleDeleteAttributesRequested(const std::string&, const std::string&,
                                                                   const Data::XObjectBase&,
                                                                   const std::vector<std::string>&) override {
        return Mapping::OperationResult::ObjectUpdated;
    }
    void handleDeleteAttributesSuccessful(const std::string&, const std::string&, const Data::XObjectBase&,
                                          const std::vector<std::string>&) override {}
};

// Answers GET and HEAD straight from the cache and refuses POST and DELETE with 405, so requests
// of those kinds cannot change the data being measured. It keeps a reference, so the cache must
// outlive the server's requests.
class Handler : public HttpRequestHandlerBase {
public:
    Handler(Util::MessageSync& sync, Mapping::MappingServiceJSONDataCache& cache)
        : HttpRequestHandlerBase(sync), m_cache(cache) {}
    HTTPStatus processGetRequest(const Command::HttpRequest& request, Command::HttpResponse& response,
                                 const Poco::URI&, const PathSegments&) const override {
        return m_cache.queryCache(request, response);
    }
    HTTPStatus processHeadRequest(const Command::HttpRequest& request, Command::HttpResponse& response,
                                  const Poco::URI&, const PathSegments&) const override {
        return m_cache.queryCache(request, response);
    }
    HTTPStatus processPostRequest(const Command::HttpRequest&, Command::HttpResponse&, const Poco::URI&,
                                  const PathSegments&) const override {
        return Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED;
    }
    HTTPStatus processDeleteRequest(const Command::HttpRequest&, Command::HttpResponse&, const Poco::URI&,
                                    const PathSegments&) const override {
        return Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED;
    }

private:
    Mapping::MappingServiceJSONDataCache& m_cache;
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    Factory(Util::MessageSync& sync, Mapping::MappingServiceJSONDataCache& cache) : m_sync(sync), m_cache(cache) {}
    // The Poco server deletes the handler once the request is done. The sync and cache it shares
    // with other handlers belong to the fixture.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new Handler(m_sync, m_cache);
    }

private:
    Util::MessageSync& m_sync;
    Mapping::MappingServiceJSONDataCache& m_cache;
};

// Builds one service with one resource and a ring of linked elements, then serves it on a loopback
// port. The order matters: the cache is made from the finished model, the elements are filled in
// next, and the server starts last, so no client sees a half-built ring. Members are destroyed in
// reverse order of declaration, so the server goes before the sync, the cache and the handler it
// depends on.
struct Fixture {
    explicit Fixture(int elements) {
        service = new DBData::Service;
        service->setName("svc");
        service->setDBID(1);
        service->generateId();
        // The socket was bound to port 0 before this body runs, so the system has already picked
        // the real port.
        service->setPort(socket.address().port());
        resource = new DBData::Resource(*service);
        resource->setName("things");
        resource->setDBID(2);
        resource->generateId();
        DBData::Endpoint get;
        get.setGet(true);
        resource->setEndpoints({get});
        service->addResource(resource);
        element = new DBData::Element(*resource);
        element->setName("things");
        element->setDBID(3);
        DBData::Element::AttributeMap attributes;
        for (const char* name : {"id", "name", "uri", "color", "model"}) {
            attributes[name] = new DBData::Attribute(name, DBData::String, false);
        }
        attributes["speed"] = new DBData::Attribute("speed", DBData::Integer, false);
        // The reference that makes an expansion reach a further object.
        attributes["next"] = new DBData::Attribute("next", DBData::ObjectRef, false);
        element->setAttributes(attributes);
        resource->setElement(element);
        services["svc"] = service;
        cache.reset(new Mapping::MappingServiceJSONDataCache(services, &handler));

        const char* const colors[] = {"red", "blue", "green", "rose", "ruby", "teal"};
        std::vector<std::string> uuids;
        // The identifiers are all collected before any link is written, because an element's link
        // needs the identifier of its successor.
        for (int i = 0; i < elements; ++i) {
            std::string uuid;
            cache->insertXObject("svc", "things", uuid);
            uuids.push_back(uuid);
        }
        // With 10 elements, i = 9 gets rose (9 % 6 = 3), model-2 (9 % 7 = 2), speed 90 and a link
        // back to element 0. Closing the ring this way means that even the last element has
        // something to expand.
        for (int i = 0; i < elements; ++i) {
            // The qualified name calls the base class's selectXObject without virtual dispatch.
            Poco::SharedPtr<DBData::XObject> copy = cache->JSONDataCache::JSONDataCache::selectXObject(uuids[i], -1);
            write(*copy, "color", Var(std::string(colors[i % 6])));
            write(*copy, "model", Var("model-" + std::to_string(i % 7)));
            write(*copy, "speed", Var(static_cast<long>(i * 10)));
            write(*copy, "next", Var("/svc/things/" + uuids[(i + 1) % elements]));
        }
        sync.start();
        Poco::Net::HTTPServerParams::Ptr params(new Poco::Net::HTTPServerParams);
        // Above the largest client count of 16, because a keep-alive connection occupies a worker
        // thread between its requests too.
        params->setMaxThreads(20);
        params->setMaxQueued(64);
        server.reset(new Poco::Net::HTTPServer(new Factory(sync, *cache), socket, params));
        server->start();
    }
    // Ends open connections as well, before the members that the request handlers refer to are
    // destroyed.
    ~Fixture() { server->stopAll(true); }

    // Sets the value on the selected object and then passes the changed slot to the cache. The
    // name has to be one of the attributes given to the element above.
    void write(DBData::XObject& copy, const std::string& name, const Var& value) {
        Poco::SharedPtr<DBData::AttributeValue> slot = copy.getValue(name);
        slot->setValue(value, false);
        cache->updateCacheAttributeValueById(*slot, true);
    }

    Poco::Net::ServerSocket socket{Poco::Net::SocketAddress("127.0.0.1", 0)};
    Poco::SharedPtr<DBData::Service> service;
    Poco::SharedPtr<DBData::Resource> resource;
    Poco::SharedPtr<DBData::Element> element;
    JSONDataCache::JSONDataCache::ServiceMap services;
    AcceptAll handler;
    std::unique_ptr<Mapping::MappingServiceJSONDataCache> cache;
    Util::MessageSync sync;
    std::unique_ptr<Poco::Net::HTTPServer> server;
};

// Latencies in microseconds of every request of every client.
std::vector<double> run(unsigned short port, int clients, const std::string& path, int requestsPerClient) {
    // Sized up front and written by one thread per entry, so the threads need no lock.
    std::vector<std::vector<double>> perClient(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        // c is copied because the loop goes on changing it; the rest can be captured by reference
        // since the threads are joined before run returns.
        threads.emplace_back([&, c] {
            // One connection serves all requests of a client, so the time to connect falls into
            // its first latency.
            Poco::Net::HTTPClientSession session("127.0.0.1", port);
            session.setKeepAlive(true);
            for (int i = 0; i < requestsPerClient; ++i) {
                const auto start = std::chrono::steady_clock::now();
                // The version is given because HTTP 1.1 keeps the connection open by default.
                Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
                session.sendRequest(request);
                Poco::Net::HTTPResponse response;
                std::istream& body = session.receiveResponse(response);
                std::string text;
                // Reading to the end puts the whole transfer into the latency and leaves the
                // connection ready for the next request.
                Poco::StreamCopier::copyToString(body, text);
                const auto end = std::chrono::steady_clock::now();
                // One bad status ends the whole program, so quick error replies cannot improve the
                // figures.
                if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
                    std::cerr << "status " << response.getStatus() << " for " << path << "\n";
                    std::exit(1);
                }
                perClient[c].push_back(std::chrono::duration<double, std::micro>(end - start).count());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<double> all;
    for (auto& latencies : perClient) {
        all.insert(all.end(), latencies.begin(), latencies.end());
    }
    std::sort(all.begin(), all.end());
    return all;
}

// Takes the value at index p * size, rounded down and capped at the last one: for 400 values p50
// is index 200 and p99 is index 396. The input must be sorted and hold at least one value, since
// size() - 1 would wrap around for none.
double percentile(const std::vector<double>& sorted, double p) {
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

}  // namespace

// Prints one row per combination, 3 * 3 * 2 * 4 = 72 in all. The 24 rows of one element count
// share a fixture, so they run against the same server and cache.
int main() {
    std::printf("%8s %7s %7s %6s %10s %10s\n", "elements", "clients", "search", "expand", "p50[us]", "p99[us]");
    for (int elements : {10, 100, 1000}) {
        Fixture fixture(elements);
        for (int clients : {1, 4, 16}) {
            for (bool search : {false, true}) {
                for (int level = 0; level <= 3; ++level) {
                    std::string path = "/svc/things?$expand=" + std::to_string(level);
                    if (search) {
                        // %25 is the URL escape for %, so the filter value is r%. Three of the six
                        // colors begin with r (red, rose, ruby), which is 5 of the first 10
                        // elements.
                        path += "&color=r%25";
                    }
                    run(fixture.socket.address().port(), clients, path, 5);  // warm-up
                    // Keeps the sample at 400 latencies per row: 1 client sends 400 requests, 4
                    // send 100 each and 16 send 25 each. The floor of 20 would matter from 21
                    // clients on.
                    const std::vector<double> latencies =
                        run(fixture.socket.address().port(), clients, path, std::max(20, 400 / clients));
                    std::printf("%8d %7d %7s %6d %10.0f %10.0f\n", elements, clients, search ? "%" : "-", level,
                                percentile(latencies, 0.50), percentile(latencies, 0.99));
                    // Shows a row as soon as it is measured, even when the output goes to a pipe
                    // or file.
                    std::fflush(stdout);
                }
            }
        }
    }
    return 0;
}
