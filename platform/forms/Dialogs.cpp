/*
 * Checks a dialog's filter, lets the backend ask the user and turns the answer into a file name.
 * Execute parses the filter before the backend sees the dialog, so a malformed one stops there.
 * The chosen path passes through ApplyDefaultExt before it is stored in FileName.
 */
#include "Dialogs.h"

#include "Backend.h"

#include <cstdio>

namespace orvik::forms {

namespace {

// The longest filter and the most pairs a dialog accepts.
constexpr size_t kMaxFilterLength = 8192;
constexpr size_t kMaxFilterPairs = 64;

// Gives one part more than there are separators, empty ones included: "a;;b" gives three parts,
// and an empty text gives one empty part.
std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        parts.push_back(
            text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

} // namespace

bool ParseFilter(const std::string& filter, std::vector<TFilterEntry>& out) {
    // Entries are collected here and moved to out at the end, so a failure leaves out as it was.
    std::vector<TFilterEntry> entries;
    if (filter.empty()) {
        out = std::move(entries);
        return true;
    }
    if (filter.size() > kMaxFilterLength)
        return false;
    std::vector<std::string> parts = Split(filter, '|');
    // Texts and patterns must pair up: "ISO|*.iso" gives 2 parts and passes, "ISO|*.iso|" gives 3
    // and fails.
    if (parts.size() % 2 != 0 || parts.size() / 2 > kMaxFilterPairs)
        return false;
    for (size_t i = 0; i < parts.size(); i += 2) {
        TFilterEntry entry;
        entry.Text = parts[i];
        for (std::string& pattern : Split(parts[i + 1], ';'))
            if (!pattern.empty())
                entry.Patterns.push_back(std::move(pattern));
        // Empty patterns were skipped above, so "*.iso;" still has one pattern, while ";" leaves
        // none and fails.
        if (entry.Text.empty() || entry.Patterns.empty())
            return false;
        entries.push_back(std::move(entry));
    }
    out = std::move(entries);
    return true;
}

std::string ApplyDefaultExt(const std::string& name, const std::string& ext) {
    if (ext.empty() || name.empty())
        return name;
    size_t slash = name.rfind('/');
    // A dot in a folder name must not count: in "/tmp.d/disc" base is 7 and no dot follows, so
    // "ISO" gives "/tmp.d/disc.ISO".
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    if (base >= name.size())
        return name; // a folder, not a file name
    if (name.find('.', base) != std::string::npos)
        return name;
    return name + "." + ext;
}

bool TOpenDialog::Execute() {
    // Parsed just as a check; the backend gets the dialog with its raw Filter.
    std::vector<TFilterEntry> entries;
    if (!ParseFilter(Filter, entries)) {
        std::fprintf(stderr, "forms: dialog \"%s\": filter \"%s\" is not text|pattern pairs\n",
                     Title.c_str(), Filter.c_str());
        return false;
    }
    std::optional<std::string> chosen = Application->Backend().ExecuteFileDialog(*this);
    // An empty path counts as a cancel, and FileName keeps its old value.
    if (!chosen || chosen->empty())
        return false;
    FileName = ApplyDefaultExt(*chosen, DefaultExt);
    return true;
}

void TOpenDialog::ReadProperties(TPropertyList& out) const {
    TComponent::ReadProperties(out);
    out.emplace_back("Title", Title);
    out.emplace_back("Filter", Filter);
    out.emplace_back("FilterIndex", std::to_string(FilterIndex));
    out.emplace_back("DefaultExt", DefaultExt);
    out.emplace_back("FileName", FileName);
    out.emplace_back("Options", std::to_string(Options));
}

} // namespace orvik::forms
