// The tray menu as a picture, for the form render tool: the main form's own popup menu,
// built by its popup handler over a stand-in control device that holds three drives, and
// shown with its drive submenu, the first drive's commands, the drive count and the
// options opened.
#pragma once

namespace orvik::forms {
class TComponent;
class TForm;
} // namespace orvik::forms

// Needs the Qt backend. The form owns everything it built; free it with TComponent::Free.
orvik::forms::TForm* BuildTrayMenuPreview(orvik::forms::TComponent* owner);
