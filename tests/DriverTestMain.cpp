// The main of every test program that links the driver. Before any test runs,
// its environment builds the start-up state and installs the driver's
// process-wide services exactly as loading the library does, so that a unit
// test meets the real services and puts a double in only for its own
// duration.
#include <gtest/gtest.h>

#include "quendralsql/StartupState.h"

namespace {

class DriverServicesEnvironment : public testing::Environment {
public:
    void SetUp() override {
        quendralsql::initStartupState();
        quendralsql::installDriverServices();
    }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new DriverServicesEnvironment);
    return RUN_ALL_TESTS();
}
