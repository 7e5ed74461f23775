// What loading the library does. This program links every area whole, as the
// shared library does, and has no test environment: whatever service is in
// place when a test runs was installed by the library's load-time hook.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "platform/sql_driver.h"
#include "quendralsql/BrowserAuth.h"
#include "quendralsql/Driver.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/QuenssoShimAdapter.h"
#include "quendralsql/SecurityShim.h"
#include "quendralsql/StartupState.h"

using namespace quendralsql;

TEST(LibraryLoad, EveryImplementedServiceIsInPlaceAndOnlyTheOthersAreStandIns) {
    std::set<std::string> seen;
    for (const DriverService& s : driverServices()) {
        seen.insert(std::string(s.sName));
        if (s.bImplemented) {
            EXPECT_FALSE(s.pfnIsStandIn()) << s.sName << " is still its stand-in after load";
        } else {
            EXPECT_TRUE(s.pfnIsStandIn())
                << s.sName << " is no longer a stand-in: mark it implemented in the installer";
        }
    }
    const std::set<std::string> expected{
        "security shim",      "certificate check",        "password decryptor",
        "browser logon",      "session command executor", "session request executor",
        "bulk-job closer",    "bulk-load maker",          "bulk-export maker",
        "asynchronous abort", "driver registration"};
    EXPECT_EQ(seen, expected);
}

TEST(LibraryLoad, TheShimIsTheSecurityLibraryAndTheDriverOpensByName) {
    EXPECT_NE(dynamic_cast<QuenssoShimAdapter*>(securityShim().get()), nullptr);
    EXPECT_NE(platform::sql::lookupDriver(kDriverName), nullptr);
}

TEST(LibraryLoad, TheBrowserLogonIsTheRealOne) {
    ASSERT_FALSE(browserLogonService().isStandIn());
    const BrowserLogon logon = browserLogonService().current();
    using Function = Status (*)(quendralConnection&);
    const Function* pfn = logon.target<Function>();
    ASSERT_NE(pfn, nullptr);
    EXPECT_EQ(*pfn, &browserAuth);
}
