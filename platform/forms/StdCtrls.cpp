/*
 * Holds the state and click logic of the standard controls: buttons, edits, combo boxes, check and
 * radio buttons, labels, gauges, lists and animations. Setters store a value and generally call
 * Changed, while Click, UserInput and UserSelect stand for user actions and first ask
 * CanFocusOrClick. Events go out after the state is updated, so a handler reads the new values.
 * Whether a setter called by the program also fires an event differs from control to control. Each
 * ReadProperties adds its control's values as text after those of its base class.
 */
#include "StdCtrls.h"

#include "Forms.h"

#include <algorithm>

namespace orvik::forms {

namespace {

const char* BoolText(bool value) {
    return value ? "true" : "false";
}

// An event without a handler is skipped.
void Fire(const TNotifyEvent& event, TObject* sender) {
    if (event)
        event(sender);
}

} // namespace

// ---- TButton ----------------------------------------------------------

void TButton::SetDefault(bool value) {
    FDefault = value;
    Changed();
}

void TButton::SetCancel(bool value) {
    FCancel = value;
    Changed();
}

void TButton::SetModalResult(TModalResult value) {
    FModalResult = value;
    Changed();
}

void TButton::Click() {
    if (!CanFocusOrClick())
        return;
    // The result goes to the form first, so that OnClick can take it back
    // (set it to mrNone) and keep the form open.
    if (FModalResult != mrNone)
        if (TForm* form = ParentForm())
            form->SetModalResult(FModalResult);
    Fire(OnClick, this);
}

void TButton::ReadProperties(TPropertyList& out) const {
    TControl::ReadProperties(out);
    out.emplace_back("Default", BoolText(FDefault));
    out.emplace_back("Cancel", BoolText(FCancel));
    out.emplace_back("ModalResult", std::to_string(FModalResult));
}

// ---- TBitBtn ----------------------------------------------------------

void TBitBtn::SetKind(TBitBtnKind kind) {
    FKind = kind;
    // Each case sets only the properties it names, and Custom touches none of them. Close gives
    // mrCancel as its result but does not set the Cancel flag.
    switch (kind) {
    case TBitBtnKind::Custom:
        break;
    case TBitBtnKind::OK:
        SetCaption("OK");
        SetDefault(true);
        SetModalResult(mrOk);
        break;
    case TBitBtnKind::Cancel:
        SetCaption("Cancel");
        SetCancel(true);
        SetModalResult(mrCancel);
        break;
    case TBitBtnKind::Close:
        SetCaption("&Close");
        SetModalResult(mrCancel);
        break;
    }
    Changed();
}

void TBitBtn::Click() {
    TForm* form = ParentForm();
    // Only a Close button on a non-modal form needs the path below. In a modal form the modal
    // result set by TButton::Click does the work, and without a form there is nothing to close.
    if (FKind != TBitBtnKind::Close || !form || form->IsModal()) {
        TButton::Click();
        return;
    }
    if (!CanFocusOrClick())
        return;
    // The modal result is left alone here, and OnClick runs before the form is asked to close.
    Fire(OnClick, this);
    form->Close();
}

void TBitBtn::ReadProperties(TPropertyList& out) const {
    TButton::ReadProperties(out);
    // Indexed by the enum's numeric value, so the names must stay in the order of TBitBtnKind, and
    // a new kind needs a name here.
    static const char* const kNames[] = {"Custom", "OK", "Cancel", "Close"};
    out.emplace_back("Kind", kNames[static_cast<int>(FKind)]);
}

// ---- TSpeedButton -----------------------------------------------------

void TSpeedButton::SetFlat(bool value) {
    FFlat = value;
    Changed();
}

// Unlike TButton, it passes no modal result to the form.
void TSpeedButton::Click() {
    if (CanFocusOrClick())
        Fire(OnClick, this);
}

void TSpeedButton::ReadProperties(TPropertyList& out) const {
    TControl::ReadProperties(out);
    out.emplace_back("Flat", BoolText(FFlat));
}

// ---- TEdit ------------------------------------------------------------

void TEdit::SetTextValue(std::string text) {
    // Equal text fires nothing, so an OnChange handler that writes the same text back does not
    // start an endless round. A real change fires OnChange even when the program makes it.
    if (FText == text)
        return;
    FText = std::move(text);
    Changed();
    Fire(OnChange, this);
}

void TEdit::UserInput(std::string text) {
    if (!CanFocusOrClick() || FReadOnly)
        return;
    // The limit counts bytes, and 0 means none: with FMaxLength 4, "abcdef" becomes "abcd". It
    // applies to user input only; SetTextValue takes text of any length.
    if (FMaxLength > 0 && text.size() > static_cast<size_t>(FMaxLength))
        text.resize(static_cast<size_t>(FMaxLength));
    SetTextValue(std::move(text));
}

void TEdit::SetMaxLength(int value) {
    // A negative value becomes 0, no limit. Text already in the control is not shortened.
    FMaxLength = std::max(0, value);
    Changed();
}

void TEdit::SetPasswordChar(char value) {
    FPasswordChar = value;
    Changed();
}

void TEdit::SetReadOnly(bool value) {
    FReadOnly = value;
    Changed();
}

void TEdit::ReadProperties(TPropertyList& out) const {
    TControl::ReadProperties(out);
    out.emplace_back("MaxLength", std::to_string(FMaxLength));
    // A zero character means no masking and is reported as empty text, not as a string holding a
    // zero byte.
    out.emplace_back("PasswordChar", FPasswordChar ? std::string(1, FPasswordChar) : "");
    out.emplace_back("ReadOnly", BoolText(FReadOnly));
}

// ---- TComboBox --------------------------------------------------------

void TComboBox::SetStyle(TComboBoxStyle style) {
    FStyle = style;
    // A DropDownList may show only the text of one of its items, so typed text that matches no
    // item is dropped on the switch.
    if (FStyle == TComboBoxStyle::DropDownList && FItemIndex < 0)
        FText.clear();
    Changed();
}

const TComboItem* TComboBox::Item(int index) const {
    if (index < 0 || index >= ItemCount())
        return nullptr;
    // Points into the vector; adding or clearing items may invalidate it, so do not keep it.
    return &FItems[static_cast<size_t>(index)];
}

int TComboBox::AddItem(std::string text, uintptr_t value) {
    FItems.push_back({std::move(text), value});
    Changed();
    return ItemCount() - 1;
}

void TComboBox::ClearItems() {
    FItems.clear();
    FItemIndex = -1;
    // A DropDown keeps its text, which may be the user's own; a DropDownList has no item left to
    // take it from.
    if (FStyle == TComboBoxStyle::DropDownList)
        FText.clear();
    Changed();
}

bool TComboBox::SetItemIndex(int index) {
    // -1 is valid and means no selection. Any other index outside the items is refused and changes
    // nothing.
    if (index < -1 || index >= ItemCount())
        return false;
    FItemIndex = index;
    // Deselecting empties a DropDownList but leaves the text of a DropDown in place. OnChange is
    // not fired here; UserSelect does that.
    if (index >= 0)
        FText = FItems[static_cast<size_t>(index)].Text;
    else if (FStyle == TComboBoxStyle::DropDownList)
        FText.clear();
    Changed();
    return true;
}

void TComboBox::SetTextValue(std::string text) {
    // The index follows the text: the first item with exactly this text is selected, otherwise
    // none. In a DropDownList with "Red" and "Blue", setting "Green" gives index -1 and empty
    // text, while a DropDown keeps "Green".
    FItemIndex = -1;
    for (int i = 0; i < ItemCount(); ++i)
        if (FItems[static_cast<size_t>(i)].Text == text) {
            FItemIndex = i;
            break;
        }
    if (FStyle == TComboBoxStyle::DropDownList && FItemIndex < 0)
        text.clear();
    FText = std::move(text);
    Changed();
}

bool TComboBox::UserSelect(int index) {
    // Stricter than SetItemIndex: a user cannot pick -1.
    if (!CanFocusOrClick() || index < 0 || index >= ItemCount())
        return false;
    if (!SetItemIndex(index))
        return false;
    // Fired even when the item was already selected, since SetItemIndex does not compare the old
    // index with the new one.
    Fire(OnChange, this);
    return true;
}

bool TComboBox::UserInput(std::string text) {
    if (!CanFocusOrClick() || FStyle == TComboBoxStyle::DropDownList)
        return false;
    SetTextValue(std::move(text));
    Fire(OnChange, this);
    return true;
}

void TComboBox::ReadProperties(TPropertyList& out) const {
    TControl::ReadProperties(out);
    out.emplace_back("Style", FStyle == TComboBoxStyle::DropDown ? "DropDown" : "DropDownList");
    // Builds one string of text=value pairs, such as "Red=1;Blue=2;". Separators inside an item's
    // text are not escaped.
    std::string items;
    for (const TComboItem& item : FItems) {
        items += item.Text;
        items += '=';
        items += std::to_string(item.Value);
        items += ';';
    }
    out.emplace_back("Items", items);
    out.emplace_back("ItemIndex", std::to_string(FItemIndex));
    out.emplace_back("Text", FText);
}

// ---- TCheckBox --------------------------------------------------------

void TCheckBox::SetChecked(bool value) {
    if (FChecked == value)
        return;
    FChecked = value;
    Changed();
    // Fires for changes made by the program as well as by clicks; setting the current value again
    // returns above and stays silent.
    Fire(OnClick, this);
}

void TCheckBox::Click() {
    if (CanFocusOrClick())
        SetChecked(!FChecked);
}

void TCheckBox::ReadProperties(TPropertyList& out) const {
    TControl::ReadProperties(out);
    out.emplace_back("Checked", BoolText(FChecked));
}

// ---- TRadioButton -----------------------------------------------------

void TRadioButton::SetChecked(bool value) {
    if (FChecked == value)
        return;
    FChecked = value;
    // The group is every radio button directly under the same parent. The others are cleared
    // through the field and get Changed but no OnClick, and this happens before the event below,
    // so the handler finds a single button checked.
    if (value && Parent()) {
        for (int i = 0; i < Parent()->ControlCount(); ++i) {
            auto* other = dynamic_cast<TRadioButton*>(Parent()->Controls(i));
            if (other && other != this && other->FChecked) {
                other->FChecked = false;
                other->Changed();
            }
        }
    }
    Changed();
    // Only the button that becomes checked fires; unchecking is silent.
    if (value)
        Fire(OnClick, this);
}

void TRadioButton::Click() {
    if (CanFocusOrClick())
        SetChecked(true);
}

void TRadioButton::ReadProperties(TPropertyList& out) const {
    TControl::ReadProperties(out);
    out.emplace_back("Checked", BoolText(FChecked));
}

// ---- TLabel -----------------------------------------------------------

void TLabel::SetWordWrap(bool value) {
    FWordWrap = value;
    Changed();
}

void TLabel::SetLink(bool value) {
    FLink = value;
    // Turning the link off sets the default cursor, not one chosen before the link was turned on.
    SetCursor(value ? TCursor::HandPoint : TCursor::Default);
}

void TLabel::Click() {
    if (CanFocusOrClick())
        Fire(OnClick, this);
}

void TLabel::ReadProperties(TPropertyList& out) const {
    TControl::ReadProperties(out);
    out.emplace_back("WordWrap", BoolText(FWordWrap));
    out.emplace_back("IsLink", BoolText(FLink));
}

// ---- TGauge -----------------------------------------------------------

bool TGauge::SetRange(int64_t minValue, int64_t maxValue) {
    // std::clamp below requires min <= max. Equal bounds are allowed; PercentDone then returns 0.
    if (minValue > maxValue)
        return false;
    FMin = minValue;
    FMax = maxValue;
    // Progress is pulled into the new range: 80 in 0..100 becomes 50 when the range shrinks to
    // 0..50.
    FProgress = std::clamp(FProgress, FMin, FMax);
    Changed();
    return true;
}

void TGauge::SetProgress(int64_t value) {
    // A value outside the range is moved to the nearest bound, so FProgress stays within
    // FMin..FMax.
    value = std::clamp(value, FMin, FMax);
    if (value == FProgress)
        return;
    FProgress = value;
    Changed();
}

int TGauge::PercentDone() const {
    if (FMax <= FMin)
        return 0;
    // In 128 bits: the range may span the whole 64-bit scale.
    const auto span = static_cast<unsigned __int128>(FMax) - static_cast<unsigned __int128>(FMin);
    // Unsigned wraparound keeps the difference right for negative bounds: with -50..150 and
    // progress 49, span is 200 and done is 99.
    const auto done =
        static_cast<unsigned __int128>(FProgress) - static_cast<unsigned __int128>(FMin);
    // Multiplies before dividing and rounds down: 9900 / 200 gives 49. So 100 is returned only
    // when progress has reached FMax.
    return static_cast<int>(done * 100 / span);
}

void TGauge::ReadProperties(TPropertyList& out) const {
    TControl::ReadProperties(out);
    out.emplace_back("MinValue", std::to_string(FMin));
    out.emplace_back("MaxValue", std::to_string(FMax));
    out.emplace_back("Progress", std::to_string(FProgress));
}

// ---- TListView --------------------------------------------------------

void TListView::SetViewStyle(TViewStyle style) {
    FViewStyle = style;
    Changed();
}

void TListView::SetRowSelect(bool value) {
    FRowSelect = value;
    Changed();
}

void TListView::SetReadOnly(bool value) {
    FReadOnly = value;
    Changed();
}

const TListColumn* TListView::Column(int index) const {
    if (index < 0 || index >= ColumnCount())
        return nullptr;
    return &FColumns[static_cast<size_t>(index)];
}

void TListView::AddColumn(std::string caption, int width) {
    // A negative width is stored as 0.
    FColumns.push_back({std::move(caption), std::max(0, width)});
    Changed();
}

const TListItem* TListView::Item(int index) const {
    if (index < 0 || index >= ItemCount())
        return nullptr;
    // Points into the vector, so AddItem or Clear may invalidate it.
    return &FItems[static_cast<size_t>(index)];
}

// Returns the index of the new row; the selection stays as it was.
int TListView::AddItem(TListItem item) {
    FItems.push_back(std::move(item));
    Changed();
    return ItemCount() - 1;
}

void TListView::Clear() {
    // Remembered before the reset, so that OnSelectItem fires only if a selection was really lost.
    // By then the handler finds an empty list and index -1.
    const bool hadSelection = FItemIndex >= 0;
    FItems.clear();
    FItemIndex = -1;
    Changed();
    if (hadSelection)
        Fire(OnSelectItem, this);
}

bool TListView::SetItemIndex(int index) {
    if (index < -1 || index >= ItemCount())
        return false;
    // Selecting the current row again counts as success but fires no event.
    if (index == FItemIndex)
        return true;
    FItemIndex = index;
    Changed();
    Fire(OnSelectItem, this);
    return true;
}

bool TListView::UserSelect(int index) {
    if (!CanFocusOrClick())
        return false;
    // Index -1 is accepted here, so a user can clear the selection, unlike in TComboBox.
    return SetItemIndex(index);
}

void TListView::ReadProperties(TPropertyList& out) const {
    TControl::ReadProperties(out);
    out.emplace_back("ViewStyle", FViewStyle == TViewStyle::Report ? "Report" : "List");
    out.emplace_back("RowSelect", BoolText(FRowSelect));
    out.emplace_back("ReadOnly", BoolText(FReadOnly));
    std::string columns;
    for (const TListColumn& c : FColumns)
        columns += c.Caption + ";";
    out.emplace_back("Columns", columns);
    // Each row becomes its own property, caption first and then the sub-items: Row0 may read
    // "a.txt|12". The number of parts follows the item, not the number of columns.
    for (size_t i = 0; i < FItems.size(); ++i) {
        std::string row = FItems[i].Caption;
        for (const std::string& sub : FItems[i].SubItems)
            row += "|" + sub;
        out.emplace_back("Row" + std::to_string(i), row);
    }
    out.emplace_back("ItemIndex", std::to_string(FItemIndex));
}

// ---- TAnimate ---------------------------------------------------------

void TAnimate::SetCommonAVI(TCommonAVI avi) {
    FAvi = avi;
    Changed();
}

void TAnimate::SetActive(bool value) {
    FActive = value;
    Changed();
}

void TAnimate::ReadProperties(TPropertyList& out) const {
    TControl::ReadProperties(out);
    // Any value other than CopyFile is reported as "None", so a new animation needs its own name
    // here.
    out.emplace_back("CommonAVI", FAvi == TCommonAVI::CopyFile ? "CopyFile" : "None");
    out.emplace_back("Active", BoolText(FActive));
}

} // namespace orvik::forms
