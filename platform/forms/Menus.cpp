/*
 * Keeps a tree of menu items and tells the menu when something in it changes. Insert and Remove
 * update the parent pointer and the child list together, and an item's destructor goes through
 * Remove, so its parent keeps no pointer to a freed item. Setters report through MenuChanged,
 * which climbs to the root item, the one that knows its TPopupMenu. Popup hands the tree to the
 * backend, and Click runs an item's automatic check and its handler.
 */
#include "Menus.h"

#include "Backend.h"

#include <algorithm>

namespace orvik::forms {

namespace {
const char* BoolText(bool value) {
    return value ? "true" : "false";
}
} // namespace

// ---- TMenuItem --------------------------------------------------------

TMenuItem::~TMenuItem() {
    if (FParent)
        FParent->Remove(this);
    // A freed item takes its sub-items with it.
    FreeChildren();
}

void TMenuItem::FreeChildren() {
    // The loop ends because each child's destructor calls Remove on this item, which shrinks
    // FItems. Taking the last child first avoids shifting the rest.
    while (!FItems.empty()) {
        TMenuItem* last = FItems.back();
        if (last->Owner())
            TComponent::Free(last); // its destructor takes it out of FItems
        else
            delete last;
    }
}

void TMenuItem::MenuChanged() {
    Changed();
    // An item outside a menu's tree has no menu to tell.
    if (TPopupMenu* menu = Menu())
        menu->Changed();
}

void TMenuItem::SetCaption(std::string caption) {
    FCaption = std::move(caption);
    MenuChanged();
}

void TMenuItem::SetChecked(bool value) {
    if (FChecked == value)
        return;
    FChecked = value;
    // The others are cleared through the field, not SetChecked, so the one MenuChanged below
    // reports the whole switch. Unchecking a radio item checks no other, so a group may end up
    // with none checked.
    if (value && FRadioItem && FParent) {
        for (TMenuItem* other : FParent->FItems)
            if (other != this && other->FRadioItem && other->FGroupIndex == FGroupIndex)
                other->FChecked = false;
    }
    MenuChanged();
}

void TMenuItem::SetRadioItem(bool value) {
    FRadioItem = value;
    MenuChanged();
}

void TMenuItem::SetGroupIndex(int value) {
    FGroupIndex = value;
    MenuChanged();
}

void TMenuItem::SetAutoCheck(bool value) {
    FAutoCheck = value;
    MenuChanged();
}

void TMenuItem::SetEnabled(bool value) {
    FEnabled = value;
    MenuChanged();
}

void TMenuItem::SetVisible(bool value) {
    FVisible = value;
    MenuChanged();
}

void TMenuItem::SetImageIndex(int value) {
    FImageIndex = value;
    MenuChanged();
}

TMenuItem* TMenuItem::Items(int index) const {
    if (index < 0 || index >= Count())
        return nullptr;
    return FItems[static_cast<size_t>(index)];
}

void TMenuItem::Add(TMenuItem* item) {
    Insert(Count(), item);
}

void TMenuItem::Insert(int index, TMenuItem* item) {
    if (!item || item == this)
        return;
    // A cycle of parents would keep Menu() climbing forever.
    for (const TMenuItem* up = FParent; up; up = up->FParent)
        if (up == item)
            return; // an item cannot hold its own ancestor
    if (item->FParent)
        item->FParent->Remove(item);
    // Clamped after the removal above, because a move within the same parent shortens this list
    // first. With children A, B, C, Add(A) passes index 3; B, C remain, 3 becomes 2, and the
    // result is B, C, A.
    index = std::clamp(index, 0, Count());
    FItems.insert(FItems.begin() + index, item);
    item->FParent = this;
    MenuChanged();
}

void TMenuItem::Remove(TMenuItem* item) {
    auto it = std::find(FItems.begin(), FItems.end(), item);
    if (it == FItems.end())
        return;
    FItems.erase(it);
    item->FParent = nullptr;
    MenuChanged();
}

void TMenuItem::Clear() {
    FreeChildren();
    MenuChanged();
}

// Looks at direct children only and compares the whole caption exactly; among duplicates the first
// wins.
TMenuItem* TMenuItem::Find(std::string_view caption) const {
    for (TMenuItem* item : FItems)
        if (item->FCaption == caption)
            return item;
    return nullptr;
}

TPopupMenu* TMenuItem::Menu() const {
    const TMenuItem* root = this;
    while (root->FParent)
        root = root->FParent;
    return root->FMenu;
}

void TMenuItem::Click() {
    if (IsLine() || !FEnabled || !FVisible || !FItems.empty())
        return;
    // Runs before OnClick so that the handler sees the new state. A radio item that is already
    // checked stays checked.
    if (FAutoCheck)
        SetChecked(FRadioItem ? true : !FChecked);
    if (OnClick)
        OnClick(this);
}

void TMenuItem::ReadProperties(TPropertyList& out) const {
    TComponent::ReadProperties(out);
    out.emplace_back("Caption", FCaption);
    out.emplace_back("Checked", BoolText(FChecked));
    out.emplace_back("RadioItem", BoolText(FRadioItem));
    out.emplace_back("GroupIndex", std::to_string(FGroupIndex));
    out.emplace_back("Enabled", BoolText(FEnabled));
    out.emplace_back("Visible", BoolText(FVisible));
    out.emplace_back("Count", std::to_string(FItems.size()));
}

// ---- TPopupMenu -------------------------------------------------------

TPopupMenu::TPopupMenu(TComponent* AOwner) : TComponent(AOwner) {
    // The root names this menu as its owner, and its FMenu is what lets Menu() answer for every
    // item below it.
    FItems = new TMenuItem(this);
    FItems->FMenu = this;
}

void TPopupMenu::SetOwnerDraw(bool value) {
    FOwnerDraw = value;
    Changed();
}

void TPopupMenu::SetStyle(TMenuStyle style) {
    FStyle = std::move(style);
    Changed();
}

void TPopupMenu::Popup(int x, int y) {
    // The handler runs first, so items it adds or changes are in the menu that the backend shows.
    if (OnPopup)
        OnPopup(this);
    Application->Backend().ShowPopupMenu(*this, x, y);
}

void TPopupMenu::ReadProperties(TPropertyList& out) const {
    TComponent::ReadProperties(out);
    out.emplace_back("OwnerDraw", BoolText(FOwnerDraw));
    out.emplace_back("Items", std::to_string(FItems->Count()));
    out.emplace_back("StyleFont", FStyle.FontName + "/" + std::to_string(FStyle.FontHeight));
}

// ---- TMenuStyler ------------------------------------------------------

void TMenuStyler::ApplyTo(TPopupMenu& menu) const {
    menu.SetOwnerDraw(true);
    // The menu gets a copy; later edits to Style reach it only through another ApplyTo.
    menu.SetStyle(Style);
}

void TMenuStyler::ReadProperties(TPropertyList& out) const {
    TComponent::ReadProperties(out);
    out.emplace_back("Font", Style.FontName);
    out.emplace_back("FontHeight", std::to_string(Style.FontHeight));
    out.emplace_back("IconColumnWidth", std::to_string(Style.IconColumnWidth));
    out.emplace_back("SystemColors", BoolText(Style.SystemColors));
}

TMenuItem* FindMenuItem(const TMenuItem* root, std::initializer_list<std::string_view> path) {
    // An empty path gives the root itself, and a null root gives nullptr.
    const TMenuItem* at = root;
    for (std::string_view step : path) {
        if (!at)
            return nullptr;
        at = at->Find(step);
    }
    return const_cast<TMenuItem*>(at);
}

} // namespace orvik::forms
