// The tvxbus service built around the test driver instead of tvxbus.
#include "Service.h"
#include "TestDriver.h"

int main(int argc, char** argv) {
    static const orvik::service::BuiltinDriver kDrivers[] = {{kTestServiceName, TestDriverEntry}};
    return orvik::service::ServiceMain(argc, argv, kDrivers, 1);
}
