// The tvxbus service with the tvxbus driver entered through its full entry (every part's
// handlers installed), for the tests while the service program still loads the driver
// through the core's entry only and so never adds the bus with its control device.
#include "Pnp.h"
#include "Service.h"

int main(int argc, char** argv) {
    static const orvik::service::BuiltinDriver kDrivers[] = {{"tvxbus", TvxDriverEntry}};
    return orvik::service::ServiceMain(argc, argv, kDrivers, 1);
}
