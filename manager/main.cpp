// orvikdisc: the tray manager. It needs a graphical session; scripts and machines without
// a desktop use orvikctl.
#include "TOrvikCDMainForm.h"
#include "qt/QtBackend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void Usage(FILE* to) {
    std::fprintf(to,
                 "usage: orvikdisc\n"
                 "       orvikdisc /shext MOUNT_FILES 0xDRIVE-ID IMAGE\n"
                 "The OrvikDisc tray manager: virtual drives and their images from the tray\n"
                 "icon's menu. The second form mounts IMAGE into the drive of that id and ends.\n"
                 "The tvxbus service must be running. Without a graphical session use orvikctl.\n");
}

bool GraphicalSession() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0')
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    using namespace orvik::forms;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        Usage(stdout);
        return 0;
    }
    if (!GraphicalSession()) {
        std::fprintf(stderr, "orvikdisc: no graphical session (neither DISPLAY nor "
                             "WAYLAND_DISPLAY is set); use orvikctl to manage the drives\n");
        return 2;
    }
    // Qt sees only the program name: the command line is the manager's own.
    int qtArgc = 1;
    Application->SetBackend(CreateQtBackend(qtArgc, argv));
    const int code = orvik::manager::OrvikDiscMain(argc, argv);
    // The Qt application goes with the backend, before static destruction.
    Application->SetBackend(CreateHeadlessBackend());
    return code;
}
