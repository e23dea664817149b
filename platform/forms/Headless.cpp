#include "Headless.h"

#include <filesystem>

namespace orvik::forms {

namespace {

constexpr std::chrono::milliseconds kWaitSlice{20};

template <class Map>
auto Lookup(Map& map, const std::string& first, const std::string& second) ->
    typename Map::mapped_type* {
    auto it = map.find(first);
    if (it == map.end())
        it = map.find(second);
    return it == map.end() ? nullptr : &it->second;
}

// The answer a person in doubt gives: the last button of the box.
int CautiousAnswer(unsigned flags) {
    std::vector<int> answers = MessageBoxAnswers(flags);
    return answers.empty() ? IDOK : answers.back();
}

bool IsAnswerOf(unsigned flags, int answer) {
    for (int a : MessageBoxAnswers(flags))
        if (a == answer)
            return true;
    return false;
}

} // namespace

void THeadlessBackend::AnswerForm(std::string classOrCaption, TFormScript script) {
    FForms[std::move(classOrCaption)] = std::move(script);
}

void THeadlessBackend::AnswerMessageBox(std::string titleOrText, TBoxScript script) {
    FBoxes[std::move(titleOrText)] = std::move(script);
}

void THeadlessBackend::AnswerMessageBox(std::string titleOrText, int answer) {
    AnswerMessageBox(std::move(titleOrText), [answer](const TMessageBoxRecord&) { return answer; });
}

void THeadlessBackend::AnswerFileDialog(std::string title, TFileScript script) {
    FFiles[std::move(title)] = std::move(script);
}

void THeadlessBackend::AnswerFileDialog(std::string title, std::optional<std::string> path) {
    AnswerFileDialog(std::move(title), [path](TOpenDialog&) { return path; });
}

void THeadlessBackend::ClearScript() {
    FForms.clear();
    FBoxes.clear();
    FFiles.clear();
}

void THeadlessBackend::ComponentChanged(TComponent&) {}

void THeadlessBackend::ComponentDestroying(TComponent& component) {
    if (LastPopup == &component)
        LastPopup = nullptr;
}

void THeadlessBackend::RunLoop() {
    while (!Application->Terminated()) {
        Application->RunQueued();
        if (!Application->Terminated())
            Application->WaitForWork(kWaitSlice);
    }
}

TModalResult THeadlessBackend::RunModal(TForm& form) {
    const std::string className = form.ClassName();
    ModalForms.push_back(className);
    TFormScript* script = Lookup(FForms, className, form.Caption());
    if (!script) {
        Unanswered.push_back("form " + className + " \"" + form.Caption() + "\"");
        return mrCancel;
    }
    // Copied: the script may replace the table while it runs.
    TFormScript run = *script;
    run(form);
    const auto deadline = std::chrono::steady_clock::now() + ModalTimeout;
    while (form.ModalResult() == mrNone && !Application->Terminated()) {
        if (Application->RunOneQueued())
            continue;
        if (std::chrono::steady_clock::now() >= deadline) {
            Unanswered.push_back("form " + className + " timed out");
            return mrCancel;
        }
        Application->WaitForWork(kWaitSlice);
    }
    return form.ModalResult() == mrNone ? mrCancel : form.ModalResult();
}

int THeadlessBackend::MessageBox(TForm* owner, const std::string& text, const std::string& title,
                                 unsigned flags) {
    TMessageBoxRecord box{owner ? owner->ClassName() : std::string(), text, title, flags, 0};
    TBoxScript* script = Lookup(FBoxes, title, text);
    if (!script) {
        Unanswered.push_back("message box \"" + title + "\": " + text);
        box.Answer = CautiousAnswer(flags);
    } else {
        TBoxScript run = *script;
        box.Answer = run(box);
        if (!IsAnswerOf(flags, box.Answer)) {
            Unanswered.push_back("message box \"" + title + "\": answer " +
                                 std::to_string(box.Answer) + " is not one of its buttons");
            box.Answer = CautiousAnswer(flags);
        }
    }
    MessageBoxes.push_back(box);
    return box.Answer;
}

std::optional<std::string> THeadlessBackend::ExecuteFileDialog(TOpenDialog& dialog) {
    namespace fs = std::filesystem;
    TFileDialogRecord record{dialog.Title, dialog.IsSaveDialog(), {}, false};
    TFileScript* script = Lookup(FFiles, dialog.Title, dialog.Title);
    if (!script) {
        Unanswered.push_back("file dialog \"" + dialog.Title + "\"");
        FileDialogs.push_back(record);
        return std::nullopt;
    }
    TFileScript run = *script;
    std::optional<std::string> answer = run(dialog);
    if (!answer || answer->empty()) {
        FileDialogs.push_back(record);
        return std::nullopt;
    }
    // What the system's dialog checks before it lets a name through.
    const std::string name = ApplyDefaultExt(*answer, dialog.DefaultExt);
    record.Answer = name;
    std::error_code ec;
    const fs::path path(name);
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::string refusal;
    if ((dialog.Options & ofFileMustExist) && !fs::exists(path, ec))
        refusal = "file does not exist";
    else if ((dialog.Options & ofPathMustExist) && !fs::is_directory(folder, ec))
        refusal = "folder does not exist";
    if (!refusal.empty()) {
        Unanswered.push_back("file dialog \"" + dialog.Title + "\": " + name + ": " + refusal);
        FileDialogs.push_back(record);
        return std::nullopt;
    }
    if (dialog.IsSaveDialog() && (dialog.Options & ofOverwritePrompt) && fs::exists(path, ec)) {
        const int answerBox =
            MessageBox(nullptr, name + " already exists.\nDo you want to replace it?", dialog.Title,
                       MB_YESNO | MB_ICONWARNING);
        if (answerBox != IDYES) {
            FileDialogs.push_back(record);
            return std::nullopt;
        }
    }
    record.Accepted = true;
    FileDialogs.push_back(record);
    return answer;
}

void THeadlessBackend::ShowPopupMenu(TPopupMenu& menu, int, int) {
    LastPopup = &menu;
    ++PopupCount;
}

std::unique_ptr<TFormsBackend> CreateHeadlessBackend() {
    return std::make_unique<THeadlessBackend>();
}

THeadlessBackend& InstallHeadless() {
    auto backend = std::make_unique<THeadlessBackend>();
    THeadlessBackend& ref = *backend;
    Application->SetBackend(std::move(backend));
    Application->Initialize();
    return ref;
}

} // namespace orvik::forms
