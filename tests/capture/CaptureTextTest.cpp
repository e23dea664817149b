// The capture's small pure pieces: the CUE sheet's name beside a BIN, the result texts the
// manager shows, and a gauge that redraws only when the whole percentage changes.
#include "DiscCapture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(CaptureText, TheSheetTakesTheBinsNameAndADotInAFolderIsNoCutPoint) {
    const struct {
        const char* bin;
        const char* cue;
    } cases[] = {
        {"/out.dir/disc.bin", "/out.dir/disc.cue"},
        {"/my.dir/disc", "/my.dir/disc.cue"},
        {"disc.tar.bin", "disc.tar.cue"},
        {"disc", "disc.cue"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CaptureCuePath(c.bin), c.cue) << c.bin;
    EXPECT_EQ(CaptureFileName("/out.dir/disc.bin"), "disc.bin");
}

TEST(CaptureText, TheEngineCodeDecidesBeforeTheCaptureCode) {
    EXPECT_STREQ(CaptureResultText(kCaptureNoBoot, 0),
                 "Can't found boot volume,this is nonbootable CD!");
    EXPECT_STREQ(CaptureResultText(kCaptureReadSector, 0), "Failed to Read CD Sector");
    EXPECT_STREQ(CaptureResultText(kCaptureSameFile, 0), "Failed to make ISO!");
    EXPECT_STREQ(CaptureResultText(kCaptureNotReady, 2), "Can't create target file!");
    EXPECT_STREQ(CaptureResultText(0, 9), "Occur error when compressing file.");
}

TEST(CaptureGaugeTest, RedrawsOncePerWholePercentAndOnANewRange) {
    std::vector<std::uint32_t> shown;
    CaptureGauge gauge([](void* c, std::uint32_t, std::uint32_t, std::uint32_t position) {
        static_cast<std::vector<std::uint32_t>*>(c)->push_back(position);
    }, &shown);
    gauge.SetRange(0, 100); // same maximum, nothing shown yet: no redraw
    EXPECT_TRUE(shown.empty());
    gauge.SetRange(0, 1000);
    for (std::uint32_t p = 1; p <= 1000; ++p)
        gauge.SetPosition(p);
    ASSERT_EQ(shown.size(), 101u);
    EXPECT_EQ(shown[1], 10u);
    EXPECT_EQ(shown.back(), 1000u);
    gauge.SetRange(0, 0);
    gauge.SetPosition(5); // no percentage without a maximum
    EXPECT_EQ(shown.size(), 102u);
}

} // namespace
