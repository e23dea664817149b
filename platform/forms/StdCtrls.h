// The standard controls: buttons, edits, combo boxes, check and radio boxes,
// labels, group boxes, progress gauges, report list views and the
// animation placeholder.
//
// Two ways change a control's state. The program's setters (SetText,
// SetItemIndex, SetChecked) change it as the control library of the system
// does: an edit and a check box report the change through their events, a
// combo box does not. The User* calls and Click() are what a person does
// through a backend: they act only on a control that can be clicked (itself
// and its containers visible and enabled) and always report the change.
#pragma once

#include "Components.h"

namespace orvik::forms {

// Modal results of forms and buttons.
using TModalResult = int;
inline constexpr TModalResult mrNone = 0;
inline constexpr TModalResult mrOk = 1;
inline constexpr TModalResult mrCancel = 2;
inline constexpr TModalResult mrAbort = 3;
inline constexpr TModalResult mrRetry = 4;
inline constexpr TModalResult mrIgnore = 5;
inline constexpr TModalResult mrYes = 6;
inline constexpr TModalResult mrNo = 7;
inline constexpr TModalResult mrClose = 8;

class TButton : public TControl {
public:
    explicit TButton(TComponent* AOwner) : TControl(AOwner) {}
    [[nodiscard]] TComponentKind Kind() const override { return TComponentKind::Button; }

    // The button that Enter presses on its form.
    [[nodiscard]] bool Default() const { return FDefault; }
    void SetDefault(bool value);
    // The button that Esc presses on its form.
    [[nodiscard]] bool Cancel() const { return FCancel; }
    void SetCancel(bool value);
    // Set on the form when the button is clicked; mrNone sets nothing.
    [[nodiscard]] TModalResult ModalResult() const { return FModalResult; }
    void SetModalResult(TModalResult value);

    TNotifyEvent OnClick;
    // Hands the modal result to the form, then runs OnClick (which may set
    // the form's result back to mrNone). Does nothing on a button that
    // cannot be clicked.
    virtual void Click();

    void ReadProperties(TPropertyList& out) const override;

private:
    bool FDefault = false;
    bool FCancel = false;
    TModalResult FModalResult = mrNone;
};

// The standard kinds of a bitmap button. Setting a kind other than Custom
// sets caption, default/cancel key and modal result at once.
enum class TBitBtnKind { Custom, OK, Cancel, Close };

class TBitBtn : public TButton {
public:
    explicit TBitBtn(TComponent* AOwner) : TButton(AOwner) {}
    [[nodiscard]] TComponentKind Kind() const override { return TComponentKind::BitBtn; }

    [[nodiscard]] TBitBtnKind ButtonKind() const { return FKind; }
    // OK: "OK", default, mrOk. Cancel: "Cancel", cancel key, mrCancel.
    // Close: "&Close" and mrCancel. On a modal form it acts as any button
    // with a result (OnClick may take the result back and keep the form
    // open); on a modeless form OnClick runs, then the form is closed.
    void SetKind(TBitBtnKind kind);
    void Click() override;

    void ReadProperties(TPropertyList& out) const override;

private:
    TBitBtnKind FKind = TBitBtnKind::Custom;
};

// A small button drawn flat; never a default or cancel button.
class TSpeedButton : public TControl {
public:
    explicit TSpeedButton(TComponent* AOwner) : TControl(AOwner) {}
    [[nodiscard]] TComponentKind Kind() const override { return TComponentKind::SpeedButton; }

    [[nodiscard]] bool Flat() const { return FFlat; }
    void SetFlat(bool value);

    TNotifyEvent OnClick;
    void Click();

    void ReadProperties(TPropertyList& out) const override;

private:
    bool FFlat = true;
};

class TEdit : public TControl {
public:
    explicit TEdit(TComponent* AOwner) : TControl(AOwner) {}
    [[nodiscard]] TComponentKind Kind() const override { return TComponentKind::Edit; }

    [[nodiscard]] const std::string& Text() const { return FText; }
    // Sets the text as it stands and runs OnChange when it differs.
    void SetText(std::string text) { SetTextValue(std::move(text)); }
    // Typing: the text is cut to MaxLength; runs OnChange when it differs.
    void UserInput(std::string text);

    // 0 means no limit.
    [[nodiscard]] int MaxLength() const { return FMaxLength; }
    void SetMaxLength(int value);
    // '\0' shows the text; any other character hides it behind that one.
    [[nodiscard]] char PasswordChar() const { return FPasswordChar; }
    void SetPasswordChar(char value);
    [[nodiscard]] bool ReadOnly() const { return FReadOnly; }
    void SetReadOnly(bool value);

    TNotifyEvent OnChange;

    void ReadProperties(TPropertyList& out) const override;

protected:
    void SetTextValue(std::string text) override;

private:
    int FMaxLength = 0;
    char FPasswordChar = '\0';
    bool FReadOnly = false;
};

enum class TComboBoxStyle { DropDown, DropDownList };

struct TComboItem {
    std::string Text;
    uintptr_t Value = 0;
};

class TComboBox : public TControl {
public:
    explicit TComboBox(TComponent* AOwner) : TControl(AOwner) {}
    [[nodiscard]] TComponentKind Kind() const override { return TComponentKind::ComboBox; }

    // DropDown: the text can be typed. DropDownList: only items can be chosen.
    [[nodiscard]] TComboBoxStyle Style() const { return FStyle; }
    void SetStyle(TComboBoxStyle style);

    [[nodiscard]] int ItemCount() const { return static_cast<int>(FItems.size()); }
    // nullptr for an index outside the items.
    [[nodiscard]] const TComboItem* Item(int index) const;
    // Adds an item carrying a value; returns its index.
    int AddItem(std::string text, uintptr_t value = 0);
    // Removes every item; the selection goes, the typed text stays for DropDown.
    void ClearItems();

    // -1 when no item is selected.
    [[nodiscard]] int ItemIndex() const { return FItemIndex; }
    // Selects an item (the text becomes its text) without OnChange. An index
    // outside the items returns false and changes nothing; -1 clears.
    [[nodiscard]] bool SetItemIndex(int index);
    [[nodiscard]] const std::string& Text() const { return FText; }
    // Sets the text without OnChange; selects the item of equal text, if any.
    void SetText(std::string text) { SetTextValue(std::move(text)); }

    // Choosing an item from the list; runs OnChange. False for an index
    // outside the items or a control that cannot be clicked.
    [[nodiscard]] bool UserSelect(int index);
    // Typing into a DropDown box; runs OnChange. False for DropDownList.
    [[nodiscard]] bool UserInput(std::string text);

    TNotifyEvent OnChange;

    void ReadProperties(TPropertyList& out) const override;

protected:
    void SetTextValue(std::string text) override;

private:
    TComboBoxStyle FStyle = TComboBoxStyle::DropDown;
    std::vector<TComboItem> FItems;
    int FItemIndex = -1;
};

class TCheckBox : public TControl {
public:
    explicit TCheckBox(TComponent* AOwner) : TControl(AOwner) {}
    [[nodiscard]] TComponentKind Kind() const override { return TComponentKind::CheckBox; }

    [[nodiscard]] bool Checked() const { return FChecked; }
    // Runs OnClick when the state changes.
    void SetChecked(bool value);
    // Toggles the box.
    void Click();

    TNotifyEvent OnClick;

    void ReadProperties(TPropertyList& out) const override;

private:
    bool FChecked = false;
};

// Radio buttons with the same parent form one group: checking one unchecks
// the others.
class TRadioButton : public TControl {
public:
    explicit TRadioButton(TComponent* AOwner) : TControl(AOwner) {}
    [[nodiscard]] TComponentKind Kind() const override { return TComponentKind::RadioButton; }

    [[nodiscard]] bool Checked() const { return FChecked; }
    // Checking unchecks the other buttons of the group and runs OnClick.
    void SetChecked(bool value);
    // Checks the button.
    void Click();

    TNotifyEvent OnClick;

    void ReadProperties(TPropertyList& out) const override;

private:
    bool FChecked = false;
};

// A label; a link label is drawn as a link with the hand cursor.
class TLabel : public TControl {
public:
    explicit TLabel(TComponent* AOwner) : TControl(AOwner) {}
    [[nodiscard]] TComponentKind Kind() const override { return TComponentKind::Label; }

    [[nodiscard]] bool WordWrap() const { return FWordWrap; }
    void SetWordWrap(bool value);
    [[nodiscard]] bool IsLink() const { return FLink; }
    // Also sets the hand cursor (link) or the default one.
    void SetLink(bool value);

    TNotifyEvent OnClick;
    void Click();

    void ReadProperties(TPropertyList& out) const override;

private:
    bool FWordWrap = false;
    bool FLink = false;
};

class TGroupBox : public TWinControl {
public:
    explicit TGroupBox(TComponent* AOwner) : TWinControl(AOwner) {}
    [[nodiscard]] TComponentKind Kind() const override { return TComponentKind::GroupBox; }
};

// A horizontal progress bar between MinValue and MaxValue.
class TGauge : public TControl {
public:
    explicit TGauge(TComponent* AOwner) : TControl(AOwner) {}
    [[nodiscard]] TComponentKind Kind() const override { return TComponentKind::Gauge; }

    [[nodiscard]] int64_t MinValue() const { return FMin; }
    [[nodiscard]] int64_t MaxValue() const { return FMax; }
    [[nodiscard]] int64_t Progress() const { return FProgress; }
    // A range whose minimum lies above its maximum returns false and changes
    // nothing; otherwise the progress is brought into the new range.
    [[nodiscard]] bool SetRange(int64_t minValue, int64_t maxValue);
    [[nodiscard]] bool SetMinValue(int64_t value) { return SetRange(value, FMax); }
    [[nodiscard]] bool SetMaxValue(int64_t value) { return SetRange(FMin, value); }
    // Clamped to the range.
    void SetProgress(int64_t value);
    // Whole percent of the range done, 0 for an empty range.
    [[nodiscard]] int PercentDone() const;

    void ReadProperties(TPropertyList& out) const override;

private:
    int64_t FMin = 0;
    int64_t FMax = 100;
    int64_t FProgress = 0;
};

struct TListColumn {
    std::string Caption;
    int Width = 0; // 0: the backend's natural width
};

struct TListItem {
    std::string Caption;               // the first column
    std::vector<std::string> SubItems; // the columns after the first
    uintptr_t Data = 0;
};

enum class TViewStyle { Report, List };

// A list of rows under column headings.
class TListView : public TControl {
public:
    explicit TListView(TComponent* AOwner) : TControl(AOwner) {}
    [[nodiscard]] TComponentKind Kind() const override { return TComponentKind::ListView; }

    [[nodiscard]] TViewStyle ViewStyle() const { return FViewStyle; }
    void SetViewStyle(TViewStyle style);
    [[nodiscard]] bool RowSelect() const { return FRowSelect; }
    void SetRowSelect(bool value);
    [[nodiscard]] bool ReadOnly() const { return FReadOnly; }
    void SetReadOnly(bool value);

    [[nodiscard]] int ColumnCount() const { return static_cast<int>(FColumns.size()); }
    [[nodiscard]] const TListColumn* Column(int index) const;
    void AddColumn(std::string caption, int width = 0);

    [[nodiscard]] int ItemCount() const { return static_cast<int>(FItems.size()); }
    [[nodiscard]] const TListItem* Item(int index) const;
    int AddItem(TListItem item);
    void Clear();

    // -1 when no row is selected.
    [[nodiscard]] int ItemIndex() const { return FItemIndex; }
    // Program selection; runs OnSelectItem when it changes. False (nothing
    // changed) for an index outside the rows; -1 clears.
    [[nodiscard]] bool SetItemIndex(int index);
    // A click on a row; false for an index outside the rows or a control
    // that cannot be clicked.
    [[nodiscard]] bool UserSelect(int index);

    TNotifyEvent OnSelectItem;

    void ReadProperties(TPropertyList& out) const override;

private:
    TViewStyle FViewStyle = TViewStyle::Report;
    bool FRowSelect = false;
    bool FReadOnly = false;
    std::vector<TListColumn> FColumns;
    std::vector<TListItem> FItems;
    int FItemIndex = -1;
};

enum class TCommonAVI { None, CopyFile };

// Stands in for the system's stock animations: backends show a busy
// indicator while it is active.
class TAnimate : public TControl {
public:
    explicit TAnimate(TComponent* AOwner) : TControl(AOwner) {}
    [[nodiscard]] TComponentKind Kind() const override { return TComponentKind::Animate; }

    [[nodiscard]] TCommonAVI CommonAVI() const { return FAvi; }
    void SetCommonAVI(TCommonAVI avi);
    [[nodiscard]] bool Active() const { return FActive; }
    void SetActive(bool value);

    void ReadProperties(TPropertyList& out) const override;

private:
    TCommonAVI FAvi = TCommonAVI::None;
    bool FActive = false;
};

} // namespace orvik::forms
