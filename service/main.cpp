// tvxbus: the service that hosts the virtual SCSI bus driver.
#include "Service.h"

int main(int argc, char** argv) {
    size_t count = 0;
    const orvik::service::BuiltinDriver* drivers = orvik::service::BuiltinDrivers(&count);
    return orvik::service::ServiceMain(argc, argv, drivers, count);
}
