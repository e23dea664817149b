// READ CD fields assembled from the stored parts of each sector (see CdSectorAssembly.h).
#include "disccore/CdSectorAssembly.h"

#include <cstring>

#include "disccore/CdSector.h"

namespace {

// The forms of a data sector: the size of its user data and of its EDC/ECC area, and
// where its user data lies in a raw sector.
struct DataForm {
    std::uint32_t UserSize;
    std::uint32_t EdcSize;
    std::uint32_t UserOffset;
};
constexpr DataForm kMode1Form{kCdUserDataSize, 288, 16};
constexpr DataForm kForm1Form{kCdUserDataSize, 280, 24};
constexpr DataForm kForm2Form{2324, 4, 24};
constexpr std::uint32_t kSubheaderOffset = 16;
// An unstored mode 2 sector reads its user data and EDC area as one zero field.
constexpr std::uint32_t kZeroMode2UserSize = 2328;
// Fields of one sector in a reply: sync, header, subheader, user data, EDC/ECC and the
// error field.
constexpr std::uint32_t kMostParts = 6;
constexpr std::uint8_t kDataTrackBit = 0x04;

bool IsStored(std::int32_t flag) {
    return flag != TVX_PART_NOT_STORED;
}

bool IsData(const TVX_TRACK_STRUCTURE& t) {
    return (t.AdrControl & kDataTrackBit) != 0;
}

std::uint32_t ErrorFieldBytes(std::uint32_t fields) {
    const std::uint32_t bits = fields & TVX_CD_ERROR_FIELD;
    return bits == 0x02 || bits == 0x04 ? kCdErrorFieldSize : 0;
}

// Whether sectors of the track can be of the type asked at all.
bool TypeFitsTrack(const TVX_TRACK_STRUCTURE& t, std::uint32_t type) {
    if (IsData(t))
        return type != TVX_SECTOR_CDDA;
    return type == TVX_SECTOR_ANY || type == TVX_SECTOR_CDDA;
}

bool DataTypeFits(std::uint32_t type, bool mode2, bool form2) {
    if (type == TVX_SECTOR_ANY || type == TVX_SECTOR_DATA)
        return true;
    if (!mode2)
        return type == TVX_SECTOR_MODE1;
    return type == TVX_SECTOR_MODE2 ||
           type == (form2 ? TVX_SECTOR_MODE2_FORM2 : TVX_SECTOR_MODE2_FORM1);
}

// Bytes of a sector asked with `fields` on a stored track when every stored sector of it
// is exactly those bytes, else 0: audio; raw sectors stored whole and asked whole; the user
// data of a track that stores nothing else, asked alone, when the templates give the type.
std::uint32_t VerbatimBytes(const TVX_TRACK_STRUCTURE& t, std::uint32_t type,
                            std::uint32_t fields) {
    if (ErrorFieldBytes(fields) != 0)
        return 0;
    if (!IsData(t))
        return t.SectorSize == kCdRawSectorSize ? kCdRawSectorSize : 0;
    const std::uint32_t asked = fields & TVX_CD_ALL_FIELDS;
    const bool wholeStored = IsStored(t.SyncStored) && IsStored(t.HeaderStored) &&
                             IsStored(t.UserDataStored) && IsStored(t.EdcEccStored) &&
                             (t.Mode != TVX_TRACK_MODE2 || IsStored(t.SubheaderStored));
    if (wholeStored && asked == TVX_CD_ALL_FIELDS &&
        (type == TVX_SECTOR_ANY || type == TVX_SECTOR_DATA))
        return t.SectorSize == kCdRawSectorSize ? kCdRawSectorSize : 0;
    const bool userOnly = IsStored(t.UserDataStored) && !IsStored(t.SyncStored) &&
                          !IsStored(t.HeaderStored) && !IsStored(t.SubheaderStored) &&
                          !IsStored(t.EdcEccStored);
    if (!userOnly || asked != TVX_CD_USER_DATA)
        return 0;
    const bool mode2 = t.HeaderTemplate[3] == 2;
    const bool form2 = mode2 && (t.SubheaderTemplate[2] & kCdSubmodeForm2) != 0;
    // Form 2 user data carries its EDC along: not the stored bytes alone.
    if (form2 || !DataTypeFits(type, mode2, form2))
        return 0;
    return t.SectorSize == kCdUserDataSize ? kCdUserDataSize : 0;
}

// One field of a sector in the reply: from the sector's storage, from bytes at hand, or
// zeros.
enum class From { Storage, Bytes, Zeros };
struct Part {
    From Source;
    std::uint32_t Size;
    std::uint32_t Offset;      // Storage: within the stored sector
    const std::uint8_t* Bytes; // Bytes
};
struct PartList {
    Part Items[kMostParts];
    std::uint32_t Count;
    std::uint32_t Total;
};

void Add(PartList& list, From source, std::uint32_t size, std::uint32_t offset = 0,
         const std::uint8_t* bytes = nullptr) {
    list.Items[list.Count++] = Part{source, size, offset, bytes};
    list.Total += size;
}

// One call: the output, the scratch once asked for, and the stored bytes read ahead in it.
struct Call {
    const CdSectorSource& Source;
    CdSectorOutput& Out;
    std::uint32_t Type;
    std::uint32_t Fields;
    std::uint8_t* Scratch;
    std::uint32_t ScratchSize;
    bool ScratchAsked;
    const void* AheadPlace;
    std::uint32_t AheadFile;
    std::uint64_t AheadStart;
    std::uint32_t AheadBytes;
};

// A sector of a run: where its stored bytes begin, the sectors of the call left in the run
// from it on, and the frames of its address.
struct Sector {
    const CdSectorRun& Run;
    std::uint64_t Position;
    std::uint32_t Left;
    std::uint64_t Frames;
};

std::uint8_t* WorkSector(Call& c) {
    if (!c.ScratchAsked) {
        c.ScratchAsked = true;
        std::uint32_t size = 0;
        c.Scratch = c.Source.Scratch ? c.Source.Scratch(c.Source.Context, &size) : nullptr;
        c.ScratchSize = size;
        if (c.Scratch && size < kCdLeastScratch)
            c.Scratch = nullptr;
    }
    return c.Scratch;
}

std::uint8_t* AheadBuffer(Call& c) {
    return c.Scratch + kCdRawSectorSize;
}

bool AheadHolds(const Call& c, const CdSectorRun& run, std::uint64_t at, std::uint32_t n) {
    return c.AheadBytes != 0 && run.Place == c.AheadPlace && run.File == c.AheadFile &&
           at >= c.AheadStart && at - c.AheadStart <= c.AheadBytes &&
           n <= c.AheadBytes - (at - c.AheadStart);
}

// Reads the stored sectors from s on ahead into the scratch (as many as it holds, at most
// those of the call left in the run), unless that was the last read ahead already. A read
// ahead that comes short holds what was read.
void ReadAhead(Call& c, const Sector& s) {
    const std::uint32_t size = s.Run.Track->SectorSize;
    if (size == 0 || size > kCdReadAheadSectorLimit || !WorkSector(c))
        return;
    if (c.AheadBytes != 0 && c.AheadPlace == s.Run.Place && c.AheadFile == s.Run.File &&
        c.AheadStart == s.Position)
        return;
    const std::uint32_t room = (c.ScratchSize - kCdRawSectorSize) / size;
    const std::uint32_t sectors = s.Left < room ? s.Left : room;
    c.AheadPlace = s.Run.Place;
    c.AheadFile = s.Run.File;
    c.AheadStart = s.Position;
    c.AheadBytes =
        c.Source.Read(c.Source.Context, s.Run, s.Position, AheadBuffer(c), sectors * size);
}

// Exactly n bytes of the stored sector from `offset` on; anything less is a short read.
CdReadStatus ReadStored(Call& c, const Sector& s, std::uint32_t offset, std::uint32_t n,
                        void* into) {
    std::uint64_t at = 0;
    if (__builtin_add_overflow(s.Position, std::uint64_t{offset}, &at))
        return CdReadStatus::ShortRead;
    if (!AheadHolds(c, s.Run, at, n))
        ReadAhead(c, s);
    if (AheadHolds(c, s.Run, at, n)) {
        std::memcpy(into, AheadBuffer(c) + (at - c.AheadStart), n);
        return CdReadStatus::Ok;
    }
    const std::uint32_t got = c.Source.Read(c.Source.Context, s.Run, at, into, n);
    return got == n ? CdReadStatus::Ok : CdReadStatus::ShortRead;
}

// A stored data sector: its header and subheader (read or built), its form, the type check
// and where its stored parts lie, which must be inside the stored sector.
struct DataPlan {
    std::uint8_t Header[kCdHeaderSize];
    std::uint8_t Subheader[kCdSubheaderSize];
    bool Mode2;
    bool Form2;
    bool Built; // header or subheader built from the templates
    bool SyncStored, UserStored, EdcStored;
    DataForm Form;
    std::uint32_t UserOffset, EdcOffset; // in the stored sector
    bool EdcAsked;
};

// A header or subheader: read where the sector stores it (it must lie inside the stored
// sector, at *offset, which moves past it), else *built is set for the caller to build it.
CdReadStatus ReadOrBuild(Call& c, const Sector& s, std::int32_t storedFlag, std::uint32_t size,
                         std::uint32_t* offset, std::uint8_t* into, bool* built) {
    if (!IsStored(storedFlag)) {
        *built = true;
        return CdReadStatus::Ok;
    }
    if (*offset + size > s.Run.Track->SectorSize)
        return CdReadStatus::ShortRead;
    CdReadStatus rc = ReadStored(c, s, *offset, size, into);
    *offset += size;
    return rc;
}

CdReadStatus PlanData(Call& c, const Sector& s, DataPlan& p) {
    const TVX_TRACK_STRUCTURE& t = *s.Run.Track;
    p = DataPlan{};
    p.SyncStored = IsStored(t.SyncStored);
    p.UserStored = IsStored(t.UserDataStored);
    p.EdcStored = IsStored(t.EdcEccStored);
    std::uint32_t offset = p.SyncStored ? kCdSyncSize : 0;
    bool headerBuilt = false;
    if (CdReadStatus rc =
            ReadOrBuild(c, s, t.HeaderStored, kCdHeaderSize, &offset, p.Header, &headerBuilt);
        rc != CdReadStatus::Ok)
        return rc;
    if (headerBuilt) {
        CdBcdAddress(s.Frames, p.Header);
        p.Header[3] = t.HeaderTemplate[3];
    }
    p.Mode2 = p.Header[3] == 2;
    bool subheaderBuilt = false;
    if (p.Mode2) {
        if (CdReadStatus rc = ReadOrBuild(c, s, t.SubheaderStored, kCdSubheaderSize, &offset,
                                          p.Subheader, &subheaderBuilt);
            rc != CdReadStatus::Ok)
            return rc;
        if (subheaderBuilt)
            std::memcpy(p.Subheader, t.SubheaderTemplate, kCdSubheaderSize);
        p.Form2 = (p.Subheader[2] & kCdSubmodeForm2) != 0;
    }
    p.Built = headerBuilt || subheaderBuilt;
    if (!DataTypeFits(c.Type, p.Mode2, p.Form2))
        return CdReadStatus::BadSectorType;
    p.Form = !p.Mode2 ? kMode1Form : p.Form2 ? kForm2Form : kForm1Form;
    p.UserOffset = offset;
    offset += p.UserStored ? p.Form.UserSize : 0;
    p.EdcOffset = offset;
    offset += p.EdcStored ? p.Form.EdcSize : 0;
    if (offset > t.SectorSize)
        return CdReadStatus::ShortRead;
    p.EdcAsked =
        (c.Fields & TVX_CD_EDC_ECC) != 0 || (p.Form2 && (c.Fields & TVX_CD_USER_DATA) != 0);
    return CdReadStatus::Ok;
}

// The whole raw sector in the work sector: sync, header, subheader, user data, and the
// error codes computed over them.
CdReadStatus Assemble(Call& c, const Sector& s, const DataPlan& p, std::uint8_t* raw) {
    std::memset(raw, 0, kCdRawSectorSize);
    if (p.SyncStored) {
        if (CdReadStatus rc = ReadStored(c, s, 0, kCdSyncSize, raw); rc != CdReadStatus::Ok)
            return rc;
    } else {
        std::memcpy(raw, kCdSyncPattern, kCdSyncSize);
    }
    std::memcpy(raw + kSectorHeaderOffset, p.Header, kCdHeaderSize);
    if (p.Mode2)
        std::memcpy(raw + kSubheaderOffset, p.Subheader, kCdSubheaderSize);
    if (CdReadStatus rc = ReadStored(c, s, p.UserOffset, p.Form.UserSize, raw + p.Form.UserOffset);
        rc != CdReadStatus::Ok)
        return rc;
    CdFinishCodes(raw, !p.Mode2  ? CdSectorForm::Mode1
                       : p.Form2 ? CdSectorForm::Mode2Form2
                                 : CdSectorForm::Mode2Form1);
    return CdReadStatus::Ok;
}

// The fields asked of a whole raw sector at hand, in order; its error codes when asked.
void RawParts(std::uint32_t f, const std::uint8_t* raw, bool mode2, const DataForm& form,
              bool edcAsked, PartList& list) {
    if (f & TVX_CD_SYNC)
        Add(list, From::Bytes, kCdSyncSize, 0, raw);
    if (f & TVX_CD_HEADER)
        Add(list, From::Bytes, kCdHeaderSize, 0, raw + kSectorHeaderOffset);
    if ((f & TVX_CD_SUBHEADER) && mode2)
        Add(list, From::Bytes, kCdSubheaderSize, 0, raw + kSubheaderOffset);
    if (f & TVX_CD_USER_DATA)
        Add(list, From::Bytes, form.UserSize, 0, raw + form.UserOffset);
    if (edcAsked)
        Add(list, From::Bytes, form.EdcSize, 0, raw + form.UserOffset + form.UserSize);
}

// The fields of a stored data sector planned in p: copied as stored (sync, header and
// subheader as built where not stored) when the error codes asked are stored and cover
// nothing built; otherwise from the assembled sector.
CdReadStatus DataParts(Call& c, const Sector& s, DataPlan& p, PartList& list) {
    if (CdReadStatus rc = PlanData(c, s, p); rc != CdReadStatus::Ok)
        return rc;
    const bool assemble = p.EdcAsked && (p.Built || !p.EdcStored);
    if (((c.Fields & TVX_CD_USER_DATA) != 0 || assemble) && !p.UserStored)
        return CdReadStatus::PartMissing;
    const std::uint32_t f = c.Fields;
    if (!assemble) {
        if (f & TVX_CD_SYNC) {
            if (p.SyncStored)
                Add(list, From::Storage, kCdSyncSize, 0);
            else
                Add(list, From::Bytes, kCdSyncSize, 0, kCdSyncPattern);
        }
        if (f & TVX_CD_HEADER)
            Add(list, From::Bytes, kCdHeaderSize, 0, p.Header);
        if ((f & TVX_CD_SUBHEADER) && p.Mode2)
            Add(list, From::Bytes, kCdSubheaderSize, 0, p.Subheader);
        if (f & TVX_CD_USER_DATA)
            Add(list, From::Storage, p.Form.UserSize, p.UserOffset);
        if (p.EdcAsked)
            Add(list, From::Storage, p.Form.EdcSize, p.EdcOffset);
        return CdReadStatus::Ok;
    }
    std::uint8_t* raw = WorkSector(c);
    if (!raw)
        return CdReadStatus::NoMemory;
    if (CdReadStatus rc = Assemble(c, s, p, raw); rc != CdReadStatus::Ok)
        return rc;
    RawParts(f, raw, p.Mode2, p.Form, true, list);
    return CdReadStatus::Ok;
}

// A data sector of a track that is not stored there, built whole in the work sector.
CdReadStatus BuiltParts(Call& c, const Sector& s, PartList& list) {
    const TVX_TRACK_STRUCTURE& t = *s.Run.Track;
    const bool mode2 = t.Mode == TVX_TRACK_MODE2;
    const std::uint8_t* subheader =
        t.SubheaderTemplate[2] != 0 ? t.SubheaderTemplate : kCdForm1Subheader;
    const bool form2 = mode2 && (subheader[2] & kCdSubmodeForm2) != 0;
    if (!DataTypeFits(c.Type, mode2, form2))
        return CdReadStatus::BadSectorType;
    std::uint8_t* raw = WorkSector(c);
    if (!raw)
        return CdReadStatus::NoMemory;
    std::memset(raw, 0, kCdRawSectorSize);
    std::memcpy(raw, kCdSyncPattern, kCdSyncSize);
    CdBcdAddress(s.Frames, raw + kSectorHeaderOffset);
    raw[kSectorHeaderOffset + 3] = mode2 ? 2 : 1;
    if (mode2)
        std::memcpy(raw + kSubheaderOffset, subheader, kCdSubheaderSize);
    CdFinishCodes(raw, !mode2  ? CdSectorForm::Mode1
                       : form2 ? CdSectorForm::Mode2Form2
                               : CdSectorForm::Mode2Form1);
    const DataForm& form = !mode2 ? kMode1Form : form2 ? kForm2Form : kForm1Form;
    const bool edcAsked =
        (c.Fields & TVX_CD_EDC_ECC) != 0 || (form2 && (c.Fields & TVX_CD_USER_DATA) != 0);
    RawParts(c.Fields, raw, mode2, form, edcAsked, list);
    return CdReadStatus::Ok;
}

// The fields of a sector that is not stored: zeros, sized by the track's mode.
CdReadStatus ZeroParts(const Call& c, const TVX_TRACK_STRUCTURE& t, PartList& list) {
    if (!IsData(t)) {
        Add(list, From::Zeros, kCdRawSectorSize);
        return CdReadStatus::Ok;
    }
    const bool mode2 = t.Mode == TVX_TRACK_MODE2;
    const std::uint32_t f = c.Fields;
    if (mode2 ? c.Type == TVX_SECTOR_MODE1 : !DataTypeFits(c.Type, false, false))
        return CdReadStatus::BadSectorType;
    if (f & TVX_CD_SYNC)
        Add(list, From::Zeros, kCdSyncSize);
    if (f & TVX_CD_HEADER)
        Add(list, From::Zeros, kCdHeaderSize);
    if ((f & TVX_CD_SUBHEADER) && mode2)
        Add(list, From::Zeros, kCdSubheaderSize);
    if (f & TVX_CD_USER_DATA)
        Add(list, From::Zeros, mode2 ? kZeroMode2UserSize : kMode1Form.UserSize);
    if ((f & TVX_CD_EDC_ECC) && !mode2)
        Add(list, From::Zeros, kMode1Form.EdcSize);
    return CdReadStatus::Ok;
}

// Writes the fields in order; a field that does not fit (with WholeSectors: any field of
// the sector) ends the output.
CdReadStatus Emit(Call& c, const Sector& s, const PartList& list) {
    CdSectorOutput& out = c.Out;
    if (out.WholeSectors && list.Total > out.Length - out.Written) {
        out.Full = true;
        return CdReadStatus::Ok;
    }
    for (std::uint32_t i = 0; i < list.Count; i++) {
        const Part& part = list.Items[i];
        if (part.Size > out.Length - out.Written) {
            out.Full = true;
            return CdReadStatus::Ok;
        }
        std::uint8_t* at = out.Buffer + out.Written;
        switch (part.Source) {
        case From::Storage:
            if (CdReadStatus rc = ReadStored(c, s, part.Offset, part.Size, at);
                rc != CdReadStatus::Ok)
                return rc;
            break;
        case From::Bytes:
            std::memcpy(at, part.Bytes, part.Size);
            break;
        case From::Zeros:
            std::memset(at, 0, part.Size);
            break;
        }
        out.Written += part.Size;
    }
    return CdReadStatus::Ok;
}

CdReadStatus ReadOne(Call& c, const Sector& s) {
    const TVX_TRACK_STRUCTURE& t = *s.Run.Track;
    PartList list{};
    DataPlan plan;
    CdReadStatus rc = CdReadStatus::Ok;
    if (s.Run.Holding == CdSectorHolding::Zeros || (s.Run.Holding == CdSectorHolding::Built &&
                                                    !IsData(t)))
        rc = ZeroParts(c, t, list);
    else if (s.Run.Holding == CdSectorHolding::Built)
        rc = BuiltParts(c, s, list);
    else if (IsData(t))
        rc = DataParts(c, s, plan, list);
    else if (t.SectorSize < kCdRawSectorSize)
        rc = CdReadStatus::ShortRead;
    else
        Add(list, From::Storage, kCdRawSectorSize, 0);
    if (rc != CdReadStatus::Ok)
        return rc;
    if (std::uint32_t errors = ErrorFieldBytes(c.Fields))
        Add(list, From::Zeros, errors);
    return Emit(c, s, list);
}

// The sectors of a run that fit, read in one piece straight into the output.
CdReadStatus ReadVerbatim(Call& c, const CdSectorRun& run, std::uint32_t n, std::uint32_t bytes,
                          std::uint32_t* done) {
    CdSectorOutput& out = c.Out;
    const std::uint32_t fit = (out.Length - out.Written) / bytes;
    const std::uint32_t sectors = n < fit ? n : fit;
    if (sectors < n)
        out.Full = true;
    if (sectors == 0)
        return CdReadStatus::Ok;
    const std::uint32_t total = sectors * bytes;
    const std::uint32_t got =
        c.Source.Read(c.Source.Context, run, run.Position, out.Buffer + out.Written, total);
    // The sectors before a short read count as delivered.
    const std::uint32_t whole = (got < total ? got : total) / bytes;
    out.Written += whole * bytes;
    *done += whole;
    return whole == sectors ? CdReadStatus::Ok : CdReadStatus::ShortRead;
}

CdReadStatus ReadRun(Call& c, const CdSectorRun& run, std::uint32_t n, std::uint32_t* done) {
    const TVX_TRACK_STRUCTURE& t = *run.Track;
    if (run.Holding == CdSectorHolding::Stored) {
        if (std::uint32_t bytes = VerbatimBytes(t, c.Type, c.Fields))
            return ReadVerbatim(c, run, n, bytes, done);
    }
    std::uint64_t position = run.Position;
    for (std::uint32_t k = 0; k < n; k++) {
        const Sector s{run, position, n - k, run.HeaderFrames + k};
        if (CdReadStatus rc = ReadOne(c, s); rc != CdReadStatus::Ok || c.Out.Full)
            return rc;
        ++*done;
        if (run.Holding == CdSectorHolding::Stored &&
            __builtin_add_overflow(position, std::uint64_t{t.SectorSize}, &position))
            return CdReadStatus::ShortRead;
    }
    return CdReadStatus::Ok;
}

} // namespace

CdReadStatus CdReadSectors(const CdSectorSource& source, std::uint64_t first, std::uint32_t count,
                           std::uint32_t type, std::uint32_t fields, CdSectorOutput* output,
                           std::uint32_t* done) {
    *done = 0;
    Call c{source, *output, type, fields, nullptr, 0, false, nullptr, 0, 0, 0};
    std::uint64_t at = first;
    std::uint32_t remaining = count;
    while (remaining > 0) {
        CdSectorRun run{};
        if (CdReadStatus rc = source.Locate(source.Context, at, &run); rc != CdReadStatus::Ok)
            return rc;
        if (run.Track == nullptr || run.Count == 0)
            return CdReadStatus::OutOfRange;
        if (!TypeFitsTrack(*run.Track, type))
            return CdReadStatus::BadSectorType;
        const std::uint32_t n = run.Count < remaining ? run.Count : remaining;
        if (CdReadStatus rc = ReadRun(c, run, n, done); rc != CdReadStatus::Ok || output->Full)
            return rc;
        at += n;
        remaining -= n;
    }
    return CdReadStatus::Ok;
}
