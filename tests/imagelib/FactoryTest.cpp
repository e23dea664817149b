#include <memory>
#include <string>

#include "ImageFactory.h"
#include "ImageTestSupport.h"
#include "OrvikBINFile.h"
#include "OrvikCIFFile.h"
#include "OrvikCUEFile.h"
#include "OrvikISOFile.h"
#include "OrvikImageFile.h"
#include "OrvikUDIFFile.h"
#include <typeinfo>

namespace {

enum class Kind { Iso, Bin, Cue, Cif, Ccd, Mds, Nrg, Udif, Plain };

Kind KindOf(OrvikFile* file) {
    // Exactly one class matches: the descriptor images are tested before the CUE image
    // they derive from, and the rest are siblings.
    if (typeid(*file) == typeid(OrvikFile))
        return Kind::Plain;
    if (dynamic_cast<OrvikCCDImageFile*>(file) != nullptr)
        return Kind::Ccd;
    if (dynamic_cast<OrvikMDSImageFile*>(file) != nullptr)
        return Kind::Mds;
    if (dynamic_cast<OrvikNRGImageFile*>(file) != nullptr)
        return Kind::Nrg;
    if (dynamic_cast<OrvikUDIFFile*>(file) != nullptr)
        return Kind::Udif;
    if (dynamic_cast<OrvikISOFile*>(file) != nullptr)
        return Kind::Iso;
    if (dynamic_cast<OrvikBINFile*>(file) != nullptr)
        return Kind::Bin;
    if (dynamic_cast<OrvikCUEFile*>(file) != nullptr)
        return Kind::Cue;
    EXPECT_NE(dynamic_cast<OrvikCIFFile*>(file), nullptr);
    return Kind::Cif;
}

class FactoryTest : public TempDirTest {};

TEST_F(FactoryTest, RulesPickTheClassByExtensionAndForceGeneric) {
    struct {
        const char* name;
        bool forceGeneric;
        Kind kind;
    } cases[] = {
        {"disc.iso", false, Kind::Iso},
        {"DISC.ISO", false, Kind::Iso},
        {"disc.Bin", false, Kind::Bin},
        {"disc.cif", false, Kind::Cif},
        {"disc.iso", true, Kind::Cif},
        {"disc.bin", true, Kind::Cif},
        {"disc.img", false, Kind::Cif},
        {"disc", false, Kind::Cif},
        {"disc.", false, Kind::Cif},
        {"archive.iso.gz", false, Kind::Cif},
        {"folder.iso/disc", false, Kind::Cif},
        {"folder.bin/disc.iso", false, Kind::Iso},
        // No trailer: a ".UIF" file is read by the generic reader.
        {"disc.UIF", false, Kind::Cif},
        {"disc.cue", false, Kind::Cue},
        {"Disc.CUE", false, Kind::Cue},
        {"disc.cue", true, Kind::Cif},
        {"disc.nrg", false, Kind::Nrg},
        {"disc.CCD", false, Kind::Ccd},
        {"disc.mds", false, Kind::Mds},
        {"disc.mds", true, Kind::Cif},
        // No "koly" trailer (here: no file at all): the plain image.
        {"disc.dmg", false, Kind::Plain},
        {"?*\\cdrom0", false, Kind::Cif},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = PathOf(c.name);
        std::unique_ptr<OrvikFile> file(NewImageFile(path.c_str(), c.forceGeneric));
        ASSERT_NE(file, nullptr);
        EXPECT_FALSE(file->IsOpen());
        EXPECT_EQ(KindOf(file.get()), c.kind);
    }
    EXPECT_EQ(NewImageFile(nullptr, false), nullptr);
}

TEST_F(FactoryTest, UifFileWithoutATrailerOpensThroughTheGenericReader) {
    const Bytes image = MakeSectorImage(24, 2352, 24);
    WriteFile(PathOf("disc.UIF"), image);
    std::unique_ptr<OrvikFile> file(NewImageFile(PathOf("disc.UIF").c_str(), false));
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->Open(PathOf("disc.UIF").c_str(), "rb"));
    EXPECT_EQ(ReadStream(*file), ExpectedStream(image, 24, 2352, 24));
}

} // namespace
