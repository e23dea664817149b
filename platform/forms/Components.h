// The component model of the forms layer: objects with an owner that frees
// them, names, properties that a backend can read, and events.
//
// Every component belongs to the main thread. Worker threads reach
// components only through calls marshalled with TThread::Synchronize or
// TApplication::Queue (Threads.h, Forms.h).
//
// Ownership: a component created with an owner is freed by that owner, the
// last created first. Free a component early with TComponent::Free(), which
// runs its destruction events and takes it out of its owner's list.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::forms {

class TComponent;
class TControl;
class TWinControl;
class TForm;

// The root of everything an event handler can receive as its sender.
class TObject {
public:
    virtual ~TObject() = default;
    // The class name without namespaces, e.g. "TMoreDriverForm".
    [[nodiscard]] std::string ClassName() const;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;
using TCloseQueryEvent = std::function<void(TObject* Sender, bool& CanClose)>;

// Name/value pairs, in the order a component reports them.
using TPropertyList = std::vector<std::pair<std::string, std::string>>;

// What a backend has to build for a component. Every concrete class of the
// layer reports exactly one kind; backends map kinds to their own objects
// through a table.
enum class TComponentKind {
    Plain, // no visual representation (image lists, styling components)
    Form,
    Button,
    BitBtn,
    SpeedButton,
    Edit,
    ComboBox,
    CheckBox,
    RadioButton,
    Label,
    GroupBox,
    Gauge,
    ListView,
    Animate,
    MenuItem,
    PopupMenu,
    TrayIcon,
    OpenDialog,
    SaveDialog,
};
const char* KindName(TComponentKind kind);

enum class TCursor { Default, HandPoint, HourGlass };

class TComponent : public TObject {
public:
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    // Runs the destruction events of the component (TForm: OnDestroy) while
    // it is still whole, then deletes it. Accepts nullptr.
    static void Free(TComponent* component);

    [[nodiscard]] virtual TComponentKind Kind() const { return TComponentKind::Plain; }

    [[nodiscard]] const std::string& Name() const { return FName; }
    void SetName(std::string name) { FName = std::move(name); }
    [[nodiscard]] TComponent* Owner() const { return FOwner; }
    [[nodiscard]] int ComponentCount() const { return static_cast<int>(FComponents.size()); }
    // nullptr for an index outside 0..ComponentCount()-1.
    [[nodiscard]] TComponent* Components(int index) const;
    // The owned component of that name (direct children only), or nullptr.
    [[nodiscard]] TComponent* FindComponent(std::string_view name) const;
    // Frees every owned component, the last created first.
    void DestroyComponents();

    intptr_t Tag = 0;

    // Appends every property of the component as text, e.g. ("Caption", "OK").
    virtual void ReadProperties(TPropertyList& out) const;

protected:
    // Called once, right before deletion, while the object is still whole.
    virtual void BeforeDestruction() {}
    // A component of the same owner is about to be freed: drop references.
    virtual void Notification(TComponent* /*removed*/) {}
    // Tells the backend that a property of this component changed.
    void Changed();

private:
    void RunDestruction();

    std::string FName;
    TComponent* FOwner = nullptr;
    std::vector<TComponent*> FComponents;
    bool FDestructionRun = false;
};

// A visible piece of a form. Its place is its parent container; the order of
// the parent's controls is the order on the screen, top to bottom. A control
// with InlineWithPrevious shares the row of the control before it.
class TControl : public TComponent {
    friend class TWinControl;

public:
    explicit TControl(TComponent* AOwner);
    ~TControl() override;

    [[nodiscard]] TWinControl* Parent() const { return FParent; }
    // Moves the control to the end of the new parent's controls.
    void SetParent(TWinControl* parent);
    // The form the control sits on (itself for a form), or nullptr.
    [[nodiscard]] TForm* ParentForm() const;

    // Caption and text are one value, as for the controls this layer copies.
    [[nodiscard]] const std::string& Caption() const { return FText; }
    void SetCaption(std::string text) { SetTextValue(std::move(text)); }

    [[nodiscard]] bool Visible() const { return FVisible; }
    virtual void SetVisible(bool visible);
    [[nodiscard]] bool Enabled() const { return FEnabled; }
    void SetEnabled(bool enabled);
    [[nodiscard]] const std::string& Hint() const { return FHint; }
    void SetHint(std::string hint);
    [[nodiscard]] TCursor Cursor() const { return FCursor; }
    void SetCursor(TCursor cursor);
    [[nodiscard]] int Width() const { return FWidth; }
    void SetWidth(int width);
    [[nodiscard]] bool InlineWithPrevious() const { return FInline; }
    void SetInlineWithPrevious(bool value);

    // Visible and enabled, and so is every container up to the form.
    [[nodiscard]] bool CanFocusOrClick() const;

    void ReadProperties(TPropertyList& out) const override;

protected:
    virtual void SetTextValue(std::string text);
    std::string FText;

private:
    TWinControl* FParent = nullptr;
    bool FVisible = true;
    bool FEnabled = true;
    std::string FHint;
    TCursor FCursor = TCursor::Default;
    int FWidth = 0; // 0: the backend's natural width
    bool FInline = false;
};

// A control that holds other controls (forms, group boxes).
class TWinControl : public TControl {
public:
    explicit TWinControl(TComponent* AOwner);
    ~TWinControl() override;

    [[nodiscard]] int ControlCount() const { return static_cast<int>(FControls.size()); }
    [[nodiscard]] TControl* Controls(int index) const;

private:
    friend class TControl;
    std::vector<TControl*> FControls;
};

// Reads the properties of a component and of everything it owns, each line
// "Name.Property=value", owners before the components they own.
std::string DumpProperties(const TComponent& root);

} // namespace orvik::forms
