#include <cstring>
#include <string>
#include <sys/stat.h>

#include "ImageTestSupport.h"
#include "OrvikFile.h"
#include "OrvikRAWFile.h"

namespace {

class RawFileTest : public TempDirTest {};

struct ModeCase {
    const char* mode;
    bool fileExists;
    bool opens;
    bool truncates;
    bool writable;
};

TEST_F(RawFileTest, ModesOpenCreateAndTruncateAsTabled) {
    const ModeCase cases[] = {
        {"rb", true, true, false, false},    {"RB", true, true, false, false},
        {"rb", false, false, false, false},  {"wb", true, true, true, true},
        {"Wb", false, true, true, true},     {"rb+", true, true, false, true},
        {"rb+", false, false, false, false}, {"a+", true, true, false, true},
        {"A+", false, false, false, false},  {"r", true, false, false, false},
        {"w", true, false, false, false},    {"", true, false, false, false},
        {"rb+x", true, false, false, false},
    };
    int n = 0;
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(std::string("mode '") + c.mode + "' exists=" + (c.fileExists ? "1" : "0"));
        const std::string path = PathOf("mode" + std::to_string(n++));
        const Bytes original{'a', 'b', 'c', 'd'};
        if (c.fileExists)
            WriteFile(path, original);
        OrvikRAWFile raw;
        ASSERT_EQ(raw.Open(path.c_str(), c.mode), c.opens);
        EXPECT_EQ(raw.IsOpen(), c.opens);
        if (!c.opens) {
            // A refused open leaves an existing file as it was and makes none.
            EXPECT_EQ(ReadFile(path), c.fileExists ? original : Bytes{});
            continue;
        }
        EXPECT_EQ(raw.Seek(0, kSeekEnd), 0);
        EXPECT_EQ(raw.Tell(), c.truncates ? 0u : 4u);
        EXPECT_EQ(raw.Seek(0, kSeekStart), 0);
        const char x = 'X';
        EXPECT_EQ(raw.Write(&x, 1, 1), c.writable ? 1u : 0u);
        raw.Close();
        EXPECT_FALSE(raw.IsOpen());
        Bytes after = ReadFile(path);
        Bytes expected = original;
        if (c.truncates)
            expected = Bytes{'X'};
        else if (c.writable)
            expected[0] = 'X'; // written in place, not forced to the end
        EXPECT_EQ(after, expected);
    }
}

TEST_F(RawFileTest, PathsOf124And125CharactersBehaveAlike) {
    for (std::size_t length : {124u, 125u, 300u}) {
        // Folder names keep each component under the file system's limit.
        std::string path = dir_ + "/";
        while (length - path.size() > 200) {
            path += std::string(100, 'd');
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
            path += "/";
        }
        path += std::string(length - path.size(), 'p');
        ASSERT_EQ(path.size(), length);
        OrvikRAWFile* raw = NewRAWFile(path.c_str(), "wb");
        ASSERT_NE(raw, nullptr) << length;
        EXPECT_EQ(raw->Write("12345", 1, 5), 5u);
        FreeRAWFile(raw);
        raw = NewRAWFile(path.c_str(), "rb");
        ASSERT_NE(raw, nullptr) << length;
        char text[8] = {};
        EXPECT_EQ(raw->Read(text, 1, 8), 5u);
        EXPECT_STREQ(text, "12345");
        FreeRAWFile(raw);
    }
}

TEST_F(RawFileTest, SeekRefusesBadOriginsAndNegativeTargetsWithoutMoving) {
    WriteFile(PathOf("f"), Bytes(100, 7));
    OrvikRAWFile* raw = NewRAWFile(PathOf("f").c_str(), "rb");
    ASSERT_NE(raw, nullptr);
    ASSERT_EQ(raw->Seek(40, kSeekStart), 0);
    EXPECT_EQ(raw->Seek(10, 3), 1);
    EXPECT_EQ(raw->Seek(10, -1), 1);
    EXPECT_EQ(raw->Seek(-41, kSeekCurrent), 1);
    EXPECT_EQ(raw->Seek(-101, kSeekEnd), 1);
    EXPECT_EQ(raw->Tell(), 40u);
    // Past the end is allowed; reading there gives nothing.
    EXPECT_EQ(raw->Seek(1000, kSeekEnd), 0);
    EXPECT_EQ(raw->Tell(), 1100u);
    char byte = 0;
    EXPECT_EQ(raw->Read(&byte, 1, 1), 0u);
    // Read returns bytes, not items, and a short count at the end.
    ASSERT_EQ(raw->Seek(-10, kSeekEnd), 0);
    char buffer[64];
    EXPECT_EQ(raw->Read(buffer, 4, 8), 10u);
    FreeRAWFile(raw);
}

TEST_F(RawFileTest, RefusesMissingFilesFoldersAndNullArguments) {
    EXPECT_EQ(NewRAWFile(PathOf("missing").c_str(), "rb"), nullptr);
    EXPECT_EQ(NewRAWFile(dir_.c_str(), "rb"), nullptr);
    EXPECT_EQ(NewRAWFile(nullptr, "rb"), nullptr);
    EXPECT_EQ(NewRAWFile(PathOf("x").c_str(), nullptr), nullptr);
    EXPECT_EQ(NewRAWFile("", "wb"), nullptr);
    FreeRAWFile(nullptr);
    OrvikRAWFile closed;
    char byte = 0;
    EXPECT_EQ(closed.Read(&byte, 1, 1), 0u);
    EXPECT_EQ(closed.Write(&byte, 1, 1), 0u);
    EXPECT_EQ(closed.Seek(0, kSeekStart), 1);
    EXPECT_EQ(closed.Tell(), 0u);
}

TEST_F(RawFileTest, PrintfWritesTheTextWithoutItsTerminator) {
    OrvikRAWFile* raw = NewRAWFile(PathOf("cue").c_str(), "wb");
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->Printf("FILE \"%s\" BINARY\r\n", "a.bin"), 21);
    EXPECT_EQ(RawPrintf(raw, "  TRACK %02d MODE%d/%d\r\n", 1, 2, 2352), 23);
    FreeRAWFile(raw);
    const std::string expected = "FILE \"a.bin\" BINARY\r\n  TRACK 01 MODE2/2352\r\n";
    EXPECT_EQ(ReadFile(PathOf("cue")), Bytes(expected.begin(), expected.end()));
}

TEST_F(RawFileTest, PrintfCutsTextAtTheBufferButReportsItsLength) {
    OrvikRAWFile* raw = NewRAWFile(PathOf("long").c_str(), "wb");
    ASSERT_NE(raw, nullptr);
    const std::string text(kRawPrintfBufferSize + 100, 'q');
    EXPECT_EQ(RawPrintf(raw, "%s", text.c_str()), static_cast<int>(text.size()));
    FreeRAWFile(raw);
    EXPECT_EQ(ReadFile(PathOf("long")).size(), kRawPrintfBufferSize - 1);
}

// RawPrintf goes through the virtual Write, so adapters receive the text.
class CapturingRawFile : public OrvikRAWFile {
public:
    std::uint32_t Write(const void* buffer, std::uint32_t size, std::uint32_t count) override {
        captured.append(static_cast<const char*>(buffer), std::size_t{size} * count);
        return size * count;
    }
    std::string captured;
};

TEST_F(RawFileTest, RawPrintfWritesThroughTheAdaptersWriteSlot) {
    CapturingRawFile adapter;
    EXPECT_EQ(RawPrintf(&adapter, "INDEX %02d %02d:%02d:%02d", 1, 0, 2, 74), 17);
    EXPECT_EQ(adapter.captured, "INDEX 01 00:02:74");
}

TEST_F(RawFileTest, PlainOrvikFileIsTheFileItself) {
    Bytes content(10000);
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<std::uint8_t>(i);
    WriteFile(PathOf("plain"), content);
    OrvikFile file;
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(file.Open(PathOf("missing").c_str(), "rb"));
    EXPECT_FALSE(file.IsOpen());
    ASSERT_TRUE(file.Open(PathOf("plain").c_str(), "rb"));
    EXPECT_EQ(file.Size, content.size());
    EXPECT_EQ(ReadStream(file, 4096), content);
    EXPECT_EQ(file.Seek(5, 3), 1);
    file.Close();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.Size, 0u);

    ASSERT_TRUE(file.Create(PathOf("made").c_str()));
    EXPECT_EQ(file.Write("abc", 3), 3u);
    file.Close();
    EXPECT_EQ(ReadFile(PathOf("made")), (Bytes{'a', 'b', 'c'}));
}

} // namespace
