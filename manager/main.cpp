// orvikdisc: the tray manager. It needs a graphical session; scripts and machines without
// a desktop use orvikctl.
#include "OrvikDiscSettings.h"
#include "OrvikDiscUsage.h"
#include "TOrvikCDMainForm.h"
#include "qt/QtBackend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool GraphicalSession() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0')
            return true;
    }
    return false;
}

bool Is(const char* arg, const char* shortName, const char* longName) {
    return std::strcmp(arg, shortName) == 0 || std::strcmp(arg, longName) == 0;
}

} // namespace

int main(int argc, char** argv) {
    using namespace orvik::forms;
    using namespace orvik::manager;
    if (argc == 2 && Is(argv[1], "-h", "--help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && Is(argv[1], "-V", "--version")) {
        std::printf("orvikdisc %s\n", orvik::kProductVersion);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], kMountOption) == 0 && argc != 3) {
        std::fprintf(stderr, "orvikdisc: %s wants one image path (try --help)\n", kMountOption);
        return 2;
    }
    if (!GraphicalSession()) {
        std::fprintf(stderr, "orvikdisc: no graphical session (neither DISPLAY nor "
                             "WAYLAND_DISPLAY is set); use orvikctl to manage the drives\n");
        return 2;
    }
    // Qt sees only the program name: the command line is the manager's own.
    int qtArgc = 1;
    Application->SetBackend(CreateQtBackend(qtArgc, argv));
    const int code = OrvikDiscMain(argc, argv);
    // The Qt application goes with the backend, before static destruction.
    Application->SetBackend(CreateHeadlessBackend());
    return code;
}
