// Popup menus, menu items and the menu styling component.
//
// A menu item is a component (owned, usually, by the form) that also sits in
// a tree of items: its parent item and its child items. Freeing an item
// frees its sub-items; Clear() frees the children; Remove() only takes an
// item out of the tree.
#pragma once

#include "Components.h"

namespace orvik::forms {

class TPopupMenu;

class TMenuItem : public TComponent {
public:
    explicit TMenuItem(TComponent* AOwner) : TComponent(AOwner) {}
    ~TMenuItem() override;
    [[nodiscard]] TComponentKind Kind() const override { return TComponentKind::MenuItem; }

    [[nodiscard]] const std::string& Caption() const { return FCaption; }
    // "-" makes the item a separator.
    void SetCaption(std::string caption);
    [[nodiscard]] bool IsLine() const { return FCaption == "-"; }

    [[nodiscard]] bool Checked() const { return FChecked; }
    // Checking a radio item unchecks the radio items of the same group index
    // under the same parent.
    void SetChecked(bool value);
    [[nodiscard]] bool RadioItem() const { return FRadioItem; }
    void SetRadioItem(bool value);
    [[nodiscard]] int GroupIndex() const { return FGroupIndex; }
    void SetGroupIndex(int value);
    // A click toggles (check item) or checks (radio item) before OnClick.
    [[nodiscard]] bool AutoCheck() const { return FAutoCheck; }
    void SetAutoCheck(bool value);
    [[nodiscard]] bool Enabled() const { return FEnabled; }
    void SetEnabled(bool value);
    [[nodiscard]] bool Visible() const { return FVisible; }
    void SetVisible(bool value);
    [[nodiscard]] int ImageIndex() const { return FImageIndex; }
    void SetImageIndex(int value);

    [[nodiscard]] TMenuItem* Parent() const { return FParent; }
    [[nodiscard]] int Count() const { return static_cast<int>(FItems.size()); }
    // nullptr for an index outside the children.
    [[nodiscard]] TMenuItem* Items(int index) const;
    // Appends a child; an item that already has a parent moves.
    void Add(TMenuItem* item);
    // Inserts a child at index (clamped to 0..Count()).
    void Insert(int index, TMenuItem* item);
    // Takes a child out of the tree without freeing it.
    void Remove(TMenuItem* item);
    // Frees every child.
    void Clear();
    // The child with that caption, or nullptr.
    [[nodiscard]] TMenuItem* Find(std::string_view caption) const;
    // The menu whose tree holds this item, or nullptr.
    [[nodiscard]] TPopupMenu* Menu() const;

    TNotifyEvent OnClick;
    // What a click does: nothing for a separator, a disabled or hidden item
    // or an item with children; otherwise the automatic check, then OnClick.
    void Click();

    void ReadProperties(TPropertyList& out) const override;

private:
    friend class TPopupMenu;
    void MenuChanged();
    void FreeChildren();

    std::string FCaption;
    bool FChecked = false;
    bool FRadioItem = false;
    int FGroupIndex = 0;
    bool FAutoCheck = false;
    bool FEnabled = true;
    bool FVisible = true;
    int FImageIndex = -1;
    TMenuItem* FParent = nullptr;
    TPopupMenu* FMenu = nullptr; // set on the root item only
    std::vector<TMenuItem*> FItems;
};

// How an owner-drawn menu looks. Backends apply it to menus with OwnerDraw.
struct TMenuStyle {
    std::string FontName;
    int FontHeight = 0; // character height in pixels, 0 for the system's
    int IconColumnWidth = 0;
    bool SystemColors = true;
};

class TPopupMenu : public TComponent {
public:
    explicit TPopupMenu(TComponent* AOwner);
    [[nodiscard]] TComponentKind Kind() const override { return TComponentKind::PopupMenu; }

    // The invisible root whose children are the menu's items.
    [[nodiscard]] TMenuItem* Items() const { return FItems; }

    [[nodiscard]] bool OwnerDraw() const { return FOwnerDraw; }
    void SetOwnerDraw(bool value);
    [[nodiscard]] const TMenuStyle& Style() const { return FStyle; }
    void SetStyle(TMenuStyle style);

    TNotifyEvent OnPopup;
    // Runs OnPopup, then asks the backend to show the menu at a screen point.
    void Popup(int x, int y);

    void ReadProperties(TPropertyList& out) const override;

private:
    friend class TMenuItem;
    TMenuItem* FItems = nullptr;
    bool FOwnerDraw = false;
    TMenuStyle FStyle;
};

// The menu styling component: holds a style and applies it to a menu, as the
// program does before each popup.
class TMenuStyler : public TComponent {
public:
    explicit TMenuStyler(TComponent* AOwner) : TComponent(AOwner) {}

    TMenuStyle Style;
    // Marks the menu owner-drawn and gives it the style.
    void ApplyTo(TPopupMenu& menu) const;

    void ReadProperties(TPropertyList& out) const override;
};

// Follows a path of captions from a root item; nullptr when a step is missing.
TMenuItem* FindMenuItem(const TMenuItem* root, std::initializer_list<std::string_view> path);

} // namespace orvik::forms
