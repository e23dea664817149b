// The CUE sheet grammar (see CueSheet.h).
#include "CueSheet.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

#include "SectorImage.h"
#include "TextScan.h"
#include "disccore/CdAddress.h"

namespace {

// Keywords, track types and numbers are short; a longer word is none of them.
constexpr std::size_t kWordSize = 64;

// The state of one parse, handed to each keyword handler. Line counts from 1 while lines are read
// and goes back to 0 for problems of the sheet as a whole.
struct TParser {
    const char* SheetPath;
    CueDialect Dialect;
    CueSheet* Sheet;
    std::uint32_t Line;
    std::uint32_t Session; // the current session; 0 before the first
    bool HaveFile;
};

// Records the problem with the current line and the last accepted track, and returns false so that
// a handler can end with "return Fail(...)". A refused TRACK line is not stored yet, so the number
// noted is that of the track before it, or 0 if there is none.
bool Fail(TParser& p, CueProblem problem) {
    const CueSheet& s = *p.Sheet;
    p.Sheet->Error = {problem, p.Line, s.TrackCount == 0 ? 0 : s.Tracks[s.TrackCount - 1].Number};
    return false;
}

// Keywords, types and flags are compared without regard to case.
bool SameWord(const char* a, const char* b) {
    return strcasecmp(a, b) == 0;
}

// The track that INDEX, gap and FLAGS lines apply to, or null before the first TRACK line.
CueTrack* LastTrack(TParser& p) {
    CueSheet& s = *p.Sheet;
    return s.TrackCount == 0 ? nullptr : &s.Tracks[s.TrackCount - 1];
}

// A non-empty run of digits at pos, as a number.
bool ReadNumber(const char* line, std::size_t& pos, std::uint32_t& value) {
    char word[kWordSize];
    // Works on a copy of pos, so the caller's position moves only when a number was read.
    std::size_t at = pos;
    std::int32_t number = 0;
    if (!ReadWord(line, word, sizeof(word), at) || word[0] == 0 || !ParseDecimal(word, number) ||
        number < 0)
        return false;
    pos = at;
    value = static_cast<std::uint32_t>(number);
    return true;
}

// Steps over c and the blanks around it. On failure pos may already have passed the leading
// blanks.
bool Expect(const char* line, std::size_t& pos, char c) {
    SkipSpaces(line, pos);
    if (line[pos] != c)
        return false;
    ++pos;
    SkipSpaces(line, pos);
    return true;
}

// mm:ss:ff, spaces and tabs allowed around the parts and after the time, nothing else.
bool ReadTime(const char* line, std::size_t& pos, std::uint32_t& frames) {
    std::uint32_t minutes = 0, seconds = 0, frame = 0;
    SkipSpaces(line, pos);
    if (!ReadNumber(line, pos, minutes) || !Expect(line, pos, ':') ||
        !ReadNumber(line, pos, seconds) || !Expect(line, pos, ':') || !ReadNumber(line, pos, frame))
        return false;
    SkipSpaces(line, pos);
    // Anything left on the line refuses the time. The limit on seconds also keeps the 32-bit
    // product below from overflowing.
    if (line[pos] != 0 || seconds >= 60 || frame >= kCdFramesPerSecond)
        return false;
    // Minutes have no limit of their own yet, so the sum is made in 64 bits and checked before it
    // is narrowed. 02:10:05 gives 2 × 4500 + 10 × 75 + 5 = 9755 frames.
    const std::uint64_t total =
        std::uint64_t{minutes} * kCdFramesPerMinute + seconds * kCdFramesPerSecond + frame;
    if (total > kCueMaxFrames)
        return false;
    frames = static_cast<std::uint32_t>(total);
    return true;
}

// Two kinds of failure are kept apart because HandleFile reports them as different problems.
enum class TNameRead { Read, NoQuotes, TooLong };

// A name in single or double quotes, taken as it stands: a backslash is a folder
// separator in file names, not an escape. A quote that is not closed is no name.
TNameRead ReadFileName(const char* line, std::size_t& pos, char* out, std::size_t outSize) {
    // The name ends at the same kind of quote that opened it, so the other kind may stand inside,
    // as in "it's.bin". pos moves only when the name was read.
    const char quote = line[pos];
    if (quote != '"' && quote != '\'')
        return TNameRead::NoQuotes;
    std::size_t length = 0;
    for (std::size_t at = pos + 1; line[at] != 0; ++at) {
        if (line[at] == quote) {
            out[length] = 0;
            pos = at + 1;
            return TNameRead::Read;
        }
        // Keeps one byte for the closing NUL: an outSize of 8 takes seven characters and refuses
        // the eighth. A name that is both too long and unclosed is therefore reported as too long.
        if (length + 1 >= outSize)
            return TNameRead::TooLong;
        out[length++] = line[at];
    }
    return TNameRead::NoQuotes;
}

// The data file's full path: '\' becomes '/'; a name that does not start with '/' lies in
// the sheet's folder.
bool ResolveDataPath(const char* sheetPath, char* name, char* out, std::size_t outSize) {
    // Changes name in place, and before the test for a leading '/', so that "\disc.bin" counts as
    // a full path too.
    for (char* c = name; *c != 0; ++c) {
        if (*c == '\\')
            *c = '/';
    }
    std::size_t folder = 0;
    if (name[0] != '/') {
        const char* slash = std::strrchr(sheetPath, '/');
        // The length of the folder part with its slash: 7 for "/discs/a.cue". A sheet path without
        // a slash gives 0, and the name is then taken as it stands.
        folder = slash == nullptr ? 0 : static_cast<std::size_t>(slash - sheetPath) + 1;
    }
    const std::size_t nameLength = std::strlen(name);
    // The + 1 is the closing NUL, which the second copy below takes along with the name.
    if (folder + nameLength + 1 > outSize)
        return false;
    std::memcpy(out, sheetPath, folder);
    std::memcpy(out + folder, name, nameLength + 1);
    return true;
}

// ---------------------------------------------------------------------------
// One handler per keyword; pos is just after the keyword.

bool HandleFile(TParser& p, const char* line, std::size_t pos) {
    // Reads the quoted name and resolves it against the sheet's folder. Whatever follows the
    // closing quote, such as BINARY, is not looked at. Before the first TRACK a later FILE line
    // replaces an earlier one; after it, only the same resolved path is accepted.
    char name[kCuePathSize];
    char path[kCuePathSize];
    SkipSpaces(line, pos);
    switch (ReadFileName(line, pos, name, sizeof(name))) {
    case TNameRead::Read:
        break;
    case TNameRead::NoQuotes:
        return Fail(p, CueProblem::FileName);
    case TNameRead::TooLong:
        return Fail(p, CueProblem::PathTooLong);
    }
    if (!ResolveDataPath(p.SheetPath, name, path, sizeof(path)))
        return Fail(p, CueProblem::PathTooLong);
    // Tracks read so far lie in the file named before: a sheet describes one data file.
    if (p.Sheet->TrackCount != 0 && std::strcmp(path, p.Sheet->DataPath) != 0)
        return Fail(p, CueProblem::SecondFile);
    std::memcpy(p.Sheet->DataPath, path, sizeof(path));
    p.HaveFile = true;
    return true;
}

bool HandleSession(TParser& p, const char* line, std::size_t pos) {
    std::uint32_t n = 0;
    SkipSpaces(line, pos);
    // Session is 0 at the start, so the first number must be 1. A TRACK line without a session
    // before it sets 1, after which only SESSION 2 is accepted.
    if (!ReadNumber(line, pos, n) || n != p.Session + 1)
        return Fail(p, CueProblem::SessionNumber);
    p.Session = n;
    return true;
}

struct TTrackTypeName {
    const char* Name;
    CueTrackType Type;
};
constexpr TTrackTypeName kTrackTypes[] = {
    {"AUDIO", CueTrackType::Audio},
    {"MODE0", CueTrackType::Mode0},
    {"MODE1", CueTrackType::Mode1},
    {"MODE2", CueTrackType::Mode2},
};

// The size after a mode: '/' and a number, spaces and tabs allowed around the '/'.
bool ReadSectorSize(const char* line, std::size_t& pos, std::uint32_t& size) {
    return Expect(line, pos, '/') && ReadNumber(line, pos, size);
}

// Checks the whole line before it adds a track, so a refused line leaves the tracks read so far as
// they were.
bool HandleTrack(TParser& p, const char* line, std::size_t pos) {
    CueSheet& s = *p.Sheet;
    // Each track is checked for its INDEX 01 when the next one starts; CueParseText checks the
    // last one.
    if (const CueTrack* previous = LastTrack(p); previous != nullptr && !previous->HasIndex1)
        return Fail(p, CueProblem::MissingIndex1);
    std::uint32_t n = 0;
    SkipSpaces(line, pos);
    if (!ReadNumber(line, pos, n) || n != s.TrackCount + 1)
        return Fail(p, CueProblem::TrackNumber);
    // As n is always TrackCount + 1 here, this also limits how many entries of Tracks are used.
    if (n > kCueMaxTracks)
        return Fail(p, CueProblem::TooManyTracks);
    // A sheet without SESSION lines describes a single session.
    if (p.Session == 0)
        p.Session = 1;
    char word[kWordSize];
    SkipSpaces(line, pos);
    const TTrackTypeName* type = nullptr;
    if (ReadWord(line, word, sizeof(word), pos)) {
        for (const TTrackTypeName& t : kTrackTypes) {
            if (SameWord(word, t.Name))
                type = &t;
        }
    }
    // Reached for an unknown type, a missing one and a word too long for the buffer alike.
    if (type == nullptr)
        return Fail(p, CueProblem::TrackType);
    // The size kept for tracks whose line is not read for one.
    std::uint32_t size = kCdRawSectorSize;
    // AUDIO takes no size and ignores the rest of the line; so does MODE0 when mounting.
    const bool sized = type->Type == CueTrackType::Mode1 || type->Type == CueTrackType::Mode2 ||
                       (type->Type == CueTrackType::Mode0 && p.Dialect == CueDialect::Image);
    if (sized && !ReadSectorSize(line, pos, size))
        return Fail(p, CueProblem::SectorSize);
    // The size is parsed in both dialects, but only the image dialect insists on raw sectors;
    // mounting keeps the size as given, such as 2048.
    if (sized && p.Dialect == CueDialect::Image && size != kCdRawSectorSize)
        return Fail(p, CueProblem::SectorSizeNot2352);
    CueTrack& t = s.Tracks[s.TrackCount++];
    t = CueTrack{};
    t.Number = n;
    t.Session = p.Session;
    t.Type = type->Type;
    t.SectorSize = size;
    // Below every valid index number, so that INDEX 00 is accepted as a rise and HandleIndex can
    // tell a track's first INDEX line.
    t.LastIndexNumber = -1;
    return true;
}

// Stores one index point and keeps numbers and times in order. Numbers must rise but may skip, so
// 01 followed by 03 is accepted.
bool HandleIndex(TParser& p, const char* line, std::size_t pos) {
    CueTrack* t = LastTrack(p);
    if (t == nullptr)
        return Fail(p, CueProblem::NoTrackYet);
    std::uint32_t n = 0;
    std::uint32_t frames = 0;
    SkipSpaces(line, pos);
    if (!ReadNumber(line, pos, n) || n > kCueMaxIndex)
        return Fail(p, CueProblem::IndexNumber);
    if (!ReadTime(line, pos, frames))
        return Fail(p, CueProblem::Time);
    // A track that starts with INDEX 02 passes here, but 01 can no longer follow, so it ends as
    // MissingIndex1.
    if (static_cast<std::int32_t>(n) <= t->LastIndexNumber)
        return Fail(p, CueProblem::IndexOrder);
    // True for the first INDEX line of a track, whose time is compared with the last index of the
    // track before. That comparison uses t[-1], which exists only when TrackCount is above 1.
    const bool first = t->LastIndexNumber < 0;
    // Two indexes of one track may share a time; a new track must start strictly later than the
    // last index before it.
    if (!first && frames < t->LastIndexFrames)
        return Fail(p, CueProblem::IndexOrder);
    // A track starts after everything of the track before it.
    if (first && p.Sheet->TrackCount > 1 && frames <= t[-1].LastIndexFrames)
        return Fail(p, CueProblem::IndexOrder);
    // FirstIndex is where the track begins, at INDEX 00 if there is one. Index1 is kept apart:
    // with 00 at 1000 and 01 at 1150, FirstIndex is 1000 and Index1 is 1150.
    if (first)
        t->FirstIndex = frames;
    if (n == 1) {
        t->Index1 = frames;
        t->HasIndex1 = true;
    }
    // Both values are the lower bounds for the next INDEX line, in this track or at the start of
    // the next.
    t->LastIndexNumber = static_cast<std::int32_t>(n);
    t->LastIndexFrames = frames;
    return true;
}

// Shared by PREGAP and POSTGAP; pregap chooses the field. A malformed time is refused in both
// dialects, even where the value is not stored.
bool HandleGap(TParser& p, const char* line, std::size_t pos, bool pregap) {
    CueTrack* t = LastTrack(p);
    if (t == nullptr)
        return Fail(p, CueProblem::NoTrackYet);
    std::uint32_t frames = 0;
    if (!ReadTime(line, pos, frames))
        return Fail(p, CueProblem::Time);
    // The layout has no place for gaps: mounting checks their form only.
    if (p.Dialect == CueDialect::Image)
        (pregap ? t->Pregap : t->Postgap) = frames;
    return true;
}

bool HandlePregap(TParser& p, const char* line, std::size_t pos) {
    return HandleGap(p, line, pos, true);
}

bool HandlePostgap(TParser& p, const char* line, std::size_t pos) {
    return HandleGap(p, line, pos, false);
}

struct TFlagName {
    const char* Name;
    std::uint32_t Bit;
};
constexpr TFlagName kFlags[] = {
    {"DCP", kCueFlagDcp},
    {"PRE", kCueFlagPre},
    {"4CH", kCueFlag4ch},
};

bool HandleFlags(TParser& p, const char* line, std::size_t pos) {
    CueTrack* t = LastTrack(p);
    if (t == nullptr)
        return Fail(p, CueProblem::NoTrackYet);
    // In the image dialect a later FLAGS line replaces the earlier one; when mounting, the flags
    // of several lines add up.
    if (p.Dialect == CueDialect::Image)
        t->Control = 0;
    // Every way through the loop must move pos forward or reach the end of the line. Words that
    // are no known flag are passed over without an error.
    while (line[pos] != 0) {
        char word[kWordSize];
        SkipSpaces(line, pos);
        if (!ReadWord(line, word, sizeof(word), pos)) {
            // A word too long to be a flag: pass it.
            while (line[pos] != 0 && line[pos] != ' ' && line[pos] != '\t')
                ++pos;
            continue;
        }
        if (word[0] == 0) {
            // An empty word leaves pos where it is, so without this step the loop would stay on
            // the same character for ever.
            if (line[pos] != 0)
                ++pos; // a character that is no part of a word
            continue;
        }
        // Bits are combined, so the order of the flags and repeated ones make no difference.
        for (const TFlagName& f : kFlags) {
            if (SameWord(word, f.Name))
                t->Control |= f.Bit;
        }
    }
    return true;
}

using TKeywordHandler = bool (*)(TParser& p, const char* line, std::size_t pos);

// One row of the keyword table that Dispatch searches.
struct TKeyword {
    const char* Name;
    TKeywordHandler Handler;
    // Whether "REM <keyword>" counts as the keyword (the image dialect's REM SESSION).
    bool AfterRem;
};

// Declared ahead because the table names HandleRem, which calls Dispatch, which in turn reads the
// table.
bool HandleRem(TParser& p, const char* line, std::size_t pos);

// FILE and REM are not recognised after REM: "REM FILE ..." remains a remark, and "REM REM ..."
// cannot nest, so Dispatch calls itself through HandleRem at most once per line.
constexpr TKeyword kKeywords[] = {
    {"FILE", HandleFile, false},      {"REM", HandleRem, false},
    {"SESSION", HandleSession, true}, {"TRACK", HandleTrack, true},
    {"INDEX", HandleIndex, true},     {"PREGAP", HandlePregap, true},
    {"POSTGAP", HandlePostgap, true}, {"FLAGS", HandleFlags, true},
};

// Runs the handler of the keyword at pos; any other word (or none) leaves the line alone.
bool Dispatch(TParser& p, const char* line, std::size_t pos, bool afterRem) {
    char word[kWordSize];
    SkipSpaces(line, pos);
    // Empty lines and overlong words are accepted without effect, as are keywords missing from the
    // table, such as TITLE or PERFORMER.
    if (!ReadWord(line, word, sizeof(word), pos) || word[0] == 0)
        return true;
    for (const TKeyword& k : kKeywords) {
        if (SameWord(word, k.Name) && (!afterRem || k.AfterRem))
            return k.Handler(p, line, pos);
    }
    return true;
}

// When mounting, the whole line is a remark. In the image dialect the next word is tried as a
// keyword, so "REM SESSION 02" acts like "SESSION 02", and its errors refuse the sheet just the
// same.
bool HandleRem(TParser& p, const char* line, std::size_t pos) {
    if (p.Dialect == CueDialect::Mount)
        return true;
    return Dispatch(p, line, pos, true);
}

// Text: no NUL and no control bytes but tab, line feed and carriage return.
bool IsText(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        // The cast matters where char is signed: bytes from 0x80 up would turn negative, fall
        // below 0x20 and refuse names with UTF-8 or other non-ASCII letters.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return false;
    }
    return true;
}

// Plain wording for each problem; CueDescribeError adds the line and the track. The switch has no
// default, and a value outside the list gets the text after it.
const char* ProblemText(CueProblem problem) {
    switch (problem) {
    case CueProblem::None:
        return "no problem";
    case CueProblem::Unreadable:
        return "the sheet is not a regular file that can be read";
    case CueProblem::TooLarge:
        return "larger than 1 MiB, which no CUE sheet is";
    case CueProblem::NotText:
        return "not a text file";
    case CueProblem::NoMemory:
        return "not enough memory to read the sheet";
    case CueProblem::LineTooLong:
        return "a line is longer than 4096 characters";
    case CueProblem::FileName:
        return "FILE needs a file name in quotes (a quote is missing)";
    case CueProblem::PathTooLong:
        return "the data file's path is longer than 1023 bytes";
    case CueProblem::SecondFile:
        return "a second data file; a sheet may name only one FILE";
    case CueProblem::NoTrackYet:
        return "INDEX, PREGAP, POSTGAP and FLAGS belong after a TRACK line";
    case CueProblem::SessionNumber:
        return "SESSION numbers must count up by one from 1";
    case CueProblem::TrackNumber:
        return "TRACK numbers must count up by one from 1";
    case CueProblem::TooManyTracks:
        return "more than 99 tracks";
    case CueProblem::TrackType:
        return "the track type must be AUDIO, MODE0, MODE1 or MODE2";
    case CueProblem::SectorSize:
        return "a MODE track needs '/' and its sector size, as in MODE1/2352";
    case CueProblem::SectorSizeNot2352:
        return "the image reader takes only 2352-byte sectors (MODEn/2352)";
    case CueProblem::IndexNumber:
        return "INDEX needs an index number from 0 to 99";
    case CueProblem::IndexOrder:
        return "INDEX numbers and times must rise, and a track must start after the one "
               "before it";
    case CueProblem::Time:
        return "a time must be mm:ss:ff with seconds below 60 and frames below 75";
    case CueProblem::MissingIndex1:
        return "a track has no INDEX 01";
    case CueProblem::NoFile:
        return "no FILE line";
    case CueProblem::NoTracks:
        return "no TRACK line";
    case CueProblem::DataFile:
        return "the data file is missing, not a regular file, or cannot be read";
    case CueProblem::DataIsSheet:
        return "the data file is the sheet itself";
    case CueProblem::DataTooShort:
        return "a track starts at or beyond the end of the data file";
    case CueProblem::TrackTooShort:
        return "the last track holds no whole sector of the data file";
    case CueProblem::SectorSizeMode:
        return "a track's mode cannot be stored in sectors of its size";
    case CueProblem::AddressTooLarge:
        return "an address lies beyond 255:59:74";
    }
    return "refused";
}

} // namespace

// Feeds the text line by line to Dispatch and stops at the first problem, which is then in
// sheet.Error. After a failure the sheet still holds what was read up to that point, so only a
// true result makes it usable.
bool CueParseText(const char* text, std::size_t length, const char* sheetPath, CueDialect dialect,
                  CueSheet& sheet) {
    std::memset(&sheet, 0, sizeof(sheet));
    // Without a sheet path, relative data names are kept without a folder.
    TParser p{sheetPath == nullptr ? "" : sheetPath, dialect, &sheet, 0, 0, false};
    if (text == nullptr || !IsText(text, length))
        return Fail(p, CueProblem::NotText);
    std::size_t pos = 0;
    // Skips the UTF-8 byte order mark, which would otherwise stick to the first keyword and hide
    // it.
    if (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0)
        pos = 3;
    char line[kCueMaxLineLength + 1];
    std::size_t lineLength = 0;
    // NextLine moves pos on to the following line, so start keeps where the current one begins for
    // the copy below.
    for (std::size_t start = pos; NextLine(text, length, pos, lineLength); start = pos) {
        ++p.Line;
        // Must come before the copy: line has room for exactly kCueMaxLineLength characters and
        // the NUL.
        if (lineLength > kCueMaxLineLength)
            return Fail(p, CueProblem::LineTooLong);
        std::memcpy(line, text + start, lineLength);
        line[lineLength] = 0;
        if (!Dispatch(p, line, 0, false))
            return false;
    }
    // The remaining checks concern the whole sheet, so their messages carry no line number.
    p.Line = 0;
    if (!p.HaveFile)
        return Fail(p, CueProblem::NoFile);
    if (sheet.TrackCount == 0)
        return Fail(p, CueProblem::NoTracks);
    // Completes the check in HandleTrack, which sees a track only when another follows it.
    if (!sheet.Tracks[sheet.TrackCount - 1].HasIndex1)
        return Fail(p, CueProblem::MissingIndex1);
    return true;
}

// Loads the sheet into memory and parses it. The reader and the buffer are released here on every
// path, so the caller owns nothing but the sheet.
bool CueReadSheet(const char* path, CueDialect dialect, CueSheet& sheet) {
    std::memset(&sheet, 0, sizeof(sheet));
    // Set in advance, so the early returns below and a failed read report Unreadable without
    // setting it again.
    sheet.Error.Problem = CueProblem::Unreadable;
    // Tested before opening, since opening something like a FIFO could block.
    if (!RawIsRegularFile(path))
        return false;
    OrvikRAWFile* raw = NewRAWFile(path, "rb");
    if (raw == nullptr)
        return false;
    const std::uint64_t size = RawFileSize(raw);
    // The limit bounds the allocation and also lets the size fit the 32-bit length used below.
    if (size > kCueMaxSheetBytes) {
        FreeRAWFile(raw);
        sheet.Error.Problem = CueProblem::TooLarge;
        return false;
    }
    auto* text = new (std::nothrow) char[size + 1];
    if (text == nullptr) {
        FreeRAWFile(raw);
        sheet.Error.Problem = CueProblem::NoMemory;
        return false;
    }
    const auto length = static_cast<std::uint32_t>(size);
    // Reads in items of one byte, so the result compares directly with length; a short read counts
    // as a failure.
    const bool read = raw->Seek(0, kSeekStart) == 0 && raw->Read(text, 1, length) == length;
    FreeRAWFile(raw);
    // CueParseText clears the sheet, Error included. It runs only after a complete read, so a
    // failed one keeps Unreadable.
    const bool parsed = read && CueParseText(text, length, path, dialect, sheet);
    delete[] text;
    return parsed;
}

OrvikRAWFile* CueOpenDataFile(const char* sheetPath, CueSheet& sheet) {
    // Assumes failure until the file is open, and replaces any error left by the parse.
    sheet.Error = {CueProblem::DataFile, 0, 0};
    if (!RawIsRegularFile(sheet.DataPath))
        return nullptr;
    // Catches a sheet whose FILE line leads back to itself, such as disc.cue naming "disc.cue",
    // which would otherwise be read as sector data.
    if (RawSameFile(sheetPath, sheet.DataPath)) {
        sheet.Error.Problem = CueProblem::DataIsSheet;
        return nullptr;
    }
    OrvikRAWFile* raw = NewRAWFile(sheet.DataPath, "rb");
    if (raw != nullptr)
        sheet.Error.Problem = CueProblem::None;
    return raw;
}

void CueDescribeError(const CueError& error, char* out, std::size_t outSize) {
    // With no room for even the closing NUL, nothing is written.
    if (out == nullptr || outSize == 0)
        return;
    const char* text = ProblemText(error.Problem);
    // Only for these problems does the message name a track. For others Error.Track is merely the
    // last one accepted, and showing it could point to the wrong place.
    const bool aboutTrack =
        error.Problem == CueProblem::MissingIndex1 || error.Problem == CueProblem::DataTooShort ||
        error.Problem == CueProblem::TrackTooShort || error.Problem == CueProblem::SectorSizeMode ||
        error.Problem == CueProblem::AddressTooLarge;
    char track[32] = "";
    if (aboutTrack && error.Track != 0)
        std::snprintf(track, sizeof(track), " (track %02u)", error.Track);
    if (error.Line != 0)
        std::snprintf(out, outSize, "line %u: %s%s", error.Line, text, track);
    else
        std::snprintf(out, outSize, "%s%s", text, track);
}
