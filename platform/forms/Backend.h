// What a backend does for the component model: show forms and menus, run
// the message loop, ask the user (message boxes, file dialogs) and follow
// property changes. All calls come on the main thread, except Wake.
#pragma once

#include "Dialogs.h"
#include "Forms.h"

#include <optional>

namespace orvik::forms {

class TFormsBackend {
public:
    virtual ~TFormsBackend() = default;
    [[nodiscard]] virtual const char* Name() const = 0;

    // A property of the component changed (visibility included).
    virtual void ComponentChanged(TComponent& component) = 0;
    // The component is about to be freed.
    virtual void ComponentDestroying(TComponent& component) = 0;

    // Runs the message loop until Application->Terminated().
    virtual void RunLoop() = 0;
    // Runs the loop until form.ModalResult() != mrNone or the application
    // terminates; returns the modal result (mrCancel when terminated).
    virtual TModalResult RunModal(TForm& form) = 0;
    // Handles the backend's own pending events and returns.
    virtual void ProcessEvents() = 0;
    // A call was queued or Terminate was called: the loop should look at the
    // queue soon. Called from any thread.
    virtual void Wake() = 0;

    virtual int MessageBox(TForm* owner, const std::string& text, const std::string& title,
                           unsigned flags) = 0;
    // The chosen path, or nothing when the user cancelled.
    virtual std::optional<std::string> ExecuteFileDialog(TOpenDialog& dialog) = 0;
    // Shows the menu (OnPopup has run) at a screen point.
    virtual void ShowPopupMenu(TPopupMenu& menu, int x, int y) = 0;
};

// The backend every process starts with: draws nothing (Headless.h).
std::unique_ptr<TFormsBackend> CreateHeadlessBackend();

} // namespace orvik::forms
