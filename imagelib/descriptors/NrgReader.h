// NRG images: one file holding the disc's sectors, then a chain of chunks that describes
// them, found through a footer at the file's end. All numbers are big-endian.
//
// Second generation: the file ends in "NER5" and the 64-bit offset of the first chunk;
// "CUEX" chunks list a session's cue points with LBA addresses, "DAOX" chunks its tracks
// with 64-bit file offsets (42-byte records). First generation: the file ends in "NERO"
// and a 32-bit offset; "CUES" chunks carry BCD minute-second-frame addresses and "DAOI"
// chunks 32-bit offsets (30-byte records). Each generation skips the other's chunks and
// every other identifier; "END!" (or a chain that runs into the footer) ends the chain.
//
// The NRG file is both the data file and the descriptor of the disc it describes.
#pragma once

#include "descriptors/DiscDescription.h"

class OrvikRAWFile;

// Reads the chunks of an open NRG file of fileSize bytes into disc (whose names become
// path). False, with disc left partly filled, for anything the disc cannot be built from.
// Read for conversion, an index 0 cue point of a track followed by the track's index 1
// point gives the track's pregap (a start before the index 0 point fails).
[[nodiscard]] bool VcdParseNrg(const char* path, OrvikRAWFile& file, std::uint64_t fileSize,
                               VcdDiscDescription& disc, VcdReading reading = VcdReading::Mount);

// The layout-form mount request of an NRG file, or none.
[[nodiscard]] TVX_MOUNT_REQUEST* VcdReadNrg(const char* path);
