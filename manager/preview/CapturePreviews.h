// The disc capture's dialogs as pictures, for the form render tool: each built by its own
// class and filled in as a user sees it during a capture.
#pragma once

namespace orvik::forms {
class TComponent;
class TForm;
} // namespace orvik::forms

// "Make ISO From CDRom" with a drive, an output path and the UIF format.
orvik::forms::TForm* BuildMakeImagePreview(orvik::forms::TComponent* owner);
// "Import ISO from CDROM ...." part way through a run.
orvik::forms::TForm* BuildCaptureProgressPreview(orvik::forms::TComponent* owner);
// "Select Track" over a two-session disc with its second session chosen.
orvik::forms::TForm* BuildSelectTrackPreview(orvik::forms::TComponent* owner);
