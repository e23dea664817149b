// Streams larger than 4 GiB: sparse files with their descriptors in place
// and marked sectors beyond 4 GiB of stream.
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "ImageTestSupport.h"
#include "OrvikBINFile.h"
#include "OrvikCIFFile.h"
#include "OrvikISOFile.h"

namespace {

class LargeImageTest : public TempDirTest {
protected:
    // Writes bytes at a file offset, leaving holes elsewhere.
    void PutAt(const std::string& path, std::uint64_t offset, const std::uint8_t* bytes,
               std::size_t length) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes, length, static_cast<off_t>(offset)),
                  static_cast<ssize_t>(length));
        ::close(fd);
    }
};

struct LargeCase {
    const char* name;
    std::uint32_t stride;
    std::uint32_t dataInSector;
    std::uint64_t header;
    bool (*open)(OrvikFile*& file, const char* path);
};

template <class T> bool OpenAs(OrvikFile*& file, const char* path) {
    file = new T;
    return file->Open(path, "rb");
}

// Logical sectors whose stream positions lie beyond 4 GiB.
constexpr std::uint32_t kFarSector = 2200000;  // stream offset about 4.5e9
constexpr std::uint32_t kLastSector = 2300000; // the image's last sector

TEST_F(LargeImageTest, StreamsBeyond4GiBReadTheRightSectors) {
    const LargeCase cases[] = {
        {"ISO ordinary", 2048, 0, 0, OpenAs<OrvikISOFile>},
        {"ISO behind a header", 2048, 0, 512, OpenAs<OrvikISOFile>},
        {"BIN mode 2 form 1", 2352, 24, 0, OpenAs<OrvikBINFile>},
        {"CIF 2336", 2336, 8, 0, OpenAs<OrvikCIFFile>},
        {"CIF raw mode 1", 2352, 16, 0, OpenAs<OrvikCIFFile>},
    };
    for (const LargeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = PathOf("large.img");
        ::unlink(path.c_str());
        Bytes start = MakeSectorImage(18, c.stride, c.dataInSector, c.header);
        PutAt(path, 0, start.data(), start.size());
        for (std::uint32_t s : {kFarSector, kFarSector + 1, kLastSector}) {
            Bytes data = PatternSector(s);
            PutAt(path, c.header + std::uint64_t{s} * c.stride + c.dataInSector, data.data(),
                  data.size());
        }
        // The file ends right after the last sector.
        std::uint8_t tail[512] = {};
        const std::uint64_t fileEnd = c.header + std::uint64_t{kLastSector + 1} * c.stride;
        const std::uint32_t tailLength = c.stride - 2048 - c.dataInSector;
        if (tailLength > 0)
            PutAt(path, fileEnd - tailLength, tail, tailLength);

        OrvikFile* file = nullptr;
        const bool opened = c.open(file, path.c_str());
        ASSERT_TRUE(opened);
        EXPECT_EQ(file->Size, std::uint64_t{kLastSector + 1} * 2048);

        Bytes got(3 * 2048);
        const std::uint64_t far = std::uint64_t{kFarSector} * 2048;
        ASSERT_GT(far, 0x100000000ull);
        ASSERT_EQ(file->Seek(static_cast<std::int64_t>(far) + 1000, kSeekStart), 0);
        EXPECT_EQ(file->Tell(), far + 1000);
        ASSERT_EQ(file->Read(got.data(), 2048), 2048u);
        EXPECT_EQ(0, std::memcmp(got.data(), PatternSector(kFarSector).data() + 1000, 1048));
        EXPECT_EQ(0, std::memcmp(got.data() + 1048, PatternSector(kFarSector + 1).data(), 1000));

        ASSERT_EQ(file->Seek(-2048, kSeekEnd), 0);
        EXPECT_EQ(file->Tell(), std::uint64_t{kLastSector} * 2048);
        ASSERT_EQ(file->Read(got.data(), 4096), 2048u);
        EXPECT_EQ(0, std::memcmp(got.data(), PatternSector(kLastSector).data(), 2048));
        delete file;
        ::unlink(path.c_str());
    }
}

} // namespace
