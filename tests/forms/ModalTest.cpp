// Modal forms, standard buttons, keys, the application loop and its
// messages.
#include "FormsFixture.h"

#include <stdexcept>
#include <thread>

namespace orvik::forms::test {
namespace {

// A dialog in the shape the program's dialogs have: an edit, OK, Cancel and
// Close bitmap buttons.
class TAskDialog : public TForm {
public:
    explicit TAskDialog(TComponent* owner) : TForm(owner) {
        SetCaption("Ask");
        SetBorderStyle(TBorderStyle::Dialog);
        Edit = Add<TEdit>();
        OkBitBtn = Add<TBitBtn>();
        OkBitBtn->SetKind(TBitBtnKind::OK);
        CancelBitBtn = Add<TBitBtn>();
        CancelBitBtn->SetKind(TBitBtnKind::Cancel);
        CloseBitBtn = Add<TBitBtn>();
        CloseBitBtn->SetKind(TBitBtnKind::Close);
    }
    template <class T> T* Add() {
        T* c = new T(this);
        c->SetParent(this);
        return c;
    }
    TEdit* Edit;
    TBitBtn* OkBitBtn;
    TBitBtn* CancelBitBtn;
    TBitBtn* CloseBitBtn;
};

TEST_F(FormsTest, StandardButtonKindsSetCaptionKeysAndResult) {
    TAskDialog* d = CreateOwnedForm<TAskDialog>(Application);
    EXPECT_EQ(d->OkBitBtn->Caption(), "OK");
    EXPECT_TRUE(d->OkBitBtn->Default());
    EXPECT_EQ(d->CancelBitBtn->Caption(), "Cancel");
    EXPECT_TRUE(d->CancelBitBtn->Cancel());
    EXPECT_EQ(d->CloseBitBtn->Caption(), "&Close");
    EXPECT_EQ(d->DefaultButton(), d->OkBitBtn);
    EXPECT_EQ(d->CancelButton(), d->CancelBitBtn);
}

struct TModalCase {
    const char* What;
    void (*Act)(TAskDialog& d);
    TModalResult Expected;
};

const TModalCase kModalCases[] = {
    {"OK button", [](TAskDialog& d) { d.OkBitBtn->Click(); }, mrOk},
    {"Cancel button", [](TAskDialog& d) { d.CancelBitBtn->Click(); }, mrCancel},
    {"Close button", [](TAskDialog& d) { d.CloseBitBtn->Click(); }, mrCancel},
    {"Esc", [](TAskDialog& d) { EXPECT_TRUE(d.KeyPress(TKey::Escape)); }, mrCancel},
    {"Enter", [](TAskDialog& d) { EXPECT_TRUE(d.KeyPress(TKey::Enter)); }, mrOk},
    {"Close()", [](TAskDialog& d) { d.Close(); }, mrCancel},
    {"result set by the program", [](TAskDialog& d) { d.SetModalResult(mrRetry); }, mrRetry},
    {"Enter with OK disabled, then Esc",
     [](TAskDialog& d) {
         d.OkBitBtn->SetEnabled(false);
         EXPECT_FALSE(d.KeyPress(TKey::Enter));
         EXPECT_EQ(d.ModalResult(), mrNone);
         d.KeyPress(TKey::Escape);
     },
     mrCancel},
    {"Close button held back by its handler, then clicked again",
     [](TAskDialog& d) {
         bool running = true;
         d.CloseBitBtn->OnClick = [&d, &running](TObject*) {
             if (running)
                 d.SetModalResult(mrNone); // a run is going: stop it first
         };
         d.CloseBitBtn->Click();
         EXPECT_EQ(d.ModalResult(), mrNone);
         running = false;
         d.CloseBitBtn->Click();
     },
     mrCancel},
    {"OK hidden, Cancel clicked",
     [](TAskDialog& d) {
         d.OkBitBtn->SetVisible(false);
         d.OkBitBtn->Click();
         EXPECT_EQ(d.ModalResult(), mrNone);
         d.CancelBitBtn->Click();
     },
     mrCancel},
};

TEST_F(FormsTest, ModalResultsFromButtonsAndKeys) {
    for (const TModalCase& c : kModalCases) {
        SCOPED_TRACE(c.What);
        TAskDialog* d = CreateOwnedForm<TAskDialog>(Application);
        H->AnswerForm("TAskDialog", [&c](TForm& form) { c.Act(static_cast<TAskDialog&>(form)); });
        EXPECT_EQ(d->ShowModal(), c.Expected);
        EXPECT_FALSE(d->Visible());
        EXPECT_FALSE(d->IsModal());
        TComponent::Free(d);
    }
    EXPECT_TRUE(H->Unanswered.empty());
}

TEST_F(FormsTest, OnClickCanTakeTheResultBackAndKeepTheFormOpen) {
    TAskDialog* d = CreateOwnedForm<TAskDialog>(Application);
    d->OkBitBtn->OnClick = [d](TObject*) {
        if (d->Edit->Text().empty()) {
            MessageBox(d, "Type something", "Error", MB_OK);
            d->SetModalResult(mrNone);
        }
    };
    int closeQueries = 0;
    d->OnCloseQuery = [&](TObject*, bool& canClose) { canClose = ++closeQueries > 1; };
    H->AnswerMessageBox("Error", IDOK);
    H->AnswerForm("Ask", [](TForm& form) { // by caption
        auto& ask = static_cast<TAskDialog&>(form);
        ask.OkBitBtn->Click();
        EXPECT_EQ(ask.ModalResult(), mrNone);
        ask.Close(); // refused once by OnCloseQuery
        EXPECT_EQ(ask.ModalResult(), mrNone);
        ask.Edit->UserInput("x");
        ask.OkBitBtn->Click();
    });
    EXPECT_EQ(d->ShowModal(), mrOk);
    ASSERT_EQ(H->MessageBoxes.size(), 1u);
    EXPECT_EQ(H->MessageBoxes[0].Owner, "TAskDialog");
    EXPECT_EQ(H->MessageBoxes[0].Text, "Type something");
}

TEST_F(FormsTest, UnscriptedOrAlreadyShownFormsDoNotHang) {
    TAskDialog* d = CreateOwnedForm<TAskDialog>(Application);
    EXPECT_EQ(d->ShowModal(), mrCancel);
    ASSERT_EQ(H->Unanswered.size(), 1u);
    EXPECT_NE(H->Unanswered[0].find("TAskDialog"), std::string::npos);

    d->Show();
    EXPECT_EQ(d->ShowModal(), mrNone); // visible already

    d->Hide();
    H->ModalTimeout = std::chrono::milliseconds(50);
    H->AnswerForm("TAskDialog", [](TForm&) {}); // never answers
    EXPECT_EQ(d->ShowModal(), mrCancel);
    EXPECT_NE(H->Unanswered.back().find("timed out"), std::string::npos);
}

TEST_F(FormsTest, ModalFormEndsWhenAWorkerQueuesTheResult) {
    TAskDialog* d = CreateOwnedForm<TAskDialog>(Application);
    std::thread worker;
    H->AnswerForm("TAskDialog", [&](TForm& form) {
        worker = std::thread(
            [&form] { Application->Synchronize([&form] { form.SetModalResult(mrOk); }); });
    });
    EXPECT_EQ(d->ShowModal(), mrOk);
    worker.join();
}

constexpr uint32_t kTerminateMessage = 0x0853;

TEST_F(FormsTest, PostedTerminateMessageEndsRun) {
    TAskDialog* main = nullptr;
    Application->CreateForm(main);
    std::vector<uint32_t> seen;
    main->WindowProc = [&](TMessage& m) {
        seen.push_back(m.Msg);
        if (m.Msg == kTerminateMessage)
            Application->Terminate();
        else
            main->DefaultHandler(m);
    };
    Application->ShowMainForm = false;
    std::thread other([] {
        EXPECT_TRUE(Application->PostMessage(nullptr, WM_USER + 1));
        EXPECT_TRUE(Application->PostMessage(nullptr, kTerminateMessage));
    });
    Application->Run();
    other.join();
    EXPECT_EQ(seen, (std::vector<uint32_t>{WM_USER + 1, kTerminateMessage}));
    EXPECT_TRUE(Application->Terminated());
}

TEST_F(FormsTest, MinimisedMainFormStaysHiddenWhileTheLoopRuns) {
    TAskDialog* main = nullptr;
    Application->CreateForm(main);
    main->SetWindowState(TWindowState::Minimized);
    bool visibleInLoop = true;
    Application->Queue([&] {
        visibleInLoop = main->Visible();
        Application->Terminate();
    });
    Application->Run();
    EXPECT_FALSE(visibleInLoop);
}

TEST_F(FormsTest, MessagesToFreedFormsAreDropped) {
    TAskDialog* d = CreateOwnedForm<TAskDialog>(Application);
    int delivered = 0;
    d->WindowProc = [&](TMessage&) { ++delivered; };
    EXPECT_TRUE(Application->PostMessage(d, WM_USER));
    TComponent::Free(d);
    Application->ProcessMessages();
    EXPECT_EQ(delivered, 0);
    EXPECT_FALSE(Application->PostMessage(d, WM_USER));
    EXPECT_FALSE(Application->PostMessage(nullptr, WM_USER)); // no main form
}

TEST_F(FormsTest, ClosingTheMainFormEndsTheApplication) {
    TAskDialog* main = nullptr;
    Application->CreateForm(main);
    int closes = 0;
    main->OnClose = [&](TObject*) { ++closes; };
    Application->Queue([main] { main->CloseBitBtn->Click(); });
    Application->Run();
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(main->Visible());
}

TEST_F(FormsTest, ExceptionsFromHandlersAreShownAndTheLoopGoesOn) {
    Application->Title = "OrvikDisc";
    Application->Queue([] { throw std::runtime_error("disk on fire"); });
    Application->Queue([] { throw 42; }); // not a library exception: empty message
    Application->Queue([] { Application->Terminate(); });
    Application->Run();
    ASSERT_EQ(H->MessageBoxes.size(), 2u);
    EXPECT_EQ(H->MessageBoxes[0].Text, "disk on fire");
    EXPECT_EQ(H->MessageBoxes[0].Title, "OrvikDisc");
    EXPECT_EQ(H->MessageBoxes[0].Flags & MB_ICONMASK, MB_ICONERROR);
    EXPECT_EQ(H->MessageBoxes[1].Text, "");
}

} // namespace
} // namespace orvik::forms::test
