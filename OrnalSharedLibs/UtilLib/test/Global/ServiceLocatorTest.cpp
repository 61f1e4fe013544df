/*
 * Tests a registry that keeps one value per type and can be nested into a tree. The cases cover a
 * single locator first, then parents with children, and finally the root locator that the whole
 * process shares. Log lines are captured, so that warnings, or their absence, can be checked along
 * with the results. The last case checks that stored objects are released in a way that lets their
 * destructors wait for other threads.
 */
#include "Global/ServiceLocator.h"

#include "Logging/Log.h"
#include "Logging/LogCaptureTestSupport.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

// The number tells instances apart, so a test can see which of several registered widgets a lookup
// found.
struct Widget {
    explicit Widget(int v) : value(v) {}
    virtual ~Widget() = default;
    int value;
};
struct Gadget {};

// Wraps the object in the SharedPtr that getService expects to find inside the Any; a value stored
// in another form makes the lookup throw, as a test below shows.
template <class T>
Poco::Any held(T* object) {
    return Poco::Any(Poco::SharedPtr<T>(object));
}

class ServiceLocatorTest : public ::testing::Test {
protected:
    void SetUp() override { capture = &ornal_test::LogCapture::install(); }
    ornal_test::LogCapture* capture = nullptr;
};

TEST_F(ServiceLocatorTest, SecondInsertOfATypeIsRefusedWithAWarningAndTheFirstStays) {
    ServiceLocator locator;
    ASSERT_TRUE(locator.insert(&typeid(Widget), held(new Widget(1))));
    EXPECT_FALSE(locator.insert(&typeid(Widget), held(new Widget(2))));

    EXPECT_EQ(1, locator.getService<Widget>()->value);
    const auto warnings = capture->linesWith("is already registered");
    // Exactly one line: the first insert must not warn, only the refused one.
    ASSERT_EQ(1u, warnings.size());
    EXPECT_EQ(160, warnings[0].level);
    EXPECT_EQ(std::string("Warning: Instance of type '") + typeid(Widget).name() + "' is already registered",
              warnings[0].body());
}

TEST_F(ServiceLocatorTest, LookupOfAnAbsentTypeGivesAnEmptyPointerAndChangesNothing) {
    ServiceLocator locator;
    // Asked twice, because the failed lookup itself must not leave an entry behind; otherwise
    // contains() would find it and the insert below would be refused.
    EXPECT_FALSE(locator.getService<Widget>());
    EXPECT_FALSE(locator.contains(&typeid(Widget)));

    ASSERT_TRUE(locator.insert(&typeid(Widget), held(new Widget(3))));
    ASSERT_TRUE(locator.erase(&typeid(Widget)));
    EXPECT_FALSE(locator.getService<Widget>());
    EXPECT_FALSE(locator.erase(&typeid(Widget)));
    EXPECT_TRUE(capture->lines().empty());
}

TEST_F(ServiceLocatorTest, FindOfAnAbsentTypeReplacesTheOutputWithANullValue) {
    ServiceLocator locator;
    Poco::Any value = Poco::SharedPtr<Widget>(new Widget(4));
    EXPECT_FALSE(locator.find(&typeid(Gadget), value));
    // A miss does not leave the old widget in the output: it is overwritten with a null void
    // pointer, so callers have to go by the returned flag.
    ASSERT_EQ(typeid(void*), value.type());
    EXPECT_EQ(nullptr, Poco::AnyCast<void*>(value));
}

TEST_F(ServiceLocatorTest, ChildrenAreSearchedInOrderAndEraseRemovesOneEntryPerCall) {
    ServiceLocator root;
    ServiceLocator a(&root);
    ServiceLocator b(&root);
    ASSERT_TRUE(a.insert(&typeid(Widget), held(new Widget(10))));
    ASSERT_TRUE(b.insert(&typeid(Widget), held(new Widget(20))));

    // Both children hold a widget, and the one created first answers.
    EXPECT_EQ(10, root.getService<Widget>()->value);
    EXPECT_TRUE(root.contains(&typeid(Widget)));
    // Removes only the first match, the 10 in the first child, which uncovers the 20 in the
    // second. The next erase takes that one, and the third finds nothing.
    ASSERT_TRUE(root.erase(&typeid(Widget)));
    EXPECT_FALSE(a.contains(&typeid(Widget)));
    EXPECT_EQ(20, root.getService<Widget>()->value);
    ASSERT_TRUE(root.erase(&typeid(Widget)));
    EXPECT_FALSE(root.erase(&typeid(Widget)));
}

TEST_F(ServiceLocatorTest, InsertIntoTheParentIgnoresChildrenAndTheParentsOwnEntryWins) {
    ServiceLocator root;
    ServiceLocator child(&root);
    ASSERT_TRUE(child.insert(&typeid(Widget), held(new Widget(1))));
    // The child's entry does not count as a duplicate here, although a lookup through the root
    // would have found it.
    ASSERT_TRUE(root.insert(&typeid(Widget), held(new Widget(2))));
    EXPECT_EQ(2, root.getService<Widget>()->value);
    EXPECT_EQ(1, child.getService<Widget>()->value);
}

TEST_F(ServiceLocatorTest, ClearEmptiesTheWholeSubtreeAndADestroyedChildLeavesTheTree) {
    ServiceLocator root;
    {
        ServiceLocator child(&root);
        ASSERT_TRUE(root.insert(&typeid(Gadget), held(new Gadget)));
        ASSERT_TRUE(child.insert(&typeid(Widget), held(new Widget(1))));
        root.clear();
        EXPECT_FALSE(root.contains(&typeid(Gadget)));
        EXPECT_FALSE(root.contains(&typeid(Widget)));
        // Clearing empties the child but leaves it attached and usable. This new entry is what the
        // check after the block relies on: it must vanish from the root's view together with the
        // child.
        ASSERT_TRUE(child.insert(&typeid(Widget), held(new Widget(2))));
    }
    EXPECT_FALSE(root.contains(&typeid(Widget)));
}

TEST_F(ServiceLocatorTest, AValueOfAnotherStoredTypeUnderTheKeyThrowsBadCast) {
    ServiceLocator locator;
    // The insert accepts a value that does not fit its key; the mismatch only shows when the
    // service is fetched.
    ASSERT_TRUE(locator.insert(&typeid(Widget), Poco::Any(42)));
    EXPECT_THROW(locator.getService<Widget>(), Poco::BadCastException);
}

TEST_F(ServiceLocatorTest, TheRootLocatorIsOneObjectForAllThreads) {
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto ask = [start] {
        // Holds both threads back until the promise is fulfilled, so that their calls come as
        // close together as possible.
        start.wait();
        return ApplicationServices::getLocator();
    };
    auto first = std::async(std::launch::async, ask);
    auto second = std::async(std::launch::async, ask);
    go.set_value();
    ServiceLocator* a = first.get();
    EXPECT_NE(nullptr, a);
    EXPECT_EQ(a, second.get());
    EXPECT_EQ(a, ApplicationServices::getLocator());
}

// An object whose destructor waits for another thread that logs: the log
// channel asks the root locator for the OEM dispatcher, so a locator that
// released values under its lock would deadlock here.
struct JoinsALoggingThread {
    ~JoinsALoggingThread() {
        std::thread([] { ORNAL_LOG_WARNING("released outside the lock"); }).join();
    }
};

TEST_F(ServiceLocatorTest, ObjectsReleasedByEraseAndClearMayWaitForThreadsThatLog) {
    // Stands in for the OEM interface's forwarder, which looks the
    // dispatcher up in the root locator for every line.
    capture->m_onForward = [] { ApplicationServices::getLocator()->contains(&typeid(Gadget)); };
    ServiceLocator* root = ApplicationServices::getLocator();
    ASSERT_TRUE(root->insert(&typeid(JoinsALoggingThread), held(new JoinsALoggingThread)));
    // The locator holds the last reference, so this erase runs the destructor, which logs from
    // another thread and joins it before the call can return.
    auto erased = std::async(std::launch::async, [root] { return root->erase(&typeid(JoinsALoggingThread)); });
    ASSERT_EQ(std::future_status::ready, erased.wait_for(std::chrono::seconds(30)));
    EXPECT_TRUE(erased.get());

    ASSERT_TRUE(root->insert(&typeid(JoinsALoggingThread), held(new JoinsALoggingThread)));
    auto cleared = std::async(std::launch::async, [] { ApplicationServices::clear(); });
    ASSERT_EQ(std::future_status::ready, cleared.wait_for(std::chrono::seconds(30)));
    // One line from the object released by erase and one from the object released by clear, so
    // both destructors really ran.
    EXPECT_EQ(2u, capture->linesWith("released outside the lock").size());
}

}  // namespace
