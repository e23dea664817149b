// The UDIF block table (see UdifTable.h).
#include "udif/UdifTable.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <expat.h>
#include <string>

#include "Base64.h"
#include "OrvikRAWFile.h"
#include "disccore/ByteOrder.h"
#include "udif/UdifChunk.h"

namespace {

// Limits against hostile files.
// Largest partition table read (a chunk is 40 bytes: about 200000 chunks).
constexpr std::size_t kMaxTableBytes = 8u << 20;
// Largest property list read (real ones are a few hundred kilobytes to a few megabytes).
constexpr std::uint64_t kMaxPlistBytes = 64u << 20;
// Resources stepped over in the resource fork before the walk counts as endless.
constexpr std::uint32_t kMaxResources = 65536;
// Deepest element nesting of a property list.
constexpr std::size_t kMaxPlistDepth = 64;

// Trailer fields.
constexpr std::size_t kTrailerDataForkLength = 32;
// The trailer offsets here count from the trailer's first byte, and UdifReadTable loads each field
// as a 64-bit big-endian number.
constexpr std::size_t kTrailerResourceOffset = 40;
constexpr std::size_t kTrailerResourceLength = 48;
constexpr std::size_t kTrailerPlistOffset = 216;
constexpr std::size_t kTrailerPlistLength = 224;
// Partition table fields and chunk records.
constexpr std::size_t kTableSectorCount = 16; // 64-bit
// Added to the stored offset of every chunk that has bytes in the file.
constexpr std::size_t kTableDataOffset = 24;
// Records follow each other from here: chunk 0 is at 204, chunk 1 at 244, chunk 2 at 284.
constexpr std::size_t kTableChunks = 204;
constexpr std::size_t kChunkSize = 40;
constexpr std::size_t kChunkComment = 4;
constexpr std::size_t kChunkFirstSector = 8;
constexpr std::size_t kChunkSectorCount = 16;
constexpr std::size_t kChunkStoredOffset = 24;
constexpr std::size_t kChunkStoredLength = 32;

// All or nothing: a short read counts as failure. The offset is tested first because a value above
// INT64_MAX would turn negative in the cast to Seek's signed type.
bool ReadAt(OrvikRAWFile& file, std::uint64_t offset, void* buffer, std::uint32_t length) {
    return offset <= static_cast<std::uint64_t>(INT64_MAX) &&
           file.Seek(static_cast<std::int64_t>(offset), kSeekStart) == 0 &&
           file.Read(buffer, 1, length) == length;
}

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// the arguments against the format string.
bool Fail(UdifTable& table, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Always returns false, so a caller can record the reason and fail in one return statement. A
// message longer than Reason is cut but still ends in a NUL.
bool Fail(UdifTable& table, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(table.Reason, sizeof table.Reason, format, args);
    va_end(args);
    return false;
}

// ---------------------------------------------------------------------------
// Property list: the elements from the root to the first table's <data>, each with the
// last <key> text seen in it.

struct PlistFrame {
    std::string Name;
    // Text of the latest <key> closed directly inside this element; it names the value element
    // that follows.
    std::string LastKey;
};

struct PlistWalk {
    XML_Parser Parser;
    std::vector<PlistFrame> Stack;
    std::string Text;      // of the <key> or target <data> being read
    bool InTarget = false; // inside the first table's <data>
    bool Found = false;
    bool TooLarge = false;
    // Largest decoded table in bytes; OnText derives its cap on Base64 characters from it.
    std::size_t Limit;
};

// Whether the element about to open is the first table's <data>: plist > dict
// ["resource-fork"] > dict ["blkx"] > array > dict ["Data"] > data.
bool IsTableData(const PlistWalk& w, const char* name) {
    // The stack holds only the open ancestors, since OnStart asks before it pushes the new
    // element. Exactly five must be open, so a <data> nested deeper or under another key does not
    // match.
    const auto& s = w.Stack;
    const std::size_t n = s.size();
    return !w.Found && std::strcmp(name, "data") == 0 && n == 5 && s[0].Name == "plist" &&
           s[1].Name == "dict" && s[1].LastKey == "resource-fork" && s[2].Name == "dict" &&
           s[2].LastKey == "blkx" && s[3].Name == "array" && s[4].Name == "dict" &&
           s[4].LastKey == "Data";
}

// XML_FALSE makes the stop final, not a pause: XML_Parse then returns an error with the code
// XML_ERROR_ABORTED, which UdifPlistFirstTable tells apart from a real syntax error.
void Stop(PlistWalk& w) {
    XML_StopParser(w.Parser, XML_FALSE);
}

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char**) {
    auto& w = *static_cast<PlistWalk*>(data);
    if (w.Stack.size() >= kMaxPlistDepth)
        return Stop(w);
    // Set anew for each element, so a child element inside the target <data> turns it off and that
    // <data> is not taken as the table.
    w.InTarget = IsTableData(w, name);
    w.Text.clear();
    w.Stack.push_back({name, {}});
}

void XMLCALL OnEnd(void* data, const XML_Char* name) {
    auto& w = *static_cast<PlistWalk*>(data);
    if (w.Stack.empty())
        return Stop(w);
    // Popped before the key is stored below, so that the top of the stack is then the parent,
    // whose LastKey has to change.
    w.Stack.pop_back();
    if (w.InTarget) {
        w.InTarget = false;
        w.Found = true;
        // The table's text stays in Text; the rest of the document is of no interest.
        return Stop(w);
    }
    // For <dict><key>blkx</key><array>, the closing key puts "blkx" in the dict's frame, where
    // IsTableData finds it once the array is open.
    if (std::strcmp(name, "key") == 0 && !w.Stack.empty())
        w.Stack.back().LastKey = w.Text;
    w.Text.clear();
}

// Expat may deliver the text of one element in several calls, so the pieces are appended; OnStart
// and OnEnd clear Text between elements.
void XMLCALL OnText(void* data, const XML_Char* text, int length) {
    auto& w = *static_cast<PlistWalk*>(data);
    const bool inKey = !w.Stack.empty() && w.Stack.back().Name == "key";
    if (!w.InTarget && !inKey)
        return;
    // Base64 takes 4 characters for 3 bytes, with whitespace between lines.
    if (w.Text.size() + static_cast<std::size_t>(length) > w.Limit / 3 * 4 * 2 + 1024) {
        // For a limit of 8 MiB the cap is 22370640 characters, about twice what the Base64 digits
        // alone need, which leaves room for whitespace.
        w.TooLarge = true;
        return Stop(w);
    }
    w.Text.append(text, static_cast<std::size_t>(length));
}

// Entity declarations have no place in a property list; refusing them keeps entity
// expansion out entirely.
void XMLCALL OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*) {
    Stop(*static_cast<PlistWalk*>(data));
}

// ---------------------------------------------------------------------------
// The partition table.

bool ReadTableBytes(const std::uint8_t* t, std::size_t n, std::uint64_t fileSize,
                    UdifTable& table) {
    // Chunk data must end where the trailer starts. The subtraction relies on UdifCheckTrailer
    // having refused files no longer than the trailer.
    const std::uint64_t end = fileSize - kUdifTrailerSize;
    // At least 244 bytes: the 204 before the chunks and one record of 40. This also keeps n - at
    // in the loop below from wrapping.
    if (n < kTableChunks + kChunkSize || std::memcmp(t, "mish", 4) != 0)
        return Fail(table, "the partition table is too short or has no \"mish\" signature");
    if (std::memcmp(t + kTableChunks + kChunkComment, "+beg", 4) != 0)
        return Fail(table, "the partition table does not begin with a \"+beg\" chunk");
    const std::uint64_t partitionSectors = LoadBe64(t + kTableSectorCount);
    // Holds only the low 32 bits until the UINT32_MAX check below has passed, so it counts only
    // when this function returns true.
    table.SectorCount = static_cast<std::uint32_t>(partitionSectors);
    table.BaseOffset = LoadBe64(t + kTableDataOffset);
    // DataForkLength must already be set from the trailer; UdifReadTable does that before either
    // source is read.
    if (table.BaseOffset >= table.DataForkLength)
        return Fail(table, "the partition's data offset lies past the data fork");
    if (partitionSectors > UINT32_MAX)
        return Fail(table, "the partition claims more sectors than this reader handles");
    // Starts after the "+beg" record. A tail shorter than a record is ignored: with n = 300 the
    // record at 244 is read, and the 16 bytes left at 284 end the loop. A closing chunk is not
    // required.
    for (std::size_t at = kTableChunks + kChunkSize; n - at >= kChunkSize; at += kChunkSize) {
        const std::uint8_t* c = t + at;
        const std::uint32_t type = LoadBe32(c);
        // Position in the table, used in messages; "+beg" is chunk 0, so the first one seen here
        // is 1.
        const std::size_t index = (at - kTableChunks) / kChunkSize;
        if (std::memcmp(c + kChunkComment, "+end", 4) == 0)
            break;
        const UdifChunkKind kind = UdifKindOf(type);
        if (kind == UdifChunkKind::End)
            break;
        if (kind == UdifChunkKind::Comment)
            continue;
        if (kind == UdifChunkKind::Unsupported)
            return Fail(table, "chunk %zu is %s-compressed (type 0x%08X), which this reader "
                               "cannot expand", index, UdifChunkName(type), type);
        if (kind == UdifChunkKind::Unknown)
            return Fail(table, "chunk %zu has the unknown type 0x%08X", index, type);
        const std::uint64_t first = LoadBe64(c + kChunkFirstSector);
        const std::uint64_t count = LoadBe64(c + kChunkSectorCount);
        const std::uint64_t offset = LoadBe64(c + kChunkStoredOffset);
        const std::uint64_t length = LoadBe64(c + kChunkStoredLength);
        // Skipped before the range checks, so the position of an empty chunk does not matter. It
        // also means each stored block has at least one sector, which the overlap check needs to
        // catch two blocks with the same start.
        if (count == 0)
            continue;
        // Written as a subtraction because first + count could wrap. With 100 sectors and first =
        // 90, a count of 10 passes and 11 fails. As the partition fits in 32 bits, both values
        // then survive the casts below.
        if (first > partitionSectors || count > partitionSectors - first)
            return Fail(table, "chunk %zu runs past the partition's %llu sectors", index,
                        static_cast<unsigned long long>(partitionSectors));
        // Zero chunks take nothing from the file, so their stored position is not checked. For the
        // others, base, offset and length together must stay within end, tested step by step so
        // that no sum can wrap: with end 1000, base 100 and offset 800, at most 100 bytes may
        // follow.
        if (kind != UdifChunkKind::Zeros) {
            if (length > UINT32_MAX || offset > end || table.BaseOffset > end - offset ||
                length > end - offset - table.BaseOffset)
                return Fail(table, "chunk %zu lies past the end of the file", index);
            // UdifExpander expands a chunk whole into a buffer for all its sectors, so this bounds
            // that buffer. Raw and zero chunks have no such limit.
            if (kind == UdifChunkKind::Compressed && count > kUdifMaxCompressedSectors)
                return Fail(table, "chunk %zu expands to more than %u sectors", index,
                            kUdifMaxCompressedSectors);
        }
        // The offset is kept as read, without BaseOffset, which stays in the table for whoever
        // locates the bytes.
        const UDIF_BLOCK_CONTROL block{type, static_cast<std::uint32_t>(first),
                                       static_cast<std::uint32_t>(count), offset,
                                       static_cast<std::uint32_t>(length)};
        if (!table.Blocks.Add(block))
            return Fail(table, "out of memory");
    }
    // Reached when the list was empty or held only comments and chunks of no sectors.
    if (table.Blocks.Count() == 0)
        return Fail(table, "the partition table holds no chunk");
    // Sorted by first sector (insertion: tables come nearly sorted), then no overlap.
    UDIF_BLOCK_CONTROL* b = table.Blocks.Items();
    const std::size_t count = table.Blocks.Count();
    // Later starts move up one place until the item fits: starts 0, 16, 8 become 0, 8, 16.
    for (std::size_t i = 1; i < count; ++i) {
        const UDIF_BLOCK_CONTROL item = b[i];
        std::size_t j = i;
        for (; j > 0 && b[j - 1].FirstSector > item.FirstSector; --j)
            b[j] = b[j - 1];
        b[j] = item;
    }
    // Once sorted, comparing neighbours is enough. The sum is 64-bit so it cannot wrap. Sectors 0
    // to 7 followed by a start of 6 fail; a start of 16 passes, so gaps are allowed.
    for (std::size_t i = 1; i < count; ++i) {
        if (std::uint64_t{b[i - 1].FirstSector} + b[i - 1].SectorCount > b[i].FirstSector)
            return Fail(table, "chunks overlap at sector %u", b[i].FirstSector);
    }
    return true;
}

// The part of the resource fork that holds data: each resource is a 32-bit length and its
// bytes; the first whose bytes start with "mish" is the table.
bool ReadResourceTable(OrvikRAWFile& file, std::uint64_t fileSize, std::uint64_t forkOffset,
                       UdifTable& table) {
    const std::uint64_t end = fileSize - kUdifTrailerSize;
    std::uint8_t word[8];
    // UdifCheckTrailer has made sure that forkOffset is below end, so the subtraction cannot wrap.
    if (end - forkOffset < 4 || !ReadAt(file, forkOffset, word, 4))
        return Fail(table, "the resource fork lies past the end of the file");
    // The fork's first number is the distance from its start to the resource data: a value of 256
    // puts the first resource at forkOffset + 256.
    std::uint64_t at = forkOffset + LoadBe32(word);
    for (std::uint32_t n = 0; n < kMaxResources; ++n) {
        // Eight bytes take in the length and the first four bytes of the resource, enough to
        // recognise the table without loading the others.
        if (at >= end || end - at < 8 || !ReadAt(file, at, word, 8))
            break;
        const std::uint32_t length = LoadBe32(word);
        if (length == 0)
            break;
        if (std::memcmp(word + 4, "mish", 4) == 0) {
            // Checked before the vector is allocated, so a false length cannot ask for more than
            // kMaxTableBytes.
            if (length > kMaxTableBytes || length > end - at - 4)
                return Fail(table, "the partition table lies past the end of the file");
            std::vector<std::uint8_t> bytes(length);
            if (!ReadAt(file, at + 4, bytes.data(), length))
                return Fail(table, "the partition table cannot be read");
            return ReadTableBytes(bytes.data(), bytes.size(), fileSize, table);
        }
        // Steps over the length field and the bytes: from 1000 with length 60 to 1064. The sum is
        // 64-bit, so a large length cannot wrap back to an earlier resource.
        at += 4 + std::uint64_t{length};
    }
    return Fail(table, "the resource fork holds no partition table");
}

bool ReadPlistTable(OrvikRAWFile& file, std::uint64_t fileSize, std::uint64_t offset,
                    std::uint64_t length, UdifTable& table) {
    const std::uint64_t end = fileSize - kUdifTrailerSize;
    if (offset > end || length > end - offset)
        return Fail(table, "the property list lies past the end of the file");
    // Bounds the string allocated next and keeps the cast of length to 32 bits exact.
    if (length > kMaxPlistBytes)
        return Fail(table, "the property list is larger than %llu bytes",
                    static_cast<unsigned long long>(kMaxPlistBytes));
    std::string xml(length, '\0');
    if (!ReadAt(file, offset, xml.data(), static_cast<std::uint32_t>(length)))
        return Fail(table, "the property list cannot be read");
    std::vector<std::uint8_t> bytes;
    if (!UdifPlistFirstTable(xml.data(), xml.size(), kMaxTableBytes, &bytes))
        return Fail(table, "the property list does not parse or holds no partition table");
    table.Source = UdifTableSource::PropertyList;
    return ReadTableBytes(bytes.data(), bytes.size(), fileSize, table);
}

} // namespace

// Parses until the first table's <data> closes, then decodes the text the handlers gathered in
// walk.Text. What follows the table is not parsed, so errors there go unnoticed.
bool UdifPlistFirstTable(const char* xml, std::size_t size, std::size_t limit,
                         std::vector<std::uint8_t>* out) {
    // XML_Parse takes the size as an int.
    if (size > INT32_MAX)
        return false;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr)
        return false;
    // The handlers reach this object through the user data pointer, so it must outlive the
    // XML_Parse call.
    PlistWalk walk{parser, {}, {}, false, false, false, limit};
    XML_SetUserData(parser, &walk);
    XML_SetElementHandler(parser, OnStart, OnEnd);
    XML_SetCharacterDataHandler(parser, OnText);
    XML_SetEntityDeclHandler(parser, OnEntityDecl);
    const XML_Status status = XML_Parse(parser, xml, static_cast<int>(size), XML_TRUE);
    // Fetched before the parser is freed, since the code is kept in the parser.
    const XML_Error error = XML_GetErrorCode(parser);
    XML_ParserFree(parser);
    // Stopped by us after the table: a success whatever follows; any other stop fails.
    if (!walk.Found || walk.TooLarge)
        return false;
    if (status == XML_STATUS_ERROR && error != XML_ERROR_ABORTED)
        return false;
    return orvik::DecodeBase64(walk.Text, limit, out);
}

// The size test comes first because the offsets are found by subtracting the trailer size. The
// resource offset must lie before the trailer even when the image uses its property list.
bool UdifCheckTrailer(OrvikRAWFile& file, std::uint64_t fileSize) {
    std::uint8_t t[kUdifTrailerSize];
    if (fileSize <= kUdifTrailerSize || !ReadAt(file, fileSize - kUdifTrailerSize, t, sizeof t) ||
        std::memcmp(t, "koly", 4) != 0)
        return false;
    const std::uint64_t end = fileSize - kUdifTrailerSize;
    return LoadBe64(t + kTrailerDataForkLength) <= end && LoadBe64(t + kTrailerResourceOffset) < end;
}

// Clears the results of an earlier read, so a table can be reused. On false, Reason holds the
// cause and Blocks may be partly filled.
bool UdifReadTable(OrvikRAWFile& file, std::uint64_t fileSize, UdifTable& table) {
    table.Blocks.Clear();
    table.Reason[0] = 0;
    std::uint8_t t[kUdifTrailerSize];
    if (!UdifCheckTrailer(file, fileSize) ||
        !ReadAt(file, fileSize - kUdifTrailerSize, t, sizeof t))
        return Fail(table, "no \"koly\" trailer that fits the file");
    table.DataForkLength = LoadBe64(t + kTrailerDataForkLength);
    const std::uint64_t forkOffset = LoadBe64(t + kTrailerResourceOffset);
    const std::uint64_t forkLength = LoadBe64(t + kTrailerResourceLength);
    const std::uint64_t plistOffset = LoadBe64(t + kTrailerPlistOffset);
    const std::uint64_t plistLength = LoadBe64(t + kTrailerPlistLength);
    // The resource fork when there is one; the property list otherwise.
    if (forkLength != 0)
        return ReadResourceTable(file, fileSize, forkOffset, table);
    // Tried only when the resource fork length is 0; a fork that is present but fails does not
    // fall back to the property list.
    if (plistLength != 0)
        return ReadPlistTable(file, fileSize, plistOffset, plistLength, table);
    return Fail(table, "neither a resource fork nor a property list holds a partition table");
}
