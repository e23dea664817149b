// Reader kind 2, the layout reader: serves a mount made in the layout form. The manager
// hands over a _TVX_DISC_LAYOUT naming a data file and carrying the full table of
// contents; each track entry says where its sectors lie in the data file and which parts
// of a raw sector the file stores. The reader presents the disc as described (several
// tracks and sessions, audio and data) and builds the parts of a raw sector that are not
// stored (sync, header, subheader, EDC and ECC) per sector. Its slots answer from the
// layout's disc description (DiscDescription.h), where the addressing is described.
#pragma once

#include "readers/DiscDescription.h"

typedef struct _TVX_LAYOUT_READER {
    TVX_IMAGE_READER Common;
    // Private copy of the layout with the start fields filled in; null while closed. Its
    // presence is what IsOpen answers.
    TVX_DISC_LAYOUT* Layout;
    LONG LeadOutFrames; // start of the lead-out (ADR 1, POINT 0xA2)
    ULONG LastTrackNumber;
    ULONG LastSessionNumber; // session of the last entry
    // A revision-1 layout's data files after the first (which is the file base's File):
    // MoreFileCount handles from the pool, opened with the data file; null otherwise.
    PTVX_KFILE* MoreFiles;
    ULONG MoreFileCount;
} TVX_LAYOUT_READER, *PTVX_LAYOUT_READER;

TVX_READER_INIT LayoutReaderInit;
TVX_READER_OPEN_LAYOUT LayoutReaderOpenLayout;
TVX_READER_CLOSE LayoutReaderClose;

// The checks of OpenLayout (the core's check of either revision, disccore/DiscLayout.h)
// and the private copy with every start field filled in, without opening the data file:
// result codes of OpenLayout. A derived kind whose sectors do not come from a data file of
// its own opens its layout with this. A failure leaves the reader closed.
[[nodiscard]] TVX_READER_RESULT LayoutReaderLoad(PTVX_IMAGE_READER reader,
                                                 const TVX_DISC_LAYOUT* layout);

// The name a drive query reports for a layout reader: the descriptor file name, else the
// data file name, else the empty text. Never null.
const char* LayoutReaderImageName(PTVX_IMAGE_READER reader);
// The reader's copy of the layout (start fields filled in), or null while closed: what a
// saved mount keeps for a layout reader.
const TVX_DISC_LAYOUT* LayoutReaderLayout(PTVX_IMAGE_READER reader);
