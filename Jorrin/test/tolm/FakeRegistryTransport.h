/*
 * Runs a client's connect and resolve path in the calling thread, with no socket, thread or timer
 * involved. The two factories are the entry points: one makes managers that report themselves
 * connected, the other makes accesses that resolve services. Shared state is a single
 * TolmResponse, held by the access factory and handed by pointer to each access, which copies from
 * it on each resolve. Whoever keeps that pointer can change it between calls, and later
 * resolutions give the changed answer. The remaining operations return null, an empty list or
 * nothing, and leave the caller's response as it was.
 */
#ifndef TOLM_TEST_FAKEREGISTRYTRANSPORT_H
#define TOLM_TEST_FAKEREGISTRYTRANSPORT_H

// An in-process stand-in for the registry's WebSocket and HTTP access, for
// the fuzz targets: the connection is up at once, subscriptions are refused
// (the target hands lists to the client itself), and every resolution is
// answered from a prepared response.

#include "tolm/ITpAccess.h"
#include "tolm/IWebsocketManager.h"
#include "tolm/IWebsocketManagerFactory.h"
#include "tolm/ServiceRegistryClient.h"

#include <memory>
#include <string>

namespace tolm {
namespace test {

// Holds no state, so one instance can be connected, disconnected and asked again in any order with
// the same results. The element and list callbacks are dropped, so no event ever arrives through
// this manager.
class FakeManager : public IWebsocketManager {
public:
    // The connected callback runs before this call returns, so the caller must hold no lock that
    // the callback takes too. The second callback is dropped and never runs.
    void connectToWebsocketAndThen(Callback connected, Callback) override { connected(); }
    // Null is the refusal, here and in the other subscribe variants: the caller gets no
    // Subscription to keep or to unsubscribe later.
    std::shared_ptr<Subscription> subscribeElement(std::shared_ptr<XObjectDescriptor const>, ElementCallback) override {
        return nullptr;
    }
    std::shared_ptr<Subscription> subscribeElementWithInterval(std::shared_ptr<XObjectDescriptor const>,
                                                               ElementCallback, std::chrono::milliseconds) override {
        return nullptr;
    }
    std::shared_ptr<Subscription> subscribeElementWithUpdateLimit(std::shared_ptr<XObjectDescriptor const>,
                                                                  ElementCallback, std::chrono::milliseconds) override {
        return nullptr;
    }
    void unsubscribe(const std::string&, bool) override {}
    void disconnect() override {}
    std::shared_ptr<Subscription> subscribeResource(std::shared_ptr<TolmResourceDescriptor const>,
                                                    ListCallback) override {
        return nullptr;
    }
    std::shared_ptr<Subscription> subscribeResourceWithUpdateLimit(std::shared_ptr<TolmResourceDescriptor const>,
                                                                   ListCallback, std::chrono::milliseconds) override {
        return nullptr;
    }
    std::shared_ptr<Subscription> subscribeRoot(std::shared_ptr<XObjectDescriptor const>, ListCallback) override {
        return nullptr;
    }
    std::shared_ptr<Subscription> subscribeRootWithUpdateLimit(std::shared_ptr<XObjectDescriptor const>, ListCallback,
                                                               std::chrono::milliseconds) override {
        return nullptr;
    }
    // Constant, so the state reads CONNECTED before the first connect and still does after
    // disconnect().
    ConnectionState getConnectionState() const override { return CONNECTED; }
    void setConnectBackoffGenerator(std::shared_ptr<tolmutil::INumberSequence>) override {}
    // Reports success without sending, so a caller that checks its pings sees a live connection.
    bool sendPing(const char*, unsigned long) override { return true; }
};

class FakeManagerFactory : public IWebsocketManagerFactory {
public:
    // Each call makes a new manager, whatever the configuration. The factory keeps no reference,
    // so the caller's pointer decides the lifetime and destroyWebsocketManager has nothing to
    // release.
    std::shared_ptr<IWebsocketManager> createWebsocketManager(const IConfigManager::ServiceConfiguration&,
                                                              std::shared_ptr<tolmutil::ITaskExecutor>,
                                                              std::shared_ptr<tolmutil::LoggerFactory>) override {
        return std::make_shared<FakeManager>();
    }
    void setConnectionBackoffPicker(BackoffPicker) override {}
    void destroyWebsocketManager(const std::string&) override {}
};

// Answers every resolution with a copy of the prepared response.
class FakeAccess : public ITpAccess {
public:
    explicit FakeAccess(std::shared_ptr<TolmResponse> answer) : m_answer(std::move(answer)) {}
    // The response is not touched, so a caller reading its status afterwards finds the value it
    // had before the call.
    std::unique_ptr<IXObject> findFirst(ObjectFactory, const XObjectDescriptor&, std::shared_ptr<TolmResponse>) override {
        return nullptr;
    }
    std::unique_ptr<IXObject> createElement(const XObjectDescriptor&, ObjectCreator,
                                            std::shared_ptr<TolmResponse>) override {
        return nullptr;
    }
    std::unique_ptr<IXObject> getElement(ObjectFactory, const XObjectDescriptor&, std::shared_ptr<TolmResponse>) override {
        return nullptr;
    }
    void deleteElement(const XObjectDescriptor&, std::shared_ptr<TolmResponse>) override {}
    void updateElement(const XObjectDescriptor&, std::shared_ptr<TolmResponse>) override {}
    Objects readResource(ObjectFactory, const XObjectDescriptor&, std::shared_ptr<TolmResponse>) override { return {}; }
    Objects readService(ObjectFactory, const TolmServiceDescriptor&, std::shared_ptr<TolmResponse>) override {
        return {};
    }
    Objects readRoot(ObjectFactory, const XObjectDescriptor&, std::shared_ptr<TolmResponse>) override { return {}; }
    // Assigns into the caller's object instead of swapping pointers, so the caller sees the answer
    // through the pointer it passed in. Both pointers must be non-null. The service name plays no
    // part.
    void resolveService(const std::string&, std::shared_ptr<TolmResponse> response) override { *response = *m_answer; }

private:
    std::shared_ptr<TolmResponse> m_answer;
};

class FakeAccessFactory : public ITpAccessFactory {
public:
    explicit FakeAccessFactory(std::shared_ptr<TolmResponse> answer) : m_answer(std::move(answer)) {}
    std::shared_ptr<ITpAccess> createTpAccess(const std::string&, std::shared_ptr<const IConfigManager>,
                                              std::shared_ptr<tolmutil::LoggerFactory>) override {
        // The pointer is shared, not the content copied: accesses made earlier and later all
        // answer from the same object.
        return std::make_shared<FakeAccess>(m_answer);
    }
    void serviceDisconnected(const std::string&, std::shared_ptr<const IConfigManager>) override {}

private:
    std::shared_ptr<TolmResponse> m_answer;
};

}  // namespace test
}  // namespace tolm

#endif
