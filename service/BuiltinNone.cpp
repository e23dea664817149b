// The service built without the tvxbus driver (its library is not part of this build):
// it hosts the kernel layer and the registry only.
#include "Service.h"

namespace orvik::service {

const BuiltinDriver* BuiltinDrivers(size_t* count) {
    *count = 0;
    return nullptr;
}

} // namespace orvik::service
