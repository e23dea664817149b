// The rules of a disc layout (disccore/TvxControl.h), said once for the driver that mounts
// one and for the manager that builds, stores and shows one: the check that a layout of
// either revision is sound, with the reason when it is not, and where each track's
// sectors come from.
//
// Addresses: every track's logical block address is its start in frames minus 150
// (LBA 0 is 00:02:00), whatever the first track's start; a track reaches from its pregap
// (revision 1: the sectors its pieces put before INDEX 01) to INDEX 01 + its length.
//
// Kernel-style: no heap, no exceptions; the layout is read in place, as packed records at
// any alignment.
#pragma once

#include <cstddef>
#include <cstdint>

#include "disccore/TvxControl.h"

// Limits against hostile layouts.
inline constexpr std::uint32_t kLayoutMaxFiles = 100;    // one per track, and the first
inline constexpr std::uint32_t kLayoutMaxPieces = 1024;  // about ten per track
inline constexpr std::uint32_t kLayoutMaxEntries = 1024; // tracks and special points

// Why a layout is refused. LayoutFaultText gives the message.
enum class LayoutFault : std::uint8_t {
    None,
    TooShort,
    UnknownRevision,
    EntriesOutside,
    TooManyEntries,
    NameOutside,
    SessionDown,
    TrackDown,
    NoSession,
    NoTrack,
    TrackBeforeDisc,
    LeadOutBeforeTrack,
    FilesOutside,
    NoFiles,
    TooManyFiles,
    FirstFileNotDataFile,
    UnknownFileFlags,
    PiecesOutside,
    TooManyPieces,
    PieceOfNoTrack,
    PiecesOutOfOrder,
    PieceEmpty,
    PieceInNoFile,
    PiecesDoNotEndTrack,
    PregapBeforeDisc,
    PregapOverlapsTrack,
    PieceTooLong,
};

// A short English reason, for messages such as "the layout is refused: <text>".
[[nodiscard]] const char* LayoutFaultText(LayoutFault fault);

// What a sound layout says of its disc. Frames count from 00:00:00.
struct LayoutFacts {
    std::uint32_t Revision;
    std::uint32_t LeadOutFrames;    // the last ADR-1 lead-out entry's start
    std::uint32_t FirstTrackFrames; // the first track's start
    std::uint32_t LastTrackNumber;
    std::uint32_t LastSessionNumber;
};

// Checks a layout of `length` bytes (its word 0 must not claim more): the header, the
// entry table and names inside it, sessions and track numbers never going down, at least
// one session and one track, every track at or after 00:02:00 and before the lead-out;
// in revision 1 also the data files and the track pieces by the rules of TvxControl.h,
// every track's pregap at or after LBA 0 and clear of the track before it. Fills facts
// (may be null) when the answer is LayoutFault::None.
[[nodiscard]] LayoutFault CheckDiscLayout(const std::uint8_t* layout, std::uint32_t length,
                                          LayoutFacts* facts);

// The entry table of a checked layout, and one entry's start in frames.
[[nodiscard]] const TVX_TRACK_STRUCTURE* LayoutEntries(const std::uint8_t* layout);
[[nodiscard]] std::uint32_t LayoutEntryFrames(const TVX_TRACK_STRUCTURE& entry);
// ADR 1 and POINT 1..99: the entry is a track; ADR 1 and POINT 0xA2: a lead-out.
[[nodiscard]] bool LayoutEntryIsTrack(const TVX_TRACK_STRUCTURE& entry);
[[nodiscard]] bool LayoutEntryIsLeadOut(const TVX_TRACK_STRUCTURE& entry);

// A stretch of a track's sectors, from INDEX 01 counted (negative: its pregap).
struct LayoutPiece {
    std::int32_t Start;
    std::uint32_t Count;
    std::uint32_t File;       // data file index, or TVX_PIECE_NOT_STORED
    std::uint64_t FileOffset; // of the piece's first sector
};

// Sectors of a track's pregap in a checked layout: before its INDEX 01, readable.
[[nodiscard]] std::uint32_t LayoutTrackPregap(const std::uint8_t* layout,
                                              const TVX_TRACK_STRUCTURE& track);
// The piece of a track (an entry of a checked layout) holding its sector `sector` (from
// INDEX 01; -pregap up to Length - 1). False when the track does not reach it.
[[nodiscard]] bool LayoutFindPiece(const std::uint8_t* layout, const TVX_TRACK_STRUCTURE& track,
                                   std::int32_t sector, LayoutPiece* piece);

// The data files of a checked layout: how many (1 in revision 0), one's name and flags.
[[nodiscard]] std::uint32_t LayoutFileCount(const std::uint8_t* layout);
[[nodiscard]] const char* LayoutFileName(const std::uint8_t* layout, std::uint32_t file);
[[nodiscard]] std::uint32_t LayoutFileFlags(const std::uint8_t* layout, std::uint32_t file);
