// Open and save dialogs.
//
// The filter is the system's "text|pattern|text|pattern" form: pairs of a
// caption and one or more patterns separated by ';'. FilterIndex counts the
// pairs from 1.
#pragma once

#include "Components.h"

#include <optional>

namespace orvik::forms {

enum TOpenOption : unsigned {
    ofOverwritePrompt = 0x1, // ask before choosing an existing file (save)
    ofPathMustExist = 0x2,   // the folder of the chosen name must exist
    ofFileMustExist = 0x4,   // the chosen file must exist
    ofHideReadOnly = 0x8,
};

struct TFilterEntry {
    std::string Text;
    std::vector<std::string> Patterns;
};

// Splits a filter into its pairs. An empty filter gives no pairs. A text
// without a pattern, or a pair with an empty text or pattern, fails and
// leaves out untouched.
[[nodiscard]] bool ParseFilter(const std::string& filter, std::vector<TFilterEntry>& out);

// "name" + "." + ext when name has no extension (after its last '/');
// name unchanged otherwise or when ext is empty.
std::string ApplyDefaultExt(const std::string& name, const std::string& ext);

class TOpenDialog : public TComponent {
public:
    explicit TOpenDialog(TComponent* AOwner) : TComponent(AOwner) {}
    [[nodiscard]] TComponentKind Kind() const override { return TComponentKind::OpenDialog; }
    [[nodiscard]] virtual bool IsSaveDialog() const { return false; }

    std::string Title;
    std::string Filter;
    int FilterIndex = 1;
    // Without leading dot, e.g. "ISO".
    std::string DefaultExt;
    std::string InitialDir;
    std::string FileName;
    unsigned Options = 0;

    // Asks the user for a file. True with FileName set to the chosen path
    // (DefaultExt added when the name has none); false when the user
    // cancelled or the dialog cannot be shown (a bad filter is reported on
    // stderr and the dialog is not shown).
    [[nodiscard]] bool Execute();

    void ReadProperties(TPropertyList& out) const override;
};

class TSaveDialog : public TOpenDialog {
public:
    explicit TSaveDialog(TComponent* AOwner) : TOpenDialog(AOwner) {}
    [[nodiscard]] TComponentKind Kind() const override { return TComponentKind::SaveDialog; }
    [[nodiscard]] bool IsSaveDialog() const override { return true; }
};

} // namespace orvik::forms
