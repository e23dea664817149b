// The drive settings dialogs and About as pictures, for the form render tool: each dialog
// built by its own class over the stand-in control device (PreviewDevice.h).
#pragma once

namespace orvik::forms {
class TComponent;
class TForm;
} // namespace orvik::forms

// "More Drives" opened on the stand-in's three drives.
orvik::forms::TForm* BuildMoreDrivesPreview(orvik::forms::TComponent* owner);
// "Change Drive Letter" of the stand-in's drive on F:.
orvik::forms::TForm* BuildDriveLetterPreview(orvik::forms::TComponent* owner);
orvik::forms::TForm* BuildAboutPreview(orvik::forms::TComponent* owner);
// The password question of a protected UIF image, with a password typed.
orvik::forms::TForm* BuildPasswordPreview(orvik::forms::TComponent* owner);
// The progress window of the check before a UIF image is mounted, at 40 %.
orvik::forms::TForm* BuildVerifyPreview(orvik::forms::TComponent* owner);
