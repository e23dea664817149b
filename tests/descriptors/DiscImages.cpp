#include "DiscImages.h"

#include "disccore/CdSector.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace disc_images {
namespace {

void PutBe(Bytes& b, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void SetLe(Bytes& b, std::size_t at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Append(Bytes& to, const Bytes& from) {
    to.insert(to.end(), from.begin(), from.end());
}

struct Msf {
    std::uint8_t M, S, F;
};
Msf MsfOfLba(std::int64_t lba) {
    const auto frames = static_cast<std::uint32_t>(lba + 150);
    return {static_cast<std::uint8_t>(frames / 4500), static_cast<std::uint8_t>(frames / 75 % 60),
            static_cast<std::uint8_t>(frames % 75)};
}
std::uint8_t Bcd(unsigned v) {
    return static_cast<std::uint8_t>(((v / 10) << 4) | (v % 10));
}

// A pregap as the image stores it: zero sectors of the track's stored size.
Bytes PregapSectors(const TrackSpec& t, std::uint32_t sectors) {
    return Bytes(std::size_t{sectors} * t.StoredSize, 0);
}

// NRG mode byte of a track record.
std::uint8_t NrgMode(const TrackSpec& t) {
    if (t.Audio)
        return 7;
    if (t.Mode == 2)
        return t.StoredSize == 2352 ? 6 : 2;
    return 0;
}

Bytes NrgCue(NrgGeneration g, std::uint8_t controlAdr, std::uint8_t track, std::uint8_t index,
             std::int64_t lba) {
    Bytes cue = {controlAdr, track, index, 0};
    if (g == NrgGeneration::Second) {
        PutBe(cue, static_cast<std::uint32_t>(lba), 4);
    } else {
        const Msf m = MsfOfLba(lba);
        cue.insert(cue.end(), {0, Bcd(m.M), Bcd(m.S), Bcd(m.F)});
    }
    return cue;
}

std::uint8_t ControlAdr(const TrackSpec& t) {
    return static_cast<std::uint8_t>((t.AdrControl() << 4) | (t.AdrControl() >> 4));
}

} // namespace

std::uint32_t TrackSpec::Sectors() const {
    return static_cast<std::uint32_t>(Data.size() / (Audio ? 2352 : 2048));
}

Placement Place(const DiscSpec& disc) {
    Placement p;
    std::uint32_t lba = 0;
    unsigned number = 1;
    for (std::size_t s = 0; s < disc.Sessions.size(); ++s) {
        if (s > 0)
            lba = p.LeadOuts.back() + kSessionGap;
        for (std::size_t t = 0; t < disc.Sessions[s].size(); ++t) {
            if (t > 0)
                lba += kPregap;
            const TrackSpec& spec = disc.Sessions[s][t];
            p.Tracks.push_back({static_cast<unsigned>(s + 1), number++, lba, &spec});
            lba += spec.Sectors();
        }
        p.LeadOuts.push_back(lba);
    }
    return p;
}

Bytes Pcm(std::uint32_t sectors, std::uint32_t seed) {
    Bytes b(std::size_t{sectors} * 2352);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < b.size(); ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

Bytes PatternData(std::uint32_t sectors, std::uint32_t seed) {
    Bytes b(std::size_t{sectors} * 2048);
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>((i / 2048) * 7 + (i % 2048) + seed * 13);
    return b;
}

TrackSpec DataTrack(Bytes userData, std::uint32_t storedSize, std::uint8_t mode) {
    TrackSpec t;
    t.Data = std::move(userData);
    t.StoredSize = storedSize;
    t.Mode = mode;
    return t;
}

TrackSpec AudioTrack(Bytes pcm) {
    TrackSpec t;
    t.Audio = true;
    t.Data = std::move(pcm);
    t.StoredSize = 2352;
    return t;
}

Bytes StoredSectors(const TrackSpec& t, std::uint32_t lba) {
    if (t.Audio || t.StoredSize == 2048)
        return t.Data;
    Bytes out;
    static const std::uint8_t kForm1Subheader[4] = {0, 0, 0x08, 0};
    for (std::uint32_t k = 0; k < t.Sectors(); ++k) {
        std::uint8_t sector[2352] = {};
        const std::uint8_t* user = t.Data.data() + std::size_t{k} * 2048;
        if (t.Mode == 2) {
            std::memcpy(sector + 24, user, 2048);
            CdFinishMode2Form1Sector(sector, lba + k, kForm1Subheader);
        } else {
            std::memcpy(sector + 16, user, 2048);
            CdFinishMode1Sector(sector, lba + k);
        }
        out.insert(out.end(), sector, sector + sizeof(sector));
    }
    return out;
}

NrgParts NrgLayout(const DiscSpec& disc, NrgGeneration g, std::uint32_t storedPregap) {
    const Placement placed = Place(disc);
    NrgParts parts;
    const int offsetBytes = g == NrgGeneration::Second ? 8 : 4;
    for (std::size_t s = 0; s < disc.Sessions.size(); ++s) {
        Bytes cues;
        // A length field, the catalogue number and the table type, none of them read; the
        // first and last track number.
        Bytes dao(22, 0);
        std::uint8_t first = 0, last = 0;
        const TrackSpec* lastTrack = nullptr;
        for (const PlacedTrack& t : placed.Tracks) {
            if (t.Session != s + 1)
                continue;
            if (first == 0) {
                first = static_cast<std::uint8_t>(t.Number);
                if (s == 0) // the lead-in's cue point
                    Append(cues, NrgCue(g, ControlAdr(*t.Spec), 0, 0, t.Lba - kPregap));
            }
            last = static_cast<std::uint8_t>(t.Number);
            lastTrack = t.Spec;
            Append(cues, NrgCue(g, ControlAdr(*t.Spec), Bcd(t.Number), 0,
                                static_cast<std::int64_t>(t.Lba) - kPregap));
            Append(cues, NrgCue(g, ControlAdr(*t.Spec), Bcd(t.Number), 1, t.Lba));
            const std::uint64_t index0 = parts.Data.size();
            Append(parts.Data, PregapSectors(*t.Spec, storedPregap));
            const std::uint64_t index1 = parts.Data.size();
            Append(parts.Data, StoredSectors(*t.Spec, t.Lba));
            Bytes record(12, 0); // no ISRC
            PutBe(record, t.Spec->StoredSize, 2);
            record.insert(record.end(), {NrgMode(*t.Spec), 0, 0, 0});
            PutBe(record, index0, offsetBytes);
            PutBe(record, index1, offsetBytes);
            PutBe(record, parts.Data.size(), offsetBytes);
            Append(dao, record);
        }
        Append(cues, NrgCue(g, ControlAdr(*lastTrack), 0xAA, 1, placed.LeadOuts[s]));
        dao[20] = first;
        dao[21] = last;
        Bytes sinf;
        PutBe(sinf, last - first + 1u, 4);
        const bool second = g == NrgGeneration::Second;
        parts.Chunks.push_back({second ? "CUEX" : "CUES", cues});
        parts.Chunks.push_back({second ? "DAOX" : "DAOI", dao});
        parts.Chunks.push_back({"SINF", sinf});
    }
    Bytes mtyp;
    PutBe(mtyp, 1, 4);
    parts.Chunks.push_back({"MTYP", mtyp});
    parts.Chunks.push_back({"END!", {}});
    return parts;
}

Bytes AssembleNrg(const NrgParts& parts, NrgGeneration g) {
    Bytes file = parts.Data;
    const std::uint64_t chain = file.size();
    for (const NrgChunk& c : parts.Chunks) {
        file.insert(file.end(), c.Id.begin(), c.Id.end());
        PutBe(file, c.Body.size(), 4);
        Append(file, c.Body);
    }
    if (g == NrgGeneration::Second) {
        file.insert(file.end(), {'N', 'E', 'R', '5'});
        PutBe(file, chain, 8);
    } else {
        file.insert(file.end(), {'N', 'E', 'R', 'O'});
        PutBe(file, chain, 4);
    }
    return file;
}

MdsFiles BuildMds(const DiscSpec& disc, const std::string& dataName) {
    const Placement placed = Place(disc);
    const std::size_t sessions = disc.Sessions.size();
    const std::size_t entryCount = placed.Tracks.size() + 3 * sessions;
    const std::size_t entriesAt = kMdsSessionsAt + kMdsSessionSize * sessions;
    const std::size_t extrasAt = entriesAt + kMdsEntrySize * entryCount;
    const std::size_t nameBlockAt = extrasAt + 8 * placed.Tracks.size();
    const std::size_t nameAt = nameBlockAt + 16;
    MdsFiles f;
    f.EntriesAt = entriesAt;
    f.Mds.assign(nameAt + dataName.size() + 1, 0);
    std::memcpy(f.Mds.data(), "MEDIA DESCRIPTOR", 16);
    f.Mds[16] = 1; // format version 1.3
    f.Mds[17] = 3;
    SetLe(f.Mds, 20, sessions, 2);
    SetLe(f.Mds, 80, kMdsSessionsAt, 4);
    SetLe(f.Mds, nameBlockAt, nameAt, 4);
    std::memcpy(f.Mds.data() + nameAt, dataName.c_str(), dataName.size());

    std::size_t entry = 0;
    std::size_t track = 0;
    auto putEntry = [&](std::uint8_t adrControl, std::uint8_t point, Msf p) {
        std::uint8_t* e = f.Mds.data() + entriesAt + kMdsEntrySize * entry++;
        e[2] = adrControl;
        e[4] = point;
        e[9] = p.M;
        e[10] = p.S;
        e[11] = p.F;
        return e;
    };
    for (std::size_t s = 0; s < sessions; ++s) {
        std::vector<const PlacedTrack*> tracks;
        for (const PlacedTrack& t : placed.Tracks)
            if (t.Session == s + 1)
                tracks.push_back(&t);
        const std::size_t block = kMdsSessionsAt + kMdsSessionSize * s;
        SetLe(f.Mds, block + 0, tracks.front()->Lba - kPregap, 4);
        SetLe(f.Mds, block + 4, placed.LeadOuts[s], 4);
        SetLe(f.Mds, block + 8, s + 1, 2);
        f.Mds[block + 10] = static_cast<std::uint8_t>(tracks.size() + 3);
        f.Mds[block + 11] = 3;
        SetLe(f.Mds, block + 12, tracks.front()->Number, 2);
        SetLe(f.Mds, block + 14, tracks.back()->Number, 2);
        SetLe(f.Mds, block + 20, entriesAt + kMdsEntrySize * entry, 4);
        putEntry(tracks.front()->Spec->AdrControl(), 0xA0,
                 {static_cast<std::uint8_t>(tracks.front()->Number), 0, 0});
        putEntry(tracks.back()->Spec->AdrControl(), 0xA1,
                 {static_cast<std::uint8_t>(tracks.back()->Number), 0, 0});
        putEntry(tracks.back()->Spec->AdrControl(), 0xA2, MsfOfLba(placed.LeadOuts[s]));
        for (const PlacedTrack* t : tracks) {
            std::uint8_t* e = putEntry(t->Spec->AdrControl(), static_cast<std::uint8_t>(t->Number),
                                       MsfOfLba(t->Lba));
            e[0] = t->Spec->Audio ? 0xA9 : (t->Spec->Mode == 2 ? 0xAB : 0xAA);
            const std::size_t extra = extrasAt + 8 * track++;
            const std::size_t at = static_cast<std::size_t>(e - f.Mds.data());
            SetLe(f.Mds, at + 12, extra, 4);
            SetLe(f.Mds, at + 16, t->Spec->StoredSize, 2);
            SetLe(f.Mds, at + 36, t->Lba, 4);
            SetLe(f.Mds, at + 40, f.Mdf.size(), 8);
            SetLe(f.Mds, at + 48, 1, 4);
            SetLe(f.Mds, at + 52, nameBlockAt, 4);
            SetLe(f.Mds, extra, t->Number == 1 ? kPregap : 0, 4);
            SetLe(f.Mds, extra + 4, t->Spec->Sectors(), 4);
            Append(f.Mdf, StoredSectors(*t->Spec, t->Lba));
        }
    }
    return f;
}

CcdFiles BuildCcd(const DiscSpec& disc, const std::string& lineEnd) {
    if (disc.Sessions.size() != 1)
        throw std::invalid_argument("BuildCcd writes one-session discs");
    const Placement placed = Place(disc);
    const PlacedTrack& first = placed.Tracks.front();
    const PlacedTrack& last = placed.Tracks.back();
    CcdFiles f;
    std::string& t = f.Ccd;
    auto line = [&](const std::string& text) { t += text + lineEnd; };
    auto entry = [&](int n, unsigned point, unsigned control, Msf p) {
        char text[64];
        line("[Entry " + std::to_string(n) + "]");
        line("Session=1");
        std::snprintf(text, sizeof(text), "Point=0x%02x", point);
        line(text);
        line("ADR=0x01");
        std::snprintf(text, sizeof(text), "Control=0x%02x", control);
        line(text);
        line("TrackNo=0");
        line("AMin=0");
        line("ASec=0");
        line("AFrame=0");
        line("ALBA=-150");
        line("Zero=0");
        line("PMin=" + std::to_string(p.M));
        line("PSec=" + std::to_string(p.S));
        line("PFrame=" + std::to_string(p.F));
        line("PLBA=" + std::to_string(p.M * 4500 + p.S * 75 + p.F - 150));
    };
    line("[CloneCD]");
    line("Version=3");
    line("[Disc]");
    line("TocEntries=" + std::to_string(placed.Tracks.size() + 3));
    line("Sessions=1");
    line("DataTracksScrambled=0");
    line("CDTextLength=0");
    line("[Session 1]");
    line("PreGapMode=" + std::string(first.Spec->Audio ? "0" : "1"));
    line("PreGapSubC=0");
    int n = 0;
    entry(n++, 0xA0, first.Spec->AdrControl() & 0x0F,
          {static_cast<std::uint8_t>(first.Number), 0, 0});
    entry(n++, 0xA1, last.Spec->AdrControl() & 0x0F,
          {static_cast<std::uint8_t>(last.Number), 0, 0});
    entry(n++, 0xA2, last.Spec->AdrControl() & 0x0F, MsfOfLba(placed.LeadOuts[0]));
    for (const PlacedTrack& p : placed.Tracks)
        entry(n++, p.Number, p.Spec->AdrControl() & 0x0F, MsfOfLba(p.Lba));
    for (const PlacedTrack& p : placed.Tracks) {
        line("[TRACK " + std::to_string(p.Number) + "]");
        line("MODE=" + std::to_string(p.Spec->Audio ? 0 : p.Spec->Mode));
        if (p.Number > 1)
            line("INDEX 0=" + std::to_string(p.Lba - kPregap));
        line("INDEX 1=" + std::to_string(p.Lba));
    }
    f.Img.assign(std::size_t{placed.LeadOuts[0]} * 2352, 0);
    for (const PlacedTrack& p : placed.Tracks) {
        TrackSpec raw = *p.Spec;
        raw.StoredSize = 2352;
        const Bytes sectors = StoredSectors(raw, p.Lba);
        std::memcpy(f.Img.data() + std::size_t{p.Lba} * 2352, sectors.data(), sectors.size());
    }
    f.Sub.assign(std::size_t{placed.LeadOuts[0]} * 96, 0);
    for (std::size_t i = 0; i < f.Sub.size(); i += 96)
        f.Sub[i] = 0xFF; // the P channel of every sector set: not read by a mount
    return f;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

void WriteText(const std::string& path, const std::string& text) {
    WriteFile(path, Bytes(text.begin(), text.end()));
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

bool MakeIso(const std::string& folder, const std::string& isoPath) {
    const std::string tree = folder + "/iso-tree";
    return Run("mkdir -p '" + tree + "/docs' && head -c 250000 /dev/urandom > '" + tree +
               "/big.bin' && echo descriptor test > '" + tree + "/docs/readme.txt' && " +
               "xorriso -as mkisofs -quiet -V DESCRIPTORS -o '" + isoPath + "' '" + tree +
               "' >/dev/null 2>&1");
}

} // namespace disc_images
