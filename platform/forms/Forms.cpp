/*
 * Runs forms, tray icons and message boxes, and carries calls from other threads to the main
 * thread. Queue, Synchronize and PostMessage append to FQueue under FLock, then signal FWork and
 * wake the backend; RunOneQueued takes a call out and runs it with the lock released. FLock also
 * guards the list of live forms, so a posted message is dropped when its form is gone. Run repeats
 * the backend's loop until Terminate, while ShowModal runs a modal loop for one form.
 */
#include "Forms.h"

#include "Backend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orvik::forms {

namespace {

const char* BoolText(bool value) {
    return value ? "true" : "false";
}

constexpr int kMaxClientSize = 16384;

const char* BorderName(TBorderStyle style) {
    switch (style) {
    case TBorderStyle::Sizeable:
        return "Sizeable";
    case TBorderStyle::Dialog:
        return "Dialog";
    case TBorderStyle::Single:
        return "Single";
    case TBorderStyle::ToolWindow:
        return "ToolWindow";
    case TBorderStyle::None:
        return "None";
    }
    return "?";
}

const char* PositionName(TPosition position) {
    switch (position) {
    case TPosition::Designed:
        return "Designed";
    case TPosition::ScreenCenter:
        return "ScreenCenter";
    case TPosition::DesktopCenter:
        return "DesktopCenter";
    }
    return "?";
}

// The first clickable button of the form, in control order, that matches.
TButton* FindButton(const TWinControl& container, bool (TButton::*flag)() const) {
    for (int i = 0; i < container.ControlCount(); ++i) {
        TControl* c = container.Controls(i);
        if (auto* button = dynamic_cast<TButton*>(c)) {
            if ((button->*flag)() && button->CanFocusOrClick())
                return button;
            // A button is not searched for inner controls. Other containers are searched in place,
            // so a match inside a group box comes before one placed after the box.
            continue;
        }
        if (auto* inner = dynamic_cast<TWinControl*>(c))
            if (TButton* found = FindButton(*inner, flag))
                return found;
    }
    return nullptr;
}

} // namespace

// ---- TForm ------------------------------------------------------------

TForm::TForm(TComponent* AOwner) : TWinControl(AOwner) {
    // Controls start visible, but a form stays hidden until it is shown.
    TControl::SetVisible(false);
    WindowProc = [this](TMessage& message) { DefaultHandler(message); };
    Application->FormCreated(this);
}

TForm::~TForm() {
    // Covers a form deleted without Free, for which TForm::BeforeDestruction and so OnDestroy do
    // not run. After Free this call finds nothing to remove.
    Application->FormDestroyed(this);
}

void TForm::BeforeDestruction() {
    // Unregistering comes first, so during OnDestroy new posts to this form are refused and queued
    // ones will be dropped.
    Application->FormDestroyed(this);
    if (OnDestroy)
        OnDestroy(this);
}

void TForm::DoCreate() {
    if (OnCreate)
        OnCreate(this);
}

void TForm::SetBorderStyle(TBorderStyle value) {
    FBorderStyle = value;
    Changed();
}

void TForm::SetCaptionButtons(bool value) {
    FCaptionButtons = value;
    Changed();
}

void TForm::SetPosition(TPosition value) {
    FPosition = value;
    Changed();
}

void TForm::SetFormStyle(TFormStyle value) {
    FFormStyle = value;
    Changed();
}

void TForm::SetWindowState(TWindowState value) {
    FWindowState = value;
    Changed();
}

bool TForm::SetClientSize(int width, int height) {
    // A bad size is refused with nothing changed, not clamped; 0 and 16384 themselves pass.
    if (width < 0 || height < 0 || width > kMaxClientSize || height > kMaxClientSize)
        return false;
    FClientWidth = width;
    FClientHeight = height;
    Changed();
    return true;
}

void TForm::SetVisible(bool visible) {
    // Worked out before the change, since Visible() is already true afterwards. OnShow therefore
    // runs on a change from hidden to shown, and not when a visible form is shown again.
    const bool showing = visible && !Visible();
    TControl::SetVisible(visible);
    if (showing && OnShow)
        OnShow(this);
}

void TForm::Show() {
    SetVisible(true);
}

void TForm::Hide() {
    SetVisible(false);
}

TModalResult TForm::ShowModal() {
    // A form already on screen is refused with mrNone, a value that a finished modal run does not
    // return.
    if (FModal || Visible()) {
        std::fprintf(stderr, "forms: %s is already shown and cannot become modal\n",
                     ClassName().c_str());
        return mrNone;
    }
    // An old result must be cleared first, or RunModal would see it and end at once. FModal is set
    // before SetVisible, so a Close() called from OnShow already takes the modal path.
    FModalResult = mrNone;
    FModal = true;
    Changed();
    SetVisible(true);
    TModalResult result = Application->Backend().RunModal(*this);
    // A loop that ended without a result counts as a cancel.
    if (result == mrNone)
        result = mrCancel;
    FModal = false;
    FModalResult = result;
    SetVisible(false);
    return result;
}

void TForm::SetModalResult(TModalResult value) {
    FModalResult = value;
    Changed();
}

bool TForm::CloseQuery() {
    bool canClose = true;
    if (OnCloseQuery)
        OnCloseQuery(this, canClose);
    return canClose;
}

void TForm::Close() {
    if (!CloseQuery())
        return;
    if (FModal) {
        // The form is not hidden here: the result ends RunModal, and ShowModal then hides it. A
        // result that is already set is kept.
        if (FModalResult == mrNone)
            SetModalResult(mrCancel);
        return;
    }
    if (OnClose)
        OnClose(this);
    Hide();
    // Closing the main form ends the program; another form is just hidden, not freed.
    if (Application->MainForm() == this)
        Application->Terminate();
}

TButton* TForm::DefaultButton() const {
    return FindButton(*this, &TButton::Default);
}

TButton* TForm::CancelButton() const {
    return FindButton(*this, &TButton::Cancel);
}

bool TForm::KeyPress(TKey key) {
    TButton* button = nullptr;
    switch (key) {
    case TKey::Enter:
        button = DefaultButton();
        break;
    case TKey::Escape:
        button = CancelButton();
        break;
    }
    // False means that no clickable default or cancel button was there to take the key.
    if (!button)
        return false;
    button->Click();
    return true;
}

void TForm::DefaultHandler(TMessage& message) {
    message.Result = 0;
}

void TForm::ReadProperties(TPropertyList& out) const {
    TControl::ReadProperties(out);
    out.emplace_back("BorderStyle", BorderName(FBorderStyle));
    out.emplace_back("CaptionButtons", BoolText(FCaptionButtons));
    out.emplace_back("Position", PositionName(FPosition));
    out.emplace_back("StayOnTop", BoolText(FFormStyle == TFormStyle::StayOnTop));
    out.emplace_back("ClientWidth", std::to_string(FClientWidth));
    out.emplace_back("ClientHeight", std::to_string(FClientHeight));
    out.emplace_back("ModalResult", std::to_string(FModalResult));
}

// ---- Icons ------------------------------------------------------------

TIcon MakeDiscIcon(int size, uint32_t argb) {
    TIcon icon;
    size = std::clamp(size, 1, 256);
    icon.Width = size;
    icon.Height = size;
    icon.Pixels.assign(static_cast<size_t>(size) * static_cast<size_t>(size), 0);
    // For size 16, centre and outer are 7.5 and hole is 2. In row 7, x=0 lies at 7.52 and stays
    // transparent, x=1 at 6.52 falls in the one-pixel dark rim, x=2 at 5.52 gets argb, and x=7 at
    // 0.71 is in the hole.
    const double centre = (size - 1) / 2.0;
    const double outer = size / 2.0 - 0.5;
    const double hole = size / 8.0;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const double d = std::hypot(x - centre, y - centre);
            uint32_t pixel = 0;
            if (d <= outer && d >= hole)
                pixel = d >= outer - 1.0 ? 0xFF303030u : argb;
            icon.Pixels[static_cast<size_t>(y) * static_cast<size_t>(size) +
                        static_cast<size_t>(x)] = pixel;
        }
    return icon;
}

int TImageList::Add(TIcon icon) {
    // The pixel count must match the size exactly; otherwise nothing is added and the caller gets
    // -1 in place of an index.
    if (icon.Width <= 0 || icon.Height <= 0 ||
        icon.Pixels.size() != static_cast<size_t>(icon.Width) * static_cast<size_t>(icon.Height))
        return -1;
    FIcons.push_back(std::move(icon));
    Changed();
    return Count() - 1;
}

const TIcon* TImageList::Icon(int index) const {
    if (index < 0 || index >= Count())
        return nullptr;
    return &FIcons[static_cast<size_t>(index)];
}

void TImageList::ReadProperties(TPropertyList& out) const {
    TComponent::ReadProperties(out);
    out.emplace_back("Count", std::to_string(FIcons.size()));
}

// ---- TTrayIcon --------------------------------------------------------

void TTrayIcon::SetVisible(bool value) {
    FVisible = value;
    Changed();
}

void TTrayIcon::SetHint(std::string hint) {
    FHint = std::move(hint);
    Changed();
}

void TTrayIcon::SetPopupMenu(TPopupMenu* menu) {
    FPopupMenu = menu;
    Changed();
}

void TTrayIcon::SetPopupMenuOn(TPopupMenuOn value) {
    FPopupMenuOn = value;
    Changed();
}

void TTrayIcon::SetIcons(TImageList* icons) {
    FIcons = icons;
    Changed();
}

void TTrayIcon::SetIconIndex(int index) {
    FIconIndex = index;
    Changed();
}

void TTrayIcon::SetHideTaskBarButton(bool value) {
    FHideTaskBar = value;
    Changed();
}

const TIcon* TTrayIcon::CurrentIcon() const {
    // Also null when the index lies outside the list, since Icon checks the range.
    return FIcons ? FIcons->Icon(FIconIndex) : nullptr;
}

void TTrayIcon::Notification(TComponent* removed) {
    // Free notifies components of the same owner, so the menu and the icon list must share the
    // tray icon's owner for these pointers to be cleared.
    if (removed == FPopupMenu)
        FPopupMenu = nullptr;
    if (removed == FIcons)
        FIcons = nullptr;
}

void TTrayIcon::RightButtonUp(int x, int y) {
    if (FPopupMenuOn == TPopupMenuOn::RightButtonUp && FPopupMenu)
        FPopupMenu->Popup(x, y);
}

void TTrayIcon::LeftButtonUp(int x, int y) {
    // OnClick runs before the menu fields are read, so a handler can still change which menu pops
    // up.
    if (OnClick)
        OnClick(this);
    if (FPopupMenuOn == TPopupMenuOn::LeftButtonUp && FPopupMenu)
        FPopupMenu->Popup(x, y);
}

void TTrayIcon::ReadProperties(TPropertyList& out) const {
    TComponent::ReadProperties(out);
    out.emplace_back("Visible", BoolText(FVisible));
    out.emplace_back("Hint", FHint);
    out.emplace_back("PopupMenu", FPopupMenu ? FPopupMenu->Name() : std::string());
    out.emplace_back("IconIndex", std::to_string(FIconIndex));
    out.emplace_back("HideTaskBarButton", BoolText(FHideTaskBar));
}

// ---- Message boxes ----------------------------------------------------

std::vector<int> MessageBoxAnswers(unsigned flags) {
    switch (flags & MB_TYPEMASK) {
    case MB_OK:
        return {IDOK};
    case MB_OKCANCEL:
        return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE:
        return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL:
        return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO:
        return {IDYES, IDNO};
    case MB_RETRYCANCEL:
        return {IDRETRY, IDCANCEL};
    default:
        // An empty list marks an unknown button set; MessageBox relies on that.
        return {};
    }
}

int MessageBox(TForm* owner, const std::string& text, const std::string& title, unsigned flags) {
    // An unknown button set falls back to a plain OK box, as MB_OK is 0; the other flags, such as
    // the icon, stay.
    if (MessageBoxAnswers(flags).empty())
        flags &= ~MB_TYPEMASK;
    return Application->Backend().MessageBox(owner, text, title, flags);
}

// ---- TApplication -----------------------------------------------------

struct TWaiter {
    // A waiter lives on the stack of the thread blocked in Synchronize; both fields are written
    // under FLock.
    bool Done = false;
    std::exception_ptr Error;
};

TApplication::TApplication()
    : TComponent(nullptr), FBackend(CreateHeadlessBackend()),
      FMainThread(std::this_thread::get_id()) {}

namespace {
std::atomic<bool> gApplicationGone{false};
} // namespace

TFormsBackend* CurrentFormsBackend() {
    return gApplicationGone.load() ? nullptr : Application->BackendPtr();
}

TApplication::~TApplication() {
    // Components go while the backend still exists, so it hears of their destruction. The flag is
    // set last because the TComponent destructor that follows asks for the backend and must get
    // null.
    DestroyComponents();
    FBackend.reset();
    gApplicationGone.store(true);
}

void TApplication::SetBackend(std::unique_ptr<TFormsBackend> backend) {
    if (!backend)
        return;
    // The old backend must see its components destroyed before it goes, so a switch frees
    // everything the application owns. Set the backend before creating forms.
    DestroyComponents();
    {
        std::lock_guard<std::mutex> guard(FLock);
        FMainForm = nullptr;
    }
    FBackend = std::move(backend);
}

void TApplication::Initialize() {
    // The calling thread becomes the main thread, on which Synchronize runs calls directly.
    FMainThread = std::this_thread::get_id();
    FTerminated.store(false);
}

bool TApplication::IsMainThread() const {
    return std::this_thread::get_id() == FMainThread;
}

void TApplication::Run() {
    // A main form whose window state is minimised is not shown: the
    // program lives elsewhere (the tray).
    if (FMainForm && ShowMainForm && FMainForm->WindowState() != TWindowState::Minimized)
        FMainForm->Show();
    while (!Terminated()) {
        // An exception that leaves the loop is shown and the loop starts again, so a failing
        // handler does not end the program.
        try {
            FBackend->RunLoop();
        } catch (...) {
            HandleException();
        }
    }
}

void TApplication::Terminate() {
    {
        // Set under the lock so that WaitForWork cannot miss it between testing its condition and
        // going to sleep.
        std::lock_guard<std::mutex> guard(FLock);
        FTerminated.store(true);
    }
    FWork.notify_all();
    FBackend->Wake();
}

void TApplication::ProcessMessages() {
    // ProcessEvents covers the backend's own events, so the queued calls are run separately.
    FBackend->ProcessEvents();
    RunQueued();
}

void TApplication::Queue(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> guard(FLock);
        // A null waiter means that nobody waits for the call, so an exception from it goes to
        // HandleException.
        FQueue.push_back({std::move(fn), nullptr});
    }
    FWork.notify_all();
    FBackend->Wake();
}

void TApplication::Synchronize(std::function<void()> fn) {
    // Waiting here on the main thread would block the very thread that has to run the call. A
    // direct call overtakes those already queued.
    if (IsMainThread()) {
        fn();
        return;
    }
    // Its address stays valid because the function does not return before Done is set. The caller
    // must hold no lock that fn needs.
    TWaiter waiter;
    {
        std::lock_guard<std::mutex> guard(FLock);
        FQueue.push_back({std::move(fn), &waiter});
    }
    FWork.notify_all();
    FBackend->Wake();
    std::unique_lock<std::mutex> lock(FLock);
    // FWork is signalled for other reasons too, so the wait tests this call's own flag.
    FWork.wait(lock, [&] { return waiter.Done; });
    if (waiter.Error)
        std::rethrow_exception(waiter.Error);
}

bool TApplication::PostMessage(TForm* form, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    {
        std::lock_guard<std::mutex> guard(FLock);
        // Null stands for the main form. True means that the message was queued, not that it was
        // handled.
        if (!form)
            form = FMainForm;
        if (!form || std::find(FForms.begin(), FForms.end(), form) == FForms.end())
            return false;
        FQueue.push_back({[this, form, msg, wParam, lParam] {
                              {
                                  // The form may be freed between post and delivery, so it is
                                  // looked up again. The lock ends before WindowProc runs, because
                                  // a handler may post or queue and FLock is not recursive.
                                  std::lock_guard<std::mutex> check(FLock);
                                  if (std::find(FForms.begin(), FForms.end(), form) == FForms.end())
                                      return;
                              }
                              TMessage message{msg, wParam, lParam, 0};
                              form->WindowProc(message);
                          },
                          nullptr});
    }
    FWork.notify_all();
    FBackend->Wake();
    return true;
}

bool TApplication::RunOneQueued() {
    TQueued item;
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (FQueue.empty())
            return false;
        // The call leaves the queue before it runs and runs unlocked, so it may queue more work or
        // drain the queue itself.
        item = std::move(FQueue.front());
        FQueue.pop_front();
    }
    std::exception_ptr error;
    try {
        item.Fn();
    } catch (...) {
        error = std::current_exception();
    }
    if (item.Waiter) {
        {
            std::lock_guard<std::mutex> guard(FLock);
            item.Waiter->Error = std::move(error); // the main thread keeps no reference
            // Once the waiting thread sees Done, its waiter may vanish, so item.Waiter must not be
            // touched after this block.
            item.Waiter->Done = true;
        }
        FWork.notify_all();
    } else if (error) {
        try {
            // Thrown again because HandleException inspects the exception being handled.
            std::rethrow_exception(error);
        } catch (...) {
            HandleException();
        }
    }
    return true;
}

void TApplication::RunQueued() {
    // Calls queued by the calls it runs are run too, until the queue is empty.
    while (RunOneQueued()) {
    }
}

bool TApplication::HasQueued() {
    std::lock_guard<std::mutex> guard(FLock);
    return !FQueue.empty();
}

void TApplication::WaitForWork(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(FLock);
    // Work queued earlier ends the wait at once. A timeout looks the same to the caller, who must
    // check the queue.
    FWork.wait_for(lock, timeout, [&] { return !FQueue.empty() || FTerminated.load(); });
}

void TApplication::ShowException(const std::string& message) {
    MessageBox(FMainForm, message, Title, MB_OK | MB_ICONERROR);
}

void TApplication::HandleException() {
    try {
        // Call this from a catch block: a bare throw with no current exception ends the process.
        throw;
    } catch (const std::exception& e) {
        ShowException(e.what());
    } catch (...) {
        // Something not derived from std::exception has no text to show, so the message is empty.
        ShowException(std::string());
    }
}

void TApplication::SetMainFormIfNone(TForm* form) {
    std::lock_guard<std::mutex> guard(FLock);
    // The first form wins; once it is destroyed, FormDestroyed clears the pointer and a later form
    // can take its place.
    if (!FMainForm)
        FMainForm = form;
}

void TApplication::FormCreated(TForm* form) {
    std::lock_guard<std::mutex> guard(FLock);
    FForms.push_back(form);
}

void TApplication::FormDestroyed(TForm* form) {
    std::lock_guard<std::mutex> guard(FLock);
    auto it = std::find(FForms.begin(), FForms.end(), form);
    // A form that is no longer listed is accepted, because BeforeDestruction and the destructor
    // both come here.
    if (it != FForms.end())
        FForms.erase(it);
    if (FMainForm == form)
        FMainForm = nullptr;
}

namespace {
// A static object, so components it still owns are freed at program exit.
TApplication gApplication;
} // namespace

TApplication* const Application = &gApplication;

} // namespace orvik::forms
