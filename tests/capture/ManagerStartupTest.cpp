// The manager's program entry starts the device layer and lets go of the drives again
// before its main form runs; from then on the image library opens a drive path as the
// disc in that drive.
#include "Cdc.h"
#include "Headless.h"
#include "ImageFactory.h"
#include "LayoutImages.h"
#include "OrvikRawCDImageFile.h"
#include "Qvcdapi.h"
#include "ServiceFixture.h"
#include "SimFixture.h"
#include "TOrvikCDMainForm.h"
#include "TestImages.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>

namespace capture_test {
namespace {

using namespace std::chrono_literals;
using orvik::forms::Application;

// A service with one drive that has its letter; the letter, or 0.
char StartWithOneDrive(orvik::test::ServiceProcess& service, unsigned int* id) {
    if (!service.Start() || !VcdOpenControl())
        return 0;
    unsigned one = 1;
    _Array<unsigned int> ids;
    if (!VcdSetDriveCount(one) || !VcdListDrives(ids) || ids.Count() != 1)
        return 0;
    *id = ids[0];
    VcdCloseControl();
    for (int i = 0; i < 1000; ++i) {
        for (char letter = 'c'; letter <= 'z'; ++letter)
            if (GetDriveTypeA((std::string(1, letter) + ":\\").c_str()) == DRIVE_CDROM)
                return letter;
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

// Runs the program entry; once its main form runs, runs step on the main thread and ends
// the program. False when the main form never ran (20 s at most).
bool RunManager(const orvik::test::ServiceProcess& service, const std::function<void()>& step) {
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        for (int i = 0; i < 2000 && !done; ++i) {
            Application->Queue([&] {
                if (Application->MainForm() == nullptr || done)
                    return;
                done = true;
                step();
                Application->Terminate();
            });
            std::this_thread::sleep_for(10ms);
        }
        Application->Terminate();
    });
    char name[] = "orvikdisc";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(orvik::manager::OrvikDiscMain(1, argv, service.StateDir() + "/port.sock"), 0);
    watcher.join();
    return done;
}

TEST(ManagerStartup, TheDeviceLayerIsReadyAndNoDriveIsHeld) {
    orvik::test::ServiceProcess service(orvik::test::TvxbusBinary());
    unsigned int id = 0;
    ASSERT_NE(StartWithOneDrive(service, &id), 0);
    orvik::forms::InstallHeadless();

    bool ready = false;
    std::uint32_t users = 99;
    std::size_t listed = 99;
    ASSERT_TRUE(RunManager(service, [&] {
        ready = cdcIsReady();
        users = cdcOpenCount();
        _Array<_CDC_CDROM_INFO> list;
        listed = cdcCopyDeviceList(list) ? list.Count() : 98;
    })) << "the main form did not run";
    EXPECT_TRUE(ready);
    EXPECT_EQ(users, 0u);
    EXPECT_EQ(listed, 0u) << "start-up released the drives it opened";

    // Whoever acquires next finds the service's drive.
    cdcAcquireDevices();
    _Array<_CDC_CDROM_INFO> list;
    ASSERT_TRUE(cdcCopyDeviceList(list));
    EXPECT_EQ(list.Count(), 1u);
    cdcShutdown();
}

// In the running manager, while the drives are held, the library's factory opens the
// drive path of a drive holding an ISO as the disc in that drive, which reads as the ISO.
TEST(ManagerStartup, ADrivePathOpensAsTheDiscInThatDrive) {
    orvik::test::ServiceProcess service(orvik::test::TvxbusBinary());
    unsigned int id = 0;
    const char letter = StartWithOneDrive(service, &id);
    ASSERT_NE(letter, 0);
    TempDir temp;
    const std::string iso = temp.Path() + "/disc.iso";
    ASSERT_TRUE(orvik::test::MakeIsoImage(iso, "INDRIVE", false));
    ASSERT_TRUE(VcdOpenControl());
    ASSERT_TRUE(VcdMountImage(id, iso.c_str()));
    VcdCloseControl();
    orvik::forms::InstallHeadless();

    const std::string path =
        std::string(kOrvikDrivePathPrefix) + static_cast<char>(std::toupper(letter)) + ":";
    bool isDriveImage = false;
    bool opened = false;
    Bytes stream;
    ASSERT_TRUE(RunManager(service, [&] {
        cdcAcquireDevices();
        std::unique_ptr<OrvikFile> image(NewImageFile(path.c_str(), false));
        isDriveImage = dynamic_cast<OrvikRawCDImageFile*>(image.get()) != nullptr;
        opened = image != nullptr && image->Open(path.c_str(), "rb");
        if (opened)
            stream = layout_images::ReadStream(*image);
        image.reset();
        cdcReleaseDevices();
    }));
    EXPECT_TRUE(isDriveImage);
    ASSERT_TRUE(opened);
    std::ifstream in(iso, std::ios::binary);
    EXPECT_TRUE(stream == Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    cdcShutdown();
}

} // namespace
} // namespace capture_test
