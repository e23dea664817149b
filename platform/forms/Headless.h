// The headless backend: nothing is drawn. A test installs a script that
// answers modal forms, message boxes and file dialogs, and reads what was
// asked from the log.
//
// Answers are looked up by the form's class name first, then by its caption
// (message boxes: by title, then by text; file dialogs: by title). A question
// nobody answers is logged as unanswered and gets the cautious answer:
// mrCancel for a form, the box's last button (Cancel, No, or OK for an OK
// box), a cancelled file dialog.
#pragma once

#include "Backend.h"

#include <map>

namespace orvik::forms {

struct TMessageBoxRecord {
    std::string Owner; // the owner form's class name, empty without owner
    std::string Text;
    std::string Title;
    unsigned Flags = 0;
    int Answer = 0;
};

struct TFileDialogRecord {
    std::string Title;
    bool Save = false;
    std::string Answer; // empty when cancelled
    bool Accepted = false;
};

class THeadlessBackend : public TFormsBackend {
public:
    using TFormScript = std::function<void(TForm& form)>;
    using TBoxScript = std::function<int(const TMessageBoxRecord& box)>;
    using TFileScript = std::function<std::optional<std::string>(TOpenDialog& dialog)>;

    [[nodiscard]] const char* Name() const override { return "headless"; }

    // Runs when a form of that class or caption is shown modally. The script
    // may click, type and set the modal result; the loop then runs marshalled
    // calls until the modal result is set (or ModalTimeout passes, which is
    // logged and ends the form with mrCancel).
    void AnswerForm(std::string classOrCaption, TFormScript script);
    void AnswerMessageBox(std::string titleOrText, TBoxScript script);
    void AnswerMessageBox(std::string titleOrText, int answer);
    void AnswerFileDialog(std::string title, TFileScript script);
    void AnswerFileDialog(std::string title, std::optional<std::string> path);
    void ClearScript();
    std::chrono::milliseconds ModalTimeout{30000};

    // What was asked, in order.
    std::vector<std::string> ModalForms; // class names
    std::vector<TMessageBoxRecord> MessageBoxes;
    std::vector<TFileDialogRecord> FileDialogs;
    std::vector<std::string> Unanswered; // one line per question without script
    // The last menu shown and how often menus were shown.
    TPopupMenu* LastPopup = nullptr;
    int PopupCount = 0;

    void ComponentChanged(TComponent& component) override;
    void ComponentDestroying(TComponent& component) override;
    void RunLoop() override;
    TModalResult RunModal(TForm& form) override;
    void ProcessEvents() override {}
    void Wake() override {}
    int MessageBox(TForm* owner, const std::string& text, const std::string& title,
                   unsigned flags) override;
    std::optional<std::string> ExecuteFileDialog(TOpenDialog& dialog) override;
    void ShowPopupMenu(TPopupMenu& menu, int x, int y) override;

private:
    std::map<std::string, TFormScript> FForms;
    std::map<std::string, TBoxScript> FBoxes;
    std::map<std::string, TFileScript> FFiles;
};

// Installs a fresh headless backend in the application (freeing what the
// application owns) and returns it.
THeadlessBackend& InstallHeadless();

} // namespace orvik::forms
