// Building the descriptions of the data cache's services, and what is
// refused without a data cache or its services.

#include "Ornal/Service/OrnalServiceRegistryRegistration.h"

#include "Logging/LogCaptureTestSupport.h"
#include "Ornal/Service/ServiceCacheTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Ornal::MicroServiceInfo;
using Ornal::Service::OrnalServiceRegistryRegistration;
using Texts = std::vector<std::string>;

// Runs a registration against a stub cache and checks both the descriptions it appends to the
// caller's vector and the error lines it logs when it returns false. The log capture is installed
// before each test body, so lines logged by the calls under test can be counted afterwards.
class OrnalServiceRegistryRegistrationTest : public ::testing::Test {
protected:
    void SetUp() override { m_log = &ornal_test::LogCapture::install(); }

    ornal_test::LogCapture* m_log = nullptr;
    // Declared before m_registration, so it is destroyed after it; the registration hands back
    // this object's own address from getCache().
    ornal_test::ServiceCacheStub m_cache;
    OrnalServiceRegistryRegistration m_registration;
};

TEST_F(OrnalServiceRegistryRegistrationTest, EachServiceOfTheCacheBecomesACompleteDescriptionInNameOrder) {
    m_cache.addTokenServices();
    m_registration.setCache(m_cache);
    EXPECT_EQ(&m_cache, m_registration.getCache());
    std::vector<MicroServiceInfo> out;
    // A seed entry makes appending visible: 1 seed plus 3 services gives 4, where a list that was
    // replaced would give 3.
    out.emplace_back(-1);
    ASSERT_TRUE(m_registration.getServiceListImpl(out));
    ASSERT_EQ(4u, out.size()) << "appended to what the list held";

    // Byte order puts capitals before lower case, so "tokenmanagement" comes last.
    const Texts names = {"FactoryReset", "RefreshTokenManagement", "tokenmanagement"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const MicroServiceInfo& info = out[i + 1];
        EXPECT_EQ(names[i], info.getName());
        EXPECT_EQ(8u, info.size());
        EXPECT_EQ("", info.getUriString());
        EXPECT_EQ(m_cache.idOf(names[i]), info.getIdString());
        EXPECT_EQ(29777, info.getPort());
        EXPECT_EQ("the " + names[i] + " service", info.getDescription());
    }
    // Index 3 is the seed's slot plus position 2 in names, which is "tokenmanagement".
    const MicroServiceInfo& tokens = out[3];
    EXPECT_EQ(Texts{"token.read"}, tokens.getPrivileges());
    EXPECT_EQ(Texts{"security"}, tokens.getServiceCategories());
    EXPECT_EQ((Texts{"1.0.0", "1.1.0"}), tokens.getVersions());
    EXPECT_EQ(Texts{}, out[1].getPrivileges()) << "an empty list is set, not left out";
}

TEST_F(OrnalServiceRegistryRegistrationTest, WithoutCacheOrServicesThereIsNoList) {
    std::vector<MicroServiceInfo> out;
    EXPECT_FALSE(m_registration.getServiceListImpl(out));
    EXPECT_EQ(1u, m_log->linesWith("Error: No JSONDataCache available").size());

    m_log->clear();
    // The cache is now set but addTokenServices() was not called, so the failure moves from the
    // missing cache to the selection.
    m_registration.setCache(m_cache);
    EXPECT_FALSE(m_registration.getServiceListImpl(out));
    EXPECT_EQ(1u, m_log->linesWith("Error: Selection of services failed.").size());
    EXPECT_TRUE(out.empty());
}

}  // namespace
