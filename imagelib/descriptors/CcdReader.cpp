// The CCD descriptor reader (see CcdReader.h).
#include "descriptors/CcdReader.h"

#include "BufferPtr.h"
#include "HexDigit.h"
#include "disccore/CdAddress.h"
#include "OrvikRAWFile.h"
#include "TextScan.h"
#include "descriptors/DescriptorFile.h"

#include <cstddef>
#include <cstring>
#include <strings.h>

namespace {

constexpr char kImageExtension[] = ".img";
constexpr std::size_t kNoEntry = SIZE_MAX;

// A line of the text: [p, end).
struct Cursor {
    const char* p;
    const char* end;
};

void SkipBlanks(Cursor& c) {
    while (c.p < c.end && (*c.p == ' ' || *c.p == '\t'))
        ++c.p;
}

bool IsWordChar(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_';
}

// The run of letters, digits and '_' at the cursor (possibly empty).
Cursor ReadWord(Cursor& c) {
    const char* start = c.p;
    while (c.p < c.end && IsWordChar(*c.p))
        ++c.p;
    return {start, c.p};
}

bool WordIs(const Cursor& word, const char* name) {
    const std::size_t length = static_cast<std::size_t>(word.end - word.p);
    return std::strlen(name) == length && strncasecmp(word.p, name, length) == 0;
}

int DigitValue(char ch, unsigned base) {
    const int v = HexDigitValue(ch);
    return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

// A number: 0x or 0X and hexadecimal digits only, or decimal digits only, within 32 bits.
bool ReadNumber(Cursor& c, std::uint32_t* value) {
    Cursor word = ReadWord(c);
    unsigned base = 10;
    if (word.end - word.p > 2 && word.p[0] == '0' && (word.p[1] == 'x' || word.p[1] == 'X')) {
        base = 16;
        word.p += 2;
    }
    if (word.p == word.end)
        return false;
    std::uint64_t v = 0;
    for (const char* p = word.p; p < word.end; ++p) {
        const int digit = DigitValue(*p, base);
        if (digit < 0)
            return false;
        v = v * base + static_cast<unsigned>(digit);
        if (v > UINT32_MAX)
            return false;
    }
    *value = static_cast<std::uint32_t>(v);
    return true;
}

enum class Section { None, Disc, Entry, Track, Other };

// What a key does: set TocEntries, one byte of the current entry, one half of its
// ADR/CONTROL byte, or the mode of the track the last Track section named.
enum class Effect { TocEntries, EntryByte, Adr, Control, TrackMode };

struct KeyName {
    const char* Name;
    Section In;
    Effect Does;
    std::size_t Byte; // Effect::EntryByte: the byte of the entry
};

// The keys each section uses; every other key is ignored with its value.
constexpr KeyName kKeys[] = {
    {"TocEntries", Section::Disc, Effect::TocEntries, 0},
    {"Session", Section::Entry, Effect::EntryByte, offsetof(TVX_TRACK_STRUCTURE, Session)},
    {"Point", Section::Entry, Effect::EntryByte, offsetof(TVX_TRACK_STRUCTURE, Point)},
    {"ADR", Section::Entry, Effect::Adr, 0},
    {"Control", Section::Entry, Effect::Control, 0},
    {"TrackNo", Section::Entry, Effect::EntryByte, offsetof(TVX_TRACK_STRUCTURE, Tno)},
    {"AMin", Section::Entry, Effect::EntryByte, offsetof(TVX_TRACK_STRUCTURE, AMin)},
    {"ASec", Section::Entry, Effect::EntryByte, offsetof(TVX_TRACK_STRUCTURE, ASec)},
    {"AFrame", Section::Entry, Effect::EntryByte, offsetof(TVX_TRACK_STRUCTURE, AFrame)},
    {"Zero", Section::Entry, Effect::EntryByte, offsetof(TVX_TRACK_STRUCTURE, Zero)},
    {"PMin", Section::Entry, Effect::EntryByte, offsetof(TVX_TRACK_STRUCTURE, PMin)},
    {"PSec", Section::Entry, Effect::EntryByte, offsetof(TVX_TRACK_STRUCTURE, PSec)},
    {"PFrame", Section::Entry, Effect::EntryByte, offsetof(TVX_TRACK_STRUCTURE, PFrame)},
    {"MODE", Section::Track, Effect::TrackMode, 0},
};

struct CcdParse {
    VcdDiscDescription& Disc;
    VcdReading Reading;
    Section Current = Section::None;
    std::uint32_t TocEntries = 0;
    std::size_t Addressed = kNoEntry; // the entry of the last Track section
    unsigned CheckedSession = 0;
    unsigned CheckedTrack = 0;
};

// Sessions go up by one or stay; track numbers run on by one across sessions.
bool CheckOrder(CcdParse& p, const TVX_TRACK_STRUCTURE& t) {
    if (t.Session == p.CheckedSession + 1) {
        if (t.Session > kVcdMaxSessions)
            return false;
        p.CheckedSession = t.Session;
    } else if (t.Session != p.CheckedSession) {
        return false;
    }
    if (VcdIsTrackPoint(t.Point)) {
        if (t.Point != p.CheckedTrack + 1)
            return false;
        p.CheckedTrack = t.Point;
    }
    return true;
}

bool OpenEntry(CcdParse& p, Cursor& line) {
    std::uint32_t n = 0;
    SkipBlanks(line);
    if (!ReadNumber(line, &n) || n != p.Disc.Entries.Count() || n >= p.TocEntries)
        return false;
    const std::size_t count = p.Disc.Entries.Count();
    if (count > 0 && !CheckOrder(p, p.Disc.Entries[count - 1].Toc))
        return false;
    return VcdAppendEntry(p.Disc, 0) != nullptr;
}

bool OpenTrack(CcdParse& p, Cursor& line) {
    std::uint32_t n = 0;
    SkipBlanks(line);
    if (!ReadNumber(line, &n) || n < 1 || n > kVcdMaxTrackNumber)
        return false;
    for (std::size_t i = 0; i < p.Disc.Entries.Count(); ++i) {
        if (p.Disc.Entries[i].Toc.Point == n) {
            p.Addressed = i;
            return true;
        }
    }
    return false;
}

bool ReadSectionLine(CcdParse& p, Cursor& line) {
    ++line.p; // '['
    SkipBlanks(line);
    const Cursor name = ReadWord(line);
    if (WordIs(name, "Disc")) {
        p.Current = Section::Disc;
        return true;
    }
    if (WordIs(name, "Entry")) {
        p.Current = Section::Entry;
        return OpenEntry(p, line);
    }
    if (WordIs(name, "Track")) {
        p.Current = Section::Track;
        return OpenTrack(p, line);
    }
    p.Current = Section::Other;
    return true;
}

// Entry values are kept as their low 8 bits.
void ApplyKey(CcdParse& p, const KeyName& key, std::uint32_t value) {
    const auto low = static_cast<std::uint8_t>(value);
    if (key.Does == Effect::TocEntries) {
        p.TocEntries = value;
        return;
    }
    if (key.Does == Effect::TrackMode) {
        p.Disc.Entries[p.Addressed].Toc.Mode =
            (value == TVX_TRACK_MODE1 || value == TVX_TRACK_MODE2) ? low : TVX_TRACK_AUDIO;
        return;
    }
    TVX_TRACK_STRUCTURE& t = p.Disc.Entries[p.Disc.Entries.Count() - 1].Toc;
    if (key.Does == Effect::Adr)
        t.AdrControl = static_cast<std::uint8_t>((t.AdrControl & 0x0F) | (low << 4));
    else if (key.Does == Effect::Control)
        t.AdrControl = static_cast<std::uint8_t>((t.AdrControl & 0xF0) | (low & 0x0F));
    else
        reinterpret_cast<std::uint8_t*>(&t)[key.Byte] = low;
}

// Read for conversion, "INDEX n" in a Track section: n must parse; "INDEX 0=p" gives the
// track its pregap, the sectors from p + 150 frames to its start. Other indexes are ignored.
bool ReadIndexLine(CcdParse& p, Cursor& line) {
    std::uint32_t index = 0;
    SkipBlanks(line);
    if (!ReadNumber(line, &index))
        return false;
    if (index != 0)
        return true;
    std::uint32_t pregapStart = 0;
    SkipBlanks(line);
    if (line.p == line.end || *line.p != '=')
        return false;
    ++line.p;
    SkipBlanks(line);
    if (!ReadNumber(line, &pregapStart))
        return false;
    VcdDiscEntry& e = p.Disc.Entries[p.Addressed];
    const std::uint64_t start = VcdEntryFrames(e.Toc, p.Reading);
    if (start < std::uint64_t{pregapStart} + kCdLbaZeroFrames)
        return false;
    e.Pregap = static_cast<std::uint32_t>(start - kCdLbaZeroFrames - pregapStart);
    return true;
}

bool ReadKeyLine(CcdParse& p, Cursor& line) {
    const Cursor word = ReadWord(line);
    if (p.Reading == VcdReading::Conversion && p.Current == Section::Track &&
        WordIs(word, "INDEX"))
        return ReadIndexLine(p, line);
    for (const KeyName& key : kKeys) {
        if (key.In != p.Current || !WordIs(word, key.Name))
            continue;
        std::uint32_t value = 0;
        SkipBlanks(line);
        if (line.p == line.end || *line.p != '=')
            return false;
        ++line.p;
        SkipBlanks(line);
        if (!ReadNumber(line, &value))
            return false;
        ApplyKey(p, key, value);
        return true;
    }
    return true;
}

bool ReadText(CcdParse& p, const char* text, std::size_t size) {
    std::size_t pos = 0;
    for (std::size_t start = pos, length = 0; NextLine(text, size, pos, length); start = pos) {
        if (length > kVcdMaxCcdLine)
            return false;
        Cursor line{text + start, text + start + length};
        SkipBlanks(line);
        const bool section = line.p < line.end && *line.p == '[';
        if (!(section ? ReadSectionLine(p, line) : ReadKeyLine(p, line)))
            return false;
    }
    const std::size_t count = p.Disc.Entries.Count();
    return count > 0 && CheckOrder(p, p.Disc.Entries[count - 1].Toc);
}

// Where each track lies in the .img file and how long it is.
struct LayoutPass {
    VcdDiscDescription& Disc;
    std::uint64_t ImageSize;
    VcdReading Reading;
    unsigned Session = 0;
    std::uint32_t LeadOut = 0;
    std::size_t Previous = kNoEntry; // previous track of the current session
};

// Ends the previous track of the session at `end`.
bool EndPrevious(LayoutPass& pass, std::uint32_t end) {
    if (pass.Previous == kNoEntry)
        return true;
    VcdDiscEntry& previous = pass.Disc.Entries[pass.Previous];
    if (previous.Frames >= end)
        return false;
    previous.Toc.Length = end - previous.Frames;
    return true;
}

bool PlaceTrack(LayoutPass& pass, std::size_t index) {
    VcdDiscEntry& e = pass.Disc.Entries[index];
    const std::uint32_t s = VcdEntryFrames(e.Toc, pass.Reading);
    // Read for conversion, the previous track ends where this one's pregap begins; mounted,
    // where this one starts.
    const std::uint32_t gap = pass.Reading == VcdReading::Conversion ? e.Pregap : 0;
    if (s == 0 || s < gap || !EndPrevious(pass, s - gap))
        return false;
    e.Frames = s;
    e.Toc.StartFrames = static_cast<std::int32_t>(s);
    const std::int64_t offset = (static_cast<std::int64_t>(s) - kCdLbaZeroFrames) *
                                static_cast<std::int64_t>(kCdRawSectorSize);
    if (offset < 0 || static_cast<std::uint64_t>(offset) >= pass.ImageSize)
        return false;
    e.Toc.FileOffset = static_cast<std::uint64_t>(offset);
    if (!VcdDescribeTrackSectors(e.Toc))
        return false;
    pass.Previous = index;
    return true;
}

bool PlaceTracks(LayoutPass& pass) {
    for (std::size_t i = 0; i < pass.Disc.Entries.Count(); ++i) {
        VcdDiscEntry& e = pass.Disc.Entries[i];
        if (e.Toc.Session != pass.Session) {
            if (pass.Session != 0 && !EndPrevious(pass, pass.LeadOut))
                return false;
            pass.LeadOut = 0;
            pass.Session = e.Toc.Session;
            pass.Previous = kNoEntry;
        }
        if (e.Toc.Point == TVX_POINT_LEAD_OUT) {
            pass.LeadOut = VcdEntryFrames(e.Toc, pass.Reading);
            e.Frames = pass.LeadOut;
        } else if (VcdIsTrackPoint(e.Toc.Point) && !PlaceTrack(pass, i)) {
            return false;
        }
    }
    return pass.Session == 0 || EndPrevious(pass, pass.LeadOut);
}

} // namespace

bool VcdCcdImagePath(const char* path, char* out) {
    const char* dot = std::strrchr(path, '.');
    const std::size_t base = dot != nullptr ? dot - path : std::strlen(path);
    if (base + sizeof(kImageExtension) - 1 > kVcdMaxNameLength)
        return false;
    std::memcpy(out, path, base);
    std::memcpy(out + base, kImageExtension, sizeof(kImageExtension));
    return true;
}

bool VcdParseCcd(const char* path, const char* text, std::size_t size, std::uint64_t imageSize,
                 VcdDiscDescription& disc, VcdReading reading) {
    char image[kVcdMaxNameLength + 1];
    if (!VcdCcdImagePath(path, image) || !VcdSetDiscNames(disc, image, path))
        return false;
    CcdParse parse{disc, reading};
    if (!ReadText(parse, text, size))
        return false;
    LayoutPass pass{disc, imageSize, reading};
    return PlaceTracks(pass) && VcdCheckTracks(disc, imageSize);
}

TVX_MOUNT_REQUEST* VcdReadCcd(const char* path) {
    char image[kVcdMaxNameLength + 1];
    _bufferPtr<std::uint8_t> text;
    std::size_t size = 0;
    if (path == nullptr || !VcdCcdImagePath(path, image) ||
        !VcdReadWholeFile(path, kVcdMaxCcdSize, text, &size))
        return nullptr;
    OrvikRAWFile* data = NewRAWFile(image, "rb");
    if (data == nullptr)
        return nullptr;
    const std::uint64_t imageSize = VcdFileSize(*data);
    FreeRAWFile(data);
    VcdDiscDescription disc;
    if (!VcdParseCcd(path, reinterpret_cast<const char*>(text.Data()), size, imageSize, disc))
        return nullptr;
    return VcdBuildLayoutRequest(disc);
}
