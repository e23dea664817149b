/*
 * Keeps two trees of components and reports property changes to the current backend. The owner
 * decides when a component is freed and the parent decides its place, so the two may differ.
 * Setters store a value and call Changed, which hands the component to the backend. Free runs the
 * destruction events, frees the owned components, tells the siblings and deletes last.
 * DumpProperties walks the owner tree and writes as text what ReadProperties reports.
 */
#include "Components.h"

#include "Backend.h"
#include "Forms.h"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace orvik::forms {

namespace {

// Null once the application object has been torn down, so callers test the result before use.
TFormsBackend* CurrentBackend() {
    return CurrentFormsBackend();
}

// An item that is not in the list is ignored. The rest keep their order, which is creation order
// for components and screen order for controls.
template <class T> void EraseOne(std::vector<T*>& list, T* item) {
    auto it = std::find(list.begin(), list.end(), item);
    if (it != list.end())
        list.erase(it);
}

const char* BoolText(bool value) {
    return value ? "true" : "false";
}

const char* CursorName(TCursor cursor) {
    switch (cursor) {
    case TCursor::Default:
        return "Default";
    case TCursor::HandPoint:
        return "HandPoint";
    case TCursor::HourGlass:
        return "HourGlass";
    }
    return "?";
}

} // namespace

std::string TObject::ClassName() const {
    // typeid gives the class the object was created as; inside a destructor it gives the class
    // whose destructor is running.
    const char* mangled = typeid(*this).name();
    int status = 0;
    // The demangler returns a malloc'd buffer, so it is released with std::free, not delete.
    std::unique_ptr<char, void (*)(void*)> plain(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    std::string name = (status == 0 && plain) ? plain.get() : mangled;
    // "orvik::forms::TForm" becomes "TForm"; a name without "::" is returned whole.
    size_t cut = name.rfind("::");
    return cut == std::string::npos ? name : name.substr(cut + 2);
}

const char* KindName(TComponentKind kind) {
    switch (kind) {
    case TComponentKind::Plain:
        return "Plain";
    case TComponentKind::Form:
        return "Form";
    case TComponentKind::Button:
        return "Button";
    case TComponentKind::BitBtn:
        return "BitBtn";
    case TComponentKind::SpeedButton:
        return "SpeedButton";
    case TComponentKind::Edit:
        return "Edit";
    case TComponentKind::ComboBox:
        return "ComboBox";
    case TComponentKind::CheckBox:
        return "CheckBox";
    case TComponentKind::RadioButton:
        return "RadioButton";
    case TComponentKind::Label:
        return "Label";
    case TComponentKind::GroupBox:
        return "GroupBox";
    case TComponentKind::Gauge:
        return "Gauge";
    case TComponentKind::ListView:
        return "ListView";
    case TComponentKind::Animate:
        return "Animate";
    case TComponentKind::MenuItem:
        return "MenuItem";
    case TComponentKind::PopupMenu:
        return "PopupMenu";
    case TComponentKind::TrayIcon:
        return "TrayIcon";
    case TComponentKind::OpenDialog:
        return "OpenDialog";
    case TComponentKind::SaveDialog:
        return "SaveDialog";
    }
    return "?";
}

// ---- TComponent -------------------------------------------------------

TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner) {
    // Adding at the end keeps creation order, which DestroyComponents walks backwards.
    if (FOwner)
        FOwner->FComponents.push_back(this);
}

TComponent::~TComponent() {
    // After Free, these two calls find nothing left to do. On a plain delete they do the work
    // here, but the derived parts are already gone, so BeforeDestruction reaches the empty
    // TComponent version and no override.
    RunDestruction();
    DestroyComponents();
    if (FOwner)
        EraseOne(FOwner->FComponents, this);
}

void TComponent::RunDestruction() {
    if (FDestructionRun)
        return;
    // Set before the events run, so a nested call returns at once and Changed stays silent while
    // handlers alter the dying component.
    FDestructionRun = true;
    BeforeDestruction();
    if (TFormsBackend* backend = CurrentBackend())
        backend->ComponentDestroying(*this);
}

void TComponent::Free(TComponent* component) {
    if (!component)
        return;
    component->RunDestruction();
    component->DestroyComponents();
    // Components of the same owner hear of it before the delete, while the pointer is still valid.
    // The loop walks the owner's live list, so a Notification override must not create or free
    // siblings.
    if (TComponent* owner = component->FOwner)
        for (TComponent* sibling : owner->FComponents)
            if (sibling != component)
                sibling->Notification(component);
    delete component;
}

void TComponent::DestroyComponents() {
    while (!FComponents.empty()) {
        // Read afresh in each round, because a destruction event may free other components too.
        TComponent* last = FComponents.back();
        Free(last); // takes itself out of FComponents
    }
}

TComponent* TComponent::Components(int index) const {
    if (index < 0 || index >= ComponentCount())
        return nullptr;
    return FComponents[static_cast<size_t>(index)];
}

TComponent* TComponent::FindComponent(std::string_view name) const {
    // Unnamed components hold an empty name, so an empty search would match one of them. With
    // duplicate names the earliest in the list wins.
    if (name.empty())
        return nullptr;
    for (TComponent* c : FComponents)
        if (c->FName == name)
            return c;
    return nullptr;
}

void TComponent::ReadProperties(TPropertyList& out) const {
    out.emplace_back("Class", ClassName());
}

void TComponent::Changed() {
    if (FDestructionRun)
        return;
    if (TFormsBackend* backend = CurrentBackend())
        backend->ComponentChanged(*this);
}

// ---- TControl ---------------------------------------------------------

TControl::TControl(TComponent* AOwner) : TComponent(AOwner) {}

TControl::~TControl() {
    // The parent does not own its controls, so a dying control takes itself out of the parent's
    // list.
    if (FParent)
        EraseOne(FParent->FControls, this);
}

void TControl::SetParent(TWinControl* parent) {
    if (parent == this)
        return;
    // Leaving the old list first keeps the control listed once, even if the parent stays the same;
    // it then moves to the end. A null parent detaches it.
    if (FParent)
        EraseOne(FParent->FControls, this);
    FParent = parent;
    if (FParent)
        FParent->FControls.push_back(this);
    Changed();
}

TForm* TControl::ParentForm() const {
    const TControl* c = this;
    while (c) {
        if (auto* form = dynamic_cast<const TForm*>(c))
            return const_cast<TForm*>(form);
        c = c->FParent;
    }
    return nullptr;
}

void TControl::SetVisible(bool visible) {
    if (FVisible == visible)
        return;
    FVisible = visible;
    Changed();
}

void TControl::SetEnabled(bool enabled) {
    if (FEnabled == enabled)
        return;
    FEnabled = enabled;
    Changed();
}

void TControl::SetHint(std::string hint) {
    FHint = std::move(hint);
    Changed();
}

void TControl::SetCursor(TCursor cursor) {
    FCursor = cursor;
    Changed();
}

void TControl::SetWidth(int width) {
    // Out-of-range widths are clamped: -5 becomes 0, the natural width, and 20000 becomes 16384.
    FWidth = std::clamp(width, 0, 16384);
    Changed();
}

void TControl::SetInlineWithPrevious(bool value) {
    FInline = value;
    Changed();
}

void TControl::SetTextValue(std::string text) {
    // An unchanged text returns early, so the backend is not told again.
    if (FText == text)
        return;
    FText = std::move(text);
    Changed();
}

bool TControl::CanFocusOrClick() const {
    // A form counts from its enabled state; its visibility is the window's.
    for (const TControl* c = this; c; c = c->FParent) {
        // One disabled container is enough: an enabled button in a disabled group box gives false.
        if (!c->FEnabled)
            return false;
        if (!c->FVisible && c->Kind() != TComponentKind::Form)
            return false;
    }
    return true;
}

void TControl::ReadProperties(TPropertyList& out) const {
    TComponent::ReadProperties(out);
    out.emplace_back("Caption", FText);
    out.emplace_back("Visible", BoolText(FVisible));
    out.emplace_back("Enabled", BoolText(FEnabled));
    if (!FHint.empty())
        out.emplace_back("Hint", FHint);
    out.emplace_back("Cursor", CursorName(FCursor));
    out.emplace_back("Parent", FParent ? FParent->Name() : std::string());
}

// ---- TWinControl ------------------------------------------------------

TWinControl::TWinControl(TComponent* AOwner) : TControl(AOwner) {}

TWinControl::~TWinControl() {
    // Controls can outlive their container. On a plain delete, owned controls are freed later, in
    // ~TComponent, and their destructors would otherwise reach into the destroyed FControls.
    for (TControl* c : FControls)
        c->FParent = nullptr;
    FControls.clear();
}

TControl* TWinControl::Controls(int index) const {
    if (index < 0 || index >= ControlCount())
        return nullptr;
    return FControls[static_cast<size_t>(index)];
}

// ---- Property dump ----------------------------------------------------

namespace {

void DumpOne(const TComponent& c, const std::string& label, std::string& out) {
    TPropertyList props;
    c.ReadProperties(props);
    for (const auto& [name, value] : props) {
        out += label;
        out += '.';
        out += name;
        out += '=';
        out += value;
        out += '\n';
    }
    for (int i = 0; i < c.ComponentCount(); ++i) {
        const TComponent* child = c.Components(i);
        // An unnamed component is labelled by owner, class and index, such as "Main/TPopupMenu#0"
        // for the first one owned by "Main". A named one uses its bare name without the owner's
        // label.
        std::string childLabel = child->Name().empty()
                                     ? label + "/" + child->ClassName() + "#" + std::to_string(i)
                                     : child->Name();
        DumpOne(*child, childLabel, out);
    }
}

} // namespace

std::string DumpProperties(const TComponent& root) {
    std::string out;
    DumpOne(root, root.Name().empty() ? root.ClassName() : root.Name(), out);
    return out;
}

} // namespace orvik::forms
